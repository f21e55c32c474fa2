/*
 * Simulates a fingerprint scanner driven by an HbSimScanner script. Once started, a worker thread
 * delivers images to a DeviceSink, first after a delay and then at an interval, and it may unplug
 * the device once per start. All mutable state sits under one mutex: plug status, stop flag,
 * running flag, sink and finger. The condition variable wakes the worker whenever Plug or Stop
 * change that state. Start launches the worker, Stop flags and joins it, and Plug reports a change
 * to the sink only while a capture runs. SimulatedScanners owns the scanner list and hands out raw
 * pointers into it.
 */
#include "simulated_scanner.h"

#include <chrono>
#include <cstring>

namespace scanhub {
namespace {

// Side of the square image the HUGE fault delivers, filled with the value 128.
constexpr int kHugeSide = 700;

}  // namespace

// A non-empty script id is read up to its first NUL or the end of the array, so an id without a
// terminator is not overrun. An empty id becomes SIM- plus the 1-based index, so index 0 gives
// SIM-1.
SimulatedScanner::SimulatedScanner(int index, const HbSimScanner& script)
    : script_(script),
      id_(script.id[0] ? std::string(script.id, strnlen(script.id, sizeof script.id))
                       : "SIM-" + std::to_string(index + 1)),
      plugged_(script.plugged != 0) {}

SimulatedScanner::~SimulatedScanner() { Stop(); }

bool SimulatedScanner::IsPlugged() const {
  std::lock_guard lock(mutex_);
  return plugged_;
}

void SimulatedScanner::SetFinger(Finger finger) {
  std::lock_guard lock(mutex_);
  finger_ = std::move(finger);
}

// An unchanged state returns early, so the sink never hears the same state twice in a row. The
// sink is picked under the lock but called after the lock is released, so a sink that calls back
// into this scanner can take mutex_ again.
void SimulatedScanner::Plug(bool plugged) {
  DeviceSink* sink;
  {
    std::lock_guard lock(mutex_);
    if (plugged_ == plugged) return;
    plugged_ = plugged;
    sink = running_ ? sink_ : nullptr;
    wake_.notify_all();
  }
  if (sink) sink->Plugged(id_, plugged);
}

// A non-zero scripted startAnswer is returned before any other check, so it also overrides the
// unplugged and already-capturing answers.
int SimulatedScanner::Start(DeviceSink& sink) {
  if (script_.startAnswer != 0) return script_.startAnswer;
  std::lock_guard lock(mutex_);
  if (!plugged_) return HB_FAILED;
  if (running_) return HB_ALREADY_CAPTURING;
  if (thread_.joinable()) thread_.join();  // a worker that ended on its own
  stop_ = false;
  running_ = true;
  sink_ = &sink;
  // The sink goes to the worker directly, so Run never reads sink_, which Stop clears.
  thread_ = std::thread([this, s = &sink] { Run(s); });
  return HB_OK;
}

// Also runs when idle: it only sets stop_ and finds no thread to join. The join happens without
// the lock, because the worker needs mutex_ to see stop_ and return. stop_ stays true until the
// next Start resets it.
void SimulatedScanner::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  running_ = false;
  sink_ = nullptr;
}

// Resolution falls back to 500 when the script gives none. The finger is copied under the lock, so
// SetFinger can replace it meanwhile. An empty finger selects a default finger by turn_, which
// advances with each such image. The scripted fault then reshapes the image; for example,
// ZERO_SIZE keeps the pixels but reports 0 by 0.
DeviceImage SimulatedScanner::NextImage() {
  DeviceImage image;
  image.resolution = script_.resolution > 0 ? script_.resolution : 500;
  Finger f;
  {
    std::lock_guard lock(mutex_);
    f = finger_;
  }
  if (f.pixels.empty()) f = simfinger::DefaultFinger("scanhub.finger", turn_++);
  image.width = f.width;
  image.height = f.height;
  image.pixels = std::move(f.pixels);
  switch (script_.fault) {
    case HBSIM_FAULT_NULL_PIXELS: image.nullPixels = true; break;
    case HBSIM_FAULT_ZERO_SIZE: image.width = image.height = 0; break;
    case HBSIM_FAULT_NEGATIVE: image.width = -1; break;
    case HBSIM_FAULT_HUGE:
      image.width = image.height = kHugeSide;
      image.pixels.assign(static_cast<size_t>(kHugeSide) * kHugeSide, 128);
      break;
    case HBSIM_FAULT_NULL_ID: image.nullId = true; break;
    default: break;
  }
  return image;
}

void SimulatedScanner::Run(DeviceSink* sink) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // The first image comes firstImageMs after the start, and negative values count as 0.
  auto next = start + std::chrono::milliseconds(std::max(0, script_.firstImageMs));
  bool unplugs = script_.unplugAfterMs >= 0;  // once per start
  const auto unplugAt = start + std::chrono::milliseconds(std::max(0, script_.unplugAfterMs));
  int delivered = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    auto until = next;
    // The wait ends early at the unplug time only if that comes before the next image. For
    // example, firstImageMs 5000 with unplugAfterMs 100 wakes the worker at 100 ms to unplug.
    if (unplugs && plugged_ && unplugAt < until) until = unplugAt;
    wake_.wait_until(lock, until, [&] { return stop_; });
    if (stop_) return;
    const auto now = Clock::now();
    // The unplug is taken only if it falls no later than the next image, so an image due first is
    // delivered first. The sink hears of it without the lock held. After the replug the
    // first-image delay starts over.
    if (unplugs && plugged_ && now >= unplugAt && unplugAt <= next) {
      plugged_ = false;
      unplugs = false;
      lock.unlock();
      sink->Plugged(id_, false);
      lock.lock();
      // Waits for a plug (hbSimPlug) or the stop; the finger comes again after that.
      wake_.wait(lock, [&] { return stop_ || plugged_; });
      if (stop_) return;
      next = Clock::now() + std::chrono::milliseconds(std::max(0, script_.firstImageMs));
      continue;
    }
    // A wake before the image is due, such as a notify from Plug, goes back to waiting.
    if (now < next) continue;
    // The device was unplugged by Plug(false) rather than by the script. No image comes until a
    // replug, after which the first-image delay starts over.
    if (!plugged_) {
      wake_.wait(lock, [&] { return stop_ || plugged_; });
      if (stop_) return;
      next = Clock::now() + std::chrono::milliseconds(std::max(0, script_.firstImageMs));
      continue;
    }
    // The lock is released around the sink call, so a callback that calls Plug does not block on
    // mutex_. NextImage takes the lock itself.
    lock.unlock();
    sink->Image(id_, NextImage());
    lock.lock();
    ++delivered;
    // Once the scripted image count is reached (images > 0), the worker only waits for the stop.
    // An images value of 0 or less means no limit.
    if (script_.images > 0 && delivered >= script_.images) {
      wake_.wait(lock, [&] { return stop_; });
      return;
    }
    // Intervals below 1 ms are raised to 1 ms.
    next = Clock::now() + std::chrono::milliseconds(std::max(1, script_.intervalMs));
  }
}

// The pointers stay owned by scanners_ and dangle once Replace hands the old list out and it is
// destroyed.
std::vector<ScannerDevice*> SimulatedScanners::Devices() const {
  std::vector<ScannerDevice*> out;
  for (const auto& s : scanners_) out.push_back(s.get());
  return out;
}

// Destroying the returned scanners runs Stop on each one, which joins its worker.
std::vector<std::unique_ptr<SimulatedScanner>> SimulatedScanners::Replace(
    std::vector<std::unique_ptr<SimulatedScanner>> next) {
  scanners_.swap(next);
  return next;
}

SimulatedScanner* SimulatedScanners::At(int index) const {
  return index >= 0 && index < static_cast<int>(scanners_.size()) ? scanners_[static_cast<size_t>(index)].get()
                                                                  : nullptr;
}

}  // namespace scanhub
