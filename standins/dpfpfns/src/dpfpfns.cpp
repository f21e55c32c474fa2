// Stands in for the U.areU. reader library dpFpFns.dll: a list of simulated
// readers, contexts that connect to them, plug-and-play events, and captures
// that report events and write a real print (FVC2002 DB1_B 102_1) into the
// caller's image buffer, rescaled to 500 dpi as the library does.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "dpFpFns.h"
#include "dpsim.h"
#include "fptools/image.h"

namespace {

using namespace dpfp;

// Per-context state: the reader key it connected to, whether it is still connected, and the
// user-interface link and object that FT_setupUIlink stored. FT_acquireImage copies the whole
// record under the lock and then calls the link without holding it.
struct ContextState {
  uint64_t key = 0;
  bool connected = false;
  UiLink link{};
  void* object = nullptr;
};

// All state shared by the exported entry points and the dpsim scripting calls, guarded by `lock`.
// `changed` is notified by Plug, Unplug and SetFinger, so a capture waiting for a finger wakes
// before its 10 ms wait runs out.
struct Library {
  std::mutex lock;
  std::condition_variable changed;
  bool initialised = false;
  std::vector<dpsim::Reader> readers;
  std::map<Context, ContextState> contexts;
  // Handles are this counter cast to a pointer, starting at 1, so no handle is null. Reset leaves
  // the counter alone, so handles keep growing across tests in one process.
  int nextContext = 1;
  void* pnpCallback = nullptr;
  void* pnpContext = nullptr;
  bool finger = false;
  int imagesMade = 0;
  // The count falls by one on each call that fails. At zero the entry point answers FT_OK again.
  // FailNext replaces any earlier script for the same name.
  std::map<std::string, std::pair<int32_t, int>> failures;  // entry point -> code, count
  std::map<std::string, int> calls;
  std::map<std::string, std::function<void()>> after;  // entry point -> action after its next answer

  // The scripted failure of `entry`, else FT_OK; counts the call.
  FT_RESULT Enter(const std::string& entry) {
    // Runs with the lock held and counts every call, failing ones included. Example: after
    // FailNext("FT_init", 5, 2), three FT_init calls answer 5, 5, FT_OK, and calls["FT_init"] is
    // 3.
    ++calls[entry];
    auto found = failures.find(entry);
    if (found == failures.end() || found->second.second <= 0) return FT_OK;
    --found->second.second;
    return found->second.first;
  }
  // A linear search that returns a pointer into `readers`. The pointer is only usable while the
  // lock is held and the vector is unchanged, so FT_acquireImage copies the reader before
  // releasing the lock.
  const dpsim::Reader* Find(uint64_t key) const {
    for (const dpsim::Reader& reader : readers)
      if (reader.key == key) return &reader;
    return nullptr;
  }
};

// Never deleted, so the object outlives static destructors and is still there for calls made
// during process exit.
Library& Lib() {
  static Library* library = new Library;
  return *library;
}

// Runs the action scripted for after `entry`'s answer, outside the library's lock.
void RunAfter(const std::string& entry) {
  Library& lib = Lib();
  // The action is moved out and erased under the lock, so it runs at most once. It then runs after
  // the lock is released, so it may call Plug or Unplug, which take the lock themselves.
  std::function<void()> action;
  {
    std::lock_guard hold(lib.lock);
    const auto found = lib.after.find(entry);
    if (found == lib.after.end()) return;
    action = std::move(found->second);
    lib.after.erase(found);
  }
  action();
}

// The library's 500-dpi image size of a reader (width rounded up by its
// remainder modulo 4, sides exchanged by the orientation flag).
void TargetSize(const dpsim::Reader& reader, int32_t* width, int32_t* height) {
  // Integer arithmetic. Example: a 256 x 360 reader at 700 dpi gives w = 182 and 182 % 4 = 2, so w
  // = 184, and h = 257. With the orientation flag set the result is 257 x 184. A 500-dpi reader
  // keeps its size, such as 384 x 290.
  int32_t w = reader.width, h = reader.height;
  if (reader.dpi != 500) {
    w = w * 500 / reader.dpi;
    w += w % 4;
    h = h * 500 / reader.dpi;
  }
  if (reader.orientation) std::swap(w, h);
  *width = w;
  *height = h;
}

// The print fitted to width x height (read once).
std::vector<uint8_t> Print(int32_t width, int32_t height) {
  // A separate mutex loads the print once, on the first call, without holding the library's lock.
  // The loader's error text is discarded.
  static std::mutex lock;
  static fptools::GreyImage* image = nullptr;
  std::lock_guard hold(lock);
  if (!image) {
    std::string error;
    image = new fptools::GreyImage(
        fptools::LoadImage(std::string(FP_SHARED_DATA) + "/fvc2002/DB1_B/102_1.tif", 500, &error));
  }
  // If loading failed, the answer is a uniform grey (128) buffer of width x height. A capture
  // therefore still delivers a full-sized image.
  if (image->Empty()) return std::vector<uint8_t>(size_t(width) * height, 128);
  return fptools::FitToSize(*image, width, height).pixels;
}

// Calls back outside the library's lock, so the callback may re-enter the library. A null
// callback, which is the state after FT_terminate, sends nothing.
void Notify(const PnpRecord& record, void* callback, void* context, int version) {
  if (!callback) return;
  if (version == 2)
    reinterpret_cast<PnpCallback2>(callback)(context, &record);
  else
    reinterpret_cast<PnpCallback1>(callback)(&record);
}

}  // namespace

namespace dpsim {

// Leaves the contexts, the handle counter, `initialised` and the plug-and-play registration as
// they are, so OpenContexts still counts contexts left open by an earlier test.
void Reset() {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  lib.readers.clear();
  lib.finger = false;
  lib.imagesMade = 0;
  lib.failures.clear();
  lib.calls.clear();
  lib.after.clear();
}

void Plug(const Reader& reader) {
  Library& lib = Lib();
  void* callback;
  void* context;
  {
    std::lock_guard hold(lib.lock);
    // Keys are not checked for duplicates. A second Plug with the same key adds another entry, and
    // Unplug removes all of them.
    lib.readers.push_back(reader);
    callback = lib.pnpCallback;
    context = lib.pnpContext;
  }
  // Wakes a capture waiting in FT_acquireImage so it sees the change on its next pass.
  lib.changed.notify_all();
  Notify({0, 0, reader.key}, callback, context, 2);
}

void Unplug(uint64_t key) {
  Library& lib = Lib();
  void* callback;
  void* context;
  {
    std::lock_guard hold(lib.lock);
    // A context connected to this key keeps the key, so its next capture pass finds no reader and
    // reports kEventDisconnected.
    std::erase_if(lib.readers, [&](const Reader& r) { return r.key == key; });
    callback = lib.pnpCallback;
    context = lib.pnpContext;
  }
  lib.changed.notify_all();
  // The removal event is sent even when no reader had this key.
  Notify({1, 0, key}, callback, context, 2);
}

void SetFinger(bool on) {
  Library& lib = Lib();
  {
    std::lock_guard hold(lib.lock);
    lib.finger = on;
  }
  lib.changed.notify_all();
}

void FailNext(const std::string& entryPoint, int32_t code, int count) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  // A count of 0 or less scripts nothing, because Enter ignores entries whose count is not above
  // zero.
  lib.failures[entryPoint] = {code, count};
}

void AfterNext(const std::string& entryPoint, std::function<void()> action) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  lib.after[entryPoint] = std::move(action);
}

int Calls(const std::string& entryPoint) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  // operator[] inserts a zero entry for a name never called, so the answer is 0.
  return lib.calls[entryPoint];
}

int OpenContexts() {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  return static_cast<int>(lib.contexts.size());
}

std::u16string Identifier(int n) {
  // Only the last two decimal digits of `n` are used: Identifier(7) and Identifier(107) are the
  // same text. The ASCII characters are widened one by one to char16_t.
  std::string text = "{5E5B1E4A-0000-4B1C-9F22-0000000000";
  text += static_cast<char>('0' + n / 10 % 10);
  text += static_cast<char>('0' + n % 10);
  text += "}";
  return std::u16string(text.begin(), text.end());
}

}  // namespace dpsim

#define DP_EXPORT extern "C" __attribute__((visibility("default")))

// A constant answer that is neither counted nor scriptable.
DP_EXPORT int32_t FT_getVersion() { return 1; }

DP_EXPORT FT_RESULT FT_getVersionInfo(VersionInfo* info) {
  if (!info) return FT_ERR_INVALID_PARAMETER;
  *info = {2, 2};
  return FT_OK;
}

DP_EXPORT FT_RESULT FT_init() {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  if (FT_RESULT failure = lib.Enter("FT_init")) return failure;
  lib.initialised = true;
  return FT_OK;
}

DP_EXPORT FT_RESULT FT_terminate() {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  // The library is cleared before Enter, so a scripted failure still terminates it. Open contexts
  // and `pnpContext` remain.
  lib.initialised = false;
  lib.pnpCallback = nullptr;
  return lib.Enter("FT_terminate");
}

DP_EXPORT FT_RESULT FT_createContext(Context* context) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  // The checks run in order: parameter, then initialisation, then the scripted failure. A failure
  // script is consumed, and the call counted, only by calls that pass the first two checks.
  if (!context) return FT_ERR_INVALID_PARAMETER;
  if (!lib.initialised) return FT_ERR_NOT_INITIALIZED;
  if (FT_RESULT failure = lib.Enter("FT_createContext")) return failure;
  *context = reinterpret_cast<Context>(static_cast<uintptr_t>(lib.nextContext++));
  lib.contexts[*context] = {};
  return FT_OK;
}

DP_EXPORT FT_RESULT FT_closeContext(Context context) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  // An unknown or already closed handle answers FT_ERR_INVALID_PARAMETER without being counted.
  if (!lib.contexts.erase(context)) return FT_ERR_INVALID_PARAMETER;
  return lib.Enter("FT_closeContext");  // a scripted failure still closes it
}

// These four accept anything and do nothing. They are neither counted nor scriptable.
DP_EXPORT FT_RESULT FT_getSettings(Context, void*) { return FT_OK; }
DP_EXPORT FT_RESULT FT_setSecurityLevel(Context, int32_t) { return FT_OK; }
DP_EXPORT FT_RESULT FT_getSecurityLevel(Context, int32_t* level) {
  if (level) *level = 0;
  return FT_OK;
}
DP_EXPORT FT_RESULT FT_startMonitoringDevice(Context) { return FT_OK; }

// Needs no FT_init. Each call replaces the previous registration, and a null callback turns
// notification off.
DP_EXPORT FT_RESULT FT_setupPlugAndPlayMonitor(void* callback, void* context) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  lib.pnpCallback = callback;
  lib.pnpContext = context;
  return FT_OK;
}

DP_EXPORT FT_RESULT FT_setupUIlink(Context context, const UiLink* link, void* object) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  auto found = lib.contexts.find(context);
  if (found == lib.contexts.end() || !link) return FT_ERR_INVALID_PARAMETER;
  if (FT_RESULT failure = lib.Enter("FT_setupUIlink")) return failure;
  // The link is copied by value, so the caller's UiLink need not outlive this call. The object
  // pointer is stored as given.
  found->second.link = *link;
  found->second.object = object;
  return FT_OK;
}

namespace {

FT_RESULT NumDevices(int32_t* count) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  if (!count) return FT_ERR_INVALID_PARAMETER;
  if (FT_RESULT failure = lib.Enter("FT_getNumDevices")) return failure;
  *count = static_cast<int32_t>(lib.readers.size());
  return FT_OK;
}

// A list longer than `count` does not fit the caller's records.
FT_RESULT DeviceList(int32_t count, DeviceRecord* records) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  // Checked before Enter, so a list that is too short is not counted. Example: with 2 readers,
  // count 1 fails; count 3 fills records 0 and 1 and leaves record 2 untouched.
  if (!records || count < static_cast<int32_t>(lib.readers.size())) return FT_ERR_INVALID_PARAMETER;
  if (FT_RESULT failure = lib.Enter("FT_getDeviceList")) return failure;
  for (size_t i = 0; i < lib.readers.size(); ++i) {
    // Each filled record is zeroed first, so only `key` is nonzero.
    records[i] = {};
    records[i].key = lib.readers[i].key;
  }
  return FT_OK;
}

}  // namespace

DP_EXPORT FT_RESULT FT_getNumDevices(int32_t* count) {
  const FT_RESULT result = NumDevices(count);
  // Runs whether or not the call succeeded, and only after NumDevices has released the lock. A
  // Plug here lets the caller's next FT_getDeviceList see more readers than it counted and answer
  // FT_ERR_INVALID_PARAMETER.
  RunAfter("FT_getNumDevices");
  return result;
}

DP_EXPORT FT_RESULT FT_getDeviceList(int32_t count, DeviceRecord* records) {
  const FT_RESULT result = DeviceList(count, records);
  RunAfter("FT_getDeviceList");
  return result;
}

DP_EXPORT FT_RESULT FT_getDeviceInfo(uint64_t key, DeviceInfo* info) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  const dpsim::Reader* reader = lib.Find(key);
  // The caller must set `size` to 440 first. This entry point is neither counted nor scriptable.
  if (!info || info->size != sizeof(DeviceInfo) || !reader) return FT_ERR_INVALID_PARAMETER;
  *info = {};
  info->size = sizeof(DeviceInfo);
  // Copies at most 77 characters, leaving the zeroed last slot as a terminator. A 38-character
  // braced identifier fits whole.
  const size_t length = std::min(reader->identifier.size(), std::size(info->identifier) - 1);
  std::copy_n(reader->identifier.begin(), length, info->identifier);
  return FT_OK;
}

DP_EXPORT FT_RESULT FT_connectDevice(Context context, uint64_t key, int32_t) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  auto found = lib.contexts.find(context);
  if (found == lib.contexts.end()) return FT_ERR_INVALID_PARAMETER;
  // The scripted failure comes before the key lookup, so it fires even for an unknown key. An
  // unknown key leaves the context unchanged.
  if (FT_RESULT failure = lib.Enter("FT_connectDevice")) return failure;
  if (!lib.Find(key)) return FT_ERR_NO_DEVICE;
  // Connecting an already connected context just switches it to the new key.
  found->second.key = key;
  found->second.connected = true;
  return FT_OK;
}

DP_EXPORT FT_RESULT FT_disconnectDevice(Context context) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  auto found = lib.contexts.find(context);
  if (found == lib.contexts.end()) return FT_ERR_INVALID_PARAMETER;
  // Only the flag is cleared. The key stays, so a later connect is needed to capture again.
  found->second.connected = false;
  return lib.Enter("FT_disconnectDevice");  // a scripted failure still disconnects
}

DP_EXPORT FT_RESULT FT_getConnectedDeviceInfo(Context context, ConnectedInfo* info) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  auto found = lib.contexts.find(context);
  if (found == lib.contexts.end() || !info) return FT_ERR_INVALID_PARAMETER;
  if (FT_RESULT failure = lib.Enter("FT_getConnectedDeviceInfo")) return failure;
  const dpsim::Reader* reader = lib.Find(found->second.key);
  if (!found->second.connected || !reader) return FT_ERR_NO_DEVICE;
  *info = {reader->width, reader->height, reader->dpi, reader->dpi, reader->orientation, 7};
  return FT_OK;
}

DP_EXPORT FT_RESULT FT_flushFpImages(Context) { return FT_OK; }

// Reports events through the link while it waits for a finger; the caller's
// answer 0 cancels. Writes one image and reports it.
DP_EXPORT FT_RESULT FT_acquireImage(Context context, int32_t, int32_t capacity, uint8_t* buffer, int32_t* size,
                                    int32_t* cancelled) {
  Library& lib = Lib();
  // These null checks come before the lock and are not counted.
  if (!buffer || !size || !cancelled) return FT_ERR_INVALID_PARAMETER;
  *cancelled = 0;
  constexpr int32_t kWaiting = 4;  // an event the caller does not report
  // Each pass re-reads the state and calls Enter again. A waiting capture therefore adds one
  // FT_acquireImage call per pass, and a FailNext on it ends a capture that is already waiting.
  for (;;) {
    ContextState state;
    const dpsim::Reader* reader;
    dpsim::Reader copy;
    bool finger;
    {
      std::unique_lock hold(lib.lock);
      if (FT_RESULT failure = lib.Enter("FT_acquireImage")) return failure;
      auto found = lib.contexts.find(context);
      if (found == lib.contexts.end()) return FT_ERR_INVALID_PARAMETER;
      state = found->second;
      reader = lib.Find(state.key);
      if (reader) copy = *reader;
      finger = lib.finger;
    }
    // A context that never had FT_setupUIlink fails here, after its call was counted.
    if (!state.link.onEvent) return FT_ERR_INVALID_PARAMETER;
    if (!reader || !state.connected) {
      state.link.onEvent(state.object, kEventDisconnected);
      return FT_ERR_NO_DEVICE;
    }
    if (!finger) {
      // A zero answer cancels: FT_OK with *cancelled = 1 and no image written.
      if (!state.link.onEvent(state.object, kWaiting)) {
        *cancelled = 1;
        return FT_OK;
      }
      std::unique_lock hold(lib.lock);
      // Waits at most 10 ms, or less if woken by Plug, Unplug or SetFinger. About 100 ms without a
      // finger therefore reports roughly ten waiting events.
      lib.changed.wait_for(hold, std::chrono::milliseconds(10));
      continue;
    }
    // A zero answer to image-ready cancels before any image is made, so `imagesMade` is unchanged.
    if (!state.link.onEvent(state.object, kEventImageReady)) {
      *cancelled = 1;
      return FT_OK;
    }
    int32_t width, height;
    TargetSize(copy, &width, &height);
    std::vector<uint8_t> print = Print(width, height);
    {
      std::lock_guard hold(lib.lock);
      // Stamps the running count into the first pixel, wrapping at 8 bits: the third image gives
      // 3, and the 256th gives 0. Reset starts the count again.
      print[0] = static_cast<uint8_t>(++lib.imagesMade);
    }
    uint8_t* target = state.link.lock(state.object);
    // The copy is limited by the link's capacity. The reported size is limited separately, by the
    // `capacity` argument. Example: a 384 x 290 image (111360 bytes) with capacity 100000 reports
    // 100000.
    if (target) std::copy_n(print.begin(), std::min<size_t>(print.size(), state.link.capacity), target);
    state.link.unlock(state.object);
    *size = std::min<int32_t>(capacity, width * height);
    // The answer to this last event is ignored.
    state.link.onEvent(state.object, kEventFingerTouching);
    return FT_OK;
  }
}
