// What a capture of the scanner manager hands to its callbacks, recorded for
// the tests, and waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScanHub.h"

namespace scanhubtest {

// Records what the callbacks see during one capture. The vectors and image size are guarded by
// mutex, while images and onCallerThread are atomics, so tests can poll them without the lock.
// caller is the thread that built the record.
struct Received {
  std::mutex mutex;
  std::vector<std::string> ids;
  std::vector<int> statuses;
  std::atomic<int> images{0};
  std::atomic<bool> onCallerThread{false};
  std::thread::id caller = std::this_thread::get_id();
  int width = 0, height = 0, resolution = 0;

  std::vector<int> Statuses() {
    std::lock_guard lock(mutex);
    return statuses;
  }
};

// Sets width to -99 when pixels is null, so a null image can be told apart, and records a null id
// as (null). onCallerThread flags any callback made on the record's own thread.
inline void OnImage(const char* id, int width, int height, uint8_t* pixels, int resolution, void* context) {
  auto* r = static_cast<Received*>(context);
  if (std::this_thread::get_id() == r->caller) r->onCallerThread = true;
  std::lock_guard lock(r->mutex);
  r->ids.push_back(id ? id : "(null)");
  r->width = pixels ? width : -99;
  r->height = height;
  r->resolution = resolution;
  ++r->images;
}

inline void OnStatus(const char*, int code, void* context) {
  auto* r = static_cast<Received*>(context);
  std::lock_guard lock(r->mutex);
  r->statuses.push_back(code);
}

// Polls done every 5 ms until it holds, returning false once ms milliseconds have passed.
inline bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace scanhubtest
