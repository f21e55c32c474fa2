// The pointer facility: its recording backend and its XTest backend.
#include "plat/pointer.h"

#include <cstdlib>

#include "input/xlib.h"
#include "plat/clock.h"

namespace plat {

namespace {

constexpr uint32_t kKnownFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP |
                                 MOUSEEVENTF_RIGHTDOWN | MOUSEEVENTF_RIGHTUP | MOUSEEVENTF_MIDDLEDOWN |
                                 MOUSEEVENTF_MIDDLEUP | MOUSEEVENTF_WHEEL;

// The X button of each button flag, in the order they are sent.
struct ButtonFlag {
  uint32_t flag;
  unsigned int button;
  bool press;
};
constexpr ButtonFlag kButtons[] = {{MOUSEEVENTF_LEFTDOWN, 1, true},   {MOUSEEVENTF_LEFTUP, 1, false},
                                   {MOUSEEVENTF_RIGHTDOWN, 3, true},  {MOUSEEVENTF_RIGHTUP, 3, false},
                                   {MOUSEEVENTF_MIDDLEDOWN, 2, true}, {MOUSEEVENTF_MIDDLEUP, 2, false}};
// Wheel notches are buttons 4 (away from the user) and 5 (towards).
constexpr unsigned int kWheelUp = 4, kWheelDown = 5;

class XTestPointer : public Pointer {
 public:
  XTestPointer(input::XLibrary x, Display* display) : x_(x), display_(display) {}
  ~XTestPointer() override {
    std::lock_guard<std::mutex> guard(lock_);
    x_.closeDisplay(display_);
  }

  bool SendMouse(uint32_t flags, int32_t dx, int32_t dy, int32_t wheel) override {
    if ((flags & kKnownFlags) == 0) return false;
    std::lock_guard<std::mutex> guard(lock_);
    bool sent = true;
    if (flags & MOUSEEVENTF_MOVE) sent &= x_.testFakeRelativeMotionEvent(display_, dx, dy, CurrentTime) != 0;
    for (const ButtonFlag& b : kButtons)
      if (flags & b.flag) sent &= x_.testFakeButtonEvent(display_, b.button, b.press, CurrentTime) != 0;
    if (flags & MOUSEEVENTF_WHEEL) {
      const unsigned int button = wheel > 0 ? kWheelUp : kWheelDown;
      for (int32_t n = std::abs(wheel) / WHEEL_DELTA; n > 0; --n) {
        sent &= x_.testFakeButtonEvent(display_, button, True, CurrentTime) != 0;
        sent &= x_.testFakeButtonEvent(display_, button, False, CurrentTime) != 0;
      }
    }
    x_.flush(display_);
    return sent;
  }

  std::string_view Backend() const override { return "XTest"; }

 private:
  input::XLibrary x_;
  Display* display_;
  std::mutex lock_;
};

}  // namespace

Pointer::~Pointer() = default;

bool RecordingPointer::SendMouse(uint32_t flags, int32_t dx, int32_t dy, int32_t wheel) {
  if ((flags & kKnownFlags) == 0) return false;
  PointerEvent event{flags, (flags & MOUSEEVENTF_MOVE) ? dx : 0, (flags & MOUSEEVENTF_MOVE) ? dy : 0,
                     (flags & MOUSEEVENTF_WHEEL) ? wheel : 0, CurrentClock().NowMs()};
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back(event);
  return true;
}

std::vector<PointerEvent> RecordingPointer::Events() const {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

void RecordingPointer::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  events_.clear();
}

std::unique_ptr<Pointer> OpenXTestPointer(std::string* why, std::optional<std::string> display) {
  input::XLibrary x;
  Display* d = input::OpenXTestDisplay(x, display ? display->c_str() : nullptr, why);
  if (d == nullptr) return nullptr;
  return std::make_unique<XTestPointer>(x, d);
}

std::unique_ptr<Pointer> OpenPointer() {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') {
    if (std::unique_ptr<Pointer> pointer = OpenXTestPointer()) return pointer;
  }
  return std::make_unique<RecordingPointer>();
}

}  // namespace plat
