// Stands in for FingerChip.dll, the Atmel sensor library: one simulated sensor
// that delivers a print-like image top row last, with scripted answers and
// delays, and records what it saw.
#include "FingerChip.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "plat/clock.h"

namespace {

// The stop flag is checked every kPollMs, so a stop ends a capture within about 5 ms. Waits round
// up to whole steps: imageMs 12 sleeps three times, 15 ms in all.
constexpr uint32_t kPollMs = 5;
constexpr FCSimScript kDefault{0, 0, 0, 0, 30, 0};

struct Simulator {
  std::mutex lock;
  FCSimScript script = kDefault;
  FCSimCounters counters{};
  bool open = false;
  // `retriesLeft` is reloaded only by fcSimSetScript. `noFingerLeft` is also reloaded by every
  // successful open.
  int retriesLeft = 0, noFingerLeft = 0;
  // Atomic because FC_GetImage polls it, and FC_StopAcquisition sets it, without taking `lock`.
  std::atomic<bool> stop{false};
};

Simulator& Sim() {
  static Simulator* sim = new Simulator;  // lives until the process ends
  return *sim;
}

// Rings around the centre; the first row is dark, the last white (the
// sensor delivers the print upside down).
void Pattern(uint8_t* pixels, int width, int height) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double r = std::hypot(x - width / 2.0, y - height / 2.0);
      // Rings with a period of 9 pixels and values from 28 to 228. The two memsets below then
      // overwrite the first and last rows.
      pixels[size_t(y) * width + x] = uint8_t(128 + 100 * std::sin(r * 2 * M_PI / 9));
    }
  std::memset(pixels, 0, size_t(width));
  std::memset(pixels + size_t(height - 1) * width, 255, size_t(width));
}

}  // namespace

extern "C" {

FC_API int16_t FC_DebugFileGeneration(uint16_t, char*) { return FC_OK; }

FC_API int16_t FC_GetDeviceInfo(t_FC_DeviceInfo* info) {
  if (!info) return FC_ERR_BAD_IMAGE;
  *info = t_FC_DeviceInfo{1, FC_WIDTH, FC_HEIGHT, "FingerChip simulated"};
  return FC_OK;
}

FC_API int16_t FC_SetDeviceInfo(t_FC_DeviceInfo* info) { return info ? FC_OK : FC_ERR_BAD_IMAGE; }

FC_API int16_t FC_OpenDevice(void) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  // Counted even when the open fails. The checks run in order: unplugged, then retries, then
  // `openAnswer`. Example: with retryOpens 2 and openAnswer 0, opens answer RETRY, RETRY, OK.
  // Opening an open sensor succeeds again.
  ++s.counters.opens;
  if (s.script.unplugged) return FC_ERR_NO_DEVICE;
  if (s.retriesLeft > 0) {
    --s.retriesLeft;
    return FC_ERR_RETRY;
  }
  if (s.script.openAnswer) return int16_t(s.script.openAnswer);
  s.open = true;
  s.noFingerLeft = s.script.noFingerImages;
  return FC_OK;
}

FC_API int16_t FC_CloseDevice(void) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.counters.closes;
  // Closing a closed sensor answers FC_ERR_NO_DEVICE but is still counted.
  if (!s.open) return FC_ERR_NO_DEVICE;
  s.open = false;
  return FC_OK;
}

FC_API int16_t FC_FormatMessage(int16_t code, uint8_t* buffer, uint32_t size) {
  if (!buffer || size == 0) return FC_ERR_BAD_IMAGE;
  // snprintf truncates the text to `size` bytes, terminator included.
  std::snprintf(reinterpret_cast<char*>(buffer), size, "FingerChip answer %d", code);
  return FC_OK;
}

FC_API int16_t FC_GetImage(uint8_t* pixels, uint16_t width, uint16_t height, t_FC_ImageInfo* info) {
  Simulator& s = Sim();
  FCSimScript script;
  bool noFinger = false;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.counters.images;
    if (s.script.unplugged) return FC_ERR_NO_DEVICE;
    if (!s.open) return FC_ERR_NO_DEVICE;
    // The call is counted before these checks, so a bad request still raises `images`.
    if (!pixels || !info || width != FC_WIDTH || height != FC_HEIGHT) return FC_ERR_BAD_IMAGE;
    script = s.script;
    if (s.noFingerLeft > 0) {
      --s.noFingerLeft;
      noFinger = true;
    }
  }
  // A stop ends the acquisition that runs; one that came before it began is forgotten.
  s.stop = false;
  for (uint32_t waited = 0; waited < uint32_t(script.imageMs); waited += kPollMs) {
    if (s.stop) return FC_ERR_STOPPED;
    plat::Sleep(kPollMs);
  }
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // An unplugging during the wait wins over the scripted answer. The no-finger image taken above
    // is still consumed.
    if (s.script.unplugged) return FC_ERR_NO_DEVICE;
  }
  if (noFinger) return FC_ERR_NO_FINGER;
  if (script.imageAnswer) return int16_t(script.imageAnswer);
  Pattern(pixels, width, height);
  *info = t_FC_ImageInfo{87, 41.75, 12, 253, 1};
  return FC_OK;
}

FC_API int16_t FC_StopAcquisition(void) {
  Simulator& s = Sim();
  // Set before taking the lock. A stop with no capture running is cleared when the next
  // FC_GetImage starts.
  s.stop = true;
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.counters.stops;
  return FC_OK;
}

FC_API int16_t FC_SetTemperatureManagement(eThermalManag) { return FC_OK; }

FC_API int16_t FC_SetSoftwareConfiguration(t_FCSoftwareConfiguration* configuration) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!configuration) return FC_ERR_BAD_IMAGE;
  ++s.counters.configurations;
  // Only the last configuration is kept, all 64 bytes of it.
  std::memcpy(s.counters.configuration, configuration->bytes, FC_CONFIG_BYTES);
  return FC_OK;
}

FC_API void fcSimSetScript(const FCSimScript* script) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  // A new script leaves the counters and the open state alone, and it reloads both retry and
  // no-finger counts.
  s.script = script ? *script : kDefault;
  s.retriesLeft = s.script.retryOpens;
  s.noFingerLeft = s.script.noFingerImages;
}

FC_API void fcSimGetCounters(FCSimCounters* counters) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  if (counters) *counters = s.counters;
}

}  // extern "C"
