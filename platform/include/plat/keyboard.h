// Synthesised keyboard input and window activation (keybd_event, VkKeyScan,
// MapVirtualKey, Beep, bringing a window to the front).
//
// Two backends:
//   - XTest, when a display can be opened: key events go to the X server through
//     the XTest extension, characters are looked up on the server's keyboard
//     mapping, desktop windows are found by their X titles. libX11 and libXtst
//     are loaded when the backend is opened, so programs that never type keys do
//     not need them to start.
//   - recording, for tests and headless runs: every event is kept with the time
//     of CurrentClock(), characters follow a US layout, there is no desktop.
//
// Key codes are Windows virtual-key codes; the X backend maps them to keysyms.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/export.h"
#include "plat/window.h"

namespace plat {

// Virtual-key codes the system names.
inline constexpr uint8_t VK_BACK = 0x08;
inline constexpr uint8_t VK_TAB = 0x09;
inline constexpr uint8_t VK_RETURN = 0x0D;
inline constexpr uint8_t VK_SHIFT = 0x10;
inline constexpr uint8_t VK_CONTROL = 0x11;
inline constexpr uint8_t VK_MENU = 0x12;  // Alt
inline constexpr uint8_t VK_NUMLOCK = 0x90;
inline constexpr uint8_t VK_LWIN = 0x5B;

// keybd_event flags.
inline constexpr uint32_t KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr uint32_t KEYEVENTF_KEYUP = 0x0002;

// Shift-state bits in the high byte of a VkKeyScan answer.
inline constexpr int16_t kVkScanShift = 0x0100;
inline constexpr int16_t kVkScanCtrl = 0x0200;
inline constexpr int16_t kVkScanAlt = 0x0400;

// WM_SYSCOMMAND and the two commands an activation sends.
inline constexpr uint32_t WM_SYSCOMMAND = 0x0112;
inline constexpr WParam SC_RESTORE = 0xF120;
inline constexpr WParam SC_HOTKEY = 0xF150;

// One thing the keyboard was asked to do, as the recording backend keeps it.
struct KeyboardEvent {
  enum class Kind { Key, Beep, Activate };
  Kind kind = Kind::Key;
  uint8_t vk = 0;         // Key: virtual-key code
  uint16_t scan = 0;      // Key: scan code given
  uint32_t flags = 0;     // Key: KEYEVENTF_* flags
  uint32_t frequency = 0; // Beep
  uint32_t duration = 0;  // Beep, milliseconds
  Hwnd window = 0;        // Activate: a platform window (0 for a desktop window)
  std::string title;      // Activate: the window's title
  uint64_t timeMs = 0;    // CurrentClock() when it happened

  bool IsKey(uint8_t code, bool up) const {
    return kind == Kind::Key && vk == code && ((flags & KEYEVENTF_KEYUP) != 0) == up;
  }
};

class PLAT_EXPORT Keyboard {
 public:
  virtual ~Keyboard();

  // keybd_event: one key going down or (KEYEVENTF_KEYUP) up. False when the
  // backend could not send it.
  virtual bool SendKey(uint8_t vk, uint16_t scan, uint32_t flags) = 0;
  // VkKeyScan: the key of `c` on the current layout in the low byte and the
  // shift state it needs in the high byte (kVkScan* bits); -1 when no key types it.
  virtual int16_t VkKeyScan(char c) = 0;
  // MapVirtualKey(vk, MAPVK_VK_TO_VSC): the set-1 scan code of a key, 0 when none.
  virtual uint16_t ScanCode(uint8_t vk);
  // Beep (frequency in hertz, duration in milliseconds).
  virtual bool Beep(uint32_t frequency, uint32_t durationMs) = 0;
  // Brings a desktop window to the front and gives it the focus: the first
  // top-level window whose title is `title` exactly, else the first whose
  // title contains it (class text likewise, when given and not empty). False
  // when there is no desktop or no window matches.
  virtual bool ActivateDesktopWindow(std::string_view title, std::string_view className) = 0;
  // Told when a platform window was activated (the recording backend keeps it).
  virtual void WindowActivated(Hwnd hwnd, std::string_view title);
  // "XTest" or "recording".
  virtual std::string_view Backend() const = 0;
};

// Keeps everything it is asked, types characters on a US layout.
class PLAT_EXPORT RecordingKeyboard : public Keyboard {
 public:
  bool SendKey(uint8_t vk, uint16_t scan, uint32_t flags) override;
  int16_t VkKeyScan(char c) override;
  bool Beep(uint32_t frequency, uint32_t durationMs) override;
  bool ActivateDesktopWindow(std::string_view title, std::string_view className) override;
  void WindowActivated(Hwnd hwnd, std::string_view title) override;
  std::string_view Backend() const override { return "recording"; }

  std::vector<KeyboardEvent> Events() const;
  void Clear();

 private:
  void Add(KeyboardEvent event);
  mutable std::mutex lock_;
  std::vector<KeyboardEvent> events_;
};

// VkKeyScan on the US layout (what the recording backend answers).
PLAT_EXPORT int16_t UsLayoutKeyScan(char c);

// The XTest backend on the display named by $DISPLAY (or `display`); empty
// when libX11 or libXtst cannot be loaded, the display cannot be opened or it
// lacks the XTest extension. `why` says which.
PLAT_EXPORT std::unique_ptr<Keyboard> OpenXTestKeyboard(std::string* why = nullptr,
                                                        std::optional<std::string> display = std::nullopt);
// The XTest backend when a display is there, else the recording backend.
PLAT_EXPORT std::unique_ptr<Keyboard> OpenKeyboard();

}  // namespace plat
