// Stands in for FPCapture.dll, the Fujitsu MBF310 sensor library: one simulated
// sensor with scripted answers, sizes and delays.
#include "FPCapture.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "plat/clock.h"

namespace {

constexpr int32_t kHandle = 1;

struct Simulator {
  std::mutex lock;
  FMASimScript script{0, 0, 20, 0, 0, 0, {}};
  FMASimCounters counters{};
  bool selected = false, open = false;
  bool unplugged = false;
  int next = 0;  // the next scripted answer
};

Simulator& Sim() {
  static Simulator* sim = new Simulator;  // lives until the process ends
  return *sim;
}

}  // namespace

extern "C" {

FMA_API int32_t FMA_SelectSensor(int32_t, int32_t) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  s.selected = s.script.selectAnswer == 0;
  return s.script.selectAnswer;
}

FMA_API int32_t FMA_OpenSensor(int32_t, int32_t* a, int32_t* b, int32_t* c, int32_t) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.counters.opens;
  if (a) *a = 0;
  if (b) *b = 0;
  if (c) *c = 0;
  if (!s.selected || s.unplugged) return 0;
  if (s.script.openAnswer) return s.script.openAnswer;
  s.open = true;
  return kHandle;
}

FMA_API int32_t FMA_CloseSensor(int32_t device) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.counters.closes;
  if (device != kHandle || !s.open) return FMA_DEVICE_ERROR;
  s.open = false;
  return FMA_OK;
}

FMA_API int32_t FMA_FingerDetect(int32_t device) { return device == kHandle ? FMA_OK : FMA_DEVICE_ERROR; }

FMA_API int32_t FMA_CaptureImage(int32_t device, uint8_t* buffer, int32_t* width, int32_t* height, int32_t mode,
                                 int32_t timeoutMs) {
  Simulator& s = Sim();
  FMASimScript script;
  int32_t answer = FMA_OK;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.counters.captures;
    s.counters.lastMode = mode;
    s.counters.lastTimeout = timeoutMs;
    if (device != kHandle || !s.open || !buffer || !width || !height || s.unplugged) return FMA_DEVICE_ERROR;
    script = s.script;
    if (s.next < std::min(script.answerCount, 8)) answer = script.answers[s.next++];
  }
  // The capture takes its time in short steps, so that unplugging ends it.
  for (int left = script.captureMs; left > 0; left -= 10) {
    plat::Sleep(uint32_t(std::min(left, 10)));
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.unplugged) return FMA_DEVICE_ERROR;
  }
  const int w = script.width ? script.width : FMA_WIDTH, h = script.height ? script.height : FMA_HEIGHT;
  *width = w;
  *height = h;
  if (answer != FMA_NO_FINGER) {  // a poor capture is an image too
    // The caller's buffer holds the sensor's size; a larger reported size is the caller's to cut.
    const int cw = std::min(w, FMA_WIDTH), ch = std::min(h, FMA_HEIGHT);
    for (int y = 0; y < ch; ++y)
      for (int x = 0; x < cw; ++x)
        buffer[y * cw + x] = uint8_t(128 + 100 * std::sin(std::hypot(x - cw / 2.0, y - ch / 2.0) * 2 * M_PI / 9));
  }
  return answer;
}

FMA_API void fmaSimSetScript(const FMASimScript* script) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  s.script = script ? *script : FMASimScript{0, 0, 20, 0, 0, 0, {}};
  s.next = 0;
}

FMA_API void fmaSimUnplug(int32_t unplugged) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  s.unplugged = unplugged != 0;
}

FMA_API void fmaSimGetCounters(FMASimCounters* counters) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  if (counters) *counters = s.counters;
}

}  // extern "C"
