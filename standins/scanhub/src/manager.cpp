/*
 * Manager is the process-wide singleton behind the exports. Initialize and Finalize keep a
 * reference count: the first Initialize loads the configured plug-ins, and the last Finalize stops
 * every capture and unloads them. Scanners are listed from the plug-in sources when any plug-in
 * name was configured, and from the simulation otherwise. Scanners push images and plug events
 * onto a bounded queue from their own threads, and one detached thread drains it and calls the
 * registered callbacks. The lock order is callbackMutex_ then mutex_, and queueMutex_ is always
 * taken on its own.
 */
#include "manager.h"

#include <algorithm>
#include <cstring>

namespace scanhub {
namespace {

// When the queue is full, the oldest queued image is dropped to make room. Plug events are never
// dropped, so a queue holding 64 plug events still grows past the limit.
constexpr size_t kQueueLimit = 64;  // events waiting for the callback thread; the oldest image goes first

}  // namespace

Manager& Manager::Instance() {
  // The manager is allocated on the heap and never deleted, so no destructor runs at exit while
  // the detached callback thread may still be using it.
  static Manager* manager = new Manager();  // lives until the process ends
  return *manager;
}

// The manager starts with one default simulated scanner at index 0. The callback thread is
// detached and runs for the rest of the process.
Manager::Manager() {
  HbSimScanner scanner;
  hbSimDefaultScanner(&scanner);
  simulation_ = std::make_unique<SimulatedScanners>();
  std::vector<std::unique_ptr<SimulatedScanner>> first;
  first.push_back(std::make_unique<SimulatedScanner>(0, scanner));
  simulation_->Replace(std::move(first));
  std::thread([this] { Deliver(); }).detach();
}

int Manager::Initialize() {
  std::lock_guard lock(mutex_);
  // A scripted negative answer is returned as it stands, and Initialize then fails without
  // counting a reference.
  if (initializeAnswer_ < 0) return initializeAnswer_;
  // Only the first reference reads the plug-in list. pluginsConfigured_ turns true even if every
  // named library fails to load; in that case no scanner is listed at all and the simulation stays
  // hidden.
  if (references_ == 0) {
    const std::vector<std::string> names = ConfiguredPlugins();
    pluginsConfigured_ = !names.empty();
    for (const std::string& name : names)
      plugins_.push_back(std::make_unique<PluginSource>(name, reinterpret_cast<const void*>(&hbSimReset)));
  }
  ++references_;
  ++counters_.initializes;
  return HB_OK;
}

int Manager::Finalize() {
  {
    std::lock_guard lock(mutex_);
    if (references_ == 0) return HB_NOT_INITIALIZED;
    ++counters_.finalizes;
    if (--references_ > 0) return HB_OK;
  }
  // StopAll runs without mutex_ because it waits for running callbacks, and Deliver takes mutex_
  // itself.
  StopAll();
  std::vector<std::unique_ptr<PluginSource>> unloaded;
  {
    std::lock_guard lock(mutex_);
    // The count is checked again because an Initialize may have come in while the captures were
    // stopping, and then the plug-ins stay loaded. The unloaded sources are destroyed at return,
    // outside mutex_, so their thread joins happen without the lock held.
    if (references_ == 0) unloaded = UnloadLocked();
  }
  return HB_OK;
}

std::vector<std::unique_ptr<PluginSource>> Manager::UnloadLocked() {
  pluginsConfigured_ = false;
  return std::move(plugins_);
}

std::vector<const ScannerSource*> Manager::SourcesLocked() const {
  if (!pluginsConfigured_) return {simulation_.get()};
  std::vector<const ScannerSource*> out;
  for (const auto& p : plugins_) out.push_back(p.get());
  return out;
}

// Only plugged devices count, so ScannerId indexes shift as scanners come and go. Example: of
// three devices with the second one unplugged, index 1 names the third.
std::vector<ScannerDevice*> Manager::AttachedLocked() const {
  std::vector<ScannerDevice*> out;
  for (const ScannerSource* source : SourcesLocked())
    for (ScannerDevice* d : source->Devices())
      if (d->IsPlugged()) out.push_back(d);
  return out;
}

// Plugged and unplugged devices are found alike, so a capture can still be stopped after its
// scanner was unplugged.
ScannerDevice* Manager::FindLocked(const std::string& id) const {
  for (const ScannerSource* source : SourcesLocked())
    for (ScannerDevice* d : source->Devices())
      if (d->Id() == id) return d;
  return nullptr;
}

int Manager::ScannerCount() {
  std::lock_guard lock(mutex_);
  if (references_ == 0) return HB_NOT_INITIALIZED;
  return static_cast<int>(AttachedLocked().size());
}

int Manager::ScannerId(int index, char* buffer, int size) {
  if (!buffer) return HB_ARGUMENT_NULL;
  std::lock_guard lock(mutex_);
  if (references_ == 0) return HB_NOT_INITIALIZED;
  const auto attached = AttachedLocked();
  if (index < 0 || index >= static_cast<int>(attached.size())) return HB_INVALID_ARGUMENT;
  const std::string id = attached[static_cast<size_t>(index)]->Id();
  // size must leave room for the terminating zero: a 5-character id needs a size of 6 or more.
  if (size <= static_cast<int>(id.size())) return HB_INVALID_ARGUMENT;
  std::memcpy(buffer, id.c_str(), id.size() + 1);
  return HB_OK;
}

int Manager::StartCapturing(const char* id, HbImageCallback image, HbStatusCallback status, void* context) {
  if (!id || !image) return HB_ARGUMENT_NULL;
  std::lock_guard lock(mutex_);
  if (references_ == 0) return HB_NOT_INITIALIZED;
  // At most HB_MAX_ID + 1 characters are read, so a longer id is cut there rather than read to its
  // end.
  const std::string name(id, strnlen(id, HB_MAX_ID + 1));
  ScannerDevice* device = FindLocked(name);
  if (!device) return HB_INVALID_ARGUMENT;
  if (captures_.count(name)) return HB_ALREADY_CAPTURING;
  // The device starts before the capture is recorded, but all of this happens under mutex_.
  // Deliver needs mutex_ to look up the capture, so an early image waits for the lock and then
  // finds the capture.
  const int answer = device->Start(*this);
  if (answer < 0) return answer;
  captures_[name] = {image, status, context};
  ++counters_.starts;
  return HB_OK;
}

int Manager::StopCapturing(const char* id) {
  if (!id) return HB_ARGUMENT_NULL;
  ScannerDevice* device;
  {
    std::lock_guard lock(mutex_);
    if (references_ == 0) return HB_NOT_INITIALIZED;
    const std::string name(id, strnlen(id, HB_MAX_ID + 1));
    device = FindLocked(name);
    if (!device) return HB_INVALID_ARGUMENT;
    // Erasing the capture under mutex_ is what ends delivery: from then on Deliver finds no
    // capture for later events.
    if (!captures_.erase(name)) return HB_NOT_CAPTURING;
    ++counters_.stops;
  }
  device->Stop();
  // This waits for a callback that is already running, so none is in progress once StopCapturing
  // returns.
  WaitForCallback();
  return HB_OK;
}

int Manager::RemoveMonitor() {
  {
    std::lock_guard lock(mutex_);
    if (references_ == 0) return HB_NOT_INITIALIZED;
    ++counters_.removeMonitors;
  }
  StopAll();
  return HB_OK;
}

void Manager::StopAll() {
  std::vector<ScannerDevice*> devices;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, capture] : captures_)
      if (ScannerDevice* d = FindLocked(name)) devices.push_back(d);
    captures_.clear();
  }
  for (ScannerDevice* d : devices) d->Stop();
  WaitForCallback();
}

void Manager::WaitForCallback() {
  // A stop made from inside a callback returns at once instead of waiting for itself.
  if (std::this_thread::get_id() == callbackThread_) return;
  // Taking the lock and releasing it straight away waits until the running callback has ended.
  std::lock_guard wait(callbackMutex_);
}

void Manager::Image(const std::string& id, DeviceImage image) {
  std::lock_guard lock(queueMutex_);
  if (queue_.size() >= kQueueLimit) {
    auto oldest = std::find_if(queue_.begin(), queue_.end(), [](const Event& e) { return e.isImage; });
    if (oldest != queue_.end()) queue_.erase(oldest);
  }
  queue_.push_back({id, true, 0, std::move(image)});
  queued_.notify_one();
}

void Manager::Plugged(const std::string& id, bool plugged) {
  std::lock_guard lock(queueMutex_);
  queue_.push_back({id, false, plugged ? HB_EVENT_PLUGGED : HB_EVENT_UNPLUGGED, {}});
  queued_.notify_one();
}

void Manager::Deliver() {
  // The thread id is stored so that WaitForCallback can tell the callback thread apart from the
  // others.
  callbackThread_ = std::this_thread::get_id();
  for (;;) {
    Event event;
    {
      std::unique_lock lock(queueMutex_);
      queued_.wait(lock, [&] { return !queue_.empty(); });
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    // The capture is looked up under the callback lock, so that a stop that
    // returned before this point is seen, and one that comes later waits.
    std::lock_guard callback(callbackMutex_);
    Capture capture;
    {
      std::lock_guard lock(mutex_);
      auto it = captures_.find(event.id);
      // Events for a scanner with no capture are dropped, including any that were queued before a
      // stop.
      if (it == captures_.end()) continue;
      capture = it->second;
      if (event.isImage) ++counters_.images;
      else if (capture.status) ++counters_.statuses;
    }
    const char* id = event.id.c_str();
    if (event.isImage) {
      DeviceImage& im = event.image;
      // The nullId and nullPixels flags pass malformed images on to the callback as null pointers.
      capture.image(im.nullId ? nullptr : id, im.width, im.height, im.nullPixels ? nullptr : im.pixels.data(),
                    im.resolution, capture.context);
    } else if (capture.status) {
      capture.status(id, event.code, capture.context);
    }
  }
}

int Manager::SetScanners(const HbSimScanner* scanners, int count) {
  // count may be zero, which leaves no simulated scanners; scanners may be null only in that case.
  if (count < 0 || count > HBSIM_MAX_SCANNERS || (count > 0 && !scanners)) return HB_INVALID_ARGUMENT;
  // Captures end before the scanners are replaced. The old scanners are destroyed at return, after
  // mutex_ has been released.
  StopAll();
  std::vector<std::unique_ptr<SimulatedScanner>> next;
  for (int i = 0; i < count; ++i) next.push_back(std::make_unique<SimulatedScanner>(i, scanners[i]));
  std::vector<std::unique_ptr<SimulatedScanner>> old;
  {
    std::lock_guard lock(mutex_);
    old = simulation_->Replace(std::move(next));
  }
  {
    std::lock_guard lock(queueMutex_);
    // Events from the old scanners that are still queued are dropped.
    queue_.clear();
  }
  return HB_OK;
}

int Manager::SetFinger(int index, const uint8_t* pixels, int width, int height) {
  Finger f;
  if (pixels) {
    // Null pixels clear the finger. Otherwise width and height must each be 1 to 1024, and width
    // times height bytes are copied: 320 by 480 copies 153600 bytes.
    if (width < 1 || height < 1 || width > 1024 || height > 1024) return HB_INVALID_ARGUMENT;
    f.width = width;
    f.height = height;
    f.pixels.assign(pixels, pixels + static_cast<size_t>(width) * height);
  }
  std::lock_guard lock(mutex_);
  SimulatedScanner* scanner = simulation_->At(index);
  if (!scanner) return HB_INVALID_ARGUMENT;
  scanner->SetFinger(std::move(f));
  return HB_OK;
}

int Manager::Plug(int index, bool plugged) {
  SimulatedScanner* scanner;
  {
    std::lock_guard lock(mutex_);
    scanner = simulation_->At(index);
    if (!scanner) return HB_INVALID_ARGUMENT;
  }
  scanner->Plug(plugged);
  return HB_OK;
}

void Manager::SetInitializeAnswer(int answer) {
  std::lock_guard lock(mutex_);
  initializeAnswer_ = answer;
}

HbSimCounters Manager::Counters() {
  std::lock_guard lock(mutex_);
  HbSimCounters c = counters_;
  // The references and capturing fields are filled from live state rather than kept in counters_.
  c.references = references_;
  c.capturing = static_cast<int32_t>(captures_.size());
  return c;
}

void Manager::Reset() {
  HbSimScanner scanner;
  hbSimDefaultScanner(&scanner);
  // Reset puts back one default scanner and unloads the plug-ins, then clears the reference count,
  // the scripted answer and the counters. Any open captures end through the StopAll inside
  // SetScanners.
  SetScanners(&scanner, 1);
  std::vector<std::unique_ptr<PluginSource>> unloaded;
  std::lock_guard lock(mutex_);
  unloaded = UnloadLocked();  // destroyed after the lock is released
  references_ = 0;
  initializeAnswer_ = 0;
  counters_ = {};
}

}  // namespace scanhub
