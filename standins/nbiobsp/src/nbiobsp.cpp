// Stands in for the Nitgen reader library NBioBSP.dll: readers, a handle per
// initialisation, captures that wait for a finger while asking their callback,
// and captured records that convert to a real print (FVC2002 DB1_B 103_1).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "NBioAPI.h"
#include "fptools/image.h"
#include "nbiosim.h"

namespace {

using namespace nbio;

// Every converted image has this size; the loaded print is fitted to it, and the fallback grey
// print is made at it.
constexpr int kWidth = 248;
constexpr int kHeight = 292;

struct Library {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint16_t> readers;
  std::vector<uint16_t> listed;  // the array handed out by the last enumeration
  // Only the keys matter: a handle is valid while it is in the map.
  std::map<HANDLE, bool> handles;
  HANDLE nextHandle = 1;
  // How often each id was opened; OpenDevices sums the counts, so opening one id twice counts 2.
  std::map<uint16_t, int> open;
  // A capture stores two records: the captured one empty, the audit one holding the pixels, which
  // is the only kind NBioAPI_NBioBSPToImage converts.
  std::map<FIR_HANDLE, std::vector<uint8_t>> firs;
  FIR_HANDLE nextFir = 1;
  bool finger = false;
  int failCaptures = 0;
  int failConversions = 0;
  bool conversionsEmpty = false;
  int imagesMade = 0;
  // When a capture's record was last freed; kept through Reset, as a loaded
  // plug-in keeps the time of its last capture.
  std::optional<std::chrono::steady_clock::time_point> lastCapture;
  std::map<std::string, int> calls;
  std::vector<uint8_t> print;

  bool Valid(HANDLE handle) const { return handles.count(handle) != 0; }
  bool Present(uint16_t id) const {
    // The AUTO id matches as long as any reader is present.
    return id == NBioAPI_DEVICE_ID_AUTO ? !readers.empty()
                                        : std::find(readers.begin(), readers.end(), id) != readers.end();
  }
};

// Allocated once and never destroyed, so calls still running at process exit find it intact.
Library& Lib() {
  static Library* library = new Library;
  return *library;
}

// Loads the print on first use and caches it; if the file cannot be read, a uniform grey print of
// value 128 is used instead. The caller must hold `lib.lock`.
const std::vector<uint8_t>& Print(Library& lib) {
  if (lib.print.empty()) {
    std::string error;
    fptools::GreyImage image =
        fptools::LoadImage(std::string(FP_SHARED_DATA) + "/fvc2002/DB1_B/103_1.tif", 500, &error);
    lib.print = image.Empty() ? std::vector<uint8_t>(kWidth * kHeight, 128)
                              : fptools::FitToSize(image, kWidth, kHeight).pixels;
  }
  return lib.print;
}

}  // namespace

namespace nbiosim {

// Handles, open devices, live records, counters of ids and `lastCapture` survive;
// `conversionsEmpty` keeps its last value too.
void Reset() {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  lib.readers.clear();
  lib.finger = false;
  lib.failCaptures = 0;
  lib.failConversions = 0;
  lib.imagesMade = 0;
  lib.calls.clear();
}

void SetReaders(const std::vector<uint16_t>& ids) {
  Library& lib = Lib();
  {
    std::lock_guard hold(lib.lock);
    lib.readers = ids;
  }
  // Wakes waiting captures now rather than after their next 10 ms wait.
  lib.changed.notify_all();
}

void SetFinger(bool on) {
  Library& lib = Lib();
  {
    std::lock_guard hold(lib.lock);
    lib.finger = on;
  }
  lib.changed.notify_all();
}

void FailCaptures(int count) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  lib.failCaptures = count;
}

void WaitSinceLastCapture(int ms) {
  Library& lib = Lib();
  std::optional<std::chrono::steady_clock::time_point> last;
  {
    std::lock_guard hold(lib.lock);
    last = lib.lastCapture;
  }
  // Sleeps outside the lock, so captures and frees go on meanwhile.
  if (last) std::this_thread::sleep_until(*last + std::chrono::milliseconds(ms));
}

void FailConversions(int count, bool asEmptyImage) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  lib.failConversions = count;
  lib.conversionsEmpty = asEmptyImage;
}

int Calls(const std::string& entryPoint) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  // An entry point never called reads 0; `operator[]` inserts it.
  return lib.calls[entryPoint];
}

int OpenDevices() {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  int count = 0;
  for (const auto& entry : lib.open) count += entry.second;
  return count;
}

int LiveFirs() {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  return static_cast<int>(lib.firs.size());
}

}  // namespace nbiosim

#define NBIO_EXPORT extern "C" __attribute__((visibility("default")))

NBIO_EXPORT RETURN NBioAPI_Init(HANDLE* handle) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  ++lib.calls["NBioAPI_Init"];
  if (!handle) return NBioAPIERROR_INVALID_POINTER;
  *handle = lib.nextHandle++;
  lib.handles[*handle] = true;
  return NBioAPIERROR_NONE;
}

NBIO_EXPORT RETURN NBioAPI_Terminate(HANDLE handle) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  // Not counted in `calls`, and leaves devices and records as they are.
  return lib.handles.erase(handle) ? NBioAPIERROR_NONE : NBioAPIERROR_INVALID_HANDLE;
}

NBIO_EXPORT RETURN NBioAPI_EnumerateDevice(HANDLE handle, uint32_t* count, uint16_t** ids) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  ++lib.calls["NBioAPI_EnumerateDevice"];
  if (!lib.Valid(handle)) return NBioAPIERROR_INVALID_HANDLE;
  if (!count || !ids) return NBioAPIERROR_INVALID_POINTER;
  // The copy keeps the handed-out array stable when SetReaders changes `readers`, until the next
  // enumeration.
  lib.listed = lib.readers;
  *count = static_cast<uint32_t>(lib.listed.size());
  *ids = lib.listed.data();
  return NBioAPIERROR_NONE;
}

// Takes no lock and accepts any handle.
NBIO_EXPORT RETURN NBioAPI_GetVersion(HANDLE, Version* version) {
  if (!version) return NBioAPIERROR_INVALID_POINTER;
  *version = {4, 0};
  return NBioAPIERROR_NONE;
}

NBIO_EXPORT RETURN NBioAPI_OpenDevice(HANDLE handle, uint16_t id) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  ++lib.calls["NBioAPI_OpenDevice"];
  if (!lib.Valid(handle)) return NBioAPIERROR_INVALID_HANDLE;
  if (!lib.Present(id)) return NBioAPIERROR_DEVICE_NOT_FOUND;
  ++lib.open[id];
  return NBioAPIERROR_NONE;
}

NBIO_EXPORT RETURN NBioAPI_CloseDevice(HANDLE handle, uint16_t) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  ++lib.calls["NBioAPI_CloseDevice"];
  if (!lib.Valid(handle)) return NBioAPIERROR_INVALID_HANDLE;
  lib.open.clear();  // 255 closes whatever is open
  return NBioAPIERROR_NONE;
}

// These accept anything and do nothing.
NBIO_EXPORT RETURN NBioAPI_AdjustDevice(HANDLE, const WindowOption*) { return NBioAPIERROR_NONE; }
NBIO_EXPORT RETURN NBioAPI_GetFIRFromHandle(HANDLE, FIR_HANDLE, void*) { return NBioAPIERROR_NONE; }
NBIO_EXPORT RETURN NBioAPI_GetDeviceInfo(HANDLE, uint16_t, uint8_t, void*) { return NBioAPIERROR_NONE; }

NBIO_EXPORT RETURN NBioAPI_FreeFIRHandle(HANDLE, FIR_HANDLE fir) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  // Freeing either record of a capture restarts the spacing clock; an unknown handle leaves it
  // alone.
  if (!lib.firs.erase(fir)) return NBioAPIERROR_INVALID_HANDLE;
  // A capture's records are freed after the plug-in noted the capture's time.
  lib.lastCapture = std::chrono::steady_clock::now();
  return NBioAPIERROR_NONE;
}

NBIO_EXPORT RETURN NBioAPI_Capture(HANDLE handle, uint8_t, FIR_HANDLE* captured, int32_t timeoutMs,
                                   FIR_HANDLE* audit, const WindowOption* option) {
  Library& lib = Lib();
  // Null outputs fail before the call is counted.
  if (!captured || !audit) return NBioAPIERROR_INVALID_POINTER;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock hold(lib.lock);
  ++lib.calls["NBioAPI_Capture"];
  // Each round rechecks everything, since a handle, device or reader may go while it waits. For
  // example, with no finger and a 100 ms timeout, the callback is asked about every 10 ms until
  // the deadline gives CAPTURE_TIMEOUT. A finger already present wins even when the timeout is 0
  // or negative.
  for (;;) {
    if (!lib.Valid(handle)) return NBioAPIERROR_INVALID_HANDLE;
    if (lib.open.empty()) return NBioAPIERROR_DEVICE_NOT_OPENED;
    if (lib.readers.empty()) return NBioAPIERROR_DEVICE_NOT_FOUND;  // unplugged
    // Each failing capture uses one count: FailCaptures(2) makes the next two captures fail.
    if (lib.failCaptures > 0) {
      --lib.failCaptures;
      return NBioAPIERROR_DEVICE_NOT_FOUND;
    }
    if (lib.finger) break;
    if (option && option->callback0.callback) {
      // The callback runs unlocked, so it may call SetFinger or other entry points without
      // deadlocking.
      hold.unlock();
      const uint32_t answer = option->callback0.callback(nullptr, option->callback0.userParam);
      hold.lock();
      if (answer == NBioAPI_CALLBACK_CANCEL) return NBioAPIERROR_USER_CANCEL;
    }
    if (std::chrono::steady_clock::now() >= deadline) return NBioAPIERROR_CAPTURE_TIMEOUT;
    lib.changed.wait_for(hold, std::chrono::milliseconds(10));
  }
  std::vector<uint8_t> pixels = Print(lib);
  // The first pixel counts the images made and wraps to 0 after 255 through the cast.
  pixels[0] = static_cast<uint8_t>(++lib.imagesMade);
  *captured = lib.nextFir++;
  lib.firs[*captured] = {};
  *audit = lib.nextFir++;
  lib.firs[*audit] = std::move(pixels);
  return NBioAPIERROR_NONE;
}

NBIO_EXPORT RETURN NBioAPI_NBioBSPToImage(HANDLE handle, const InputFir* input, ExportedImage* image) {
  Library& lib = Lib();
  std::lock_guard hold(lib.lock);
  ++lib.calls["NBioAPI_NBioBSPToImage"];
  if (!lib.Valid(handle)) return NBioAPIERROR_INVALID_HANDLE;
  if (!input || !image || input->form != NBioAPI_FIR_FORM_HANDLE) return NBioAPIERROR_INVALID_POINTER;
  auto found = lib.firs.find(input->handle);
  // The empty captured record is refused here, like an unknown one.
  if (found == lib.firs.end() || found->second.empty()) return NBioAPIERROR_INVALID_HANDLE;
  // A failure is used up only by a conversion of a valid audit record.
  if (lib.failConversions > 0) {
    --lib.failConversions;
    if (!lib.conversionsEmpty) return NBioAPIERROR_INVALID_HANDLE;
    *image = {0, 0, found->second.data()};
    return NBioAPIERROR_NONE;
  }
  *image = {kWidth, kHeight, found->second.data()};
  return NBioAPIERROR_NONE;
}
