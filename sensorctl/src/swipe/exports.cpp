// The exported FPSZYN_* calls of libswipectl.so. Every call but FPSZYN_SetLED
// and FPSZYN_BinarizeImage runs inside the cross-process call lock; no
// exception leaves an export.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/guarded.h"
#include "plat/clock.h"
#include "plat/export.h"
#include "plat/paths.h"
#include "swipe/binarize.h"
#include "swipe/call_lock.h"
#include "swipe/capture.h"
#include "swipe/driver_version.h"
#include "swipe/sensor_link.h"
#include "swipe/state.h"
#include "swipectl.h"

using namespace swipe;

namespace {

using sensorctl::Guarded;

// Settings are read when the library is loaded; the lock is dropped when it is unloaded.
struct LoadTime {
  // Builds the shared state at load. Any exception is swallowed so that loading never fails here.
  LoadTime() {
    try {
      State();
    } catch (...) {
    }
  }
  // Runs at unload: the lock is dropped first, then an open sensor handle is closed and zeroed.
  ~LoadTime() {
    try {
      DropOpenLockAtExit();
      SwipeState& s = State();
      if (s.handle) zynCloseSensor(s.handle);
      s.handle = 0;
    } catch (...) {
    }
  }
} g_loadTime;

}  // namespace

extern "C" {

// Returns nothing, so a caller learns of a lock failure only through FPSZYN_LockFailed.
PLAT_EXPORT void FPSZYN_SensorPowerOn(void) {
  Guarded(0, [] {
    LockedCall lock;
    if (!lock) return 0;
    const int answer = OpenSensorLink();
    lock.Release();
    if (answer != ZYN_SUCCESS) plat::Sleep(100);
    return 0;
  });
}

PLAT_EXPORT void FPSZYN_SensorPowerOff(void) {
  Guarded(0, [] {
    LockedCall lock;
    if (!lock) return 0;
    const int answer = CloseSensorLink();
    lock.Release();
    if (answer != ZYN_SUCCESS) plat::Sleep(100);
    return 0;
  });
}

PLAT_EXPORT int FPSZYN_CheckSensorStatus(void) {
  return Guarded(1, [] {
    LockedCall lock;
    if (!lock) return 1;
    const int answer = OpenSensorLink();
    // Success leaves the link open. The lock is given back by LockedCall's destructor on return.
    if (State().handle) return 0;
    CloseSensorLink();
    lock.Release();
    if (answer != ZYN_SUCCESS) plat::Sleep(100);
    return 1;
  });
}

PLAT_EXPORT int FPSZYN_GetSensorInfo(void* info, void* config) {
  return Guarded(1, [&] {
    SwipeState& s = State();
    // The state buffers are cleared before the lock is tried, so a failed call leaves them zeroed.
    std::memset(s.info, 0, sizeof(s.info));
    std::memset(s.config, 0, sizeof(s.config));
    LockedCall lock;
    if (!lock) return 1;
    int answer = OpenSensorLink();
    if (s.handle) {
      answer = zynGetSensorInfo(-2, 0, s.info, sizeof(s.info));
      if (answer == ZYN_SUCCESS) answer = zynGetSensorConfiguration(s.handle, s.config, sizeof(s.config));
      if (answer == ZYN_SUCCESS) {
        // The sensor's texts are outside input: always terminated here.
        s.info[sizeof(s.info) - 1] = s.config[sizeof(s.config) - 1] = '\0';
        // Each copy writes the whole state buffer, so the caller's buffers must be at least that
        // large.
        if (info) std::memcpy(info, s.info, sizeof(s.info));
        if (config) std::memcpy(config, s.config, sizeof(s.config));
        return 0;
      }
    }
    CloseSensorLink();
    lock.Release();
    if (answer != ZYN_SUCCESS) plat::Sleep(100);
    return 1;
  });
}

PLAT_EXPORT void FPSZYN_GetDriverVersion(char* text) {
  Guarded(0, [&] {
    LockedCall lock;
    if (!lock || !text) return 0;
    SwipeState& s = State();
    // TryAcquire has already filled osCode from GetOsCode; this only turns a -1 left there into 0.
    if (s.osCode == -1) s.osCode = 0;
    WriteDriverVersion(s.osCode, text);
    return 0;
  });
}

PLAT_EXPORT int FPSZYN_SetCaptureMode(int mode) {
  return Guarded(-1, [&] {
    LockedCall lock;
    if (!lock) return -1;
    // Stored without checking; the capture paths read its bits on their next call.
    State().captureMode = mode;
    return 0;
  });
}

PLAT_EXPORT int FPSZYN_SetOpenMode(int mode) {
  return Guarded(-1, [&] {
    LockedCall lock;
    if (!lock) return -1;
    State().openMode = mode;
    return 0;
  });
}

PLAT_EXPORT void FPSZYN_SetLED(int, int) {}

// Reads a thread-local flag, so it tells only about the calling thread's latest lock attempt.
PLAT_EXPORT int FPSZYN_LockFailed(void) { return LastLockFailed() ? 1 : 0; }

PLAT_EXPORT int FPSZYN_GetFPImage(SensorImage* image, unsigned timeoutMs) {
  return Guarded(1, [&] { return RawCapture(image, timeoutMs); });
}

PLAT_EXPORT int FPSZYN_GetFPImageEx(SensorImage* image, unsigned timeoutMs, SwipeCaptureCallback callback) {
  return Guarded(1, [&] { return CaptureEx(image, timeoutMs, callback); });
}

PLAT_EXPORT int FPSZYN_GetQueryFPImage(unsigned timeoutMs) {
  return Guarded(1, [&] { return RawQuery(timeoutMs); });
}

PLAT_EXPORT int FPSZYN_GetQueryFPImageEx(unsigned timeoutMs, SwipeCaptureCallback callback) {
  return Guarded(1, [&] { return QueryEx(timeoutMs, callback); });
}

PLAT_EXPORT void FPSZYN_GetImageReconstruction(const uint8_t* lines, int n, const uint8_t* rates, uint8_t* out,
                                               int* outLines) {
  Guarded(0, [&] {
    LockedCall lock;
    if (!lock) return 0;
    // The output count is zeroed before the argument checks, so bad input reports no lines.
    if (outLines) *outLines = 0;
    if (!lines || !rates || !out || n <= 0) return 0;
    SwipeState& s = State();
    int produced = 0;
    // n is passed as the rate record count as well, one rate record per line, and no bin tables
    // are asked for.
    ReconstructImage(lines, n, rates, n, out, &produced, nullptr, s.settings.Reconstruct(), s.reconstruct);
    // With effectImg 1, every zero byte in the produced lines becomes 1.
    if (s.settings.effectImg == 1)
      for (size_t i = 0; i < static_cast<size_t>(produced) * kLineWidth; ++i)
        if (out[i] == 0) out[i] = 1;
    if (outLines) *outLines = produced;
    return 0;
  });
}

// Runs without the call lock and without touching the shared state.
PLAT_EXPORT void FPSZYN_BinarizeImage(const uint8_t* image, int lines, int width, uint8_t* out) {
  Guarded(0, [&] {
    BinarizeImage(image, lines, width, out);
    return 0;
  });
}

}  // extern "C"
