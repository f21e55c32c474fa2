// libbspscanplug.so: the scanner plug-in for Nitgen readers through
// NBioBSP.dll. One capture runs at a time in the process.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "NBioAPI.h"
#include "kpl/fpscanner.h"
#include "kpl/names.h"
#include "plat/clock.h"
#include "plat/com_types.h"
#include "plat/library.h"

namespace bspscan {
namespace {

using namespace kpl;
using namespace nbio;

// Passed to openDevice while no reader is chosen, and shown as "Auto-select" by Name.
constexpr uint16_t kAutoSelect = NBioAPI_DEVICE_ID_AUTO;
// Compared in whole seconds from NowMs()/1000, so a listing at 10.9 s is refreshed at 12.0 s, only
// 1.1 s later.
constexpr uint64_t kListFreshSeconds = 2;  // the reader list is cached this long (whole seconds)
// Checked against the tick of the previous successful capture, which is shared by every scanner in
// the process.
constexpr uint32_t kCaptureSpacingMs = 2000;  // captures closer than this deliver nothing
constexpr int32_t kCaptureTimeoutMs = 15000;
constexpr uint32_t kRetryPauseMs = 20;

const PluginTraits kTraits{
    .strings = {},
    .versionLow = 0,
    .vendorBase = 0,
    .suspendEventRequired = true,
    .objectNamesEveryNegativeId = false,
    .objectParameters = false,
};

// The model of a reader type.
const char* ModelName(int type) {
  switch (type) {
    case 0: case 7: return "";
    case 1: return "FDP02";
    case 2: return "FDU01";
    case 3: return "OSU02";
    case 4: return "FDU11";
    case 5: return "FSC01";
    case 6: return "FDU03";
    case 8: case 161: return "NND_URU4KB";
    case 9: case 162: return "NND_FPC6410";
    default: return "Unknown";
  }
}

// "FDU01 (ID:01)" for type 2, instance 1.
std::string ReaderName(uint16_t id) {
  char text[64];
  // The low byte picks the model and the high byte is printed as the instance, so an instance of
  // 255 prints as "ID:255".
  std::snprintf(text, sizeof text, "%s (ID:%02d)", ModelName(id & 0xFF), id >> 8);
  return text;
}

// SetDeviceID and _CheckID compare caller text against this exactly, and _EnumDeviceIDs returns
// it, so all three must keep the same form.
std::string ReaderText(uint16_t id) { return "Nitgen " + ReaderName(id); }

// The binding and its state, for the process.
struct Binding {
  plat::Library library;
  // Set only after every function resolves and init succeeds, and cleared by _Terminate before the
  // handle is released.
  bool bound = false;
  NBioAPI_InitFn init = nullptr;
  NBioAPI_TerminateFn terminate = nullptr;
  NBioAPI_EnumerateDeviceFn enumerate = nullptr;
  NBioAPI_GetVersionFn getVersion = nullptr;
  NBioAPI_OpenDeviceFn openDevice = nullptr;
  NBioAPI_CloseDeviceFn closeDevice = nullptr;
  NBioAPI_AdjustDeviceFn adjustDevice = nullptr;
  NBioAPI_FreeFIRHandleFn freeFir = nullptr;
  NBioAPI_CaptureFn capture = nullptr;
  NBioAPI_GetFIRFromHandleFn getFir = nullptr;
  NBioAPI_GetDeviceInfoFn getDeviceInfo = nullptr;
  NBioAPI_NBioBSPToImageFn toImage = nullptr;
  HANDLE handle = 0;
  // Guards the cache and the running-capture count.
  std::mutex listLock;
  std::vector<uint16_t> readers;
  // _Init resets this so that the first listing after binding always enumerates.
  std::optional<uint64_t> listedAt;  // seconds of the clock
  // A failed listing makes Readers return nullopt until the next refresh.
  bool listOk = false;
  int running = 0;
  // The tick of the last capture that returned data, whether or not an image was delivered.
  std::optional<uint32_t> lastCapture;
  // Every call that uses the handle.
  std::mutex libraryLock;
};

Binding& Lib() {
  // Never deleted, so exports called late in shutdown still find the binding.
  static Binding* binding = new Binding;  // lives as long as the process
  return *binding;
}

// The readers, enumerated when the seconds clock has moved on by two since the
// last listing, and never while a capture runs.
std::optional<std::vector<uint16_t>> Readers() {
  Binding& b = Lib();
  if (!b.bound) return std::nullopt;
  std::lock_guard hold(b.listLock);
  const uint64_t now = plat::CurrentClock().NowMs() / 1000;
  // While a capture runs, the cached list is returned however old it is. The lock order is
  // listLock and then libraryLock, and CaptureLoop takes only libraryLock.
  if (b.running == 0 && (!b.listedAt || now - *b.listedAt >= kListFreshSeconds)) {
    uint32_t count = 0;
    uint16_t* ids = nullptr;
    RETURN result;
    {
      std::lock_guard library(b.libraryLock);
      result = b.enumerate(b.handle, &count, &ids);
    }
    // A nonzero count with a null id array counts as a failed listing.
    b.listOk = result == NBioAPIERROR_NONE && (count == 0 || ids);
    b.readers = b.listOk ? std::vector<uint16_t>(ids, ids + count) : std::vector<uint16_t>{};
    b.listedAt = now;
  }
  if (!b.listOk) return std::nullopt;
  return b.readers;
}

class CBspScanner final : public CFPScanner {
 public:
  CBspScanner() : CFPScanner(kTraits) {
    param101_ = 0;
    firstFrameOnly_ = 1;
  }
  ~CBspScanner() override { EndCapture(); }

  HRESULT GetID(plat::BSTR* id) override {
    if (!id) return plat::E_INVALIDARG;
    *id = plat::SysAllocString8(Name());
    return plat::S_OK;
  }

  HRESULT SetDeviceID(const char16_t* id) override {
    const std::optional<std::vector<uint16_t>> readers = Readers();
    if (!readers) return plat::E_FAIL;
    const std::string wanted = NarrowText(WideView(id));
    for (uint16_t reader : *readers)
      if (ReaderText(reader) == wanted) {
        reader_ = reader;
        return MakeSuspendEvent(WideView(id));
      }
    // reader_ is left unchanged when no listed reader matches or when listing fails.
    return plat::E_FAIL;
  }

  // One capture at a time in the process: a second is refused here, before
  // any thread starts, and the count is held until OnStop.
  HRESULT OnStart() override {
    Binding& b = Lib();
    // counted_ stops a repeated OnStart from counting the same object twice.
    if (!counted_) {
      std::lock_guard hold(b.listLock);
      if (b.running > 0) return KPL_E_DEVICEBUSY;
      ++b.running;
      counted_ = true;
    }
    const HRESULT taken = TakeDeviceLock(Name());
    // When the device lock fails, the count is released so that another scanner can start.
    if (plat::Failed(taken)) Uncount();
    return taken;
  }

  HRESULT OnStop() override {
    ReleaseDeviceLock();
    Uncount();
    return plat::S_OK;
  }

  int32_t CaptureLoop() override;

 private:
  std::string Name() const { return reader_ == kAutoSelect ? "Auto-select" : ReaderName(reader_); }

  void Uncount() {
    // Returns early if not counted, so OnStop and a failed OnStart can both call it.
    if (!counted_) return;
    Binding& b = Lib();
    std::lock_guard hold(b.listLock);
    --b.running;
    counted_ = false;
  }

  // Cancels the library's capture once the object stops or its time is up.
  static uint32_t CaptureCallback(void*, void* object) {
    auto* self = static_cast<CBspScanner*>(object);
    // With a null object the callback returns 0 and the capture goes on.
    return self && self->StopCondition() ? NBioAPI_CALLBACK_CANCEL : 0;
  }
  static uint32_t IdleCallback(void*, void*) { return 0; }

  uint16_t reader_ = kAutoSelect;
  bool counted_ = false;
};

int32_t CBspScanner::CaptureLoop() {
  Binding& b = Lib();
  if (!b.bound) return -1;
  RETURN opened;
  {
    std::lock_guard library(b.libraryLock);
    // Opens the chosen reader, or the auto-select id if none was set.
    opened = b.openDevice(b.handle, reader_);
  }
  // If the open fails the loop is skipped, but the device is still closed below and 0 is returned.
  if (opened == NBioAPIERROR_NONE) {
    WindowOption option{};
    option.length = sizeof option;
    option.callback0 = {0, &CBspScanner::CaptureCallback, this};
    option.callback1 = {1, &CBspScanner::IdleCallback, this};
    while (!StopCondition()) {
      FIR_HANDLE captured = 0, audit = 0;
      RETURN result;
      {
        std::lock_guard library(b.libraryLock);
        // The library lock is held for the whole capture, up to kCaptureTimeoutMs, so _Terminate
        // and listings wait until it returns.
        result = b.capture(b.handle, NBioAPI_FIR_PURPOSE_ENROLL_FOR_IDENTIFICATION_ONLY, &captured,
                           kCaptureTimeoutMs, &audit, &option);
      }
      if (result != NBioAPIERROR_NONE) {
        plat::Sleep(kRetryPauseMs);  // failures are retried until the capture stops
        continue;
      }
      std::lock_guard library(b.libraryLock);
      // Only the audit handle is turned into an image, so the captured handle is freed at once.
      b.freeFir(b.handle, captured);
      const uint32_t now = plat::TickCount();
      // With the last capture at tick 1000 and now 2500, 1500 < 2000 and the image is dropped. The
      // tick is still updated, so captures that keep coming fast keep being dropped.
      const bool tooSoon = b.lastCapture && plat::TicksSince(*b.lastCapture, now) < kCaptureSpacingMs;
      b.lastCapture = now;
      ExportedImage image{};
      const InputFir input{NBioAPI_FIR_FORM_HANDLE, audit};
      if (tooSoon || b.toImage(b.handle, &input, &image) != NBioAPIERROR_NONE || !image.pixels ||
          image.width <= 0 || image.height <= 0) {
        b.freeFir(b.handle, audit);
        continue;
      }
      uint8_t* buffer = AllocateBuf(image.width, image.height);
      if (buffer) {
        std::lock_guard hold(ImageLock());
        // Copies one byte per pixel, width × height bytes, under the image lock.
        std::memcpy(buffer, image.pixels, size_t(image.width) * image.height);
      }
      b.freeFir(b.handle, audit);
      if (!buffer) continue;
      // Read before posting, and after the image is posted the loop ends.
      const bool timeLimited = TimeLimited();
      PostStatus(2);
      PostImage(ImageWidth(), ImageHeight(), ImageBuffer());
      if (timeLimited) break;
    }
  }
  std::lock_guard library(b.libraryLock);
  // Reached on every path out of the loop, and serialized with other library calls.
  b.closeDevice(b.handle, kAutoSelect);
  return 0;
}

}  // namespace
}  // namespace bspscan

using namespace kpl;
using bspscan::Lib;

#define BSP_EXPORT extern "C" __attribute__((visibility("default")))

// Repeated calls return S_OK once bound. The opened library is kept after a failed bind or init,
// so the next call reuses it.
BSP_EXPORT HRESULT _Init() {
  return Guarded([] {
    bspscan::Binding& b = Lib();
    if (b.bound) return plat::S_OK;
    if (!b.library.IsOpen()) {
      b.library = plat::Library::Open("NBioBSP.dll", reinterpret_cast<const void*>(&_Init));
      if (!b.library.IsOpen()) return plat::E_FAIL;
    }
    const plat::Library& l = b.library;
    b.init = l.Bind<nbio::NBioAPI_InitFn>("NBioAPI_Init");
    b.terminate = l.Bind<nbio::NBioAPI_TerminateFn>("NBioAPI_Terminate");
    b.enumerate = l.Bind<nbio::NBioAPI_EnumerateDeviceFn>("NBioAPI_EnumerateDevice");
    b.getVersion = l.Bind<nbio::NBioAPI_GetVersionFn>("NBioAPI_GetVersion");
    b.openDevice = l.Bind<nbio::NBioAPI_OpenDeviceFn>("NBioAPI_OpenDevice");
    b.closeDevice = l.Bind<nbio::NBioAPI_CloseDeviceFn>("NBioAPI_CloseDevice");
    b.adjustDevice = l.Bind<nbio::NBioAPI_AdjustDeviceFn>("NBioAPI_AdjustDevice");
    b.freeFir = l.Bind<nbio::NBioAPI_FreeFIRHandleFn>("NBioAPI_FreeFIRHandle");
    b.capture = l.Bind<nbio::NBioAPI_CaptureFn>("NBioAPI_Capture");
    b.getFir = l.Bind<nbio::NBioAPI_GetFIRFromHandleFn>("NBioAPI_GetFIRFromHandle");
    b.getDeviceInfo = l.Bind<nbio::NBioAPI_GetDeviceInfoFn>("NBioAPI_GetDeviceInfo");
    b.toImage = l.Bind<nbio::NBioAPI_NBioBSPToImageFn>("NBioAPI_NBioBSPToImage");
    // All twelve functions must resolve before init is called.
    const bool complete = b.init && b.terminate && b.enumerate && b.getVersion && b.openDevice && b.closeDevice &&
                          b.adjustDevice && b.freeFir && b.capture && b.getFir && b.getDeviceInfo && b.toImage;
    if (!complete || b.init(&b.handle) != nbio::NBioAPIERROR_NONE) return plat::E_FAIL;
    std::lock_guard hold(b.listLock);
    // Clearing the stamp under listLock makes the next Readers call enumerate with the new handle.
    b.listedAt.reset();
    b.bound = true;
    return plat::S_OK;
  });
}

BSP_EXPORT HRESULT _Terminate() {
  return Guarded([] {
    bspscan::Binding& b = Lib();
    if (!b.bound) return plat::S_OK;
    // Takes the library lock, so it waits for any capture call that is in progress.
    std::lock_guard library(b.libraryLock);
    b.bound = false;
    b.terminate(b.handle);
    b.handle = 0;
    return plat::S_OK;
  });
}

BSP_EXPORT HRESULT _CheckID(const char16_t* id) {
  // Uses the same exact text match as SetDeviceID but changes no state.
  return Guarded([&] {
    const std::optional<std::vector<uint16_t>> readers = bspscan::Readers();
    if (!readers) return plat::E_FAIL;
    const std::string wanted = NarrowText(WideView(id));
    for (uint16_t reader : *readers)
      if (bspscan::ReaderText(reader) == wanted) return plat::S_OK;
    return plat::E_FAIL;
  });
}

BSP_EXPORT HRESULT _GetDeviceCount(int32_t* count) {
  if (!count) return plat::E_INVALIDARG;
  *count = 0;
  return Guarded([&] {
    const std::optional<std::vector<uint16_t>> readers = bspscan::Readers();
    if (!readers) return plat::E_FAIL;
    *count = static_cast<int32_t>(readers->size());
    return plat::S_OK;
  });
}

BSP_EXPORT HRESULT _EnumDeviceIDs(int32_t max, plat::BSTR* ids, int32_t* count) {
  if (!ids || !count || max <= 0) return plat::E_INVALIDARG;
  *count = 0;
  return Guarded([&] {
    if (!Lib().bound) return plat::E_FAIL;
    const std::optional<std::vector<uint16_t>> readers = bspscan::Readers();
    if (!readers) return plat::E_FAIL;
    // When max cannot hold every reader, nothing is allocated and the count stays 0.
    if (max < static_cast<int32_t>(readers->size())) return plat::E_INVALIDARG;
    for (size_t i = 0; i < readers->size(); ++i) ids[i] = plat::SysAllocString8(bspscan::ReaderText((*readers)[i]));
    *count = static_cast<int32_t>(readers->size());
    return plat::S_OK;
  });
}

BSP_EXPORT HRESULT _CreateScannerImpl(IFPScanner** out) {
  if (!out) return plat::E_INVALIDARG;
  // Guarded is given E_OUTOFMEMORY here, unlike the other exports.
  return Guarded([&] {
    *out = (new bspscan::CBspScanner)->Interface();
    return plat::S_OK;
  }, plat::E_OUTOFMEMORY);
}

BSP_EXPORT HRESULT _SetDeviceStatusHWnd(plat::Hwnd window) {
  plat::IsWindow(window);  // checked, never used
  return plat::S_OK;
}

BSP_EXPORT int32_t _GetErrDescr(HRESULT, char* buffer, int32_t length) {
  // Whatever the code, the buffer is emptied and 0 is returned.
  if (buffer && length > 0) buffer[0] = '\0';
  return 0;
}
