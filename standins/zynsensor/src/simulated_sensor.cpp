/*
 * Simulates a swipe sensor from a script and a 256 x 300 grey finger, timed against the process
 * clock. Each capture notes its start time and builds its swipe and image lines up front. Finger
 * presence, completion and availability then follow from the time elapsed since that start,
 * compared with the scripted arrive, rest and swipe times. Scripted answers can replace the
 * results of Initialize, Open and GetFingerprint, and counters record calls for the host.
 */
#include "simulated_sensor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "plat/clock.h"
#include "plat/paths.h"

namespace zynsim {
namespace {

// Swipe durations in milliseconds for speeds 0, 1 and 2.
constexpr int kSwipeMs[3] = {1600, 800, 400};

// Only the file's first line is used, cut to 15 characters; a missing file yields an empty string,
// which Configuration then replaces.
std::string FirmwareFromFile() {
  std::ifstream in(plat::paths::SettingsRoot() / "standins" / "zynsensor.firmware");
  std::string version;
  if (in) std::getline(in, version);
  return version.substr(0, 15);
}

// The finger of a sensor nobody scripted: "<settings root>/standins/zynsensor.finger",
// 256 x 300 grey as a binary PGM ("P5 256 300 255") or 76,800 raw bytes;
// otherwise the built-in print.
std::vector<uint8_t> DefaultFinger() {
  constexpr size_t kBytes = static_cast<size_t>(ZYNSIM_WIDTH) * ZYNSIM_HEIGHT;
  std::ifstream in(plat::paths::SettingsRoot() / "standins" / "zynsensor.finger", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Exactly 76,800 bytes are taken as raw grey.
  if (data.size() == kBytes) return std::vector<uint8_t>(data.begin(), data.end());
  int width = 0, height = 0, maximum = 0, offset = 0;
  // %n records where the maximum value ends. The + 1 skips the single whitespace byte after it,
  // before the 76,800 pixel bytes, and a file too short for them falls through.
  if (data.size() > kBytes && std::sscanf(data.c_str(), "P5 %d %d %d%n", &width, &height, &maximum, &offset) == 3 &&
      width == ZYNSIM_WIDTH && height == ZYNSIM_HEIGHT && maximum == 255 &&
      data.size() >= static_cast<size_t>(offset) + 1 + kBytes)
    return std::vector<uint8_t>(data.begin() + offset + 1, data.begin() + offset + 1 + static_cast<long>(kBytes));
  return BuiltInFinger();
}

}  // namespace

// The default script and finger are loaded before any call, so the sensor works without setup.
SimulatedSensor::SimulatedSensor() {
  zynSimDefaultScript(&script_);
  finger_ = DefaultFinger();
}

void SimulatedSensor::SetScript(const ZynSimScript& script) {
  std::lock_guard guard(lock_);
  script_ = script;
  // The last byte of each text array is forced to zero, so later use as a C string stays within
  // the array even if the host filled it completely.
  script_.configuration[sizeof(script_.configuration) - 1] = '\0';
  script_.firmware[sizeof(script_.firmware) - 1] = '\0';
}

void SimulatedSensor::SetFinger(const uint8_t* pixels) {
  std::lock_guard guard(lock_);
  // A non-null pointer must supply 76,800 bytes; null restores the default finger.
  if (pixels)
    finger_.assign(pixels, pixels + static_cast<size_t>(ZYNSIM_WIDTH) * ZYNSIM_HEIGHT);
  else
    finger_ = DefaultFinger();
}

ZynSimCounters SimulatedSensor::Counters() {
  std::lock_guard guard(lock_);
  ZynSimCounters counters = counters_;
  // outstandingData is derived from the blocks still tracked rather than stored.
  counters.outstandingData = static_cast<int32_t>(handedOut_.size());
  return counters;
}

void SimulatedSensor::Reset() {
  std::lock_guard guard(lock_);
  // Every block still held is freed here, so a pointer the host kept from FingerprintData must not
  // be used or freed after a reset.
  for (void* block : handedOut_) std::free(block);
  handedOut_.clear();
  zynSimDefaultScript(&script_);
  finger_ = DefaultFinger();
  counters_ = {};
  capturing_ = cancel_ = everStarted_ = false;  // the host's link stays as it is
}

int64_t SimulatedSensor::Elapsed() const {
  return static_cast<int64_t>(plat::CurrentClock().NowMs() - startMs_);
}

// Out-of-range speeds fall back to 800 ms.
int SimulatedSensor::SwipeMs() const { return kSwipeMs[script_.speed >= 0 && script_.speed <= 2 ? script_.speed : 1]; }

// With arriveMs 500, restMs 300 and speed 1, the finger is on from 500 ms until 1600 ms after the
// capture start. restForever keeps it on, and noFinger keeps it off.
bool SimulatedSensor::FingerOn(int64_t t) const {
  if (script_.noFinger || t < script_.arriveMs) return false;
  return script_.restForever || t < script_.arriveMs + script_.restMs + SwipeMs();
}

// Completes when the finger lifts, 1600 ms in the example above; a finger that rests forever or
// never arrives never completes, so the capture stays pending.
bool SimulatedSensor::Complete(int64_t t) const {
  return !script_.noFinger && !script_.restForever && t >= script_.arriveMs + script_.restMs + SwipeMs();
}

bool SimulatedSensor::AvailableLocked() const {
  if (!script_.connected) return false;
  // A negative disconnectAfterMs never disconnects, and the sensor is always available before the
  // first capture. After that it goes away once the time since the latest capture start reaches
  // the limit.
  return script_.disconnectAfterMs < 0 || !everStarted_ || Elapsed() < script_.disconnectAfterMs;
}

int SimulatedSensor::Initialize(uint32_t* state) {
  std::lock_guard guard(lock_);
  ++counters_.initializes;
  // A nonzero scripted answer is returned as is and leaves the backend uninitialised.
  if (script_.initializeAnswer) return script_.initializeAnswer;
  initialized_ = true;
  if (state) *state = 1;
  return ZYN_SUCCESS;
}

int SimulatedSensor::Uninitialize() {
  std::lock_guard guard(lock_);
  ++counters_.uninitializes;
  initialized_ = open_ = capturing_ = false;
  return ZYN_SUCCESS;
}

int SimulatedSensor::Open(int /*access*/, ZynSensorHandle* handle) {
  std::lock_guard guard(lock_);
  ++counters_.opens;
  if (!initialized_) return ZYN_FAILURE;
  // A scripted answer wins over the connection check; an unconnected script gives ZYN_CANNOT_OPEN.
  if (script_.openAnswer) return script_.openAnswer;
  if (!script_.connected) return ZYN_CANNOT_OPEN;
  open_ = true;
  *handle = kHandle;
  return ZYN_SUCCESS;
}

int SimulatedSensor::Close(ZynSensorHandle handle) {
  std::lock_guard guard(lock_);
  ++counters_.closes;
  if (!ValidHandle(handle)) return ZYN_INVALID_ARGUMENT;
  open_ = capturing_ = false;
  return ZYN_SUCCESS;
}

int SimulatedSensor::IsAvailable(ZynSensorHandle handle) {
  std::lock_guard guard(lock_);
  if (!ValidHandle(handle)) return ZYN_INVALID_ARGUMENT;
  return AvailableLocked() ? ZYN_SENSOR_AVAILABLE : ZYN_CANNOT_OPEN;
}

int SimulatedSensor::SetCaptureMode(ZynSensorHandle handle, int /*mode*/) {
  std::lock_guard guard(lock_);
  return ValidHandle(handle) ? ZYN_SUCCESS : ZYN_INVALID_ARGUMENT;
}

int SimulatedSensor::StartCapture(ZynSensorHandle handle, bool raw, SwipeCaptureRecord* record) {
  std::lock_guard guard(lock_);
  if (!ValidHandle(handle) || !record) return ZYN_INVALID_ARGUMENT;
  ++counters_.captures;
  capturing_ = true;
  rawCapture_ = raw;
  cancel_ = false;
  everStarted_ = true;
  // Every timing check that follows measures from this start.
  startMs_ = plat::CurrentClock().NowMs();
  // The swipe and image lines are built here from the current finger and script, so a later
  // SetFinger affects only the next capture.
  swipe_ = MakeSwipe(finger_.data(), script_.speed, script_.rawLines, script_.rateRecords);
  imageLines_ = SensorImageLines(finger_.data(), script_.lineWidth);
  record->image = nullptr;
  record->lineCount = 0;
  return ZYN_SUCCESS;
}

void SimulatedSensor::FillRecord(SwipeCaptureRecord* record) {
  if (rawCapture_) {
    record->image = swipe_.raw.data();
    record->lineCount = static_cast<uint32_t>(swipe_.lines);
    record->lineWidth = 240;
  } else {
    // Any scripted width other than 200 gives 240-byte lines; the line count is the built image's
    // size divided by that width.
    record->lineWidth = script_.lineWidth == 200 ? 200 : 240;
    record->image = imageLines_.data();
    record->lineCount = static_cast<uint32_t>(imageLines_.size() / record->lineWidth);
  }
}

int SimulatedSensor::CaptureStatus(ZynSensorHandle handle, SwipeCaptureRecord* record) {
  std::lock_guard guard(lock_);
  if (!ValidHandle(handle) || !record || !capturing_) return ZYN_FAILURE;
  if (!AvailableLocked()) return ZYN_FAILURE;
  // Pending until the scripted lift time; a sensor that has disconnected fails instead.
  if (!Complete(Elapsed())) return ZYN_CAPTURE_PENDING;
  FillRecord(record);
  return ZYN_CAPTURE_READY;
}

int SimulatedSensor::StopCapture(ZynSensorHandle handle) {
  std::lock_guard guard(lock_);
  if (!ValidHandle(handle)) return ZYN_INVALID_ARGUMENT;
  return ZYN_SUCCESS;  // the captured data stays until it is freed
}

int SimulatedSensor::FingerPosition(ZynSensorHandle handle, FingerPositionRecord* position) {
  std::lock_guard guard(lock_);
  if (!ValidHandle(handle) || !position) return ZYN_INVALID_ARGUMENT;
  if (!AvailableLocked()) return ZYN_FAILURE;
  // Without a capture the time is 0 and the finger counts as off.
  const int64_t t = capturing_ ? Elapsed() : 0;
  std::memset(position, 0, sizeof(*position));
  position->version = 1;
  const bool on = capturing_ && FingerOn(t);
  position->fingerState = on ? ZYN_FINGER_ON : ZYN_FINGER_OFF;
  position->secondState = on ? ZYN_FINGER_ON : ZYN_FINGER_OFF;
  const int64_t moving = t - script_.arriveMs - script_.restMs;
  // Position is 1 while the finger rests and then rises by one for each 10 ms of movement: with
  // arriveMs 500 and restMs 300, t = 1000 gives 2 + 200 / 10 = 22.
  position->position = !on ? 0 : (script_.restForever || moving < 0) ? 1 : static_cast<uint32_t>(2 + moving / 10);
  return ZYN_SUCCESS;
}

int SimulatedSensor::FingerprintData(SwipeCaptureRecord* record, int kind, void** data, uint32_t* size,
                                     uint32_t* extra) {
  std::lock_guard guard(lock_);
  if (!record || !data || !size || kind < 0 || kind >= ZYN_DATA_KINDS) return ZYN_INVALID_ARGUMENT;
  // Data exist only once the capture has completed and until FreeCapture.
  if (!capturing_ || !Complete(Elapsed())) return ZYN_FAILURE;
  const std::vector<uint8_t> spare(kSpareDataBytes, 0);
  // Kind 0 is the raw swipe lines, kind 1 the rate records, and any other valid kind 16 zero
  // bytes; kind 0's size is the line count rather than bytes.
  const std::vector<uint8_t>& source = kind == 0 ? swipe_.raw : kind == 1 ? swipe_.rates : spare;
  void* block = std::malloc(source.size());
  if (!block) return ZYN_FAILURE;
  std::memcpy(block, source.data(), source.size());
  handedOut_.insert(block);
  ++counters_.dataFetches;
  *data = block;
  *size = kind == 0 ? static_cast<uint32_t>(swipe_.lines) : static_cast<uint32_t>(source.size());
  if (extra) *extra = 0;
  return ZYN_SUCCESS;
}

int SimulatedSensor::FreeData(void* data) {
  std::lock_guard guard(lock_);
  // Only blocks handed out here and not yet freed are accepted.
  if (!handedOut_.erase(data)) return ZYN_INVALID_ARGUMENT;
  ++counters_.dataFrees;
  std::free(data);
  return ZYN_SUCCESS;
}

int SimulatedSensor::FreeCapture(SwipeCaptureRecord* record) {
  std::lock_guard guard(lock_);
  if (!record) return ZYN_INVALID_ARGUMENT;
  capturing_ = false;
  record->image = nullptr;
  record->lineCount = 0;
  return ZYN_SUCCESS;
}

int SimulatedSensor::GetFingerprint(SwipeCaptureRecord* record, uint32_t timeoutMs, ZynCaptureCallback callback) {
  {
    std::lock_guard guard(lock_);
    ++counters_.getFingerprints;
    // A nonzero scripted answer returns before any capture starts.
    if (script_.getFingerprintAnswer) return script_.getFingerprintAnswer;
  }
  if (!open_) return ZYN_FAILURE;
  // Goes through StartCapture, so its handle check and counter apply and cancel_ is cleared.
  if (const int started = StartCapture(kHandle, false, record); started != ZYN_SUCCESS) return started;
  plat::Clock& clock = plat::CurrentClock();
  const uint64_t start = clock.NowMs();
  for (;;) {
    {
      std::lock_guard guard(lock_);
      // The lock is taken once per poll and dropped before the callback, since FingerPosition
      // locks lock_ itself and std::mutex is not recursive.
      if (!AvailableLocked()) return ZYN_FAILURE;
      if (cancel_) return ZYN_CAPTURE_PENDING;
      if (Complete(Elapsed())) {
        FillRecord(record);
        return ZYN_CAPTURE_READY;
      }
    }
    // The timeout is measured from the start. A cancel, the timeout, or a callback returning 0 all
    // return ZYN_CAPTURE_PENDING and leave capturing_ set.
    if (clock.NowMs() - start >= timeoutMs) return ZYN_CAPTURE_PENDING;
    if (callback) {
      FingerPositionRecord position;
      FingerPosition(kHandle, &position);
      if (callback(0, &position) == 0) return ZYN_CAPTURE_PENDING;
    }
    clock.SleepMs(kPollMs);
  }
}

int SimulatedSensor::CancelGetFingerprint() {
  std::lock_guard guard(lock_);
  cancel_ = true;
  return ZYN_SUCCESS;
}

std::string SimulatedSensor::SensorInfo() {
  return "zynTANDEM TS-1012 simulated swipe sensor, serial SIM-0001";
}

std::string SimulatedSensor::Configuration(ZynSensorHandle handle, bool* unterminated) {
  std::lock_guard guard(lock_);
  *unterminated = script_.configUnterminated != 0;
  if (!ValidHandle(handle)) return {};
  // A scripted configuration replaces the whole string; otherwise the firmware comes from the
  // file, then the script, then "3.70".
  if (script_.configuration[0]) return script_.configuration;
  std::string firmware = FirmwareFromFile();
  if (firmware.empty()) firmware = script_.firmware[0] ? script_.firmware : "3.70";
  return "zynTANDEM ver " + firmware + ": simulated swipe sensor";
}

}  // namespace zynsim
