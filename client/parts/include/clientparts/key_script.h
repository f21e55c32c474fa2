// The key-script interpreter of the capture client: scripts of keys, names in
// braces, modifiers, groups, delays and window activation, typed through a
// plat::Keyboard into whatever window has the focus.
//
// Language, read character by character:
//   +  ^  %  @   Shift, Ctrl, Alt, left Windows key down; held until the next key
//   ( )          a group: held modifiers stay down until ")"
//   ~            Enter
//   {ITEM}       a key name of KeyNameTable with an optional repeat count
//                ("{TAB 3}"), {VKEY n}, {BEEP freq ms}, {APPACTIVATE title},
//                {DELAY=n} (before every following key), {DELAY n} (before the
//                next key only); an item longer than 300 characters stops the script
//   other        the key that types the character on the current layout
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plat/keyboard.h"

namespace clientparts {

// One name a braced item may give: a virtual-key code, or (character set) a
// character typed with the key and shift state of the current layout.
struct KeyName {
  std::string_view name;
  uint16_t value;
  bool character;
};

// The 71 names, sorted by name (byte order, without case).
extern const std::span<const KeyName> KeyNameTable;

// The entry named `name` (without case), or none.
const KeyName* FindKeyName(std::string_view name);

// A braced item longer than this stops the script.
inline constexpr std::size_t kMaxBracedItem = 300;

// The delays a script leaves to the scripts after it on the same object: the
// default delay ({DELAY=n}) and the one-shot delay ({DELAY n}) not yet waited.
struct KeyDelays {
  uint32_t defaultMs = 0;
  uint32_t onceMs = 0;
};

class SendKeyScript {
 public:
  explicit SendKeyScript(plat::Keyboard& keyboard) : keyboard_(keyboard) {}

  // Types `script`. True when it ran to its end, false when an over-long braced
  // item stopped it. Held modifiers are always released before it returns.
  // `pump` is accepted for callers that pass it; synthesised keys never reach
  // the client's own queue here, so there is nothing to pump.
  bool Send(std::string_view script, bool pump = false);

  const KeyDelays& Delays() const { return delays_; }
  void SetDelays(const KeyDelays& delays) { delays_ = delays; }

 private:
  void ModifierDown(uint8_t vk, bool& held);
  void ReleaseHeld();
  void ReleaseAll();
  void Enter();
  void PressKey(uint16_t value, int repeat);
  void PressCharacter(char c, int repeat);
  void Wait();
  void Braced(std::string_view item);

  plat::Keyboard& keyboard_;
  bool group_ = false;
  bool shift_ = false;
  bool alt_ = false;
  bool ctrl_ = false;
  bool win_ = false;
  KeyDelays delays_;
};

// Brings a window to the front: the platform window with this class and title,
// else the first top-level platform window whose class contains `className` or
// whose title contains `title` (each test only for a given, non-empty text),
// else such a desktop window of the keyboard's backend. False when nothing
// matches or both texts are empty.
bool ActivateWindowByTitle(plat::Keyboard& keyboard, std::string_view title,
                           std::optional<std::string_view> className = std::nullopt);

// `text` as a script that types exactly its characters: the characters the
// language gives a meaning (+ ^ % @ ~ ( ) { }) become their braced names, and
// control characters (CR, LF, Tab, Backspace, ...) are left out, so that text
// never presses a key of its own.
std::string LiteralKeyScript(std::string_view text);

}  // namespace clientparts
