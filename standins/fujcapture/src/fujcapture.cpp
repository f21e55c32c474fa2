// Stands in for FujCapture.dll, the Fujitsu sensor library: one simulated
// sensor with a scripted image, answers and delays.
#include "FujCapture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "plat/clock.h"

namespace {

// The only handle VFPSinitialize gives out; autosnap, getImage and close reject every other value.
constexpr int32_t kHandle = 1;

// All state sits behind one mutex; autosnap copies the script so a script change during a snap
// does not alter that snap.
struct Simulator {
  std::mutex lock;
  // No scripted failures, no no-finger snaps, 30 ms snaps; vfpsSimSetScript(NULL) restores exactly
  // this.
  VFPSSimScript script{0, 0, 30, 0};
  VFPSSimCounters counters{};
  bool open = false;
  bool unplugged = false;
  // Set from noFingerSnaps on each initialize and script change; each snap takes one while it is
  // above zero.
  int noFingerLeft = 0;
  // Empty means the built-in pattern, made on the first snap that delivers.
  std::vector<uint8_t> image;
};

Simulator& Sim() {
  static Simulator* sim = new Simulator;  // lives until the process ends
  return *sim;
}

// Concentric rings with a period of 9 pixels around the centre: at r = 0 the pixel is 128 + 100 =
// 228, at r = 4.5 it is 128 - 100 = 28.
std::vector<uint8_t> Pattern() {
  std::vector<uint8_t> p(VFPS_WIDTH * VFPS_HEIGHT);
  for (int y = 0; y < VFPS_HEIGHT; ++y)
    for (int x = 0; x < VFPS_WIDTH; ++x) {
      const double r = std::hypot(x - VFPS_WIDTH / 2.0, y - VFPS_HEIGHT / 2.0);
      p[y * VFPS_WIDTH + x] = uint8_t(128 + 100 * std::cos(r * 2 * M_PI / 9));
    }
  return p;
}

}  // namespace

extern "C" {

// Always succeeds; the selection is ignored.
VFPS_API int32_t VFPSselectSensor(int32_t) { return 0; }

VFPS_API int32_t VFPSinitialize(int32_t, int32_t* width, int32_t* height, int32_t* value, int32_t, int32_t) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.counters.initializes;
  // Unplugging is checked before the scripted answer; on either failure width and height are left
  // unwritten.
  if (s.unplugged) return VFPS_DEVICE_ERROR;
  if (s.script.initializeAnswer) return s.script.initializeAnswer;
  if (width) *width = VFPS_WIDTH;
  if (height) *height = VFPS_HEIGHT;
  if (value) *value = 0;
  s.open = true;
  s.noFingerLeft = s.script.noFingerSnaps;
  return kHandle;
}

VFPS_API int32_t VFPSautosnap(int32_t handle, uint8_t* pixels, int32_t rows, int32_t, int32_t, uint8_t*, int32_t) {
  Simulator& s = Sim();
  VFPSSimScript script;
  bool noFinger;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.counters.snaps;
    // The snap is counted even when it is rejected.
    if (!s.open || handle != kHandle || !pixels || rows <= 0 || s.unplugged) return VFPS_DEVICE_ERROR;
    script = s.script;
    // The no-finger turn is used up here, before the wait, so an unplug during the wait still
    // consumes it.
    noFinger = s.noFingerLeft > 0;
    if (noFinger) --s.noFingerLeft;
  }
  // The snap takes its time in short steps, so that unplugging ends it.
  for (int left = script.snapMs; left > 0; left -= 10) {
    plat::Sleep(uint32_t(std::min(left, 10)));
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.unplugged) return VFPS_DEVICE_ERROR;
  }
  // A no-finger turn wins over the scripted answer.
  if (noFinger) return VFPS_NO_FINGER;
  if (script.snapAnswer) return script.snapAnswer;
  std::lock_guard<std::mutex> guard(s.lock);
  // Checked again because the lock was released after the loop's last check.
  if (s.unplugged) return VFPS_DEVICE_ERROR;
  if (s.image.empty()) s.image = Pattern();
  // Copies 256 bytes per row: rows = 100 copies 25600 bytes, and rows above 300 copy only 300
  // rows.
  std::memcpy(pixels, s.image.data(), size_t(VFPS_WIDTH) * std::min(rows, VFPS_HEIGHT));
  return VFPS_OK;
}

// Needs an image set by the script or made by an earlier delivering snap; it checks neither open
// nor unplugged and copies the full 256 x 300.
VFPS_API int32_t VFPSgetImage(int32_t handle, uint8_t* pixels) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  if (handle != kHandle || !pixels || s.image.empty()) return VFPS_DEVICE_ERROR;
  std::memcpy(pixels, s.image.data(), s.image.size());
  return VFPS_OK;
}

VFPS_API int32_t VFPSclose(int32_t handle) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.counters.closes;
  // The close is counted even when it fails; a second close answers VFPS_DEVICE_ERROR.
  if (handle != kHandle || !s.open) return VFPS_DEVICE_ERROR;
  s.open = false;
  return VFPS_OK;
}

VFPS_API int32_t VFPSgetStatusCodeText(int32_t code, char* buffer, int32_t size) {
  if (!buffer || size <= 0) return VFPS_DEVICE_ERROR;
  // snprintf cuts the text to size - 1 characters and ends it with a zero.
  std::snprintf(buffer, size_t(size), "simulated sensor status %d", code);
  return VFPS_OK;
}

VFPS_API void vfpsSimSetScript(const VFPSSimScript* script) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  s.script = script ? *script : VFPSSimScript{0, 0, 30, 0};
  // The no-finger count restarts here, whether or not the sensor is open.
  s.noFingerLeft = s.script.noFingerSnaps;
}

VFPS_API void vfpsSimSetImage(const uint8_t* pixels) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  if (pixels)
    s.image.assign(pixels, pixels + VFPS_WIDTH * VFPS_HEIGHT);
  else
    s.image.clear();
}

VFPS_API void vfpsSimUnplug(int32_t unplugged) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  s.unplugged = unplugged != 0;
}

VFPS_API void vfpsSimGetCounters(VFPSSimCounters* counters) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  if (counters) *counters = s.counters;
}

}  // extern "C"
