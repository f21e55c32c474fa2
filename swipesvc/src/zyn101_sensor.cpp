// The driver's command set, parameter cache, open, close and re-open.
#include "zyn101_sensor.h"

#include <cstring>
#include <strings.h>

#include "event_notifier.h"
#include "plat/clock.h"
#include "plat/devices.h"
#include "protocol.h"
#include "service_shell.h"
#include "vutil/vtrace.h"

namespace zynsvc {

using vutil::kChSensor;
using vutil::kError;
using vutil::tracef;
using vutil::VLocker;

namespace {

// Pipe numbers handed to the transport: command, reply and print pipes.
constexpr uint32_t kCommandPipe = 0, kReplyPipe = 1, kPrintPipe = 2;
// The units count opens no pipe; its transport names command pipe 1.
constexpr uint32_t kUnitsQueryCommandPipe = 1;


// A request with its header (sequence number filled in when sent).
struct Request {
  // The request starts zero-filled with the command code at offset 4. Bytes 0 to 3 stay zero until
  // sendReceiveMessage writes the sequence number there, and any payload starts at offset 6.
  explicit Request(uint16_t code, size_t length) : bytes(length, 0) { put16(bytes.data() + 4, code); }
  std::vector<uint8_t> bytes;
  uint8_t* at(size_t offset) { return bytes.data() + offset; }
};

}  // namespace

const char* commandName(uint16_t code) {
  static const char* const names[] = {"Unknown", "Reset", "GetVersion", "GetPrint", "GetParam", "SetParam",
                                      "GetConfiguration", "DownloadPatch", "GetRateData", "IspRequest",
                                      "ProgramFlash", "EraseFlash", "LedStates", "LedEvent", "AbortPrint", "Spare2",
                                      "Spare3", "Spare4", "Peek", "Poke", "sensorSpiTrans", "sensorGPIO",
                                      "sensorGetFingerState"};
  // Out-of-range codes get a fixed name instead of indexing past the table: the table has 23
  // entries, so code 22 gives "sensorGetFingerState" and code 23 gives "BAD COMMAND".
  return code < sizeof names / sizeof names[0] ? names[code] : "BAD COMMAND";
}

void zyn101Sensor_zynsvc::install() {
  // The factory's skipSensors argument becomes the new driver's unit number.
  Sensor::setCreator([](zynsvc_SensorGroup* group, const std::string& libraryName, const std::string& deviceClassName,
                        const std::string& deviceName, int skipSensors) -> Sensor* {
    return new zyn101Sensor_zynsvc(group, libraryName, deviceClassName, deviceName,
                                   static_cast<uint32_t>(skipSensors));
  });
}

int zyn101Sensor_zynsvc::unitsPresent(const std::string& libraryName, const std::string& friendlyName) {
  // This transport is built only to count devices: it is given unit 0 and is destroyed when the
  // function returns.
  zynCommLib comm(libraryName, nullptr, kUnitsQueryCommandPipe, kReplyPipe, kPrintPipe, 0);
  return comm.unitsAvailable(friendlyName.c_str());
}

zyn101Sensor_zynsvc::zyn101Sensor_zynsvc(zynsvc_SensorGroup* group, const std::string& libraryName,
                                         const std::string& deviceClassName, const std::string& deviceName,
                                         uint32_t unit)
    : Sensor(group, libraryName, deviceClassName, deviceName),
      listener_(std::make_unique<zyn101Sensor_zynsvc_EventListener>(this)) {
  // Starting from the all-ones value makes setUnitNumber below see a changed unit and build the
  // transport, unless unit is itself that value.
  m_unitNumber = static_cast<uint32_t>(-1);
  addEventListener(listener_.get(), 0);
  setUnitNumber(unit);
}

zyn101Sensor_zynsvc::~zyn101Sensor_zynsvc() {
  tracef(kChSensor, true, "zyn101Sensor_zynsvc(%u)::~zyn101Sensor_zynsvc - m_notInCalibration %d", m_unitNumber,
         notInCalibration_ ? 1 : 0);
  // The listener is removed first, so that no device or power event reaches the object while it is
  // torn down.
  removeEventListener(listener_.get());
  closeForBusiness();
  if (m_hDeviceNotification) plat::UnregisterDeviceNotification(m_hDeviceNotification);
  m_hDeviceNotification = 0;
  // The calibration thread is ended before the transport goes, since the thread may still talk to
  // the sensor.
  endPowerupCalThread();
  {
    // commandLock_ is held so that no command exchange, open or close overlaps the final close and
    // the release of the transport.
    VLocker lock(&commandLock_);
    lock.lock(plat::kInfinite);
    if (comm_ && comm_->isOpen()) {
      // A bulk read still in progress is aborted before the transport is closed.
      if (bulkReadsInProgress_ != 0) comm_->bulkReadAbort();
      comm_->close();
    }
    // The transport takes its bulk-read mutex as it goes: a pending read lets it go first.
    pendingHold_.release();
    // The transport is destroyed only after the hold has let its bulk-read mutex go.
    comm_.reset();
  }
}

void zyn101Sensor_zynsvc::setUnitNumber(uint32_t unit) {
  if (unit != m_unitNumber) {
    // The hold may own the current transport's bulk-read mutex, so it lets go before that
    // transport is destroyed.
    pendingHold_.release();
    comm_.reset();
    try {
      // Construction may throw. comm_ is then left null, and every method checks comm_ before use;
      // open, for example, reports kStatusSensorDisconnected.
      comm_ = std::make_unique<zynCommLib>(libraryName(), nullptr, kCommandPipe, kReplyPipe, kPrintPipe, unit);
      comm_->setAbortHandle(&abortHandle());
    } catch (...) {
      comm_.reset();
      tracef(kChSensor | kError, false, "zyn101Sensor_zynsvc::setUnitNumber(%d) - failed to create sensorComm",
             static_cast<int>(unit));
    }
  }
  // The unit is recorded even when the transport could not be built, so a later call with the same
  // unit does not try again.
  m_unitNumber = unit;
}

uint32_t zyn101Sensor_zynsvc::sendReceiveMessage(int32_t* status, uint8_t* command, uint32_t commandLength,
                                                 uint8_t* reply, uint32_t replyLength, int32_t timeoutMs) {
  int32_t ignored;
  // Callers may pass null for status. It is preset to kStatusMissingArgument, which is what an
  // early return without another status reports.
  if (!status) status = &ignored;
  *status = kStatusMissingArgument;
  // Locks are taken in a fixed order: commandLock_ first, then the transport's command mutex.
  VLocker lock(&commandLock_);
  lock.lock(plat::kInfinite);
  if (!comm_) return 0;
  if (!openForBusiness()) {
    *status = kStatusSensorDeleted;
    tracef(kChSensor | kError, false, "zyn101Sensor_zynsvc::sendReceiveMessage: sensor was closed, status=%ld",
           static_cast<long>(*status));
    return 0;
  }
  // Counts this exchange as a call in progress for the rest of the function, including every early
  // return.
  vutil::VCounterGuard inside(callsInProgress());
  // -1 is the default; any other value is the time in ms, 0 included (no wait for the reply).
  const uint32_t timeout = timeoutMs == -1 ? commandTimeout() : static_cast<uint32_t>(timeoutMs);
  // The mutex wait is the reply timeout plus 10 ms, for example 5000 gives 5010. Near kInfinite it
  // saturates to kInfinite instead of overflowing.
  const uint32_t lockWait = timeout > plat::kInfinite - 10 ? plat::kInfinite : timeout + 10;
  VLocker commandMutex(comm_->commandMutex());
  if (!commandMutex.lock(lockWait)) {
    *status = kStatusLockNotAcquired;
    tracef(kChSensor | kError, false,
           "zyn101Sensor_zynsvc::sendReceiveMessage lockit.acquire(%lu) failed on command mutex handle %p, return 0",
           static_cast<unsigned long>(lockWait), static_cast<void*>(comm_->commandMutex()));
    return 0;
  }
  if (!command || commandLength < 4 || !reply) return 0;
  // Each exchange takes the next sequence number into bytes 0 to 3, so the caller's buffer is
  // modified. The counter wraps at 2^32.
  put32(command, sequence_++);
  const uint32_t bytes = comm_->swapMessages(status, command, commandLength, reply, replyLength, timeout);
  if (bytes == 0) {
    tracef(kChSensor | kError, false, "zyn101Sensor_zynsvc::sendReceiveMessage: swapMessages received 0 bytes, status=%ld",
           static_cast<long>(*status));
    return 0;
  }
  // The sensor must echo the four sequence bytes. A reply shorter than 4 bytes, or one that
  // answers an earlier command, counts as a mismatch.
  if (bytes < 4 || std::memcmp(reply, command, 4) != 0) {
    *status = kStatusSequenceMismatch;
    tracef(kChSensor | kError, false,
           "zyn101Sensor_zynsvc::sendReceiveMessage: sequence # mismatch (command %lu, reply %lu), status=%ld",
           static_cast<unsigned long>(get32(command)), static_cast<unsigned long>(bytes >= 4 ? get32(reply) : 0),
           static_cast<long>(*status));
    return 0;
  }
  // lastStatus_ is updated only for exchanges that passed the length and sequence checks.
  lastStatus_ = *status;
  tracef(kChSensor, true, "zyn101Sensor_zynsvczyn101Sensor:sendReceiveMessage: command [%s], bytesRead=%d, status=%ld",
         commandName(commandLength >= 6 ? get16(command + 4) : 0), static_cast<int>(bytes), static_cast<long>(*status));
  return bytes;
}

bool zyn101Sensor_zynsvc::sendSimple(uint16_t code, uint32_t replyLength, uint16_t* replyStatus) {
  // A header-only request of 6 bytes.
  Request request(code, 6);
  std::vector<uint8_t> reply(replyLength, 0);
  int32_t status = 0;
  const uint32_t bytes = sendReceiveMessage(&status, request.bytes.data(), 6, reply.data(), replyLength, -1);
  // 0xFFFF marks a reply whose length differs from replyLength. The status is read at offset 6, so
  // replyLength must be at least 8.
  if (replyStatus) *replyStatus = bytes == replyLength ? get16(reply.data() + 6) : 0xFFFF;
  return bytes == replyLength && get16(reply.data() + 6) == kReplyOk;
}

bool zyn101Sensor_zynsvc::GetParam(uint16_t id, int16_t* value) {
  // Request layout: parameter id at offset 6. The 10-byte reply holds the status at offset 6 and
  // the value at offset 8.
  Request request(kCmdGetParam, 8);
  put16(request.at(6), id);
  uint8_t reply[10] = {};
  int32_t status = 0;
  const bool ok = sendReceiveMessage(&status, request.bytes.data(), 8, reply, sizeof reply, -1) == sizeof reply &&
                  get16(reply + 6) == kReplyOk;
  const auto v = static_cast<int16_t>(get16(reply + 8));
  // Ids at or beyond kParameterCount are still sent but never cached. A failed read clears the
  // valid flag, so cached() then gives 0 for that id.
  if (id < kParameterCount) {
    valid_[id] = ok ? 1 : 0;
    if (ok) params_[id] = v;
  }
  // *value is left untouched on failure.
  if (ok && value) *value = v;
  return ok;
}

bool zyn101Sensor_zynsvc::SetParam(uint16_t id, int16_t value) {
  // Request layout: id at offset 6 and value at offset 8. The reply is 8 status-bearing bytes plus
  // 2.
  Request request(kCmdSetParam, 10);
  put16(request.at(6), id);
  put16(request.at(8), static_cast<uint16_t>(value));
  uint8_t reply[10] = {};
  int32_t status = 0;
  const bool whole = sendReceiveMessage(&status, request.bytes.data(), 10, reply, sizeof reply, -1) == sizeof reply;
  // A reply of the wrong length is recorded as 0xFFFF in lastSetParamStatus_.
  const uint16_t replyStatus = whole ? get16(reply + 6) : 0xFFFF;
  lastSetParamStatus_ = replyStatus;
  if (id < kParameterCount) {
    // The cache keeps the value even when the sensor answers kReplyBadParameter, although the
    // function then returns false. A reply of kReplyBusy instead clears the id's valid flag.
    const bool keep = whole && (replyStatus == kReplyOk || replyStatus == kReplyBadParameter);
    valid_[id] = keep ? 1 : 0;
    if (keep) params_[id] = value;
  }
  return whole && replyStatus == kReplyOk;
}

bool zyn101Sensor_zynsvc::Peek(uint32_t address, uint32_t* value, uint8_t width) {
  // Request layout: address at offsets 6 to 9 and access width at offset 10. The 12-byte reply
  // carries the value at offset 8.
  Request request(kCmdPeek, 11);
  put32(request.at(6), address);
  *request.at(10) = width;
  uint8_t reply[12] = {};
  int32_t status = 0;
  const bool ok = sendReceiveMessage(&status, request.bytes.data(), 11, reply, sizeof reply, -1) == sizeof reply &&
                  get16(reply + 6) == kReplyOk;
  if (ok && value) *value = get32(reply + 8);
  return ok;
}

bool zyn101Sensor_zynsvc::Poke(uint32_t address, uint32_t value, uint8_t width) {
  // Request layout: address at offsets 6 to 9, value at offsets 10 to 13 and width at offset 14.
  Request request(kCmdPoke, 15);
  put32(request.at(6), address);
  put32(request.at(10), value);
  *request.at(14) = width;
  uint8_t reply[8] = {};
  int32_t status = 0;
  return sendReceiveMessage(&status, request.bytes.data(), 15, reply, sizeof reply, -1) == sizeof reply &&
         get16(reply + 6) == kReplyOk;
}

bool zyn101Sensor_zynsvc::ledStates(const uint16_t* values, uint32_t count) {
  // 70 bytes is the 6-byte header plus 32 words. Entries beyond 32 are ignored, and words not
  // given are sent as zero.
  Request request(kCmdLedStates, 70);
  for (uint32_t i = 0; i < count && i < 32; ++i) put16(request.at(6 + 2 * i), values[i]);
  uint8_t reply[8] = {};
  int32_t status = 0;
  return sendReceiveMessage(&status, request.bytes.data(), 70, reply, sizeof reply, -1) == sizeof reply &&
         get16(reply + 6) == kReplyOk;
}

bool zyn101Sensor_zynsvc::ledEvent(uint8_t event, uint8_t argument) {
  Request request(kCmdLedEvent, 8);
  *request.at(6) = event;
  *request.at(7) = argument;
  uint8_t reply[8] = {};
  int32_t status = 0;
  return sendReceiveMessage(&status, request.bytes.data(), 8, reply, sizeof reply, -1) == sizeof reply &&
         get16(reply + 6) == kReplyOk;
}

bool zyn101Sensor_zynsvc::getConfiguration(uint8_t reply[38]) {
  Request request(kCmdGetConfiguration, 6);
  int32_t status = 0;
  // The caller's buffer must hold 38 bytes. Success needs exactly 38 bytes back with kReplyOk at
  // offset 6.
  return sendReceiveMessage(&status, request.bytes.data(), 6, reply, 38, -1) == 38 && get16(reply + 6) == kReplyOk;
}

bool zyn101Sensor_zynsvc::sensorInformation(vutil::VString* out) {
  uint8_t reply[38] = {};
  if (!getConfiguration(reply)) return false;
  std::string text;
  // Error word: 0 gives "No errors detected", bit 0 an ISP checksum error and bit 1 a calibration
  // error. With both bits set the text is "ISP checksum error, calibration error"; other bits
  // alone leave the text empty.
  const uint16_t errors = get16(reply + 8);
  if (errors == 0) text = "No errors detected";
  if (errors & 1) text += "ISP checksum error";
  if ((errors & 3) == 3) text += ", ";
  if (errors & 2) text += "calibration error";
  char part[160];
  // Thirteen configuration words in hex: offsets 10 to 32, then 36. Offset 34 is skipped here
  // because it holds the serial number.
  std::snprintf(part, sizeof part, " (%x/%x/%x/%x/%x/%x/%x/%x/%x/%x/%x/%x/%x)", get16(reply + 10), get16(reply + 12),
                get16(reply + 14), get16(reply + 16), get16(reply + 18), get16(reply + 20), get16(reply + 22),
                get16(reply + 24), get16(reply + 26), get16(reply + 28), get16(reply + 30), get16(reply + 32),
                get16(reply + 36));
  text += part;
  // A serial word of 0xFFFF means no serial number, and it is left out of the text.
  if (get16(reply + 34) != 0xFFFF) {
    std::snprintf(part, sizeof part, ", serial #%d", get16(reply + 34));
    text += part;
  }
  static const char* const chips[] = {", communications lost to sensor", ", AC chip", ", BC chip", ", AD chip",
                                      ", BB chip", ", Ost-002 chip", ", AC-250 chip", ", BC-250 chip",
                                      ", AD-250 chip", ", BB-250 chip"};
  // chipTypeFromSensor gives 0 when both reads fail, which selects ", communications lost to
  // sensor". Values outside 0 to 9 get ", failed to get chip type".
  const int16_t chip = chipTypeFromSensor();
  text += chip >= 0 && chip <= 9 ? chips[chip] : ", failed to get chip type";
  if (out) out->assign(text.c_str());
  return true;
}

int16_t zyn101Sensor_zynsvc::chipTypeFromSensor() {
  int16_t chip = 0;
  // Short-circuit: the second read runs only when the first fails. Each read also refreshes the
  // cache entry for id 46.
  return GetParam(46, &chip) || GetParam(46, &chip) ? chip : 0;
}

bool zyn101Sensor_zynsvc::getVerisonString(vutil::VString* out) {
  // A 7-byte request whose single payload byte is zero. The 48-byte reply carries the version text
  // from offset 8.
  Request request(kCmdGetVersion, 7);
  uint8_t reply[48] = {};
  int32_t status = 0;
  const bool ok = sendReceiveMessage(&status, request.bytes.data(), 7, reply, sizeof reply, -1) == sizeof reply &&
                  get16(reply + 6) == kReplyOk;
  if (ok) {
    // Forcing a terminator at the last byte bounds the text to 39 characters, even when the sensor
    // sends no terminator.
    reply[47] = 0;
    version_ = reinterpret_cast<const char*>(reply + 8);
    if (out) out->assign(version_.c_str());
  }
  return ok;
}

void zyn101Sensor_zynsvc::firmwareVersion(bool& isp, uint16_t& major, uint16_t& minor, uint16_t& build) {
  // Returns cached fields; no exchange with the sensor.
  isp = isp_, major = fwMajor_, minor = fwMinor_, build = fwBuild_;
}

bool zyn101Sensor_zynsvc::firmwareUpdateInfo(uint16_t& major, uint16_t& minor, bool& updateNeeded) {
  major = configMajor_, minor = configMinor_, updateNeeded = updateNeeded_;
  return flashBased_;
}

bool zyn101Sensor_zynsvc::reset() {
  // The flag is set before the command, and stays set even when the send fails. It tells reopen to
  // wait for the device to come back, and the listener to keep its own removal and insertion to
  // itself.
  expectingReenumeration_ = true;
  return sendSimple(kCmdReset, 8, nullptr);
}

bool zyn101Sensor_zynsvc::switchToLoader() {
  expectingReenumeration_ = true;
  Request request(kCmdIspRequest, 7);
  *request.at(6) = 0x55;
  uint8_t reply[8] = {};
  int32_t status = 0;
  return sendReceiveMessage(&status, request.bytes.data(), 7, reply, sizeof reply, -1) == sizeof reply &&
         get16(reply + 6) == kReplyOk;
}

void zyn101Sensor_zynsvc::cancelIo() {
  if (comm_) comm_->cancelIo();
}

bool zyn101Sensor_zynsvc::isDeviceName(const std::string& name) { return comm_ && comm_->isSameDevice(name); }

std::string zyn101Sensor_zynsvc::deviceName() { return comm_ ? comm_->deviceName() : familyName(); }

uintptr_t zyn101Sensor_zynsvc::deviceHandle() {
  return comm_ ? reinterpret_cast<uintptr_t>(comm_->deviceHandle()) : 0;
}

bool zyn101Sensor_zynsvc::isOpen() { return comm_ && comm_->isOpen(); }

int zyn101Sensor_zynsvc::unitsAvailable() { return comm_ ? comm_->unitsAvailable(deviceClassName().c_str()) : 0; }

bool zyn101Sensor_zynsvc::isCalibrating() {
  if (!isOpen()) return false;
  // The local flags answer first without any exchange: an unfinished calibration or a running
  // calibration thread.
  if (!notInCalibration_ || calThreadRunning_) return true;
  // Only the sensor knows whether it calibrates itself (after a power-up,
  // which may come without any command of ours): it is asked every time.
  int16_t calibrating = 0;
  return GetParam(kParamSelfCalibrating, &calibrating) && calibrating != 0;
}

bool zyn101Sensor_zynsvc::allSavedParameters(int16_t values[122], uint8_t flags[122]) {
  // Copies the whole cache, including entries whose flag is 0. The result reports whether the
  // sensor is configured, not whether the values are valid.
  std::memcpy(values, params_, sizeof params_);
  std::memcpy(flags, valid_, sizeof valid_);
  return configured_.load();
}

bool zyn101Sensor_zynsvc::getSavedParameter(uint16_t id, int16_t* value) {
  const bool valid = id < kParameterCount && valid_[id];
  // An invalid or out-of-range id yields 0 and false.
  if (value) *value = valid ? params_[id] : 0;
  return valid;
}

int32_t zyn101Sensor_zynsvc::sendCommandGetReply(const uint8_t* command, uint32_t length, uint8_t* reply,
                                                 uint32_t room, uint32_t* replyLength, uint32_t timeoutMs) {
  if (replyLength) *replyLength = 0;
  if (!command || length < 6 || !reply) return kStatusMissingArgument;
  // A private copy is needed because sendReceiveMessage writes the sequence number into bytes 0 to
  // 3, while the caller's command is const.
  std::vector<uint8_t> request(command, command + length);
  if (get16(command + 4) == kCmdGetPrint && comm_) {
    // The first 14 bytes (a shorter command padded with zeros) for the transport's trace.
    uint8_t saved[14] = {};
    // A command shorter than 14 bytes is saved zero-padded; for example, length 8 leaves bytes 8
    // to 13 zero.
    std::memcpy(saved, command, std::min<uint32_t>(length, sizeof saved));
    comm_->saveGetPrintCmd(saved);
    tracef(kChSensor, true, "zyn101Sensor_zynsvc::sendCommandGetReply - save getprint command with %lu lines",
           static_cast<unsigned long>(get16(saved + 6)));
  }
  int32_t status = 0;
  const uint32_t bytes =
      sendReceiveMessage(&status, request.data(), length, reply, room, static_cast<int32_t>(timeoutMs));
  if (replyLength) *replyLength = bytes;
  // The transfer status is returned even when no bytes came back; *replyLength then stays 0.
  return status;
}

bool zyn101Sensor_zynsvc::deviceIOControl(uint32_t code, int32_t* status) {
  int32_t ignored;
  if (!status) status = &ignored;
  *status = kStatusMissingArgument;
  if (!comm_) return false;
  // Only the transport's command mutex guards this call, not commandLock_. It is not taken at all
  // when the device is closed.
  VLocker lock(comm_->commandMutex());
  if (!isOpen()) {
    *status = kStatusSensorDeleted;
  } else if (!lock.lock(commandTimeout() + 10)) {
    *status = kStatusLockNotAcquired;
  } else {
    comm_->deviceIoControl(code, status);
  }
  tracef(kChSensor, true, "zyn101Sensor_zynsvc:deviceIOControl, status=%ld", static_cast<long>(*status));
  // Only kStatusSuccess counts as success.
  return *status == kStatusSuccess;
}

// -1 when no transport exists.
int32_t zyn101Sensor_zynsvc::enableSelectiveSuspend() { return comm_ ? comm_->enableSelectiveSuspend() : -1; }
int32_t zyn101Sensor_zynsvc::disableSelectiveSuspend() { return comm_ ? comm_->disableSelectiveSuspend() : -1; }

bool zyn101Sensor_zynsvc::open(int32_t* status, uint32_t unit, bool disableFlashUpdate, bool skipConfigure) {
  int32_t ignored;
  if (!status) status = &ignored;
  tracef(kChSensor, true, "zyn101Sensor_zynsvc::open %d", static_cast<int>(unit));
  *status = kStatusFailed;
  VLocker lock(&commandLock_);
  // commandLock_ is held for the whole open, configuration included, so no command exchange or
  // close can interleave.
  lock.lock(plat::kInfinite);
  if (!comm_) {
    *status = kStatusSensorDisconnected;
    tracef(kChSensor | kError, false, "zyn101Sensor_zynsvc::open - ** NO SENSORCOMM ** m_unitNumber %d",
           static_cast<int>(m_unitNumber));
    return false;
  }
  // An already open transport is not reopened. The same unit reports kStatusPrintReady and true;
  // another unit reports kStatusSensorDisconnected and false, leaving the open unit alone.
  if (comm_->isOpen()) {
    const bool same = unit == m_unitNumber;
    *status = same ? kStatusPrintReady : kStatusSensorDisconnected;
    tracef(kChSensor | (same ? 0u : static_cast<uint32_t>(kError)), same,
           same ? "zyn101Sensor_zynsvc::open - ** ALREADY OPEN ** SKIP opening, unitNumber %d, m_unitNumber %d"
                : "zyn101Sensor_zynsvc::open - ** ALREADY OPEN ** ** WRONG UNIT **, unitNumber %d, m_unitNumber %d",
           static_cast<int>(unit), static_cast<int>(m_unitNumber));
    return same;
  }
  // A different unit rebuilds the transport here, before anything is opened.
  setUnitNumber(unit);
  disableFlashUpdate_ = disableFlashUpdate;
  skipConfigure_ = skipConfigure;
  std::unique_ptr<ConfigText> text;
  // The configuration text is opened before the device, so a missing text fails without touching
  // the transport.
  if (!skipConfigure) {
    text = openConfigText();
    if (!text) {
      m_configureStatus = *status = kStatusConfigFileNotFound;
      return false;
    }
  }
  const std::string& given = givenDeviceName();
  const std::string filter = deviceClassName();
  // Tries the device class filter first, then the sensor's friendly name. An empty given device
  // name is passed as null.
  if (!comm_->open(filter.c_str(), given.empty() ? nullptr : given.c_str()) &&
      !comm_->open(kSensorFriendlyName, given.empty() ? nullptr : given.c_str())) {
    tracef(kChSensor | kError, false, "zyn101Sensor_zynsvc::open - cannot open the transport of unit %u", unit);
    // *status stays kStatusFailed here.
    return false;
  }
  registerDeviceNotification();
  *status = kStatusPrintReady;
  bool ok = true;
  if (!skipConfigure) {
    // The saved flags are kept so that reopen repeats the same kind of open.
    const int32_t configured = configure(text.get(), disableFlashUpdate);
    // kStatusPrintPending counts as success as well as kStatusPrintReady. After a failed configure
    // the transport stays open, while the call returns false.
    if (configured != kStatusPrintReady && configured != kStatusPrintPending) {
      *status = configured;
      ok = false;
      tracef(kChSensor | kError, false, "zyn101Sensor_zynsvc::open - configure() Failed, return %lu",
             static_cast<unsigned long>(configured));
    } else {
      // The manual calibration file is applied only after a successful configure.
      applyManualCalibration();
    }
  }
  tracef(kChSensor, true, "zyn101Sensor_zynsvc::open - error=%ld, rval=%d", static_cast<long>(*status), ok ? 1 : 0);
  return ok;
}

bool zyn101Sensor_zynsvc::close() {
  VLocker lock(&commandLock_);
  lock.lock(plat::kInfinite);
  if (comm_ && comm_->isOpen()) {
    // A print in progress is aborted before the device notification is unregistered and the
    // transport closed.
    abortPrintAcquisition();
    if (m_hDeviceNotification) plat::UnregisterDeviceNotification(m_hDeviceNotification);
    m_hDeviceNotification = 0;
    comm_->close();
  }
  // configured_ is cleared even when nothing was open, so the next open configures again.
  configured_ = false;
  return true;
}

void zyn101Sensor_zynsvc::registerDeviceNotification() {
  // The device's own removal reaches the service as a handle broadcast; a
  // driver outside a running service has no recipient and goes on without.
  m_hDeviceNotification = plat::RegisterDeviceNotification(
      serviceStatusHandle(), plat::DeviceHandleBroadcast(deviceHandle()), plat::kDeviceNotifyServiceHandle);
  // Failure to register is only traced; the open goes on without the notification.
  if (!m_hDeviceNotification)
    tracef(kChSensor, true, "zyn101Sensor_zynsvc::open - no device notification for unit %u, error %u",
           static_cast<unsigned>(m_unitNumber), static_cast<unsigned>(plat::GetLastError()));
}

bool zyn101Sensor_zynsvc::reopen(int32_t* status) {
  int32_t ignored;
  if (!status) status = &ignored;
  tracef(kChSensor, true, "zyn101Sensor_zynsvc::reopen");
  VLocker lock(&commandLock_);
  // commandLock_ is held across the close, the waits and every open attempt, so no command slips
  // in between. close and open take the lock again.
  lock.lock(plat::kInfinite);
  close();
  uint32_t waited = 0;
  if (expectingReenumeration_) {
    // After the driver's own reset or loader switch, it first waits resetWait_ (4000 when not
    // positive) plus 200 ms; resetWait_ 4000 gives 4200 ms.
    const uint32_t wait = static_cast<uint32_t>(resetWait_ > 0 ? resetWait_ : 4000) + 200;
    plat::Sleep(wait);
    waited += wait;
  }
  // Retries every 200 ms until more than 9999 ms have been counted. That is 30 attempts after a
  // 4200 ms wait, or 51 without one. Time spent inside open is not counted.
  for (;;) {
    if (open(status, m_unitNumber, disableFlashUpdate_, skipConfigure_)) return true;
    if (waited > 9999) return false;
    plat::Sleep(200);
    waited += 200;
  }
}

void zyn101Sensor_zynsvc::markUnconfigured() {
  VLocker lock(&commandLock_);
  lock.lock(plat::kInfinite);
  configured_ = false;
  // Resets the stored configure status as well as the configured flag, under commandLock_ so it
  // cannot land in the middle of an open.
  m_configureStatus = kStatusPrintReady;
}

bool zyn101Sensor_zynsvc::configureFromSource(int32_t* status) {
  // *status is not checked for null.
  std::unique_ptr<ConfigText> text = openConfigText();
  if (!text) {
    *status = kStatusConfigFileNotFound;
    return false;
  }
  *status = configure(text.get(), false);
  return true;
}

// ---- the listener

zyn101Sensor_zynsvc_EventListener::zyn101Sensor_zynsvc_EventListener(zyn101Sensor_zynsvc* driver)
    : vutil::EventListener(driver), driver_(driver) {}

bool zyn101Sensor_zynsvc_EventListener::suspendEvent() {
  if (!driver_) {
    tracef(kChSensor | kError, false, "zyn101Sensor_zynsvc_EventListener::suspendEvent, NO SENSOR");
    // Each handler returns true when the driver is gone.
    return true;
  }
  // A print in progress is aborted only on an open device.
  if (driver_->isOpen()) driver_->abortPrintAcquisition();
  driver_->markUnconfigured();
  tracef(kChSensor, false, "zyn101EventListener::suspendEvent - marked sensor as needing configuration");
  return true;
}

bool zyn101Sensor_zynsvc_EventListener::resumedEvent() {
  if (!driver_) {
    tracef(kChSensor | kError, false, "zyn101Sensor_zynsvc_EventListener::resumedEvent, NO SENSOR");
    return true;
  }
  int32_t status = 0;
  // A missing configuration text is traced but still returns true.
  if (!driver_->configureFromSource(&status)) {
    tracef(kChSensor | kError, false,
           "zyn101EventListener::resumedEvent - Failed to open config file, return "
           "ZYNTANDEM_SENSOR_printErrorConfigFileNotFound");
    return true;
  }
  tracef(kChSensor, false, "zyn101EventListener::resumedEvent - configured, status=%ld", static_cast<long>(status));
  return true;
}

// Only the driver of the unit named acts: another unit's removal or
// insertion leaves this sensor alone.
bool zyn101Sensor_zynsvc_EventListener::removedEvent(int32_t unitNumber) {
  if (!driver_) {
    tracef(kChSensor | kError, false, "zyn101Sensor_zynsvc_EventListener::removedEvent, NO SENSOR");
    return true;
  }
  // The unit number is compared as unsigned, so -1 matches only a driver whose unit is the
  // all-ones value.
  if (static_cast<uint32_t>(unitNumber) != driver_->unitNumber()) return true;
  driver_->close();
  // Returns false only when the driver caused the drop-off itself.
  return !driver_->expectingReenumeration();
}

bool zyn101Sensor_zynsvc_EventListener::insertedEvent(int32_t unitNumber) {
  if (!driver_) {
    tracef(kChSensor | kError, false, "zyn101Sensor_zynsvc_EventListener::insertedEvent, NO SENSOR");
    return true;
  }
  if (static_cast<uint32_t>(unitNumber) != driver_->unitNumber()) return true;
  int32_t status = 0;
  // The re-open result is not checked: status is only filled, never read.
  driver_->reopen(&status);
  return !driver_->expectingReenumeration();
}

}  // namespace zynsvc
