// The exported senctl* calls of libsenctl.so; no exception leaves an export.
#include <cstring>
#include <memory>

#include "common/guarded.h"
#include "plat/export.h"
#include "senctl.h"
#include "senctl/bindings.h"
#include "senctl/capture.h"
#include "senctl/cleaning.h"
#include "senctl/families.h"
#include "senctl/feedback.h"
#include "senctl/params.h"
#include "senctl/state.h"

using namespace senctl;

namespace {

// Passes `kNoFamily` to `sensorctl::Guarded` as its fallback value.
template <class Fn>
int Guarded(Fn fn) {
  return sensorctl::Guarded(kNoFamily, fn);
}

// Settings are read when the library is loaded; the libraries it bound are
// given back when it is unloaded (the swipe control stays).
struct LoadTime {
  // Touching `S()` creates the state and reads the settings at load time. Exceptions are swallowed
  // because one leaving a static object's constructor would end the process.
  LoadTime() {
    try {
      S();
    } catch (...) {
    }
  }
  // A destructor is `noexcept` by default, so an exception escaping `UnbindAtUnload` would call
  // `std::terminate`.
  ~LoadTime() {
    try {
      UnbindAtUnload();
    } catch (...) {
    }
  }
} g_loadTime;

}  // namespace

extern "C" {

PLAT_EXPORT int senctlInit(SensorFlags flags) { return Guarded([&] { return Init(flags); }); }
PLAT_EXPORT int senctlOpenSensor(void) { return Guarded([] { return OpenSensor(); }); }
PLAT_EXPORT int senctlCloseSensor(void) { return Guarded([] { return CloseSensor(); }); }
PLAT_EXPORT int senctlCheckSensorConnect(void) { return Guarded([] { return CheckSensorConnect(); }); }
PLAT_EXPORT int senctlGetImage(SensorImage* image, int* status) {
  return Guarded([&] { return GetImage(image, status); });
}
PLAT_EXPORT int senctlQueryFingerprintImage(SensorImage* image) {
  return Guarded([&] { return QueryFingerprintImage(image); });
}
PLAT_EXPORT int senctlSensorInformation(::SensorInformation* info) {
  return Guarded([&] { return GetSensorInformation(info); });
}
PLAT_EXPORT int senctlZYNsensorInformation(void* info, void* config) {
  return Guarded([&] { return ZynSensorInformation(info, config); });
}
PLAT_EXPORT void senctlSetParameter(const SensorParameters* parameters) {
  // `Guarded` takes a callable that returns int, so this lambda returns 0 after the void call.
  Guarded([&] {
    SetParameter(parameters);
    return 0;
  });
}
PLAT_EXPORT int senctlSetLed(int value) { return Guarded([&] { return SetLed(value); }); }
PLAT_EXPORT int senctlSetEventFunction(SensorEventCallback callback, int user, int timeoutMs) {
  return Guarded([&] { return SetEventFunction(callback, user, timeoutMs); });
}
PLAT_EXPORT int senctlSetUSBDeviceID(int id) { return Guarded([&] { return SetUsbDeviceId(id); }); }
// `CardDb` selects by its first argument: 0 reads, 1 writes and 2 clears the card's EEPROM.
PLAT_EXPORT int senctlReadDB(int32_t a, int32_t b) { return Guarded([&] { return CardDb(0, a, b); }); }
PLAT_EXPORT int senctlWriteDB(int32_t a, int32_t b) { return Guarded([&] { return CardDb(1, a, b); }); }
PLAT_EXPORT int senctlClearDB(void) { return Guarded([] { return CardDb(2, 0, 0); }); }
PLAT_EXPORT int senctlCheckDust(void) { return Guarded([] { return CheckDust(); }); }

// Mode 1 removes the background with the BKGMODE and ENHANCE settings. Any other mode runs the
// card and USB cleaning. The return is the source mean, or -1 for null images or an exception. All
// output pointers are optional.
PLAT_EXPORT int senctlBackGroundClear(int mode, const SensorImage* src, SensorImage* dst, int* mean, int* dark,
                                      int* background, int* found) {
  if (!src || !dst) return -1;
  try {
    // The state's clean image is whitened on every call, whichever path follows.
    WhitenCleanImage();
    CleanResult result;
    int sourceMean;
    if (mode == 1) {
      if (found) *found = 1;
      // With `bkgMode` below 1, the image is only copied. The return is its mean, and `mean`,
      // `dark` and `background` are left unwritten.
      if (S().settings.bkgMode < 1) {
        int64_t sum = 0;
        for (uint8_t v : src->pixels) sum += v;
        if (dst != src) std::memmove(dst->pixels, src->pixels, sizeof(dst->pixels));
        return static_cast<int>(sum / kPixels);
      }
      // Per-call copies: the source may be the destination, and calls may overlap.
      const auto source = std::make_unique<SensorImage>(*src);
      sourceMean = RemoveBackground(*source, *dst, S().settings.bkgMode, S().settings.enhance, &result);
    } else {
      const auto source = std::make_unique<SensorImage>(*src);
      // A fresh white clean image means the result does not depend on earlier frames. For a
      // finger, each pixel blends with 255.
      auto clean = std::make_unique<SensorImage>();
      Fill(*clean, 255);
      sourceMean = CleanImage(*source, *dst, *clean, &result);
      if (found) *found = result.found;
    }
    if (mean) *mean = result.mean;
    if (dark) *dark = result.dark;
    if (background) *background = result.background;
    return sourceMean;
  } catch (...) {
    // Unlike the other exports, this one reports an exception as -1.
    return -1;
  }
}

}  // extern "C"
