#include "scanner_families.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>

#include "client_log.h"
#include "plat/clock.h"
#include "senctl.h"

namespace palvex {

struct SenctlScanner::Shared {
  std::atomic<bool> stop{false};
  std::atomic<int> capturesEnded{0};
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = true;
  bool continuous = false;
  bool delivered = false;  // the worker has posted its image and is ending
  bool full = false;
  CapturedImage slot;
};

namespace {

constexpr int kSwipeFlag = SENSOR_FLAG_SWIPE_S1;
constexpr int kEventTimeoutMs = 10000;
constexpr uint32_t kActivePauseMs = 300;  // between captures of active identification
constexpr uint32_t kRetryPauseMs = 50;    // after a sensor answer that is neither an image nor a time-out
constexpr uint32_t kNoSensorPauseMs = 500;  // before asking again a sensor that does not answer
constexpr int kSenctlResolution = 500;

// The capture that runs on this thread, read by the sensor's progress callback.
thread_local std::atomic<bool>* tStop = nullptr;

// Progress of the swipe capture, called on the capturing thread; `user` is the
// dialog's window. Answering 0 ends the capture.
int ScanSensorEvent(int code, const void* data, int user) {
  if (!tStop || tStop->load()) return 0;
  plat::LParam kind = 0;
  if (code == 0) kind = kScannerProgress;
  if (code == 2) kind = kScannerPlaceFinger;
  if (code == 3) kind = kScannerReadyToSwipe;
  if (kind) {
    uint32_t progress = 0;
    if (data) std::memcpy(&progress, static_cast<const uint8_t*>(data) + 20, sizeof progress);
    plat::PostMessage(static_cast<plat::Hwnd>(static_cast<uint32_t>(user)), WM_SCANNER_EVENT, progress, kind);
  }
  return 1;
}

// One capture: 0 with an image, 1 after a time-out, a removed finger or a stop,
// 2 when the sensor does not answer.
int CaptureOneImage(SensorImage& image, plat::Hwnd window, const std::atomic<bool>& stop) {
  senctlSetEventFunction(&ScanSensorEvent, static_cast<int>(window), kEventTimeoutMs);
  int status = 0;
  for (;;) {
    if (stop) return 1;
    const int answer = senctlGetImage(&image, &status);
    if (answer == 0 && status == 0) return 0;
    if (answer == -4) return 1;
    if (answer == -1 || answer == -99) return 2;  // not connected, or no sensor family
    if (answer != 0 && answer != -5) plat::Sleep(kRetryPauseMs);  // any other answer: do not spin
  }
}

}  // namespace

const plat::Library* OutsideLibrary(const char* windowsName) {
  static std::mutex mutex;
  static auto* loaded = new std::map<std::string, plat::Library*>();  // never unloaded
  std::lock_guard lock(mutex);
  auto it = loaded->find(windowsName);
  if (it != loaded->end()) return it->second;
  plat::LibraryError error = plat::LibraryError::None;
  plat::Library library = plat::Library::Open(windowsName, reinterpret_cast<const void*>(&OutsideLibrary), &error);
  plat::Library* kept = nullptr;
  if (library.IsOpen())
    kept = new plat::Library(std::move(library));
  else
    ClientLog::Line(std::string(windowsName) + " is not available: " + plat::ToString(error));
  return loaded->emplace(windowsName, kept).first->second;
}

SenctlScanner::SenctlScanner() : shared_(std::make_shared<Shared>()) {}

SenctlScanner::~SenctlScanner() { Stop(); }

bool SenctlScanner::Connected() {
  senctlInit(kSwipeFlag);
  return senctlCheckSensorConnect() == 0;
}

bool SenctlScanner::Open() {
  SensorInformation info{};
  if (senctlSensorInformation(&info) == 0 && info.width > 0 && info.height > 0) {
    width_ = info.width;
    height_ = info.height;
  }
  if (width_ > SENSOR_IMAGE_WIDTH || height_ > SENSOR_IMAGE_HEIGHT) {
    width_ = SENSOR_IMAGE_WIDTH;
    height_ = SENSOR_IMAGE_HEIGHT;
  }
  return senctlOpenSensor() == 0;
}

bool SenctlScanner::Running() const {
  std::lock_guard lock(shared_->mutex);
  return !shared_->finished;
}

bool SenctlScanner::Start(plat::Hwnd window, bool continuous) {
  {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->finished) {
      // A worker that is still capturing serves this start too.
      if (shared_->continuous || !shared_->delivered) return true;
      // One that has posted its image is ending: wait for it, a bounded time.
      if (!shared_->ended.wait_for(lock, std::chrono::seconds(10), [&] { return shared_->finished; })) return false;
    }
    shared_->finished = false;
    shared_->delivered = false;
    shared_->continuous = continuous;
  }
  if (thread_.joinable()) thread_.join();  // the previous worker has finished: returns at once
  shared_->stop = false;
  ++starts_;
  const int width = width_, height = height_;
  thread_ = std::thread([shared = shared_, window, continuous, width, height] {
    auto image = std::make_unique<SensorImage>();
    tStop = &shared->stop;
    for (;;) {
      const int result = CaptureOneImage(*image, window, shared->stop);
      ++shared->capturesEnded;
      if (result != 0 && !shared->stop) {
        // A time-out starts the capture again; a sensor that does not answer is asked again after a pause.
        if (result == 2) plat::Sleep(kNoSensorPauseMs);
        continue;
      }
      if (result == 0 && !shared->stop) {
        {
          std::lock_guard lock(shared->mutex);
          shared->slot = {"1", width, height, kSenctlResolution, {}};
          // The sensor fills its image row by row at full width; the family's size is its top-left part.
          shared->slot.pixels.resize(static_cast<size_t>(width) * height);
          for (int r = 0; r < height; ++r)
            std::memcpy(shared->slot.pixels.data() + static_cast<size_t>(r) * width,
                        image->pixels + static_cast<size_t>(r) * SENSOR_IMAGE_WIDTH, width);
          shared->full = true;
          shared->delivered = !continuous;
        }
        plat::PostMessage(window, WM_SCANNER_IMAGE, 0, 0);
        if (!continuous) break;
        plat::Sleep(kActivePauseMs);
      }
      if (shared->stop) break;
    }
    tStop = nullptr;
    senctlCloseSensor();
    std::lock_guard lock(shared->mutex);
    shared->finished = true;
    shared->ended.notify_all();
  });
  return true;
}

bool SenctlScanner::Stop(uint32_t waitMs) {
  std::shared_ptr<Shared> shared = shared_;
  shared->stop = true;
  bool ended;
  {
    std::unique_lock lock(shared->mutex);
    ended = shared->ended.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return shared->finished; });
  }
  if (!thread_.joinable()) return ended;
  if (ended) {
    thread_.join();
  } else {
    ClientLog::Line("the sensor capture did not stop in time; it ends on its own");
    thread_.detach();
  }
  return ended;
}

int SenctlScanner::CapturesEnded() const { return shared_->capturesEnded; }

bool SenctlScanner::TakeImage(CapturedImage& image) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->full) return false;
  image = std::move(shared_->slot);
  shared_->full = false;
  return true;
}

}  // namespace palvex
