/*
 * Runs the USB transport for one sensor unit through a loaded library binding. `SensorComm`
 * reference-counts opens and closes, so only the first open and the last close reach
 * `zynCommLib`'s `openImpl` and `closeImpl`. `openImpl` walks the device list to pick the unit,
 * and `reopenImpl` connects and configures it. Commands travel as a write followed by a reply
 * read. Print data comes through `bulkReadImpl`, which can wait, return at once for
 * `bulkReadCompletion` to poll, or stream. Every wait also watches the abort handle. Selective
 * suspend is disabled around each transfer, and counts of enables and disables let `closeImpl` and
 * `bulkReadAbort` even them out. Named per-unit mutexes keep opening, closing and teardown apart
 * across processes.
 */
#include "sensor_comm.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "plat/clock.h"
#include "protocol.h"
#include "vutil/persistent_setting.h"
#include "vutil/vtrace.h"

namespace zynsvc {

using vutil::kChTransport;
using vutil::kError;
using vutil::tracef;

namespace {

// `swapMessages` reads the command code from bytes 4 and 5, low byte first, so this value goes in
// byte 4 of the reset command.
constexpr uint16_t kResetCommand = 1;

// Each byte becomes two uppercase hex digits and a space. At most 64 bytes are shown, so a 70-byte
// command ends in "...".
std::string hexDump(const uint8_t* data, uint32_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  const uint32_t shown = length > 64 ? 64 : length;
  for (uint32_t i = 0; i < shown; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
    out += ' ';
  }
  if (shown < length) out += "...";
  return out;
}

// Waits up to `limitMs` for the completion event or the abort handle (0: not
// at all, plat::kInfinite: without limit).
enum class Woke { Completed, Aborted, TimedOut };
// Index 0 of `WaitAny` is the completion event and index 1 is the abort handle. Without a valid
// abort handle, only the event is watched. Any status other than signaled or timed out counts as
// aborted, so the caller ends its request.
Woke waitCompletion(const plat::Event& event, const plat::KernelObject* abort, uint32_t limit) {
  const plat::WaitResult r = abort && abort->Valid() ? plat::WaitAny({&event, abort}, limit)
                                                     : plat::WaitResult{plat::Wait(event, limit), 0};
  if (r.status == plat::WaitStatus::Signaled) return r.index == 0 ? Woke::Completed : Woke::Aborted;
  if (r.status == plat::WaitStatus::TimedOut) return Woke::TimedOut;
  return Woke::Aborted;
}

// The transport's locks are named, so any user of the runtime folder's group
// may hold one: opening, closing and the teardown wait for them no longer
// than this and then go on without them (the unit's lock keeps the service's
// own threads apart).
constexpr uint32_t kTransportLockWaitMs = 10000;

// A timed-out lock is only traced, and the caller goes on whether or not it holds the lock.
void lockTransport(vutil::VLocker& lock, uint32_t unit, const char* which) {
  if (!lock.lock(kTransportLockWaitMs))
    tracef(kChTransport | kError, false, "zynCommLib(%u) - the %s lock stays taken by another process; going on",
           unit, which);
}

}  // namespace

// ---- SensorComm

SensorComm::SensorComm() { ioTransaction_ = vutil::PersistentSetting("IoTransaction", "trace", 0).flag(); }

// Only the first open runs `openImpl`. If it fails, the count is rolled back so the next open
// tries again; two successful opens leave the count at 2.
bool SensorComm::open(const char* filter, const char* devicePath) {
  std::lock_guard lock(openClose_);
  if (m_openCount++ == 0 && !openImpl(filter, devicePath)) {
    --m_openCount;
    return false;
  }
  return true;
}

// Returns true only for the close that brings the count to zero and runs `closeImpl`. Extra closes
// at zero return false without pushing the count negative.
bool SensorComm::close() {
  std::lock_guard lock(openClose_);
  if (m_openCount.load() <= 0) return false;
  if (--m_openCount > 0) return false;
  closeImpl();
  return true;
}

// Bytes 6 and 7 of the saved get-print command hold the requested line count, low byte first, and
// are used only for the trace. For example, 0x20 and 0x01 give 288.
uint32_t SensorComm::bulkRead(uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint8_t key, uint32_t flags,
                              int32_t* status) {
  tracef(kChTransport, true, "SensorComm::bulkRead(%u bytes, time-out %u, flags %u, %u lines requested)", length,
         timeoutMs, flags, static_cast<uint32_t>(savedPrint_[6] | (savedPrint_[7] << 8)));
  return bulkReadImpl(buffer, length, timeoutMs, key, flags, status);
}

// The command must hold at least `sizeof savedPrint_` bytes; a null command leaves the saved one
// unchanged.
void SensorComm::saveGetPrintCmd(const uint8_t* command) {
  if (command) std::memcpy(savedPrint_, command, sizeof savedPrint_);
}

// ---- zynCommLib

zynCommLib::zynCommLib(const std::string& libraryName, void* context, uint32_t commandPipe, uint32_t replyPipe,
                       uint32_t printPipe, uint32_t unit)
    : binding_(libraryName),
      libraryName_(libraryName),
      context_(context),
      unit_(unit),
      commandPipe_(commandPipe),
      replyPipe_(replyPipe),
      printPipe_(printPipe) {
  // Each mutex name joins the library name with a per-unit suffix such as "_bulk_0", so every user
  // of the same library and unit shares the same three locks.
  const std::string u = std::to_string(unit);
  bulkMutex_ = std::make_unique<vutil::VMutex>(libraryName.c_str(), ("_bulk_" + u).c_str(), true);
  commandMutex_ = std::make_unique<vutil::VMutex>(libraryName.c_str(), ("_command_" + u).c_str(), true);
  openCloseMutex_ = std::make_unique<vutil::VMutex>(libraryName.c_str(), ("_openclose_" + u).c_str(), true);
}

// All three locks are taken, open-and-close first, so no open or transfer can run while the device
// closes. The inner block releases them before the mutexes themselves are destroyed.
zynCommLib::~zynCommLib() {
  {
    vutil::VLocker openClose(openCloseMutex_.get());
    lockTransport(openClose, unit_, "open and close");
    vutil::VLocker bulk(bulkMutex_.get());
    lockTransport(bulk, unit_, "bulk");
    vutil::VLocker command(commandMutex_.get());
    lockTransport(command, unit_, "command");
    if (hasDevice()) closeImpl();
    if (iterator_) binding_.deleteDeviceIterator(iterator_);
    iterator_ = nullptr;
  }
  commandMutex_.reset();
  bulkMutex_.reset();
  openCloseMutex_.reset();
}

bool zynCommLib::hasDevice() const {
  // Both null and the all-ones pointer mean there is no device.
  return m_zynCommHandle && m_zynCommHandle != reinterpret_cast<zynCommDevice*>(static_cast<intptr_t>(-1));
}

void* zynCommLib::deviceHandle() { return hasDevice() ? binding_.deviceHandle(m_zynCommHandle) : nullptr; }

bool zynCommLib::isSameHandle(const void* handle) { return hasDevice() && deviceHandle() == handle; }

bool zynCommLib::isSameDevice(const std::string& name) { return strcasecmp(name.c_str(), devicePath_.c_str()) == 0; }

bool zynCommLib::isSameTransport(const std::string& libraryName, void* context) const {
  return libraryName == libraryName_ && context == context_;
}

// Library version 2.11 and below counts as old. On an old version, a length that is a multiple of
// 64 gets one extra byte, so 128 becomes 129. A length of 100, or any length on version 2.12, is
// left unchanged.
uint32_t zynCommLib::paddedLength(uint32_t length) {
  const bool old = version_[0] < 2 || (version_[0] == 2 && version_[1] <= 11);
  return old && length % 64 == 0 ? length + 1 : length;
}

bool zynCommLib::openImpl(const char* filter, const char* devicePath) {
  vutil::VLocker lock(openCloseMutex_.get());
  lockTransport(lock, unit_, "open and close");
  if (!commandEvent_.Valid()) commandEvent_ = plat::Event::Create("", false, false);
  if (!bulkEvent_.Valid()) bulkEvent_ = plat::Event::Create("", false, false);
  if (!commandEvent_.Valid() || !bulkEvent_.Valid()) {
    tracef(kChTransport | kError, false, "zynCommLib(%u)::openImpl - cannot create the completion events", unit_);
    return false;
  }
  iterator_ = binding_.newDeviceIterator(filter);
  if (!iterator_) {
    tracef(kChTransport | kError, false, "zynCommLib(%u)::openImpl - no device iterator for [%s]", unit_,
           filter ? filter : "");
    return false;
  }
  bool found = false;
  // With a path, the device whose name matches it case-insensitively is chosen. Otherwise the
  // device at position `unit_` is chosen, so unit 1 takes the second device. The names left in the
  // members after the loop belong to the last device visited.
  for (uint32_t step = 0;; ++step) {
    if (!binding_.nextDevice(iterator_)) break;
    devicePath_ = binding_.getDeviceName(iterator_);
    char friendly[ZYN_NAME_BYTES] = {};
    binding_.getFriendlyName(devicePath_.c_str(), friendly);
    friendlyName_ = friendly;
    if (devicePath ? strcasecmp(devicePath_.c_str(), devicePath) == 0 : step == unit_) {
      found = true;
      break;
    }
  }
  // The iterator is freed on both outcomes, so `iterator_` is always null when `openImpl` returns.
  binding_.deleteDeviceIterator(iterator_);
  iterator_ = nullptr;
  if (!found) {
    tracef(kChTransport | kError, false, "zynCommLib(%u)::openImpl - ran out of devices looking for [%s]", unit_,
           devicePath ? devicePath : "the unit");
    devicePath_.clear();
    return false;
  }
  return reopenImpl(devicePath_.c_str());
}

bool zynCommLib::reopenImpl(const char* devicePath) {
  vutil::VLocker lock(openCloseMutex_.get());
  lockTransport(lock, unit_, "open and close");
  // The record is created, connected, given its configuration and sent its feature request, in
  // that order. Only success at the last step returns true; every failure falls through to
  // deleting the record.
  m_zynCommHandle = binding_.newDevice(context_);
  if (!m_zynCommHandle) {
    tracef(kChTransport | kError, false, "zynCommLib(%u)::reopenImpl - zynCommNewDevice failed", unit_);
    return false;
  }
  if (!binding_.connectDevice(m_zynCommHandle, devicePath)) {
    tracef(kChTransport | kError, false, "zynCommLib(%u)::reopenImpl - connect [%s] failed, error %u", unit_,
           devicePath, plat::GetLastError());
  } else if (!binding_.selectSimpleConfiguration(m_zynCommHandle, 0, 0, 0)) {
    tracef(kChTransport | kError, false, "zynCommLib(%u)::reopenImpl - select configuration failed", unit_);
  } else if (binding_.setFeature(m_zynCommHandle, 0, 0, 1)) {
    tracef(kChTransport, true, "zynCommLib(%u)::reopenImpl - opened [%s]", unit_, devicePath);
    plat::Sleep(50);
    // When the setting is 0, suspend is disabled once here and enabled again in `closeImpl`.
    // Otherwise the per-transfer enable and disable calls send the control codes instead.
    selectiveSuspend_ = static_cast<uint32_t>(vutil::PersistentSetting("zyn101", "EnableSelectiveSuspend", 0).number());
    int32_t status = 0;
    if (selectiveSuspend_ == 0) deviceIoControl(kIoctlDisableSuspend, &status);
    return true;
  } else {
    // The sensor may hang in a print: a reset command brings it back for the next open.
    uint8_t reset[6] = {0, 0, 0, 0, static_cast<uint8_t>(kResetCommand), 0};
    // The reply is read only if the command went out, and it is discarded; the 250 ms pause
    // follows only a complete send.
    const uint32_t sent = sendCommandImpl(reset, sizeof reset, 100);
    if (sent) {
      uint8_t reply[8];
      receiveReplyImpl(reply, sizeof reply, 100);
    }
    if (sent == sizeof reset) {
      tracef(kChTransport | kError, false, "zynCommLib(%u)::reopenImpl - SetFeature failed, sensor reset", unit_);
      plat::Sleep(250);
    } else {
      tracef(kChTransport | kError, false, "zynCommLib(%u)::reopenImpl - SetFeature failed, sensor not reset", unit_);
    }
  }
  // Every failure path ends here, leaving `m_zynCommHandle` null so `hasDevice` reports false.
  binding_.deleteDevice(m_zynCommHandle);
  m_zynCommHandle = nullptr;
  return false;
}

// Any print read is ended and the suspend counts are evened before the record is deleted. The
// events are closed even with no device, and `openImpl` recreates them on the next open.
bool zynCommLib::closeImpl() {
  vutil::VLocker lock(openCloseMutex_.get());
  lockTransport(lock, unit_, "open and close");
  if (hasDevice()) {
    endPrintRead();
    balanceEnableds();
    int32_t status = 0;
    if (selectiveSuspend_ == 0) deviceIoControl(kIoctlEnableSuspend, &status);
    binding_.deleteDevice(m_zynCommHandle);
  }
  m_zynCommHandle = nullptr;
  commandEvent_.Close();
  bulkEvent_.Close();
  return true;
}

void zynCommLib::resetImpl() {
  if (!hasDevice()) {
    tracef(kChTransport | kError, false, "zynCommLib(%u)::resetImpl - no device", unit_);
    return;
  }
  binding_.resetDevice(m_zynCommHandle);
}

// Cancelling and then collecting the result ensures the request has finished before its overlapped
// record or buffer is reused or goes out of scope.
void zynCommLib::endRequest(ZYN_OVERLAPPED* overlapped) {
  auto* file = static_cast<plat::DeviceFile*>(deviceHandle());
  if (!file) return;
  file->CancelIo(overlapped);
  uint32_t ignored = 0;
  file->OverlappedResult(overlapped, &ignored, true);
}

// A streaming read is told to stop and is awaited without a limit, while a plain pending read is
// cancelled. Calling this again does nothing.
void zynCommLib::endPrintRead() {
  if (stream_) {
    stream_->stop.Set();
    plat::Wait(stream_->done, plat::kInfinite);
    stream_.reset();
  }
  if (printPending_) endRequest(&printOverlapped_);
  printPending_ = false;
}

// Only missing enables are made up. With 3 enables and 5 disables it enables twice; extra enables
// are only traced.
void zynCommLib::balanceEnableds() {
  if (m_enableCount.value() != m_disableCount.value())
    tracef(kChTransport | kError, false, "zynCommLib(%u) - selective suspend unbalanced: %u enables, %u disables",
           unit_, m_enableCount.value(), m_disableCount.value());
  while (m_enableCount.value() < m_disableCount.value()) enableSelectiveSuspend();
}

void zynCommLib::traceBalance(const char* where) {
  const uint32_t enables = m_enableCount.value(), disables = m_disableCount.value();
  if (enables == disables)
    tracef(kChTransport, true, "zynCommLib(%u)::%s - ENABLED AND BALANCED", unit_, where);
  else if (enables > disables)
    tracef(kChTransport | kError, false, "zynCommLib(%u)::%s - ENABLED BUT UNBALANCED (%u enables, %u disables)",
           unit_, where, enables, disables);
  else
    tracef(kChTransport | kError, false, "zynCommLib(%u)::%s - DISABLED, BUT UNBALANCED (%u enables, %u disables)",
           unit_, where, enables, disables);
}

// The count always rises, but the control code is sent only when suspend is per-transfer;
// otherwise the status stays success.
int32_t zynCommLib::enableSelectiveSuspend() {
  ++m_enableCount;
  int32_t status = kStatusSuccess;
  if (selectiveSuspend_ != 0) deviceIoControl(kIoctlEnableSuspend, &status);
  return status;
}

int32_t zynCommLib::disableSelectiveSuspend() {
  ++m_disableCount;
  int32_t status = kStatusSuccess;
  if (selectiveSuspend_ != 0) deviceIoControl(kIoctlDisableSuspend, &status);
  return status;
}

// Returns 0 when no iterator can be made, and a count of zero is traced as an error.
int zynCommLib::unitsAvailable(const char* filter) {
  zynCommDeviceIterator* it = binding_.newDeviceIterator(filter);
  if (!it) {
    tracef(kChTransport | kError, false, "zynCommLib::unitsAvailable - no device iterator");
    return 0;
  }
  int count = 0;
  while (binding_.nextDevice(it)) ++count;
  binding_.deleteDeviceIterator(it);
  tracef(kChTransport | (count == 0 ? static_cast<uint32_t>(kError) : 0u), count != 0, "found %d [%s]s", count, filter ? filter : "");
  return count;
}

// The status reads failed until a device is found, time-out while the request is outstanding, and
// success only when it completes. The request uses the record's own overlapped structure and
// time-out.
bool zynCommLib::deviceIoControl(uint32_t code, int32_t* status) {
  int32_t ignored;
  if (!status) status = &ignored;
  *status = kStatusFailed;
  auto* file = static_cast<plat::DeviceFile*>(deviceHandle());
  if (!file) {
    tracef(kChTransport | kError, false, "zynCommLib(%u)::deviceIoControl(0x%x) - no device", unit_, code);
    return false;
  }
  *status = kStatusTimeout;
  ZYN_OVERLAPPED* ol = &m_zynCommHandle->ol;
  uint32_t bytes = 0;
  bool ok = file->Control(code, nullptr, 0, nullptr, 0, &bytes, ol);
  if (!ok && plat::GetLastError() == plat::kErrorIoPending) {
    // A missing event also counts as a time-out, which runs the record's time-out handler and ends
    // the request.
    if (ol->event && plat::Wait(*ol->event, m_zynCommHandle->timeout) == plat::WaitStatus::Signaled) {
      ok = binding_.getOverlappedResult(m_zynCommHandle, ol, &bytes, 0) != 0;
    } else {
      tracef(kChTransport | kError, false, "zynCommLib(%u)::deviceIoControl(0x%x) - timed out after %u ms", unit_,
             code, m_zynCommHandle->timeout);
      if (m_zynCommHandle->timeoutHandler)
        m_zynCommHandle->timeoutHandler(m_zynCommHandle);
      else
        tracef(kChTransport | kError, false, "zynCommLib(%u)::deviceIoControl - no time-out handler", unit_);
      // The request must end before the device's record serves another transfer.
      endRequest(ol);
      ok = false;
    }
  } else if (!ok) {
    tracef(kChTransport | kError, false, "zynCommLib(%u)::deviceIoControl(0x%x) failed, error %u", unit_, code,
           plat::GetLastError());
  }
  if (ok) *status = kStatusSuccess;
  return ok;
}

// The record's time-out is swapped in only for this write and then restored. The result is the
// full length or 0.
uint32_t zynCommLib::sendCommandImpl(const uint8_t* command, uint32_t length, uint32_t timeoutMs) {
  if (!hasDevice()) {
    tracef(kChTransport | kError, false, "zynCommLib(%u)::sendCommandImpl - no device", unit_);
    return 0;
  }
  const uint32_t saved = m_zynCommHandle->timeout;
  m_zynCommHandle->timeout = timeoutMs;
  const int ok = binding_.bulkWrite(m_zynCommHandle, 0, commandPipe_, 0, command, length, nullptr);
  m_zynCommHandle->timeout = saved;
  if (!ok) {
    tracef(kChTransport | kError, false, "zynCommLib(%u)::sendCommandImpl failed, error %u", unit_,
           plat::GetLastError());
    return 0;
  }
  return length;
}

// The overlapped structure lives on the stack with `commandEvent_` as its event. That is why a
// failed or aborted read must end at the bottom before the function returns.
uint32_t zynCommLib::receiveReplyImpl(uint8_t* reply, uint32_t room, uint32_t timeoutMs) {
  if (!hasDevice()) {
    tracef(kChTransport | kError, false, "zynCommLib(%u)::receiveReplyImpl - no device", unit_);
    return 0;
  }
  ZYN_OVERLAPPED overlapped{};
  overlapped.event = &commandEvent_;
  uint32_t bytes = 0;
  if (!binding_.bulkRead(m_zynCommHandle, 0, replyPipe_, 2, reply, room, &bytes, &overlapped)) {
    tracef(kChTransport | kError, false, "zynCommLib(%u)::receiveReplyImpl - read not started, error %u", unit_,
           plat::GetLastError());
    return 0;
  }
  // Up to the time-out, which 0 makes no wait at all.
  const Woke woke = waitCompletion(commandEvent_, abort_, timeoutMs);
  if (woke == Woke::Completed && binding_.getOverlappedResult(m_zynCommHandle, &overlapped, &bytes, 1))
    return bytes;
  tracef(kChTransport | kError, false, "zynCommLib(%u)::receiveReplyImpl - %s, error %u", unit_,
         woke == Woke::Completed ? "read failed" : woke == Woke::Aborted ? "aborted" : "timed out",
         plat::GetLastError());
  // Only this read ends: a print read running beside it goes on.
  endRequest(&overlapped);
  return 0;
}

// The command code is read from bytes 4 and 5 for the trace; a null or short command shows 0xFFFF.
// Without a device the status is disconnected. With a null buffer or a zero length, the status
// stays missing-argument.
uint32_t zynCommLib::swapMessages(int32_t* status, const uint8_t* command, uint32_t commandLength, uint8_t* reply,
                                  uint32_t replyLength, uint32_t timeoutMs) {
  int32_t ignored;
  if (!status) status = &ignored;
  *status = kStatusMissingArgument;
  const uint16_t code = command && commandLength >= 6 ? static_cast<uint16_t>(command[4] | (command[5] << 8)) : 0xFFFF;
  if (ioTransaction_)
    tracef(kChTransport, false, "zynCommLib(%u)::swapMessages code %u, %u bytes [%s], reply %u bytes, time-out %u",
           unit_, code, commandLength, command ? hexDump(command, commandLength).c_str() : "", replyLength, timeoutMs);
  if (!hasDevice()) {
    *status = kStatusSensorDisconnected;
    return 0;
  }
  if (!command || !reply || commandLength == 0 || replyLength == 0) return 0;
  uint32_t received = 0;
  // Suspend is disabled around the exchange and enabled again even after an exception, so the
  // counts stay paired.
  disableSelectiveSuspend();
  try {
    if (sendCommandImpl(command, commandLength, timeoutMs) != 0) {
      std::memset(reply, 0, replyLength);
      received = receiveReplyImpl(reply, replyLength, timeoutMs);
    }
    *status = received == 0 || received < replyLength ? kStatusSensorDisconnected : kStatusSuccess;
    if (ioTransaction_ && received)
      tracef(kChTransport, false, "zynCommLib(%u)::swapMessages reply [%s]", unit_, hexDump(reply, received).c_str());
  } catch (...) {
    tracef(kChTransport | kError, false, "zynCommLib(%u)::swapMessages - exception", unit_);
  }
  enableSelectiveSuspend();
  traceBalance("swapMessages");
  return received;
}

// There are three ways to read. Streaming hands the read to a stopper. Asynchronous returns 0 with
// print-pending at once, leaving suspend disabled until `bulkReadCompletion` sees the end.
// Otherwise the read waits for completion, the abort handle or the time-out.
uint32_t zynCommLib::bulkReadImpl(uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint8_t /*key*/,
                                  uint32_t flags, int32_t* status) {
  int32_t ignored;
  if (!status) status = &ignored;
  if (!hasDevice()) {
    *status = kStatusSensorDisconnected;
    return 0;
  }
  // A read still pending on the record ends before the record serves again.
  endPrintRead();
  disableSelectiveSuspend();
  // Clearing the record and the event keeps an earlier signal from being taken as this read's
  // completion.
  printOverlapped_ = ZYN_OVERLAPPED{};
  bulkEvent_.Reset();
  printOverlapped_.event = &bulkEvent_;
  m_bufferLength = length;
  printBuffer_ = buffer;
  uint32_t bytes = 0;
  bool started = false;
  if (flags & kReadStreaming) {
    auto stop = std::make_shared<StreamStop>();
    started = StreamingPrintBulkRead(binding_, m_zynCommHandle, printPipe_, buffer, length, &bytes,
                                     &printOverlapped_, stop) != 0;
    if (started) stream_ = std::move(stop);
  } else {
    started = binding_.bulkRead(m_zynCommHandle, 0, printPipe_, 2, buffer, length, &bytes, &printOverlapped_) != 0;
    printPending_ = started;
  }
  if (!started) {
    tracef(kChTransport | kError, false, "zynCommLib(%u)::bulkReadImpl - read not started, error %u", unit_,
           plat::GetLastError());
    *status = kStatusPrintErrorUnknown;
  } else if (flags & kReadAsynchronous) {
    printTimeout_ = timeoutMs;
    printStart_ = plat::TickCount();
    *status = kStatusPrintPending;
    return 0;
  } else {
    // A print read with time-out 0 waits without limit.
    const Woke woke = waitCompletion(bulkEvent_, abort_, timeoutMs == 0 ? plat::kInfinite : timeoutMs);
    if (woke == Woke::Completed) {
      if (binding_.getOverlappedResult(m_zynCommHandle, &printOverlapped_, &bytes, 1)) {
        *status = kStatusPrintReady;
      } else {
        const uint32_t error = plat::GetLastError();
        *status = !hasDevice() || error == plat::kErrorDeviceNotConnected ? kStatusSensorDisconnected : kStatusTimeout;
      }
      printPending_ = false;
      endPrintRead();
    } else {
      *status = woke == Woke::TimedOut ? kStatusTimeout : kStatusSensorDisconnected;
    }
    // With the drain flag, a time-out is the expected end and is traced as information, not as an
    // error.
    if (*status == kStatusTimeout && (flags & kReadDrain)) {
      tracef(kChTransport, true, "zynCommLib(%u)::bulkReadImpl - drain ended by its time-out", unit_);
    } else if (*status != kStatusPrintReady) {
      tracef(kChTransport | kError, false, "zynCommLib(%u)::bulkReadImpl - print read failed, status %d", unit_,
             *status);
    }
    if (*status != kStatusPrintReady) {
      bytes = 0;
      endPrintRead();
    }
  }
  if (hasDevice()) enableSelectiveSuspend();
  traceBalance("bulkReadImpl");
  return bytes;
}

// Polls without waiting. A completed read gives its bytes and status print-ready. An incomplete
// result leaves it pending. A signal from the abort handle, or an abandoned wait, reports a
// disconnect.
uint32_t zynCommLib::bulkReadCompletion(int32_t* status) {
  int32_t ignored;
  if (!status) status = &ignored;
  if (!hasDevice()) {
    *status = kStatusSensorDisconnected;
    return 0;
  }
  uint32_t bytes = 0;
  const plat::WaitResult r =
      abort_ && abort_->Valid() ? plat::WaitAny({&bulkEvent_, abort_}, 0) : plat::WaitResult{plat::Wait(bulkEvent_, 0), 0};
  bool incomplete = r.status != plat::WaitStatus::Signaled;
  if (r.status == plat::WaitStatus::Signaled && r.index == 0) {
    if (binding_.getOverlappedResult(m_zynCommHandle, &printOverlapped_, &bytes, 1)) {
      printPending_ = false;
      *status = kStatusPrintReady;
      // A full buffer whose size is a multiple of 64, such as 4096 bytes, gets the extra
      // zero-length read.
      if (bytes == m_bufferLength && bytes % 64 == 0) {
        // Such a transfer ends with a zero-length packet: take it.
        uint32_t zero = 0;
        binding_.bulkRead(m_zynCommHandle, 0, printPipe_, 2, printBuffer_, 0, &zero, nullptr);
      }
    } else if (plat::GetLastError() == plat::kErrorIoIncomplete) {
      incomplete = true;
    } else {
      printPending_ = false;
      *status = kStatusSensorDisconnected;
      bytes = 0;
    }
  } else if (r.status == plat::WaitStatus::Signaled || r.status == plat::WaitStatus::Abandoned) {
    *status = kStatusSensorDisconnected;
    incomplete = false;
  }
  if (!incomplete) endPrintRead();
  if (incomplete) {
    // A `printTimeout_` of 0 lets polling go on without limit. Past the limit, the read ends with
    // a time-out and suspend is enabled again. A read still pending returns without enabling,
    // because the disable from `bulkReadImpl` stays in force until the read ends.
    if (printTimeout_ != 0 && plat::TicksSince(printStart_, plat::TickCount()) > printTimeout_) {
      endPrintRead();
      *status = kStatusTimeout;
      enableSelectiveSuspend();
      traceBalance("bulkReadCompletion");
      return 0;
    }
    *status = kStatusPrintPending;
    return 0;
  }
  if (hasDevice()) enableSelectiveSuspend();
  traceBalance("bulkReadCompletion");
  return bytes;
}

// Cancels all I/O on the record, then ends the print read and evens the suspend counts. The result
// is that of the cancel alone.
bool zynCommLib::bulkReadAbort() {
  if (!hasDevice()) return false;
  const bool ok = cancelIo();
  endPrintRead();
  balanceEnableds();
  return ok;
}

// Only a binding result of exactly 1 counts as success.
bool zynCommLib::cancelIo() { return hasDevice() && binding_.cancelIo(m_zynCommHandle) == 1; }

}  // namespace zynsvc
