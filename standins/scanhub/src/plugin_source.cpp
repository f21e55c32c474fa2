/*
 * Reads the plug-in list and wraps each plug-in library as a scanner source. Each PluginSource
 * owns a worker thread, and Run hands every call into the library to that thread, from loading
 * through object creation to unloading. Run blocks the caller until the task finishes and rethrows
 * any exception it raised. Between tasks the thread lists the library's devices every 100 ms,
 * adding a PluginScanner for each newly seen id and updating whether each one is listed. A
 * PluginScanner holds at most one plug-in object, created on Start and destroyed on Stop, whose
 * capture thread feeds OnImage, which copies each frame into the manager's sink.
 */
#include "plugin_source.h"

#include <algorithm>
#include <exception>
#include <fstream>

#include "ScanHub.h"
#include "plat/com_types.h"
#include "plat/paths.h"

namespace scanhub {
namespace {

using scanplug::HRESULT;

// This is the interval between device listings on the plug-in thread.
constexpr auto kListEvery = std::chrono::milliseconds(100);

// A valid name is 1 to 64 ASCII letters, digits or '_'; anything else, such as a dot or a slash,
// rejects the name.
bool IsPluginName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
         });
}

std::string Trimmed(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  // Example: "  usbscanplug \r" becomes "usbscanplug", and an all-blank line becomes empty.
  return line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
}

// The text is converted through a BSTR that is allocated and freed here.
std::u16string Widened(const std::string& text) {
  plat::BSTR wide = plat::SysAllocString8(text);
  std::u16string out(plat::BstrView(wide));
  plat::SysFreeString(wide);
  return out;
}

}  // namespace

std::vector<std::string> ConfiguredPlugins() {
  std::vector<std::string> names;
  // A missing or unreadable file yields no lines, which gives an empty list.
  std::ifstream file(plat::paths::SettingsRoot() / "standins" / "scanhub.plugins");
  std::string line;
  while (std::getline(file, line)) {
    line = Trimmed(line);
    if (line.empty() || line[0] == '#' || !IsPluginName(line)) continue;
    // Only the first occurrence of a repeated name is kept, so each plug-in is loaded once.
    if (std::find(names.begin(), names.end(), line) == names.end()) names.push_back(line);
  }
  return names;
}

// --- PluginObject: each slot through the shared table --------------------------------

PluginObject::~PluginObject() {
  // A null object is not destroyed.
  if (object_) object_->vtbl->Destroy(object_);
}
HRESULT PluginObject::WaitForImage(int32_t ms, int32_t* width, int32_t* height, uint8_t* buffer, int32_t length) {
  return object_->vtbl->WaitForImage(object_, ms, width, height, buffer, length);
}
HRESULT PluginObject::StartCapturing(int32_t limitMs) { return object_->vtbl->StartCapturingLimit(object_, limitMs); }
HRESULT PluginObject::StartCapturing() { return object_->vtbl->StartCapturing(object_); }
HRESULT PluginObject::StopCapturing() { return object_->vtbl->StopCapturing(object_); }
HRESULT PluginObject::SaveImage(const char16_t* path) { return object_->vtbl->SaveImage(object_, path); }
HRESULT PluginObject::GetMode(int32_t* mode) { return object_->vtbl->GetMode(object_, mode); }
HRESULT PluginObject::SetMode(int32_t mode) { return object_->vtbl->SetMode(object_, mode); }
std::string PluginObject::GetID() {
  plat::BSTR id = nullptr;
  // A failing GetID gives empty text, and the id is freed only on success.
  if (object_->vtbl->GetID(object_, &id) < 0) return {};
  std::string text = plat::BstrTo8Bit(id);
  plat::SysFreeString(id);
  return text;
}
HRESULT PluginObject::SetDeviceID(const std::u16string& id) { return object_->vtbl->SetDeviceID(object_, id.c_str()); }
HRESULT PluginObject::SetMonitor(const scanplug::MonitorRecord& record) {
  return object_->vtbl->SetMonitor(object_, record);
}
HRESULT PluginObject::SetSyncCallbacks(bool on) { return object_->vtbl->SetSyncCallbacks(object_, on ? 1 : 0); }
HRESULT PluginObject::GetParameter(int32_t id, plat::Variant* value) {
  return object_->vtbl->GetParameter(object_, id, value);
}
HRESULT PluginObject::SetParameter(int32_t id, plat::Variant* value) {
  return object_->vtbl->SetParameter(object_, id, value);
}
HRESULT PluginObject::OnStart() { return object_->vtbl->OnStart(object_); }
HRESULT PluginObject::OnStop() { return object_->vtbl->OnStop(object_); }
int32_t PluginObject::CaptureLoop() { return object_->vtbl->CaptureLoop(object_); }

// --- PluginScanner -----------------------------------------------------------------

PluginScanner::~PluginScanner() = default;  // the source stops it on its own thread first

bool PluginScanner::IsPlugged() const {
  std::lock_guard lock(mutex_);
  return listed_;
}

// answer stays HB_FAILED when the device is not listed.
int PluginScanner::Start(DeviceSink& sink) {
  int answer = HB_FAILED;
  source_.Run([&] {
    // capturing_ is read and written only on the plug-in thread, so it needs no lock.
    if (capturing_) {
      answer = HB_ALREADY_CAPTURING;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (!listed_) return;
      // The sink is set before the object starts so that the first image finds it; if the start
      // fails, the sink is cleared again.
      sink_ = &sink;
    }
    answer = StartObject();
    if (answer == HB_OK) {
      capturing_ = true;
    } else {
      std::lock_guard lock(mutex_);
      sink_ = nullptr;
    }
  });
  return answer;
}

void PluginScanner::Stop() {
  source_.Run([&] {
    StopObject();
    capturing_ = false;
    std::lock_guard lock(mutex_);
    sink_ = nullptr;
  });
}

int PluginScanner::StartObject() {
  scanplug::IFPScanner* raw = nullptr;
  // A failed creation, or one that returns a null object, reports HB_OUT_OF_MEMORY.
  if (source_.exports_.createScannerImpl(&raw) < 0 || !raw) return HB_OUT_OF_MEMORY;
  auto object = std::make_unique<PluginObject>(raw);
  plat::Variant resolution;
  plat::VariantInit(&resolution);
  resolution.vt = plat::VT_I4;
  resolution.lVal = 500;
  // Returning here destroys the half-configured object through its unique_ptr.
  if (object->SetDeviceID(Widened(id_)) < 0 || object->SetSyncCallbacks(true) < 0 ||
      object->SetMonitor({this, &OnImage, &OnStatus, &OnEvent}) < 0)
    return HB_FAILED;
  // A plug-in without the parameter leaves 500.
  const HRESULT asked = object->GetParameter(scanplug::kParamResolution, &resolution);
  {
    std::lock_guard lock(mutex_);
    // The plug-in's resolution is kept only when the call succeeds and yields a positive 32-bit
    // integer; in every other case it is 500.
    resolution_ = asked >= 0 && resolution.vt == plat::VT_I4 && resolution.lVal > 0 ? resolution.lVal : 500;
  }
  plat::VariantClear(&resolution);
  // An object that fails to start is destroyed at return, and object_ keeps its previous value.
  if (object->StartCapturing() < 0) return HB_FAILED;
  object_ = std::move(object);
  return HB_OK;
}

void PluginScanner::StopObject() {
  if (!object_) return;
  object_->StopCapturing();  // joins the capture thread: no callback after this
  object_.reset();
}

// This runs on the object's capture thread. Pixels are copied as width times height bytes, so 256
// by 360 copies 92160 bytes. With null pixels or a non-positive size the copy stays empty, and
// nullPixels records the null.
void PluginScanner::OnImage(void* context, int32_t width, int32_t height, uint8_t* pixels) {
  auto* self = static_cast<PluginScanner*>(context);
  DeviceImage image;
  image.width = width;
  image.height = height;
  image.nullPixels = pixels == nullptr;
  if (pixels && width > 0 && height > 0) image.pixels.assign(pixels, pixels + size_t(width) * size_t(height));
  // The copy is made before the lock is taken; the lock covers only reading the resolution and the
  // sink and handing the image over. When the sink has been cleared, the image is dropped.
  std::lock_guard lock(self->mutex_);
  image.resolution = self->resolution_;
  if (self->sink_) self->sink_->Image(self->id_, std::move(image));
}

// Finger placed and removed, frames: the manager's callbacks have no place for them.
void PluginScanner::OnStatus(void*, int32_t) {}
void PluginScanner::OnEvent(void*, int32_t) {}

// --- PluginSource ------------------------------------------------------------------

namespace {

// Binds the named export into out and returns false when the library does not have it.
template <class Fn>
bool BindExport(const plat::Library& library, const char* name, Fn& out) {
  out = library.Bind<Fn>(name);
  return out != nullptr;
}

}  // namespace

PluginSource::PluginSource(const std::string& name, const void* asker) : name_(name) {
  thread_ = std::thread([this] { Work(); });
  // Loaded, used and unloaded on the plug-in thread alone, so that whatever
  // thread-local state the plug-in makes ends with that thread.
  Run([&] {
    // A library that fails to open leaves loaded_ false, so the source lists no devices.
    library_ = plat::Library::Open(name + ".dll", asker);
    if (!library_.IsOpen()) return;
    // All eight required exports must bind, in this order, and the first missing one stops the
    // chain.
    loaded_ = BindExport(library_, scanplug::kExportInit, exports_.init) &&
              BindExport(library_, scanplug::kExportTerminate, exports_.terminate) &&
              BindExport(library_, scanplug::kExportCheckID, exports_.checkID) &&
              BindExport(library_, scanplug::kExportGetDeviceCount, exports_.getDeviceCount) &&
              BindExport(library_, scanplug::kExportEnumDeviceIDs, exports_.enumDeviceIDs) &&
              BindExport(library_, scanplug::kExportCreateScannerImpl, exports_.createScannerImpl) &&
              BindExport(library_, scanplug::kExportSetDeviceStatusHWnd, exports_.setDeviceStatusHWnd) &&
              BindExport(library_, scanplug::kExportGetErrDescr, exports_.getErrDescr);
    // The parameter exports are optional, and whether they bind is ignored.
    BindExport(library_, scanplug::kExportGetParameter, exports_.getParameter);
    BindExport(library_, scanplug::kExportSetParameter, exports_.setParameter);
    // A failing init leaves the library open but unused until the destructor closes it.
    if (loaded_ && exports_.init() < 0) loaded_ = false;
    if (loaded_) Refresh();
  });
}

// Captures stop and the library is terminated and closed on the plug-in thread before that thread
// quits. The scanners are freed only after the join, so no listing can still be using them.
PluginSource::~PluginSource() {
  Run([this] {
    for (auto& s : scanners_) s->StopObject();
    if (loaded_) exports_.terminate();
    loaded_ = false;
    library_.Close();
  });
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    wake_.notify_all();
  }
  thread_.join();
  scanners_.clear();
}

std::vector<ScannerDevice*> PluginSource::Devices() const {
  std::lock_guard lock(mutex_);
  std::vector<ScannerDevice*> out;
  for (const auto& s : scanners_) out.push_back(s.get());
  return out;
}

void PluginSource::Run(const std::function<void()>& task) {
  // On the plug-in thread itself the task runs inline, because a queued task would wait for the
  // very thread that must drain the queue.
  if (std::this_thread::get_id() == thread_.get_id()) {
    task();
    return;
  }
  Task t;
  // The Task lives on the caller's stack; the caller waits until done is set, so the pointer stays
  // valid while the task is queued.
  t.run = &task;
  std::unique_lock lock(mutex_);
  tasks_.push_back(&t);
  wake_.notify_all();
  wake_.wait(lock, [&] { return t.done; });
  if (t.failure) std::rethrow_exception(t.failure);
}

void PluginSource::Work() {
  std::unique_lock lock(mutex_);
  auto nextList = std::chrono::steady_clock::now() + kListEvery;
  for (;;) {
    // The thread wakes for a task, for the quit flag, or when the listing deadline passes.
    wake_.wait_until(lock, nextList, [&] { return quit_ || !tasks_.empty(); });
    if (!tasks_.empty()) {
      Task* task = tasks_.front();
      tasks_.pop_front();
      // Tasks run without mutex_ held, so that they can take it themselves, as Refresh does.
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*task->run)();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      task->failure = failure;
      task->done = true;  // the caller's task is not touched after this
      wake_.notify_all();
      continue;
    }
    // Pending tasks are run before the thread quits.
    if (quit_) return;
    if (std::chrono::steady_clock::now() >= nextList) {
      lock.unlock();
      try {
        if (loaded_) Refresh();
      } catch (...) {
        // Out of memory while listing: the next listing tries again.
      }
      lock.lock();
      // The next deadline counts from the end of this listing, so a slow listing does not run back
      // to back with the next.
      nextList = std::chrono::steady_clock::now() + kListEvery;
    }
  }
}

void PluginSource::Refresh() {
  std::vector<std::string> ids;
  int32_t count = 0;
  // A failing count or a count of zero gives an empty list, which marks every known scanner as
  // unlisted.
  if (exports_.getDeviceCount(&count) >= 0 && count > 0) {
    std::vector<plat::BSTR> texts(static_cast<size_t>(count), nullptr);
    int32_t listed = 0;
    if (exports_.enumDeviceIDs(count, texts.data(), &listed) >= 0)
      for (int32_t i = 0; i < listed && i < count; ++i) {
        std::string id = plat::BstrTo8Bit(texts[static_cast<size_t>(i)]);
        if (!id.empty() && id.size() <= HB_MAX_ID) ids.push_back(std::move(id));
      }
    // Every slot is freed, including any that were left null.
    for (plat::BSTR t : texts) plat::SysFreeString(t);
  }
  std::vector<PluginScanner*> all;
  {
    std::lock_guard lock(mutex_);
    for (const std::string& id : ids) {
      auto known = std::find_if(scanners_.begin(), scanners_.end(), [&](const auto& s) { return s->Id() == id; });
      // Scanners are never removed while the source lives, so device pointers handed to the
      // manager stay valid until the source is destroyed.
      if (known == scanners_.end()) scanners_.push_back(std::make_unique<PluginScanner>(*this, id));
    }
    for (const auto& s : scanners_) all.push_back(s.get());
  }
  for (PluginScanner* s : all) {
    const bool listed = std::find(ids.begin(), ids.end(), s->Id()) != ids.end();
    DeviceSink* sink;
    {
      std::lock_guard lock(s->mutex_);
      // Only a change in listing leads to any action; a scanner whose listing is unchanged is
      // skipped.
      if (s->listed_ == listed) continue;
      s->listed_ = listed;
      sink = s->sink_;
    }
    // For a scanner that is not capturing, only listed_ is updated.
    if (!s->capturing_) continue;
    // Gone: the capture ends (its thread joined) and the manager hears of it;
    // back: the capture starts again.
    if (!listed) {
      // The object stops before the unplug reaches the sink, so no image follows the unplug event.
      s->StopObject();
      sink->Plugged(s->Id(), false);
    } else {
      // The plug event is reported before the new object starts.
      sink->Plugged(s->Id(), true);
      s->StartObject();
    }
  }
}

}  // namespace scanhub
