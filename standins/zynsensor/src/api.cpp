// Stands in for the swipe-sensor API zynTANDEM_Sensor.dll: the exported calls
// check their arguments and pass on to the backend: the simulation, or a
// running swipe-sensor service.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "backend.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "service_sensor.h"
#include "simulated_sensor.h"
#include "zynsim.h"

namespace zynsim {

// Routes the exported C calls of the swipe-sensor API to one of two process-wide backends, the
// simulation returned here or the service client, each created once on first use and never
// destroyed. zynInitialize picks a backend through ChooseBackend and stores it in g_current; the
// backend calls then read it through CurrentBackend, which falls back to the simulation before any
// initialisation. Each backend call runs inside Guarded so no C++ exception leaves the C
// interface, and text answers go through CopyText. The script, finger, counter and reset calls act
// on the simulation whichever backend is current.
SimulatedSensor& Simulation() {
  static SimulatedSensor* sensor = new SimulatedSensor();  // lives until the process ends
  return *sensor;
}

namespace {

ServiceSensor& Service() {
  static ServiceSensor* service = new ServiceSensor();  // lives until the process ends
  return *service;
}

// Null until the first zynInitialize; held atomically so calls on other threads read a whole
// pointer while an initialisation swaps it.
std::atomic<SensorBackend*> g_current{nullptr};

std::string Lowered(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The backend for the next initialisation, chosen by name: the string value
// "Backend" under HKLM "SOFTWARE\Ostrel\zynTANDEM" ("service" or
// "simulated"), or else the environment variable ZYNTANDEM_BACKEND. The
// built-in simulated sensor serves only where it is named; otherwise the
// service does, and without a running service the sensor is absent.
SensorBackend& ChooseBackend() {
  std::string choice;
  plat::RegistryKey(plat::RegHive::LocalMachine, "SOFTWARE\\Ostrel\\zynTANDEM").GetString("Backend", choice);
  choice = Lowered(choice);
  // An absent or unrecognised registry value falls through to the environment, so a registry value
  // "Simulated" counts once lowered, but "sim" does not.
  if (choice != "service" && choice != "simulated") {
    const char* named = std::getenv("ZYNTANDEM_BACKEND");
    // With neither set, choice stays empty and the service is used.
    choice = named ? Lowered(named) : "";
  }
  if (choice == "simulated") return Simulation();
  return Service();
}

}  // namespace

SensorBackend& CurrentBackend() {
  SensorBackend* current = g_current.load();
  return current ? *current : Simulation();
}

// The exchange installs the new backend before the old one is shut down; the old one is
// uninitialised only when it differs, so initialising twice on the same backend leaves it running.
SensorBackend& InitializingBackend() {
  SensorBackend& chosen = ChooseBackend();
  SensorBackend* previous = g_current.exchange(&chosen);
  if (previous && previous != &chosen) previous->Uninitialize();
  return chosen;
}

}  // namespace zynsim

namespace {

// Any exception becomes ZYN_FAILURE, so callers across the C boundary always get an answer code.
template <class Fn>
int Guarded(Fn fn) {
  try {
    return fn();
  } catch (...) {
    return ZYN_FAILURE;
  }
}

// Copies a text into a caller's buffer: cut to size - 1 and terminated, or,
// for a sensor that sends it so, filling the whole buffer without a NUL.
int CopyText(const std::string& text, char* buffer, int size, bool unterminated) {
  if (!buffer || size <= 0) return ZYN_INVALID_ARGUMENT;
  if (unterminated) {
    // The text is repeated to fill every byte: "ab" in a 5-byte buffer becomes "ababa" with no
    // NUL, and an empty text fills with 'x'.
    for (int i = 0; i < size; ++i) buffer[i] = text.empty() ? 'x' : text[static_cast<size_t>(i) % text.size()];
    return ZYN_SUCCESS;
  }
  // A 10-character text in a 4-byte buffer copies 3 characters and puts the NUL in the last byte.
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return ZYN_SUCCESS;
}

}  // namespace

using zynsim::CurrentBackend;

extern "C" {

ZYN_API int zynInitialize(int, uint32_t* state) {
  return Guarded([&] { return zynsim::InitializingBackend().Initialize(state); });
}
ZYN_API int zynUninitialize(void) { return Guarded([] { return CurrentBackend().Uninitialize(); }); }
ZYN_API int zynOpenSensor(int, int, int access, ZynSensorHandle* handle) {
  // A null handle is refused here, before any backend is asked to open.
  if (!handle) return ZYN_INVALID_ARGUMENT;
  return Guarded([&] { return CurrentBackend().Open(access, handle); });
}
ZYN_API int zynCloseSensor(ZynSensorHandle handle) { return Guarded([&] { return CurrentBackend().Close(handle); }); }
ZYN_API int zynIsSensorAvailable(ZynSensorHandle handle) {
  return Guarded([&] { return CurrentBackend().IsAvailable(handle); });
}
// Orientation is accepted and ignored by both backends alike.
ZYN_API int zynSetImageOrientation(int, int) { return ZYN_SUCCESS; }
ZYN_API int zynSetCaptureMode(ZynSensorHandle handle, int mode) {
  return Guarded([&] { return CurrentBackend().SetCaptureMode(handle, mode); });
}
ZYN_API int zynCapture(ZynSensorHandle handle, SwipeCaptureRecord* record) {
  return Guarded([&] { return CurrentBackend().StartCapture(handle, false, record); });
}
ZYN_API int zynRawCapture(ZynSensorHandle handle, SwipeCaptureRecord* record) {
  return Guarded([&] { return CurrentBackend().StartCapture(handle, true, record); });
}
ZYN_API int zynCaptureStatus(ZynSensorHandle handle, SwipeCaptureRecord* record) {
  return Guarded([&] { return CurrentBackend().CaptureStatus(handle, record); });
}
ZYN_API int zynStopCapture(ZynSensorHandle handle) { return Guarded([&] { return CurrentBackend().StopCapture(handle); }); }
ZYN_API int zynGetFingerPosition(ZynSensorHandle handle, FingerPositionRecord* position) {
  return Guarded([&] { return CurrentBackend().FingerPosition(handle, position); });
}
ZYN_API int zynGetFingerprintData(SwipeCaptureRecord* record, int kind, void** data, uint32_t* size, uint32_t* extra) {
  return Guarded([&] { return CurrentBackend().FingerprintData(record, kind, data, size, extra); });
}
ZYN_API int zynFreeFingerprintData(void* data) { return Guarded([&] { return CurrentBackend().FreeData(data); }); }
ZYN_API int zynFreeCapturedFingerprint(SwipeCaptureRecord* record) {
  return Guarded([&] { return CurrentBackend().FreeCapture(record); });
}
ZYN_API int zynGetFingerprint(SwipeCaptureRecord* record, uint32_t timeoutMs, ZynCaptureCallback callback) {
  if (!record) return ZYN_INVALID_ARGUMENT;
  return Guarded([&] { return CurrentBackend().GetFingerprint(record, timeoutMs, callback); });
}
ZYN_API int zynCancelGetFingerprint(void) { return Guarded([] { return CurrentBackend().CancelGetFingerprint(); }); }
ZYN_API int zynGetSensorInfo(int, int, char* buffer, int size) {
  // The sensor id is not passed on; the current backend gives the same info for any id.
  return Guarded([&] { return CopyText(CurrentBackend().SensorInfo(), buffer, size, false); });
}
ZYN_API int zynGetSensorConfiguration(ZynSensorHandle handle, char* buffer, int size) {
  return Guarded([&] {
    bool unterminated = false;
    const std::string text = CurrentBackend().Configuration(handle, &unterminated);
    // An empty terminated configuration is answered as an invalid argument rather than copied as
    // an empty text; the cast makes both lambda returns int.
    if (text.empty() && !unterminated) return static_cast<int>(ZYN_INVALID_ARGUMENT);
    return CopyText(text, buffer, size, unterminated);
  });
}

ZYN_API int zynCreateBinarizedBitmap(const SwipeCaptureRecord* record, ZynBitmap** bitmap) {
  // The 4096 limits keep width times height times 3 within about 50 MB and both sizes within
  // int32_t.
  if (!record || !bitmap || !record->image || record->lineCount == 0 || record->lineWidth == 0 ||
      record->lineCount > 4096 || record->lineWidth > 4096)
    return ZYN_INVALID_ARGUMENT;
  return Guarded([&] {
    const uint32_t w = record->lineWidth, h = record->lineCount;
    uint64_t sum = 0;
    for (uint64_t i = 0; i < uint64_t{w} * h; ++i) sum += record->image[i];
    // The threshold is the mean grey: pixels 0, 100, 200 and 255 sum to 555, giving 138.
    const uint8_t threshold = static_cast<uint8_t>(sum / (uint64_t{w} * h));
    auto* result = static_cast<ZynBitmap*>(std::malloc(sizeof(ZynBitmap)));
    // Three bytes a pixel with no row padding, so rows lie exactly 3 x width bytes apart.
    uint8_t* bits = static_cast<uint8_t*>(std::malloc(size_t{3} * w * h));
    if (!result || !bits) {
      std::free(result);
      std::free(bits);
      return static_cast<int>(ZYN_FAILURE);
    }
    // Image row r goes to bitmap row h - 1 - r for the bottom-up order; pixels below the mean
    // become black, the rest white, in all three channels.
    for (uint32_t r = 0; r < h; ++r)
      for (uint32_t c = 0; c < w; ++c)
        std::memset(bits + (size_t{h - 1 - r} * w + c) * 3, record->image[size_t{r} * w + c] < threshold ? 0 : 255, 3);
    *result = ZynBitmap{static_cast<int32_t>(w), static_cast<int32_t>(h), bits};
    *bitmap = result;
    return static_cast<int>(ZYN_SUCCESS);
  });
}

// Frees both blocks made by zynCreateBinarizedBitmap; both were taken with malloc, so free matches
// them.
ZYN_API int zynDeleteBitmap(ZynBitmap* bitmap) {
  if (!bitmap) return ZYN_INVALID_ARGUMENT;
  std::free(bitmap->bits);
  std::free(bitmap);
  return ZYN_SUCCESS;
}

ZYN_API void zynSimDefaultScript(ZynSimScript* script) {
  if (!script) return;
  // Zeroing first leaves every field not set below at 0, and configuration and firmware empty, so
  // the backend picks its stated defaults.
  std::memset(script, 0, sizeof(*script));
  script->connected = 1;
  script->speed = ZYNSIM_NORMAL;
  script->arriveMs = 200;
  script->restMs = 300;
  script->lineWidth = 240;
  // A negative value means availability is never lost during a capture.
  script->disconnectAfterMs = -1;
}

ZYN_API void zynSimSetScript(const ZynSimScript* script) {
  if (!script) return;
  // These calls return nothing, so a failure inside the simulation is dropped rather than
  // reported.
  try {
    zynsim::Simulation().SetScript(*script);
  } catch (...) {
  }
}

ZYN_API void zynSimSetFinger(const uint8_t* pixels) {
  try {
    zynsim::Simulation().SetFinger(pixels);
  } catch (...) {
  }
}

ZYN_API void zynSimGetCounters(ZynSimCounters* counters) {
  // A null pointer is ignored; otherwise the simulation's counters are copied out.
  if (counters) *counters = zynsim::Simulation().Counters();
}

ZYN_API void zynSimReset(void) {
  try {
    zynsim::Simulation().Reset();
  } catch (...) {
  }
}

ZYN_API int zynSimFirmwareFile(char* buffer, int size) {
  return Guarded([&] {
    // The path is built under the settings root and handed back with the same cut-and-terminate
    // rule as other texts.
    const std::string path = (plat::paths::SettingsRoot() / "standins" / "zynsensor.firmware").string();
    return CopyText(path, buffer, size, false);
  });
}

}  // extern "C"
