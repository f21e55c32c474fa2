// The ZYN201's anti-spoof calibration (see the header) and the driver's
// calibrate, power-up calibration and calibration thread.
#include "zyn201_calibration.h"

#include <cstring>
#include <string>

#include "plat/clock.h"
#include "protocol.h"
#include "vutil/persistent_setting.h"
#include "vutil/vtrace.h"
#include "zyn101_sensor.h"

namespace zynsvc {

using vutil::kChSensor;
using vutil::kError;
using vutil::tracef;
using vutil::VLocker;

namespace {

// Firmware codes in the same form as firmwareCode(), major × 256 + minor: 3.61 is 829, 3.70 is 838
// and 3.72 is 840, so a plain integer comparison such as code < kFirmware370 orders versions by
// major and then minor.
constexpr int kFirmware361 = 3 * 256 + 61, kFirmware370 = 3 * 256 + 70, kFirmware372 = 3 * 256 + 72;
// Lines read for each of the drive-off and power-up baselines in powerupCalibration.
constexpr uint32_t kBaselineLines = 100;
// Lines read for each step of AltSpoofCal's step loop and for its final alt read.
constexpr uint32_t kAltLines = 10;
// Lowest accepted per-byte average difference, checked against both the inline and the alt
// baseline.
constexpr int32_t kBaselineMinimum = 25;
// How long endPowerupCalThread waits for the done event before it detaches the thread instead of
// joining it.
constexpr uint32_t kCalThreadWaitMs = 60000;

// Registers of the spoof measurement.
constexpr uint32_t kRegConnectX = 0xFF502C, kRegConnectY = 0xFF502E;
// Registers whose bit 4 EnableSpoofSignal sets or clears, one byte each.
constexpr uint32_t kRegSpoofEnable = 0xFF503E, kRegDrive = 0xFF9802, kRegDriveOff = 0xFF9800, kRegAltLine = 0xFF9806;
// Registers AltSpoofCal saves, overwrites for its measurement and writes back at its end.
constexpr uint32_t kRegAltStep = 0xFF5038, kRegAltControl = 0xFF500E, kRegAltGain = 0xFF5032;

// Sums the bytes from first to last inclusive; 280 to 285 is six bytes, which is why
// powerupCalibration divides that sum by 6.
int32_t sumOf(const uint8_t* line, int first, int last) {
  int32_t sum = 0;
  for (int i = first; i <= last; ++i) sum += line[i];
  return sum;
}

}  // namespace

// Reads the driver's version fields on each call, so it follows any firmware the driver has
// recorded; 3.70 gives 3 × 256 + 70 = 838.
int Zyn201Calibration::firmwareCode() const { return driver_.fwMajor_ * 256 + driver_.fwMinor_; }

// The width and pointer are checked before the connection, so a bad call answers kCalBadWidth even
// with no sensor; a driver Peek that returns false becomes kCalPeekPoke.
int32_t Zyn201Calibration::peek(uint32_t address, uint32_t* value, uint8_t width) {
  if (width < 1 || width > 4 || !value) return kCalBadWidth;
  if (!driver_.isOpen()) return kCalNoSensor;
  return driver_.Peek(address, value, width) ? kCalOk : kCalPeekPoke;
}

// Same order of checks as peek; the full 32-bit value goes to the driver, which is given the
// width.
int32_t Zyn201Calibration::poke(uint32_t address, uint32_t value, uint8_t width) {
  if (width < 1 || width > 4) return kCalBadWidth;
  if (!driver_.isOpen()) return kCalNoSensor;
  return driver_.Poke(address, value, width) ? kCalOk : kCalPeekPoke;
}

namespace {
// A parameter call of the toolkit: 100, -1 (refused or an exception) or 126 (no sensor).
template <class Call>
int32_t parameterCall(zyn101Sensor_zynsvc& driver, const char* name, Call call) {
  // Anything thrown by isOpen or by the call is traced and turned into kStatusFailed, so callers
  // only ever see a status code.
  try {
    if (!driver.isOpen()) return kStatusSensorDisconnected;
    return call() ? kStatusSuccess : kStatusFailed;
  } catch (...) {
    tracef(kChSensor | kError, false, "%s caught exception", name);
    return kStatusFailed;
  }
}
}  // namespace

// When the sensor is not open the driver is not called and *value keeps what the caller put there;
// every call is traced with its final status.
int32_t Zyn201Calibration::zynTestGetParameter(uint16_t id, int16_t* value) {
  const int32_t status =
      parameterCall(driver_, "zynTestGetParameter", [&] { return driver_.GetParam(id, value); });
  tracef(kChSensor, true, "<--- zynTestGetParameter( %d, %p ), status=%ld", id, static_cast<void*>(value),
         static_cast<long>(status));
  return status;
}

int32_t Zyn201Calibration::zynTestSetParameter(uint16_t id, int16_t value) {
  const int32_t status =
      parameterCall(driver_, "zynTestSetParameter", [&] { return driver_.SetParam(id, value); });
  tracef(kChSensor, true, "<--- zynTestSetParameter( %d, %d ), status=%ld", id, value, static_cast<long>(status));
  return status;
}

// Writes b, a and c to parameters 99, 100 and 70; each call stands before && ok, so every write is
// tried even after an earlier one failed.
int32_t Zyn201Calibration::writeGain(const GainSettings& g) {
  bool ok = zynTestSetParameter(99, static_cast<int16_t>(g.b)) == kStatusSuccess;
  ok = zynTestSetParameter(100, static_cast<int16_t>(g.a)) == kStatusSuccess && ok;
  ok = zynTestSetParameter(70, static_cast<int16_t>(g.c)) == kStatusSuccess && ok;
  // From 3.70 on, d and e are parameters 109 and 110; before, they are the one-byte registers
  // 0xAC6 and 0xAC7, which are not touched when a parameter write failed.
  if (firmwareCode() >= kFirmware370) {
    ok = zynTestSetParameter(109, g.d) == kStatusSuccess && ok;
    ok = zynTestSetParameter(110, g.e) == kStatusSuccess && ok;
    return ok ? kCalOk : kCalFailed;
  }
  if (!ok) return kCalFailed;
  // A nonzero toolkit result is a failure code, so the first failing poke is returned and 0xAC7 is
  // skipped.
  if (const int32_t r = poke(0xAC6, g.d, 1)) return r;
  return poke(0xAC7, g.e, 1);
}

// Mirrors writeGain with the same ids and firmware split; g.a, g.b and g.c are assigned even when
// a read failed, so callers must check the result before using g.
int32_t Zyn201Calibration::readGain(GainSettings& g) {
  int16_t a = 0, b = 0, c = 0;
  bool ok = zynTestGetParameter(99, &b) == kStatusSuccess;
  ok = zynTestGetParameter(100, &a) == kStatusSuccess && ok;
  ok = zynTestGetParameter(70, &c) == kStatusSuccess && ok;
  // The int16 to uint16 casts keep the bit pattern: -1 reads back as 65535, and the default a =
  // 280 round-trips unchanged.
  g.a = static_cast<uint16_t>(a), g.b = static_cast<uint16_t>(b), g.c = static_cast<uint16_t>(c);
  if (firmwareCode() >= kFirmware370) {
    int16_t d = 0, e = 0;
    ok = zynTestGetParameter(109, &d) == kStatusSuccess && ok;
    ok = zynTestGetParameter(110, &e) == kStatusSuccess && ok;
    g.d = static_cast<uint8_t>(d), g.e = static_cast<uint8_t>(e);
    return ok ? kCalOk : kCalFailed;
  }
  if (!ok) return kCalFailed;
  uint32_t d = 0, e = 0;
  if (const int32_t r = peek(0xAC6, &d, 1)) return r;
  if (const int32_t r = peek(0xAC7, &e, 1)) return r;
  g.d = static_cast<uint8_t>(d), g.e = static_cast<uint8_t>(e);
  return kCalOk;
}

// Read-modify-write of one byte: 0x05 with bit 4 set gives 0x15; with onlyWhenChanged a value that
// already has the bit in the wanted state is not written back.
int32_t Zyn201Calibration::setBit(uint32_t address, int bit, bool on, bool onlyWhenChanged) {
  uint32_t value = 0;
  if (const int32_t r = peek(address, &value, 1)) return r;
  const uint32_t changed = on ? (value | (1u << bit)) : (value & ~(1u << bit));
  if (onlyWhenChanged && changed == value) return kCalOk;
  return poke(address, changed & 0xFF, 1);
}

// The line that is read is discarded; only the read's status matters.
int32_t Zyn201Calibration::calibrationRead() {
  // One line in print mode 0 with the sensor's own calibration on.
  vutil::PersistentSetting autoCal("Zyn101", "autoCal", 1);
  const int32_t saved = autoCal.number();
  // The saved value is put back on both outcomes of the read; a return between these two
  // assignments would leave autoCal at 1.
  autoCal.assign(1);
  uint8_t line[kBaselineBytes];
  const int32_t status = driver_.readBaseline(1, line, 0);
  autoCal.assign(saved);
  return status == kStatusSuccess ? kCalOk : kCalReadFailed;
}

// Sets parameter 82 to value82 around one calibration read and then restores it; with a gain it
// also saves the current gain, writes the given one and writes the saved one back at the end.
// SpoofConnectCal passes null, so only parameter 82 changes.
int32_t Zyn201Calibration::calibrationRun(int16_t value82, const GainSettings* gain) {
  int16_t saved82 = 0;
  if (zynTestGetParameter(82, &saved82) != kStatusSuccess) return kCalOk;
  GainSettings savedGain;
  if (gain) {
    if (const int32_t r = readGain(savedGain)) return r;
    if (const int32_t r = writeGain(*gain)) return r;
  }
  if (zynTestSetParameter(82, value82) != kStatusSuccess) return kCalOk;
  if (const int32_t r = calibrationRead()) return r;
  if (zynTestSetParameter(82, saved82) != kStatusSuccess) return kCalOk;
  return gain ? writeGain(savedGain) : kCalOk;
}

// Only 3.70, 3.72 and codes below 3.70 (3.61 among them) get a firmware-specific write; 3.71 or
// 3.73, for example, go straight to the common bits. Enabling writes 0 to the single register on
// 3.70 and 3.72. Bit 4 of the spoof-enable register follows enable, drive is set and drive-off
// cleared only when needed, and the alt line follows second; the first failing write ends the
// call.
int32_t Zyn201Calibration::EnableSpoofSignal(bool enable, bool second) {
  const int code = firmwareCode();
  if (code == kFirmware370) {
    if (const int32_t r = poke(0x5AA, enable ? 0 : 1, 1)) return r;
  } else if (code == kFirmware372) {
    if (const int32_t r = poke(0x5F6, enable ? 0 : 1, 1)) return r;
  } else if (code < kFirmware370) {
    const uint32_t v = enable ? 16 : 2798;
    for (uint32_t address : {0xB88u, 0xD62u, 0xD5Cu})
      if (const int32_t r = poke(address, v, 2)) return r;
  }
  if (const int32_t r = setBit(kRegSpoofEnable, 4, enable, false)) return r;
  if (const int32_t r = setBit(kRegDrive, 4, true, true)) return r;
  if (const int32_t r = setBit(kRegDriveOff, 4, false, true)) return r;
  return setBit(kRegAltLine, 4, second, false);
}

// Writes the default gain, runs a calibration with parameter 82 at 800 and reads the two connect
// registers. A read failure inside the run does not stop it: the registers are still checked.
int32_t Zyn201Calibration::SpoofConnectCal() {
  GainSettings g;
  for (int attempt = 0;; ++attempt) {
    if (const int32_t r = writeGain(g)) return r;
    const int32_t run = calibrationRun(800, nullptr);
    if (run != kCalOk && run != kCalReadFailed) return run;
    uint32_t x = 0, y = 0;
    if (const int32_t r = peek(kRegConnectX, &x, 2)) return r;
    if (const int32_t r = peek(kRegConnectY, &y, 2)) return r;
    // Only the low byte of each counts: 0x0163 has low byte 0x63 = 99 and fails.
    if ((x & 0xFF) >= 100 && (y & 0xFF) >= 100) return kCalOk;
    // One retry only, with gain e raised from its default 3 to 4; a second miss answers
    // kCalFailed.
    if (attempt > 0) return kCalFailed;
    g.e = 4;
  }
}

// Both buffers must hold kBaselineBytes; secondAlt gets the last line of the step loop (spoof off,
// second alt line on) and alt a line read with the spoof signal on.
int32_t Zyn201Calibration::AltSpoofCal(uint8_t* secondAlt, uint8_t* alt) {
  const int code = firmwareCode();
  uint32_t savedStep = 0, savedControl = 0, savedGain = 0;
  if (const int32_t r = peek(kRegAltStep, &savedStep, 1)) return r;
  if (const int32_t r = peek(kRegAltControl, &savedControl, 2)) return r;
  if (const int32_t r = peek(kRegAltGain, &savedGain, 1)) return r;
  if (const int32_t r = poke(kRegAltGain, 18, 1)) return r;
  if (const int32_t r = poke(kRegAltControl, 0x4000, 2)) return r;
  if (const int32_t r = poke(kRegAltStep, 15, 1)) return r;
  if (zynTestSetParameter(98, 0) != kStatusSuccess) return kCalFailed;

  // The line period: in RAM on 3.61 and 3.70, in parameters from 3.72 on.
  const uint32_t base = code == kFirmware361 ? 0x1292 : code == kFirmware370 ? 0x12EA : 0;
  if (base) {
    // These three slots are zeroed before the measurement and given the results below in the same
    // places: n at base - 4, 18 at base - 8, the period at base.
    if (const int32_t r = poke(base - 4, 0, 1)) return r;
    if (const int32_t r = poke(base - 8, 0, 1)) return r;
    if (const int32_t r = poke(base, 0, 2)) return r;
  } else if (code >= kFirmware372) {
    // Same roles as the RAM slots: 119 gets n, 118 gets 18 and 120 the period.
    for (uint16_t id : {119, 118, 120})
      if (zynTestSetParameter(id, 0) != kStatusSuccess) return kCalFailed;
  }

  uint8_t line[kBaselineBytes];
  // This two-line read is overwritten by the step loop below; only its status is used.
  if (driver_.readBaseline(2, line, 1) != kStatusSuccess) return kCalFailed;
  if (const int32_t r = EnableSpoofSignal(false, true)) return r;
  // Steps n down from 14 and stops once byte 50 of the line exceeds 4, or at n = 1; the break
  // comes before the decrement, so n keeps that step. If byte 50 first exceeds 4 at n = 9, then 9
  // is stored.
  uint32_t n = 14;
  for (;; --n) {
    if (const int32_t r = poke(kRegAltStep, n, 1)) return r;
    if (driver_.readBaseline(kAltLines, line, 1) != kStatusSuccess) return kCalFailed;
    if (line[50] > 4 || n <= 1) break;
  }
  std::memcpy(secondAlt, line, kBaselineBytes);
  if (const int32_t r = EnableSpoofSignal(true, false)) return r;
  if (driver_.readBaseline(kAltLines, alt, 1) != kStatusSuccess) return kCalFailed;
  const uint32_t q = alt[50];
  // Below 60 the period is 8192; above, q × 16 + 7232, which also gives 8192 at q = 60, 8832 at q
  // = 100 and 11312 at q = 255, so it fits parameter 120's int16.
  const uint32_t period = q < 60 ? 8192 : q * 16 + 7232;

  if (base) {
    if (const int32_t r = poke(base - 4, n, 1)) return r;
    if (const int32_t r = poke(base - 8, 18, 1)) return r;
    if (const int32_t r = poke(base, period, 2)) return r;
  } else if (code >= kFirmware372) {
    if (zynTestSetParameter(119, static_cast<int16_t>(n)) != kStatusSuccess ||
        zynTestSetParameter(118, 18) != kStatusSuccess ||
        zynTestSetParameter(120, static_cast<int16_t>(period)) != kStatusSuccess)
      return kCalFailed;
  }
  // Puts back the three registers saved at the start, then sets parameter 98 to 50.
  if (const int32_t r = poke(kRegAltStep, savedStep, 1)) return r;
  if (const int32_t r = poke(kRegAltControl, savedControl, 2)) return r;
  if (const int32_t r = poke(kRegAltGain, savedGain, 1)) return r;
  if (zynTestSetParameter(98, 50) != kStatusSuccess) return kCalFailed;
  return kCalOk;
}

// Flash-based units skip every measurement and count as successful. Spoof units run the connection
// calibration, then read the drive-off baseline into [1] with the spoof signal off and the
// power-up baseline into [0] with it on. The alt calibration fills [3] and [2] last.
int32_t Zyn201Calibration::powerupCalibration() {
  zyn101Sensor_zynsvc& d = driver_;
  // Baselines of the Sensor base: power-up, drive-off, alt, second alt.
  uint8_t(&baselines)[4][kBaselineBytes] = d.baselines_;
  const uint32_t started = plat::TickCount();
  int32_t status = kStatusSuccess;
  if (!d.flashBased_) {
    // Spoof steps run on 3.61, on 3.70 and on any later 3.x; other units read only the two
    // baselines and skip the baseline check.
    const bool spoof = d.fwMajor_ == 3 && (d.fwMinor_ == 61 || d.fwMinor_ >= 70);
    if (spoof && (SpoofConnectCal() != kCalOk || EnableSpoofSignal(false, false) != kCalOk)) {
      status = kStatusFailed;
    } else if ((status = d.readBaseline(kBaselineLines, baselines[1], 1)) != kStatusSuccess) {
    } else if (spoof && EnableSpoofSignal(true, false) != kCalOk) {
      status = kStatusFailed;
    } else if ((status = d.readBaseline(kBaselineLines, baselines[0], 1)) != kStatusSuccess) {
    } else if (spoof) {
      if (AltSpoofCal(baselines[3], baselines[2]) != kCalOk) {
        status = kStatusFailed;
      } else {
        // Per-byte average differences: sums of 900 and 720 over bytes 280 to 285 give 180 / 6 =
        // 30, which passes 25. The alt check uses bytes 50 to 149, 100 bytes, of alt minus second
        // alt; a negative average always fails.
        const int32_t inlineBaseline = (sumOf(baselines[0], 280, 285) - sumOf(baselines[1], 280, 285)) / 6;
        const int32_t altBaseline = (sumOf(baselines[2], 50, 149) - sumOf(baselines[3], 50, 149)) / 100;
        tracef(kChSensor, true, "powerupCalibration - inline baseline = %ld, alt baseline = %ld",
               static_cast<long>(inlineBaseline), static_cast<long>(altBaseline));
        if (inlineBaseline < kBaselineMinimum || altBaseline < kBaselineMinimum) {
          tracef(kChSensor | kError, false,
                 "powerupCalibration - failed baseline check. inline baseline = %ld, alt baseline = %ld",
                 static_cast<long>(inlineBaseline), static_cast<long>(altBaseline));
          status = kStatusFailed;
        }
      }
    }
  }
  // Runs on every path, flash-based and failed ones too.
  d.abortPrintAcquisition();
  if (status == kStatusSuccess) {
    // On success the period comes from the persisted setting (default 50), cut to 16 bits; on
    // failure it is 0.
    d.altLinePeriod_ = static_cast<uint16_t>(vutil::PersistentSetting("zyn201", "AltLinePeriod", 50).number());
    d.baselinesValid_ = 1;
  } else {
    d.altLinePeriod_ = 0;
    d.baselinesValid_ = 0;
  }
  // Set on failure too, so a later calibrate() only re-sends parameter 98 rather than calibrating
  // again.
  d.calibrated_ = true;
  d.SetParam(98, static_cast<int16_t>(d.altLinePeriod_.load()));
  tracef(kChSensor, true, "< < < End powerupCalibration, status=%ld, elapsed time %f seconds",
         static_cast<long>(status), plat::TicksSince(started, plat::TickCount()) / 1000.0);
  return status;
}

// ---- the driver's side

int32_t zyn101Sensor_zynsvc::powerupCalibration() {
  // The whole calibration under the command lock: no other print or command
  // of the unit comes between its steps.
  VLocker lock(&commandLock_);
  // Waits without a limit; notInCalibration_ false makes calibrate() callers that pass wait poll
  // until it turns true again.
  lock.lock(plat::kInfinite);
  notInCalibration_ = false;
  int32_t status = kStatusFailed;
  try {
    status = Zyn201Calibration(*this).powerupCalibration();
  } catch (...) {
    tracef(kChSensor | kError, false, "powerupCalibration caught exception");
    // A throw leaves status at kStatusFailed but still marks the unit calibrated.
    calibrated_ = true;
  }
  // Reached after the catch as well, so callers polling in calibrate() are always released.
  notInCalibration_ = true;
  return status;
}

// Answers success except when it runs the calibration inline: with wait false an idle unit gets
// the calibration thread, and with wait true the caller runs it or polls every 50 ms until the
// current run ends.
int32_t zyn101Sensor_zynsvc::calibrate(bool wait) {
  if (sensorId() != kModelZyn201) return kStatusSuccess;
  if (flashBased_) {
    calibrated_ = true;
    tracef(kChSensor, true,
           "zyn101Sensor_zynsvc::calibrate: spoof calibration data collection disabled for Flash-based 201s");
    return kStatusSuccess;
  }
  if (calibrated_) {
    SetParam(98, static_cast<int16_t>(altLinePeriod_.load()));
    return kStatusSuccess;
  }
  if (notInCalibration_) {
    if (!wait) {
      startPowerupCalThread();
      return kStatusSuccess;
    }
    return powerupCalibration();
  }
  if (wait) {
    while (!notInCalibration_) plat::Sleep(50);
  }
  return kStatusSuccess;
}

// Returns 1 whether or not a thread starts. The done event is reset first, so endPowerupCalThread
// waits for this run; callsInProgress is raised before the start and undone when the start fails,
// with the event set so no waiter blocks.
int zyn101Sensor_zynsvc::startPowerupCalThread() {
  if (calThread_.joinable()) {
    tracef(kChSensor, true, "zyn101Sensor_zynsvc::startPowerupCalThread - the calibration thread exists");
    return 1;
  }
  if (!calDone_.Valid()) calDone_ = plat::Event::Create("", true, false);
  calDone_.Reset();
  calThreadRunning_ = true;
  ++callsInProgress();
  if (!vutil::startThread(calThread_, "calibration " + std::to_string(m_unitNumber), [this] { powerupCalThread(); })) {
    --callsInProgress();
    calThreadRunning_ = false;
    calDone_.Set();
  }
  return 1;
}

// Up to three tries, 250 ms apart, each under the command lock; it stops on success, or before
// calibrating when the unit is already calibrated, closed or not open for business. status stays
// kStatusSuccess when no try ran.
void zyn101Sensor_zynsvc::powerupCalThread() {
  int32_t status = kStatusSuccess;
  try {
    for (int tries = 0; tries < 3; ++tries) {
      {
        VLocker lock(&commandLock_);
        lock.lock(plat::kInfinite);
        if (calibrated_ || !isOpen() || !openForBusiness()) break;
        status = powerupCalibration();
      }
      if (status == kStatusSuccess) break;
      plat::Sleep(250);
    }
  } catch (...) {
    tracef(kChSensor | kError, false, "powerupCalThread caught exception");
  }
  tracef(kChSensor, true, "powerupCalThread - status %ld", static_cast<long>(status));
  // The done event is set last, after the flag and the counter, so a join after
  // endPowerupCalThread's wait follows this thread's last member writes.
  calThreadRunning_ = false;
  --callsInProgress();
  calDone_.Set();
}

// Joins when the thread signals within 60 s; otherwise detaches it so the caller does not block.
void zyn101Sensor_zynsvc::endPowerupCalThread() {
  if (!calThread_.joinable()) return;
  tracef(kChSensor, true, "zyn101Sensor_zynsvc(%ld)::~zyn101Sensor_zynsvc: wait for powerupcal thread (%p) to die",
         static_cast<long>(m_unitNumber), static_cast<void*>(this));
  const plat::WaitStatus waited = plat::Wait(calDone_, kCalThreadWaitMs);
  tracef(kChSensor, true, "~zyn101Sensor_zynsvc: wait for powerupcal thread (%p) to die over, status %lu",
         static_cast<void*>(this), static_cast<unsigned long>(waited == plat::WaitStatus::Signaled ? 0 : 258));
  if (waited == plat::WaitStatus::Signaled)
    calThread_.join();
  else
    calThread_.detach();
}

}  // namespace zynsvc
