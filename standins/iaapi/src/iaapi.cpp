// Stands in for iaapi.dll, the UPEK TCS3 sensor library: one simulated sensor
// that delivers a scripted image, answers and delays, and records what it saw.
#include "iaapi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "plat/clock.h"

namespace {

// The only device number IAOpen gives out.
constexpr int32_t kDevice = 7;
// The grain of a grab's wait.
constexpr uint32_t kPollMs = 10;

// The memory functions come from IAInitialize and serve every block handed out and released.
struct Simulator {
  std::mutex lock;
  // No scripted failures, no no-finger grabs, 50 ms grabs; the same as iaSimSetScript(NULL).
  IASimScript script{0, 0, 50, 0};
  IASimCounters counters{};
  IAMemoryFunctions memory{nullptr, nullptr};
  bool initialized = false, open = false;
  // Set from noFingerGrabs on each open and script change; each grab takes one while it is above
  // zero.
  int noFingerLeft = 0;
  std::vector<uint8_t> image;
};

Simulator& Sim() {
  static Simulator* sim = new Simulator;  // lives until the process ends
  return *sim;
}

// Rings of period 9 pixels with the vertical distance scaled by 0.9, so the rings are slightly
// taller than wide; the centre pixel is 128.
std::vector<uint8_t> Rings() {
  std::vector<uint8_t> p(IA_WIDTH * IA_HEIGHT);
  for (int y = 0; y < IA_HEIGHT; ++y)
    for (int x = 0; x < IA_WIDTH; ++x) {
      const double r = std::hypot(x - IA_WIDTH / 2.0, (y - IA_HEIGHT / 2.0) * 0.9);
      p[y * IA_WIDTH + x] = uint8_t(128 + 100 * std::sin(r * 2 * M_PI / 9));
    }
  return p;
}

}  // namespace

extern "C" {

IA_API int IAInitialize(const IAMemoryFunctions* memory) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.counters.initializes;
  // On this failure the memory functions of an earlier successful call stay in place.
  if (!memory || !memory->allocate || !memory->release) return IA_ERR_MEMORY;
  s.memory = *memory;
  s.initialized = true;
  return IA_OK;
}

IA_API int IAOpen(const char* port, int32_t* device) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.counters.opens;
  // IAInitialize must come first; a null port or device pointer is rejected the same way.
  if (!s.initialized || !port || !device) return IA_ERR_NO_DEVICE;
  if (s.script.openAnswer) return s.script.openAnswer;
  s.open = true;
  // Each open restarts the no-finger count.
  s.noFingerLeft = s.script.noFingerGrabs;
  *device = kDevice;
  return IA_OK;
}

IA_API int IASetGUICallbacks(int32_t device, void*, void*, void*, void*) {
  return device == kDevice ? IA_OK : IA_ERR_NO_DEVICE;
}

IA_API int IAGrab(int32_t device, int32_t, int32_t timeoutMs, int32_t, IAImageBlock** block, void*, void*) {
  Simulator& s = Sim();
  IASimScript script;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.counters.grabs;
    // The grab is counted even when it is rejected.
    if (!s.open || device != kDevice || !block) return IA_ERR_NO_DEVICE;
    script = s.script;
  }
  // A grab without a finger lasts its time-out, at most the scripted grab time when none is given.
  const bool noFinger = [&] {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.noFingerLeft <= 0) return false;
    --s.noFingerLeft;
    return true;
  }();
  // With grabMs 50: a no-finger grab with time-out 20 waits 20, with time-out -1 it waits 50, and
  // a delivering grab always waits 50.
  const uint32_t wait = noFinger && timeoutMs >= 0 ? uint32_t(std::min(timeoutMs, script.grabMs)) : uint32_t(script.grabMs);
  // Waits in whole steps, so a wait of 25 sleeps 30 ms, and a wait of 0 does not sleep.
  for (uint32_t waited = 0; waited < wait; waited += kPollMs) plat::Sleep(kPollMs);
  if (noFinger) return IA_ERR_NO_FINGER;
  if (script.grabAnswer) return script.grabAnswer;
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.image.empty()) s.image = Rings();
  // Four bytes for the count followed by the pixels, allocated through the caller's function so
  // that IAFree can hand the block to the caller's release.
  auto* b = static_cast<IAImageBlock*>(s.memory.allocate(uint32_t(sizeof(uint32_t) + s.image.size())));
  if (!b) return IA_ERR_MEMORY;
  b->byteCount = uint32_t(s.image.size());
  std::memcpy(b->pixels, s.image.data(), s.image.size());
  // Blocks handed out and not yet freed; IAFree lowers it.
  ++s.counters.outstanding;
  *block = b;
  return IA_OK;
}

IA_API int IAInfo(int32_t device, void*) { return device == kDevice ? IA_OK : IA_ERR_NO_DEVICE; }

IA_API int IAFree(void* block) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  // A null block or missing release answers without counting a free.
  if (!block || !s.memory.release) return IA_ERR_MEMORY;
  ++s.counters.frees;
  --s.counters.outstanding;
  s.memory.release(block);
  return IA_OK;
}

IA_API int IAClose(int32_t device) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.counters.closes;
  if (device != kDevice || !s.open) return IA_ERR_NO_DEVICE;
  s.open = false;
  return IA_OK;
}

IA_API int IATerminate(void) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.counters.terminates;
  // Terminating also closes the sensor; the memory functions are kept, so IAFree still works
  // afterwards.
  s.initialized = s.open = false;
  return IA_OK;
}

IA_API void iaSimSetScript(const IASimScript* script) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  s.script = script ? *script : IASimScript{0, 0, 50, 0};
  s.noFingerLeft = s.script.noFingerGrabs;
}

IA_API void iaSimSetImage(const uint8_t* pixels) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  if (pixels)
    s.image.assign(pixels, pixels + IA_WIDTH * IA_HEIGHT);
  else
    s.image.clear();
}

IA_API void iaSimGetCounters(IASimCounters* counters) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  if (counters) *counters = s.counters;
}

}  // extern "C"
