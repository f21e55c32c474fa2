// The outside reader of the mouse mail box, as the service's companion runs
// it: it takes the reports of every unit and moves the pointer through the
// platform's pointer injection. A swipe along the sensor moves the pointer up
// or down by its velocity, a finger moving across the sensor moves it
// sideways by its position speed, and a short touch without motion is a
// click. Each unit keeps its own touch state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "nav_mail.h"
#include "nav_types.h"
#include "plat/pointer.h"
#include "plat/sync.h"

namespace zynsvc::nav {

// The zynNAV settings the reader uses, with their defaults.
struct NavPointerSettings {
  uint32_t tapInterval = 100;          // ms a touch may last to count as a click
  uint32_t doubleClickInterval = 200;  // kept for the reader; not used for single clicks
  uint32_t autoRepeatRate = 100;
  uint32_t verticalSensitivity = 250;    // pixels per 1000 units of velocity
  uint32_t horizontalSensitivity = 100;  // pixels per 100 units of position speed
};

// The largest move one event makes, in pixels.
inline constexpr int32_t kNavMaxStep = 200;

class NavPointer {
 public:
  NavPointer(plat::Pointer& pointer, NavPointerSettings settings) : pointer_(pointer), settings_(settings) {}
  void apply(const NAVReport& report);

 private:
  struct Touch {
    bool down = false;
    bool moved = false;
    uint32_t downTime = 0;
  };
  void move(Touch& touch, int32_t dx, int32_t dy);

  plat::Pointer& pointer_;
  NavPointerSettings settings_;
  std::map<uint32_t, Touch> touches_;
};

// Empties the mail box on a thread of its own and hands each report on.
class NavMailboxReader {
 public:
  using Sink = std::function<void(const NAVReport&)>;
  explicit NavMailboxReader(Sink sink, const std::string& name = kNavMailBoxName);
  ~NavMailboxReader();
  // False when the system gave no thread to read the box with.
  bool reading() const { return thread_.joinable(); }
  NavMailboxReader(const NavMailboxReader&) = delete;
  NavMailboxReader& operator=(const NavMailboxReader&) = delete;

 private:
  Sink sink_;
  NavReportReader reader_;
  std::atomic<bool> running_{true};
  plat::Event stop_ = plat::Event::Create("", true, false);
  std::thread thread_;
};

}  // namespace zynsvc::nav
