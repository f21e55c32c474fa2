/*
 * Runs the scanner dialog's capture loop on a worker and forwards sensor progress events to the
 * dialog's window. The shared CaptureState carries the stop flag, mode, window and a generation
 * number, and every loop checks that number, so a worker of an earlier run ends once a new run
 * begins.
 */
#include "capture_worker.h"

#include <cstring>
#include <memory>

#include "messages.h"
#include "plat/clock.h"
#include "senctl.h"

namespace devbroker {
namespace {

constexpr int kCaptureTimeoutMs = 5000;

// Sleeps up to `ms` in short steps, returning early when the worker must end.
void PauseUnlessStopped(uint32_t ms, uint32_t generation) {
  // Sleeps in 50 ms steps; 300 ms gives at most six sleeps, and 0 ms none.
  for (uint32_t slept = 0; slept < ms && !CaptureStopped(generation); slept += 50) plat::Sleep(50);
}

}  // namespace

CaptureState& Capture() {
  static CaptureState* s = new CaptureState;
  return *s;
}

bool CaptureStopped(uint32_t generation) {
  const CaptureState& s = Capture();
  return s.stop.load() == 1 || s.generation.load() != generation;
}

int ScannerEventCallback(int code, const void* data, int /*user*/) {
  CaptureState& s = Capture();
  int kind = 0;
  switch (code) {
    case 0: kind = 1; break;
    case 2: kind = 3; break;
    case 3: kind = 2; break;
    default: break;
  }
  if (kind != 0 && data) {
    int32_t value = 0;
    std::memcpy(&value, static_cast<const uint8_t*>(data) + 20, sizeof value);
    // Value in the low 32 bits, generation in the high 32: value 5 in generation 7 gives 5 |
    // 7<<32.
    const plat::WParam w = static_cast<uint32_t>(value) | plat::WParam{s.generation.load()} << 32;
    plat::PostMessage(s.window.load(), WM_SCANNER_EVENT, w, kind);
  }
  // A stopped run lets the sensor give up at once.
  return s.stop.load() == 1 ? 0 : 1;
}

int CaptureOnce(SensorImage& image, uint32_t generation) {
  senctlSetEventFunction(&ScannerEventCallback, 0, kCaptureTimeoutMs);
  int word = 0;
  while (!CaptureStopped(generation)) {
    const int r = senctlGetImage(&image, &word);
    if (r == 0 && word == 0) return 0;
    if (r == -4 && word == -1) return 1;
    if (r == -99 || r == -1) return r;  // no sensor: the caller backs off
  }
  return 1;
}

void ScannerCaptureThread(plat::Hwnd window, uint32_t generation,
                          const std::function<void(const SensorImage&)>& store) {
  auto image = std::make_unique<SensorImage>();
  while (!CaptureStopped(generation)) {
    const int r = CaptureOnce(*image, generation);
    if (r == 0) {
      // Rechecked so that an image finishing after a stop or a newer run is not stored.
      if (CaptureStopped(generation)) return;
      store(*image);
      plat::PostMessage(window, WM_SCANNER_IMAGE, generation, 0);
      if (Capture().mode.load() != 1) return;
      PauseUnlessStopped(kBackOffMs, generation);
    } else if (r < 0) {
      PauseUnlessStopped(kBackOffMs, generation);
    }
  }
}

}  // namespace devbroker
