// libusbscanplug.so: the scanner plug-in for the MBF200 sensor on USB. It
// knows one device, "Fujitsu", opened by _Init and closed by _Terminate.
#include <cstring>
#include <vector>

#include "exposure_control.h"
#include "finger_analysis.h"
#include "kpl/fpscanner.h"
#include "mbf200.h"
#include "parameters.h"
#include "plat/clock.h"

namespace usbscan {
namespace {

using namespace kpl;

// The narrow id names the device lock. The wide id below is answered by GetID, _CheckID and
// enumeration, so the two must spell the same text.
constexpr const char* kDeviceId = "Fujitsu";
constexpr char16_t kDeviceIdWide[] = u"Fujitsu";

constexpr StringEntry kStrings[] = {
    {4098, "Version high"},
    {4099, "Version low"},
    {kKindTextId, "Fujitsu"},
};

const PluginTraits kTraits{
    .strings = kStrings,
    .versionLow = 348,
    .vendorBase = KPL_E_USB_BASE,
    .suspendEventRequired = true,
    .objectNamesEveryNegativeId = true,
    .objectParameters = true,
};

class CUsbScanner final : public CFPScanner {
 public:
  CUsbScanner() : CFPScanner(kTraits) {}
  // Capture is ended here, before the base class is torn down.
  ~CUsbScanner() override { EndCapture(); }

  HRESULT GetID(BSTR* id) override {
    // A null out-pointer is refused before any string is allocated.
    if (!id) return plat::E_INVALIDARG;
    *id = plat::SysAllocString(kDeviceIdWide);
    return plat::S_OK;
  }

  // The sensor is taken by signalling the event "Fujitsu"; a signalled event
  // means another process captures with it.
  HRESULT OnStart() override { return TakeDeviceLock(kDeviceId); }

  // Releases the lock that OnStart took, and always succeeds.
  HRESULT OnStop() override {
    ReleaseDeviceLock();
    return plat::S_OK;
  }

  int32_t CaptureLoop() override;
};

int32_t CUsbScanner::CaptureLoop() {
  // Without the image buffer the loop never starts and answers -1.
  if (!AllocateBuf(kFrameWidth, kFrameHeight)) return -1;
  // Frames land in this local vector, so a frame that failed or holds no finger never reaches the
  // shared image buffer.
  std::vector<uint8_t> frame(kFrameBytes);
  // Lasts across iterations, so "placed" and "removed" are each posted once per transition.
  bool fingerOn = false;
  while (!StopCondition()) {
    const FrameResult result = AcquireFrame(frame.data());
    if (result == FrameResult::Failed) {
      // A sensor that fails (or has gone) is retried until the capture stops.
      plat::Sleep(kFailedFramePauseMs);
      continue;
    }
    // A dropped frame is retried at once, without the pause taken after a failure.
    if (result == FrameResult::Dropped) continue;
    // Only the change from finger to no finger posts "removed". For example, three empty frames
    // after a finger post one status 4.
    if (!AnalyseFrame(frame.data()).Finger()) {
      if (fingerOn) PostStatus(kStatusRemoved);
      fingerOn = false;
      continue;
    }
    // With firstFrameOnly_ set, a finger that stays on gets only frame statuses and no images, at
    // intervals of about 50 ms.
    if (fingerOn && firstFrameOnly_) {
      PostStatus(kStatusFrame);
      plat::Sleep(kStillFingerPauseMs);
      continue;
    }
    // A new finger posts "placed", then "frame", then the image.
    if (!fingerOn) PostStatus(kStatusPlaced);
    fingerOn = true;
    PostStatus(kStatusFrame);
    {
      // The copy is made under the lock that guards ImageBuffer.
      std::lock_guard hold(ImageLock());
      std::memcpy(ImageBuffer(), frame.data(), kFrameBytes);
    }
    PostImage(kFrameWidth, kFrameHeight, ImageBuffer());
  }
  return 0;
}

}  // namespace
}  // namespace usbscan

using usbscan::kTraits;
using namespace kpl;

extern "C" {

__attribute__((visibility("default"))) HRESULT _Init() {
  return Guarded([] {
    // Setup runs only right after a successful open, so a repeated _Init does not set up the
    // sensor again. The answer is S_OK even when no device was found; that case shows as a device
    // count of 0.
    if (!usbscan::DeviceOpen() && usbscan::OpenDevice()) usbscan::SetUpOpenedSensor();
    return plat::S_OK;
  });
}

__attribute__((visibility("default"))) HRESULT _Terminate() {
  return Guarded([] {
    // Calling this twice does no harm, because closing skips a null handle.
    usbscan::CloseDevice();
    return plat::S_OK;
  });
}

__attribute__((visibility("default"))) HRESULT _CheckID(const char16_t* id) {
  // The whole wide id must match; a null id answers E_FAIL.
  return id && WideView(id) == usbscan::kDeviceIdWide ? plat::S_OK : plat::E_FAIL;
}

__attribute__((visibility("default"))) HRESULT _GetDeviceCount(int32_t* count) {
  if (!count) return plat::E_INVALIDARG;
  *count = usbscan::DeviceOpen() ? 1 : 0;
  return plat::S_OK;
}

__attribute__((visibility("default"))) HRESULT _EnumDeviceIDs(int32_t max, BSTR* ids, int32_t* count) {
  if (!ids || !count) return plat::E_INVALIDARG;
  return Guarded([&] {
    const int32_t devices = usbscan::DeviceOpen() ? 1 : 0;
    // A max below the device count is refused. A max of 0 with no device open succeeds with a
    // count of 0.
    if (max < devices) return plat::E_INVALIDARG;
    *count = devices;
    if (devices == 1) ids[0] = plat::SysAllocString(usbscan::kDeviceIdWide);
    return plat::S_OK;
  });
}

__attribute__((visibility("default"))) HRESULT _CreateScannerImpl(IFPScanner** out) {
  if (!out) return plat::E_INVALIDARG;
  return Guarded([&] {
    *out = (new usbscan::CUsbScanner)->Interface();
    return plat::S_OK;
  }, plat::E_OUTOFMEMORY);
}

// The window handle is accepted and ignored.
__attribute__((visibility("default"))) HRESULT _SetDeviceStatusHWnd(plat::Hwnd) { return plat::S_OK; }

__attribute__((visibility("default"))) int32_t _GetErrDescr(HRESULT result, char* buffer, int32_t length) {
  return GetErrorText(kTraits, result, buffer, length);
}

__attribute__((visibility("default"))) HRESULT _GetParameter(int32_t id, plat::Variant* value) {
  return Guarded([&] { return GetPluginParameter(kTraits, id, value); });
}

__attribute__((visibility("default"))) HRESULT _SetParameter(int32_t id, const plat::Variant*) {
  // Only the id is passed on; the value is ignored.
  return SetPluginParameter(id);
}

}  // extern "C"
