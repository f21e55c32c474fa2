// The mouse mail box's reader and its pointer (see the header).
#include "nav_pointer.h"

#include <algorithm>

#include "vutil/vthreads.h"

namespace zynsvc::nav {

namespace {
// How often the reader looks at the box when no write woke it.
constexpr uint32_t kReaderPollMs = 50;
}  // namespace

void NavPointer::move(Touch& touch, int32_t dx, int32_t dy) {
  dx = std::clamp(dx, -kNavMaxStep, kNavMaxStep);
  dy = std::clamp(dy, -kNavMaxStep, kNavMaxStep);
  if (dx == 0 && dy == 0) return;
  pointer_.SendMouse(plat::MOUSEEVENTF_MOVE, dx, dy, 0);
  touch.moved = true;
}

void NavPointer::apply(const NAVReport& report) {
  if (report.status != kNavStatusOk) return;
  Touch& touch = touches_[report.unit];
  for (const NAVEvent& e : report.events) {
    switch (e.code) {
      case kNavFingerDown:
        touch = {true, false, e.time};
        break;
      case kNavVelocity:
        move(touch, 0, static_cast<int32_t>(int64_t{e.value} * settings_.verticalSensitivity / 1000));
        break;
      case kNavPositionSpeed:
        move(touch, static_cast<int32_t>(int64_t{e.value} * settings_.horizontalSensitivity / 100), 0);
        break;
      case kNavFingerUp:
        if (touch.down && !touch.moved && e.time - touch.downTime <= settings_.tapInterval)
          pointer_.SendMouse(plat::MOUSEEVENTF_LEFTDOWN | plat::MOUSEEVENTF_LEFTUP, 0, 0, 0);
        touch = {};
        break;
      case kNavStarted:
      case kNavAborted:
        touch = {};
        break;
      default:
        break;
    }
    if (e.code == kNavEnd) break;
  }
}

NavMailboxReader::NavMailboxReader(Sink sink, const std::string& name) : sink_(std::move(sink)), reader_(name) {
  vutil::startThread(thread_, "mouse mail box reader", [this] {
    while (running_) {
      // A box whose objects could not be made is looked at only now and then.
      const plat::WaitResult woke = plat::WaitAny({&reader_.event(), &stop_}, kReaderPollMs);
      if (woke.status == plat::WaitStatus::Failed) plat::Wait(stop_, kReaderPollMs);
      if (reader_.valid())
        for (const NAVReport& report : reader_.take()) sink_(report);
    }
  });
}

NavMailboxReader::~NavMailboxReader() {
  running_ = false;
  stop_.Set();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zynsvc::nav
