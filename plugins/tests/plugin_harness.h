// The test's scanner manager: loads a plug-in library by its Windows name,
// binds its exports, and drives scanner objects through their slot table.
// Monitors record what reaches them and on which thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/clock.h"
#include "plat/library.h"
#include "scanplug/scanner.h"

namespace plugtest {

using namespace scanplug;

class Plugin {
 public:
  // "usbscanplug.dll" and the like; the test fails when a required export is missing.
  explicit Plugin(const char* windowsName);
  const Exports& exports() const { return exports_; }
  const plat::Library& library() const { return library_; }
  // The ids that _EnumDeviceIDs lists, as 8-bit text.
  std::vector<std::string> DeviceIds() const;

 private:
  plat::Library library_;
  Exports exports_;
};

// One scanner object; destroyed through slot 0.
class Scanner {
 public:
  explicit Scanner(const Plugin& plugin);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;
  IFPScanner* get() const { return object_; }
  const IFPScannerVtbl* operator->() const { return object_->vtbl; }
  void Reset();  // destroys the object now

 private:
  IFPScanner* object_ = nullptr;
};

// Records what a scanner delivers.
struct Recorder {
  struct Image {
    int32_t width;
    int32_t height;
    std::vector<uint8_t> pixels;
    std::thread::id thread;
  };
  mutable std::mutex lock;
  std::condition_variable changed;
  std::vector<Image> images;
  std::vector<int32_t> statuses;
  std::vector<int32_t> events;
  std::vector<std::thread::id> statusThreads;
  std::vector<std::string> order;  // "name:image" in delivery order, shared by recorders
  std::vector<std::string>* sharedOrder = nullptr;
  std::string name;
  // Runs inside OnImage (after recording).
  std::function<void()> onImage;

  MonitorRecord Record();
  size_t ImageCount() const;
  std::vector<int32_t> Statuses() const;
};

// Pumps the calling thread's messages until `done` holds or `timeoutMs` passed.
bool PumpUntil(const std::function<bool()>& done, uint32_t timeoutMs = 30000);
// Waits (without pumping) until `done` holds or `timeoutMs` passed.
bool WaitUntil(const std::function<bool()>& done, uint32_t timeoutMs = 30000);

// 8-bit text of a BSTR, freeing it.
std::string TakeBstr(BSTR text);

}  // namespace plugtest
