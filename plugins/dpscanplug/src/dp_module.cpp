/*
 * Loads dpFpFns.dll when first needed and keeps one process-wide Module that owns the library's
 * entry points, the reader list and the registered scanners, all behind one recursive lock. Start
 * binds and initialises the library, picks the plug-and-play callback form by the library's
 * version, lists the readers and starts a watch thread. The library's callback only queues
 * records; the watch thread drains the queue under the lock, refreshes the list and posts each
 * arrival or removal to the status window. Stop ends the registered scanners' captures first,
 * joins the watch thread, then terminates the library and frees the state, after which the module
 * cannot start again.
 */
#include "dp_module.h"

#include <algorithm>
#include <deque>
#include <map>
#include <thread>

#include "dp_scanner.h"
#include "kpl/names.h"
#include "kpl/plugin.h"
#include "plat/com_types.h"
#include "plat/library.h"
#include "plat/sync.h"

namespace dpscan {

using namespace dpfp;

// Holds everything that lives from first use until Stop; deleting it closes the library and both
// events. Its entry points stay null until BindLibrary succeeds, and Start calls them only after
// that.
struct Module::State {
  plat::Library library;
  bool started = false;
  // Either 1 or 2, chosen in Start from the version info; it decides which callback form
  // setupMonitor receives.
  int version = 1;
  FT_initFn init = nullptr;
  FT_terminateFn terminate = nullptr;
  FT_setupPlugAndPlayMonitorFn setupMonitor = nullptr;
  FT_getNumDevicesFn getNumDevices = nullptr;
  FT_getDeviceListFn getDeviceList = nullptr;
  FT_getDeviceInfoFn getDeviceInfo = nullptr;
  std::vector<Reader> readers;
  // The identifier of every reader listed since its arrival, until its removal
  // was reported: a reader can leave the list (a later arrival's listing)
  // before its own removal record comes.
  std::map<uint64_t, std::u16string> names;
  // Registered scanner objects, not owned; Stop ends their captures before the library goes.
  std::vector<Scanner*> scanners;
  // Plug-and-play records from the library's callback, drained in arrival order by WatchThread.
  std::deque<PnpRecord> queue;
  // Set by Stop to make the watch thread return; Start resets it before starting that thread.
  plat::Event stopEvent = plat::Event::Create("", true, false);
  // Set with each queued record; one wake can cover several records, because the watch thread
  // empties the whole queue.
  plat::Event queueEvent = plat::Event::Create("", false, false);
  std::thread watch;
  // 0 means no window: records are still consumed and names still updated, but nothing is posted.
  plat::Hwnd statusWindow = 0;
};

namespace {

// Callback form given to version 2 libraries, which pass back the Module pointer registered in
// Start.
void PnpWithContext(void* context, const PnpRecord* record) {
  if (context && record) static_cast<Module*>(context)->Queue(*record);
}

// Callback form for version 1 libraries, which pass no context, so it goes to the singleton.
void PnpWithoutContext(const PnpRecord* record) {
  if (record) Module::Get().Queue(*record);
}

// Strips a leading '{' and, only then, a trailing '}': "{AB-12}" gives "AB-12", while "AB-12}"
// stays as it is.
std::u16string WithoutBraces(std::u16string text) {
  if (!text.empty() && text.front() == u'{') {
    text.erase(0, 1);
    if (!text.empty() && text.back() == u'}') text.pop_back();
  }
  return text;
}

// Case-insensitive only for A to Z; strings of different length are never equal.
bool SameTextNoCase(std::u16string_view a, std::u16string_view b) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

HRESULT PluginResult(int32_t result) {
  if (result == 0) return plat::S_OK;
  if (result == kNotBound) return scanplug::KPL_E_NOSDK;
  // The addition is done in unsigned arithmetic, so a large result wraps around instead of
  // overflowing a signed value.
  const auto sum =
      static_cast<HRESULT>(static_cast<uint32_t>(scanplug::KPL_E_DP_BASE) + static_cast<uint32_t>(result));
  // A result so large that the sum would read as success stays a failure.
  return plat::Failed(sum) ? sum : plat::E_FAIL;
}

// Function-local static made on first call and shared by the plug-in exports and the library
// callbacks.
Module& Module::Get() {
  static Module module;
  return module;
}

bool Module::Started() const {
  std::lock_guard hold(lock_);
  return state_ && state_->started;
}

bool Module::Bound() const {
  std::lock_guard hold(lock_);
  return state_ && state_->library.IsOpen();
}

// Runs from Start with the lock held and state_ present. Unless every required entry point is
// found (either version call suffices), the State's pointers are cleared and the library is not
// kept, so started stays false and a later Start tries binding again.
HRESULT Module::BindLibrary() {
  State& s = *state_;
  plat::LibraryError error = plat::LibraryError::None;
  plat::Library library = plat::Library::Open("dpFpFns.dll", reinterpret_cast<const void*>(&PnpWithoutContext), &error);
  if (!library.IsOpen()) return scanplug::KPL_E_BINDFAILED;
  // Looked up in the library's order; the two version calls are alternatives.
  auto getVersion = library.Bind<FT_getVersionFn>("FT_getVersion");
  Binding b;
  b.getVersionInfo = library.Bind<FT_getVersionInfoFn>("FT_getVersionInfo");
  s.init = library.Bind<FT_initFn>("FT_init");
  s.terminate = library.Bind<FT_terminateFn>("FT_terminate");
  b.createContext = library.Bind<FT_createContextFn>("FT_createContext");
  b.closeContext = library.Bind<FT_closeContextFn>("FT_closeContext");
  auto getSettings = library.Bind<FT_getSettingsFn>("FT_getSettings");
  s.setupMonitor = library.Bind<FT_setupPlugAndPlayMonitorFn>("FT_setupPlugAndPlayMonitor");
  b.setupUIlink = library.Bind<FT_setupUIlinkFn>("FT_setupUIlink");
  auto setLevel = library.Bind<FT_setSecurityLevelFn>("FT_setSecurityLevel");
  auto getLevel = library.Bind<FT_getSecurityLevelFn>("FT_getSecurityLevel");
  s.getNumDevices = library.Bind<FT_getNumDevicesFn>("FT_getNumDevices");
  s.getDeviceList = library.Bind<FT_getDeviceListFn>("FT_getDeviceList");
  b.getConnectedDeviceInfo = library.Bind<FT_getConnectedDeviceInfoFn>("FT_getConnectedDeviceInfo");
  s.getDeviceInfo = library.Bind<FT_getDeviceInfoFn>("FT_getDeviceInfo");
  b.connectDevice = library.Bind<FT_connectDeviceFn>("FT_connectDevice");
  b.disconnectDevice = library.Bind<FT_disconnectDeviceFn>("FT_disconnectDevice");
  auto startMonitoring = library.Bind<FT_startMonitoringDeviceFn>("FT_startMonitoringDevice");
  b.flushFpImages = library.Bind<FT_flushFpImagesFn>("FT_flushFpImages");
  b.acquireImage = library.Bind<FT_acquireImageFn>("FT_acquireImage");
  const bool complete = (getVersion || b.getVersionInfo) && s.init && s.terminate && b.createContext &&
                        b.closeContext && getSettings && s.setupMonitor && b.setupUIlink && setLevel && getLevel &&
                        s.getNumDevices && s.getDeviceList && b.getConnectedDeviceInfo && s.getDeviceInfo &&
                        b.connectDevice && b.disconnectDevice && startMonitoring && b.flushFpImages &&
                        b.acquireImage;
  if (!complete) {
    s.init = nullptr;
    s.terminate = nullptr;
    s.setupMonitor = nullptr;
    s.getNumDevices = nullptr;
    s.getDeviceList = nullptr;
    s.getDeviceInfo = nullptr;
    return scanplug::KPL_E_BINDFAILED;
  }
  // binding_ and the library are stored only when everything bound, so Bound() being true means
  // every entry point that Start and the scanners call is present.
  binding_ = b;
  s.library = std::move(library);
  return plat::S_OK;
}

// A failed bind returns S_OK with started still false, so each later Start (from
// _CreateScannerImpl or _SetDeviceStatusHWnd) retries. A failing FT_init likewise leaves started
// false.
HRESULT Module::Start() {
  std::lock_guard hold(lock_);
  if (stopped_) return plat::E_FAIL;  // its state is gone; no second life
  if (!state_) state_ = new State;
  State& s = *state_;
  if (s.started) return plat::S_OK;
  if (!s.library.IsOpen() && plat::Failed(BindLibrary())) return plat::S_OK;  // shows at capture
  if (const int32_t result = s.init()) return PluginResult(result);
  VersionInfo info{};
  // Version 2 only when FT_getVersionInfo exists, succeeds and reports a nonzero minor; a minor of
  // 0 or a missing call gives 1.
  s.version = binding_.getVersionInfo && binding_.getVersionInfo(&info) == 0 && info.minor != 0 ? 2 : 1;
  if (s.version == 2)
    s.setupMonitor(reinterpret_cast<void*>(&PnpWithContext), this);
  else
    s.setupMonitor(reinterpret_cast<void*>(&PnpWithoutContext), nullptr);
  // Set before listing, so Queue accepts the records the library reports from here on.
  s.started = true;
  RefreshReaders();
  s.stopEvent.Reset();
  s.watch = std::thread(&Module::WatchThread, this);
  return plat::S_OK;
}

// Before a successful Start, this only marks the module stopped and leaves any state made by
// SetStatusWindow or Register in place. From then on Start fails, and Register and SetStatusWindow
// do nothing.
HRESULT Module::Stop() {
  std::vector<Scanner*> scanners;
  {
    std::lock_guard hold(lock_);
    if (!state_ || !state_->started) {
      stopped_ = true;
      return plat::S_OK;
    }
    scanners = state_->scanners;
  }
  // Captures end while the library they use is still loaded.
  for (Scanner* scanner : scanners) scanner->EndForModule();
  State& s = *state_;
  s.stopEvent.Set();
  if (s.watch.joinable()) s.watch.join();  // it takes the lock for each record
  std::lock_guard hold(lock_);
  // The callback is removed before FT_terminate so no more records arrive. Once state_ is null,
  // Queue drops any record anyway.
  s.setupMonitor(nullptr, nullptr);
  const int32_t result = s.terminate();
  binding_ = {};
  delete state_;  // closes the library and the module's events
  state_ = nullptr;
  stopped_ = true;
  return PluginResult(result);
}

void Module::SetStatusWindow(plat::Hwnd window) {
  std::lock_guard hold(lock_);
  if (stopped_) return;
  if (!state_) state_ = new State;
  state_->statusWindow = window;
}

std::vector<Reader> Module::Readers() const {
  std::lock_guard hold(lock_);
  return state_ ? state_->readers : std::vector<Reader>{};
}

// Matching ignores ASCII case, so "uareu\ab-12" finds the reader "AB-12".
std::optional<Reader> Module::FindReader(std::u16string_view id) const {
  // "UareU\" (or "UareU" and any one character) before the identifier is skipped.
  if (id.size() > 5 && SameTextNoCase(id.substr(0, 5), u"UareU")) id.remove_prefix(6);
  std::lock_guard hold(lock_);
  if (!state_) return std::nullopt;
  for (const Reader& reader : state_->readers)
    if (SameTextNoCase(reader.identifier, id)) return reader;
  return std::nullopt;
}

// Creates the state when needed, so registration works before Start; after Stop it is ignored.
void Module::Register(Scanner* scanner) {
  std::lock_guard hold(lock_);
  if (stopped_) return;
  if (!state_) state_ = new State;
  state_->scanners.push_back(scanner);
}

void Module::Unregister(Scanner* scanner) {
  std::lock_guard hold(lock_);
  if (state_) std::erase(state_->scanners, scanner);
}

// Runs on the library's thread. Records before Start or after Stop are dropped; listing happens
// later, on the watch thread.
void Module::Queue(const PnpRecord& record) {
  std::lock_guard hold(lock_);
  if (!state_ || !state_->started) return;
  state_->queue.push_back(record);
  state_->queueEvent.Set();
}

// Reads the list in the library's steps: the count, that many records, then
// each reader's information. A reader may come or go between two steps (its
// record is queued meanwhile), which fails the listing; that is only a
// failure when the count has not changed since.
void Module::RefreshReaders() {
  State& s = *state_;
  s.readers.clear();
  int32_t count = 0;
  // A failing count query leaves the list empty, and so does a count of 0, which skips the loop.
  if (s.getNumDevices(&count) != 0) return;
  for (int attempt = 0; attempt < kListingAttempts && count > 0; ++attempt) {
    std::vector<Reader> readers;
    if (ListReaders(count, &readers)) {
      for (const Reader& reader : readers) s.names[reader.key] = reader.identifier;
      s.readers = std::move(readers);
      return;
    }
    const int32_t listed = count;
    // With 2 readers counted and a failed listing, a new count of 3 retries with 3, while a count
    // still at 2 gives up with the list empty. There are at most kListingAttempts listings.
    if (s.getNumDevices(&count) != 0 || count == listed) return;
  }
}

bool Module::ListReaders(int32_t count, std::vector<Reader>* readers) const {
  const State& s = *state_;
  std::vector<DeviceRecord> records(count);
  if (s.getDeviceList(count, records.data()) != 0) return false;
  for (const DeviceRecord& record : records) {
    DeviceInfo info{};
    info.size = sizeof info;
    if (s.getDeviceInfo(record.key, &info) != 0) return false;
    // Forces a terminator into the last slot, so a full identifier field still ends inside the
    // array.
    info.identifier[std::size(info.identifier) - 1] = 0;
    readers->push_back({record.key, WithoutBraces(info.identifier)});
  }
  return true;
}

// Index 1 of the wait is the stop event; a failed wait also ends the thread. The queue is drained
// one record per lock hold, so Queue can append between records.
void Module::WatchThread() {
  State& s = *state_;
  for (;;) {
    const plat::WaitResult woke = plat::WaitAny({&s.queueEvent, &s.stopEvent});
    if (woke.status != plat::WaitStatus::Signaled || woke.index == 1) return;
    for (;;) {
      std::lock_guard hold(lock_);
      if (s.queue.empty()) break;
      const PnpRecord record = s.queue.front();
      s.queue.pop_front();
      // An arrival is listed before it is named; a removal is named before
      // the list forgets it. The reader is the one the record's key names.
      if (record.code == 0) RefreshReaders();
      std::u16string id;
      // id stays empty when the key was never listed.
      if (const auto name = s.names.find(record.key); name != s.names.end()) id = u"UareU\\" + name->second;
      if (record.code != 0) {
        RefreshReaders();
        // The name is dropped only after id was built, so the removal is still reported with the
        // reader's identifier.
        s.names.erase(record.key);
      }
      if (s.statusWindow == 0) continue;
      plat::BSTR text = plat::SysAllocString(id);
      // The record's code goes as the first message parameter and the string as the second. When
      // posting fails the string is freed here; otherwise it is left for the receiver.
      if (!plat::PostMessage(s.statusWindow, scanplug::WM_KPL_DEVICE, static_cast<uint32_t>(record.code),
                             reinterpret_cast<plat::LParam>(text)))
        plat::SysFreeString(text);
    }
  }
}

}  // namespace dpscan
