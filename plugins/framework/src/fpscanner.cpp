// The scanner object: capture thread, image buffer, monitors and delivery.
#include "kpl/fpscanner.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "bmp_writer.h"
#include "scanner_table.h"
#include "plat/clock.h"
#include "plat/paths.h"

namespace kpl {
namespace {

// Marks the calling thread as running a callback of the object (nesting
// restores the mark). Kept in the object rather than in thread-local storage,
// which a library loaded at run time should not need.
class CallbackScope {
 public:
  explicit CallbackScope(std::atomic<std::thread::id>& mark)
      : mark_(mark), saved_(mark.exchange(std::this_thread::get_id())) {}
  ~CallbackScope() { mark_ = saved_; }

 private:
  std::atomic<std::thread::id>& mark_;
  std::thread::id saved_;
};

// Images posted to the hidden window and not yet delivered, at most; a window
// thread that pumps slower than the sensor delivers loses the newest images
// rather than letting copies pile up without bound.
constexpr size_t kMaxPendingImages = 16;

// A capture thread that does not end within this time after its stop event is
// a fault of its vendor loop; it is logged and still joined (never killed).
constexpr uint32_t kJoinWarningMs = 10000;

}  // namespace

// The hidden window's way back to its object; cleared when the object goes, so
// a message that arrives later finds nobody (and frees nothing it does not own).
struct CFPScanner::WindowLink {
  std::recursive_mutex lock;
  CFPScanner* owner = nullptr;
};

CFPScanner::CFPScanner(const PluginTraits& traits) : traits_(traits) {
  face_.vtbl = &kScannerTable;
  face_.owner = this;
  stopEvent_ = plat::Event::Create("", true, false);
  imageEvent_ = plat::Event::Create("", true, false);
  threadEnded_ = plat::Event::Create("", true, true);
}

CFPScanner::~CFPScanner() {
  // Derived destructors end the capture (EndCapture) while their hooks still
  // exist; this only makes sure no thread outlives the object.
  if (thread_.joinable()) {
    stopEvent_.Set();
    JoinThread();
  }
  if (link_) {
    std::lock_guard hold(link_->lock);
    link_->owner = nullptr;
  }
  if (window_ != 0) {
    if (plat::CurrentThreadId() == windowThread_)
      plat::DestroyWindow(window_);
    else
      plat::PostMessage(window_, plat::WM_CLOSE, 0, 0);
  }
}

CFPScanner* CFPScanner::FromInterface(IFPScanner* face) {
  return face ? static_cast<Face*>(face)->owner : nullptr;
}

void CFPScanner::EndCapture() {
  if (thread_.joinable() || ThreadAlive()) {
    stopEvent_.Set();
    JoinThread();
    timeLimited_ = 0;
    OnStop();
  }
}

const char* CFPScanner::CatchText(const char* text) const { return traits_.exceptionTexts ? text : nullptr; }

bool CFPScanner::InCallback() const { return callbackThread_.load() == std::this_thread::get_id(); }

bool CFPScanner::ThreadAlive() const {
  std::lock_guard hold(const_cast<std::mutex&>(stopLock_));
  return threadRunning_;
}

bool CFPScanner::OnCaptureThread() const {
  return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

void CFPScanner::JoinThread() {
  if (!thread_.joinable()) return;
  if (OnCaptureThread()) {
    // The capture thread ends the object's capture from its own callback: it
    // runs on until its next stop test and cannot wait for itself.
    thread_.detach();
    return;
  }
  if (plat::Wait(threadEnded_, kJoinWarningMs) == plat::WaitStatus::TimedOut)
    LogLine("capture thread has not stopped after %u ms; still waiting\n", kJoinWarningMs);
  thread_.join();
}

void CFPScanner::ThreadBody() {
  Guarded([&] { return CaptureLoop(); }, -1);
  {
    // A stop asked for from inside a callback closes the device only now that
    // the loop no longer uses it.
    std::lock_guard hold(stopLock_);
    if (stopPending_) Guarded([&] { return OnStop(); });
    stopPending_ = false;
    threadRunning_ = false;
  }
  threadEnded_.Set();
}

bool CFPScanner::TimeLimitPassed() const {
  return timeLimited_ && timeLimitMs_ != 0 &&
         plat::TicksSince(startTick_, plat::TickCount()) >= static_cast<uint32_t>(timeLimitMs_);
}

bool CFPScanner::StopCondition() const {
  return plat::Wait(stopEvent_, 0) == plat::WaitStatus::Signaled || TimeLimitPassed();
}

HRESULT CFPScanner::StartCapturing(int32_t limitMs) {
  timeLimited_ = 1;
  startTick_ = plat::TickCount();
  timeLimitMs_ = limitMs;
  return StartCapturing();
}

HRESULT CFPScanner::StartCapturing() {
  if (InCallback()) return KPL_E_INCALLBACK;
  if (traits_.suspendEventRequired && !suspendEvent_.Valid()) return plat::E_FAIL;
  if (ThreadAlive()) return KPL_E_CAPTURING;
  const HRESULT started = OnStart();
  if (plat::Failed(started)) return started;
  if (suspendEvent_.Valid()) suspendEvent_.Set();
  stopEvent_.Reset();
  JoinThread();
  {
    std::lock_guard hold(stopLock_);
    stopPending_ = false;
    threadRunning_ = true;
  }
  threadEnded_.Reset();
  try {
    thread_ = std::thread(&CFPScanner::ThreadBody, this);
  } catch (...) {
    {
      std::lock_guard hold(stopLock_);
      threadRunning_ = false;
    }
    threadEnded_.Set();
    timeLimited_ = 0;
    OnStop();
    return plat::E_UNEXPECTED;
  }
  imageEvent_.Set();
  return started;
}

HRESULT CFPScanner::StopCapturing() { return StopCapturing(!InCallback()); }

HRESULT CFPScanner::StopCapturing(bool join) {
  if (thread_.joinable() || ThreadAlive()) {
    stopEvent_.Set();
    if (!join || OnCaptureThread()) {
      // From a callback: the loop ends at its next stop test and closes the
      // device itself then.
      std::lock_guard hold(stopLock_);
      if (threadRunning_) {
        stopPending_ = true;
        return plat::S_OK;
      }
    } else {
      JoinThread();
    }
    timeLimited_ = 0;
  }
  return OnStop();
}

HRESULT CFPScanner::WaitForImage(int32_t ms, int32_t* width, int32_t* height, uint8_t* buffer,
                                 int32_t length) {
  if (!width || !height || !buffer) return plat::E_INVALIDARG;
  if (InCallback()) return KPL_E_INCALLBACK;
  if (ThreadAlive()) return KPL_E_CAPTURING;
  struct WaitScope {
    std::atomic<int32_t>& flag;
    int32_t saved;
    ~WaitScope() { flag = saved; }
  } scope{inWait_, inWait_.exchange(1)};
  waitImage_ = false;
  // The start and the stop name their own exceptions, as their slots do.
  const HRESULT started = Guarded(CatchText(kStartCatch), [&] { return StartCapturing(ms); });
  if (plat::Failed(started)) return started;
  // The thread also ends when the limit passes without an image: only an
  // image counts.
  const bool ended = plat::Wait(threadEnded_, static_cast<uint32_t>(std::max(ms, 0))) ==
                         plat::WaitStatus::Signaled &&
                     waitImage_;
  // Either way the capture is over when this returns: the thread is joined and
  // the device given back.
  Guarded(CatchText(kStopCatch), [&] { return StopCapturing(true); });
  if (!ended) {
    // The time-out is a success code: a caller that only tests for success
    // reads a 0 x 0 image here, never sizes it left unset.
    *width = 0;
    *height = 0;
    return KPL_S_TIMEOUT;
  }
  std::lock_guard hold(imageLock_);
  const int64_t size = int64_t{imageWidth_} * imageHeight_;
  if (length < size) return plat::E_INVALIDARG;
  *width = imageWidth_;
  *height = imageHeight_;
  if (size > 0) std::memcpy(buffer, image_.data(), static_cast<size_t>(size));
  return plat::S_OK;
}

uint8_t* CFPScanner::AllocateBuf(int32_t width, int32_t height) {
  if (width < 0 || height < 0 || width > kMaxImageSide || height > kMaxImageSide) return nullptr;
  std::lock_guard hold(imageLock_);
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
  // A failed allocation leaves the old buffer.
  const auto grow = [&] {
    image_.resize(size);
    return true;
  };
  if (size > image_.size() && !Guarded(CatchText(kAllocateCatch), grow, false)) return nullptr;
  imageWidth_ = width;
  imageHeight_ = height;
  return image_.data();
}

void CFPScanner::PostImage(int32_t width, int32_t height, const uint8_t* pixels) {
  if (inWait_ || syncCallbacks_) {
    DeliverImage(width, height, pixels);
    return;
  }
  if (StopCondition() || window_ == 0 || width < 0 || height < 0 || width > 0xFFFF || height > 0xFFFF)
    return;
  int64_t ticket;
  {
    std::lock_guard hold(postedLock_);
    if (posted_.size() >= kMaxPendingImages) return;
    ticket = nextTicket_++;
    posted_[ticket].assign(pixels, pixels + static_cast<size_t>(width) * height);
  }
  const plat::WParam size = (static_cast<plat::WParam>(height) << 16) | static_cast<plat::WParam>(width);
  if (!plat::PostMessage(window_, WM_KPL_IMAGE, size, ticket)) {
    std::lock_guard hold(postedLock_);
    posted_.erase(ticket);
  }
}

void CFPScanner::PostStatus(int32_t code) {
  if (inWait_ || InCallback() || StopCondition()) return;
  if (syncCallbacks_)
    DeliverStatus(code);
  else if (window_ != 0)
    plat::PostMessage(window_, WM_KPL_STATUS, static_cast<plat::WParam>(static_cast<uint32_t>(code)), 0);
}

std::vector<MonitorRecord> CFPScanner::MonitorsNow() {
  std::lock_guard hold(monitorLock_);
  std::vector<MonitorRecord> records;
  records.reserve(monitors_.size());
  for (const auto& entry : monitors_) records.push_back(entry.second);
  return records;
}

void CFPScanner::DeliverImage(int32_t width, int32_t height, const uint8_t* pixels) {
  if (!inWait_ && !StopCondition()) {
    CallbackScope scope(callbackThread_);
    for (const MonitorRecord& record : MonitorsNow()) {
      // A callback may stop the capture; no later monitor gets the image then.
      if (StopCondition()) break;
      if (record.onImage) record.onImage(record.context, width, height, const_cast<uint8_t*>(pixels));
    }
  }
  if (inWait_) waitImage_ = true;
  if (timeLimited_.exchange(0)) stopEvent_.Set();
  imageEvent_.Set();
}

void CFPScanner::DeliverStatus(int32_t code) {
  if (StopCondition()) return;
  CallbackScope scope(callbackThread_);
  for (const MonitorRecord& record : MonitorsNow())
    if (record.onStatus) record.onStatus(record.context, code);
}

void CFPScanner::DeliverEvent(int32_t code) {
  if (StopCondition()) return;
  CallbackScope scope(callbackThread_);
  for (const MonitorRecord& record : MonitorsNow())
    if (record.onEvent) record.onEvent(record.context, code);
}

plat::LResult CFPScanner::WindowProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam,
                                     plat::LParam lParam) {
  switch (message) {
    case WM_KPL_IMAGE: {
      std::vector<uint8_t> pixels;
      {
        std::lock_guard hold(postedLock_);
        auto found = posted_.find(lParam);
        if (found == posted_.end()) return 0;  // not a copy this object posted
        pixels = std::move(found->second);
        posted_.erase(found);
      }
      const int32_t width = static_cast<int32_t>(wParam & 0xFFFF);
      const int32_t height = static_cast<int32_t>((wParam >> 16) & 0xFFFF);
      if (pixels.size() < static_cast<size_t>(width) * height) return 0;
      DeliverImage(width, height, pixels.data());
      return 0;
    }
    case WM_KPL_STATUS:
      DeliverStatus(static_cast<int32_t>(wParam));
      return 0;
    case WM_KPL_EVENT:
      DeliverEvent(static_cast<int32_t>(wParam));
      return 0;
    default:
      return plat::DefWindowProc(hwnd, message, wParam, lParam);
  }
}

HRESULT CFPScanner::SetMonitor(const MonitorRecord& record) {
  if (!record.onImage && !record.onStatus && !record.onEvent) {
    std::lock_guard hold(monitorLock_);
    monitors_.erase(record.context);
    return plat::S_OK;
  }
  if (window_ == 0) {
    link_ = std::make_shared<WindowLink>();
    link_->owner = this;
    std::shared_ptr<WindowLink> link = link_;
    const plat::Hwnd window = plat::CreateWindow(
        {.className = kHiddenWindowClass, .title = kHiddenWindowClass},
        [link](plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam) -> plat::LResult {
          std::lock_guard hold(link->lock);
          if (!link->owner) return plat::DefWindowProc(hwnd, message, wParam, lParam);
          return link->owner->WindowProc(hwnd, message, wParam, lParam);
        });
    if (window == 0) return plat::E_FAIL;
    windowThread_ = plat::CurrentThreadId();
    window_ = window;
  }
  std::lock_guard hold(monitorLock_);
  monitors_[record.context] = record;
  return plat::S_OK;
}

HRESULT CFPScanner::SetSyncCallbacks(int32_t on) {
  syncCallbacks_ = on;
  return plat::S_OK;
}

HRESULT CFPScanner::GetMode(int32_t* mode) {
  if (!mode) return plat::E_INVALIDARG;
  *mode = firstFrameOnly_;
  return plat::S_OK;
}

HRESULT CFPScanner::SetMode(int32_t mode) {
  firstFrameOnly_ = mode;
  return plat::S_OK;
}

HRESULT CFPScanner::GetID(BSTR* id) {
  if (id) *id = nullptr;
  return plat::S_OK;
}

HRESULT CFPScanner::SetDeviceID(const char16_t* id) {
  return MakeSuspendEvent(WideView(id));
}

HRESULT CFPScanner::MakeSuspendEvent(std::u16string_view id) {
  const std::string name = SanitisedName("Suspend_" + NarrowText(id));
  plat::Event event = plat::Event::Create(name, true, false);
  if (!event.Valid()) return plat::E_FAIL;
  suspendEvent_ = std::move(event);
  return plat::S_OK;
}

HRESULT CFPScanner::TakeDeviceLock(const std::string& name) {
  if (deviceLock_.Valid()) return plat::S_OK;
  plat::Event lock = plat::Event::Create(name, true, false);
  if (!lock.Valid()) return plat::E_FAIL;
  if (plat::Wait(lock, 0) == plat::WaitStatus::Signaled) return KPL_E_DEVICEBUSY;
  lock.Set();
  deviceLock_ = std::move(lock);
  return plat::S_OK;
}

void CFPScanner::ReleaseDeviceLock() {
  if (deviceLock_.Valid()) {
    // Cleared first, so a handle that another process still holds does not
    // read as a capture in progress.
    deviceLock_.Reset();
    deviceLock_.Close();
  }
}

HRESULT CFPScanner::GetParameter(int32_t id, plat::Variant* value) {
  if (!traits_.objectParameters) return plat::S_OK;
  if (!value) return plat::E_INVALIDARG;
  const int32_t magnitude = id < 0 ? -id : id;
  if (id < 0 && (traits_.objectNamesEveryNegativeId || magnitude == kParamCount ||
                 magnitude == kParamResolution)) {
    plat::VariantClear(value);
    const std::optional<std::string> name = LoadString(traits_, kParamNameBase + magnitude);
    if (!name) return plat::E_INVALIDARG;
    value->vt = plat::VT_BSTR;
    value->bstrVal = plat::SysAllocString8(*name);
    return plat::S_OK;
  }
  if (magnitude == kParamCount || magnitude == kParamResolution) {
    plat::VariantClear(value);
    value->vt = plat::VT_I4;
    value->lVal = magnitude == kParamCount ? param101_ : param102_;
    return plat::S_OK;
  }
  return GetPluginParameter(traits_, id, value);
}

HRESULT CFPScanner::SetParameter(int32_t id, plat::Variant* /*value*/) {
  if (!traits_.objectParameters) return plat::S_OK;
  if (id < 0 || id == kParamCount || id == kParamResolution) return plat::E_FAIL;
  return SetPluginParameter(id);
}

HRESULT CFPScanner::SaveImage(const char16_t* path) {
  const std::string windowsPath = NarrowText(WideView(path));
  if (!path || windowsPath.size() >= 260) return plat::E_INVALIDARG;
  std::lock_guard hold(imageLock_);
  if (imageWidth_ <= 0 || imageHeight_ <= 0) return 1;
  return WriteGreyBmp(plat::paths::ToLinux(windowsPath), imageWidth_, imageHeight_, image_.data()) ? 0 : -1;
}

}  // namespace kpl
