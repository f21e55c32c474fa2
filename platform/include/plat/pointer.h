// Synthesised pointer input (mouse_event): relative motion, button presses
// and the wheel.
//
// Two backends, as for the keyboard:
//   - XTest, when a display can be opened: motion and buttons go to the X
//     server through the XTest extension (libX11 and libXtst loaded when the
//     backend is opened);
//   - recording, for tests and headless runs: every event is kept with the
//     time of CurrentClock().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/export.h"

namespace plat {

// mouse_event flags.
inline constexpr uint32_t MOUSEEVENTF_MOVE = 0x0001;
inline constexpr uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr uint32_t MOUSEEVENTF_WHEEL = 0x0800;
// One notch of the wheel.
inline constexpr int32_t WHEEL_DELTA = 120;

// One mouse_event call, as the recording backend keeps it.
struct PointerEvent {
  uint32_t flags = 0;
  int32_t dx = 0;     // MOUSEEVENTF_MOVE: pixels right
  int32_t dy = 0;     // MOUSEEVENTF_MOVE: pixels down
  int32_t wheel = 0;  // MOUSEEVENTF_WHEEL: multiples of WHEEL_DELTA, positive away from the user
  uint64_t timeMs = 0;
};

class PLAT_EXPORT Pointer {
 public:
  virtual ~Pointer();
  // mouse_event with relative motion: each flag set is one action, motion
  // first, then the buttons, then the wheel. False when the backend could
  // not send it or no flag is known.
  virtual bool SendMouse(uint32_t flags, int32_t dx, int32_t dy, int32_t wheel) = 0;
  // "XTest" or "recording".
  virtual std::string_view Backend() const = 0;
};

class PLAT_EXPORT RecordingPointer : public Pointer {
 public:
  bool SendMouse(uint32_t flags, int32_t dx, int32_t dy, int32_t wheel) override;
  std::string_view Backend() const override { return "recording"; }

  std::vector<PointerEvent> Events() const;
  void Clear();

 private:
  mutable std::mutex lock_;
  std::vector<PointerEvent> events_;
};

// The XTest backend on the display named by $DISPLAY (or `display`); empty
// when the X libraries cannot be loaded, the display cannot be opened or it
// lacks the XTest extension. `why` says which.
PLAT_EXPORT std::unique_ptr<Pointer> OpenXTestPointer(std::string* why = nullptr,
                                                      std::optional<std::string> display = std::nullopt);
// The XTest backend when a display is there, else the recording backend.
PLAT_EXPORT std::unique_ptr<Pointer> OpenPointer();

}  // namespace plat
