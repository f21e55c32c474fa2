/*
 * Serves one sensor unit for the service through a Sensor made on first use and two threads that
 * answer clients in other processes over shared memory and named events. The command thread wakes
 * when signalCommand records a request id, serves the matching request from the service's
 * CommandBox and writes the reply back only while the box still holds that request. The print-read
 * thread takes each BulkReadHeader from the unit's mailbox, starts, completes or aborts a print
 * read, writes the result back and sets the available event. shutdown ends waits, closes the unit
 * and ends both threads before it destroys the sensor.
 */
#include "sensor_handler.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "plat/clock.h"
#include "plat/process.h"
#include "service_state.h"
#include "sensor_info.h"
#include "vutil/persistent_setting.h"
#include "vutil/vtrace.h"

namespace zynsvc {

using vutil::kChBulk;
using vutil::kChService;
using vutil::kError;
using vutil::tracef;
using vutil::VLocker;

namespace {

// A successful ping counts for this long: after a ping at tick 1000, isOpen answers print-ready
// without asking the sensor until tick 61000.
constexpr uint32_t kPingValidMs = 60000;

// Zyn101\SwipeDirection: 0, 1 or 2; any other value counts as 0.
uint32_t swipeDirectionSetting() {
  const int32_t value = vutil::PersistentSetting("Zyn101", "SwipeDirection", 0).number();
  return value >= 0 && value <= 2 ? static_cast<uint32_t>(value) : 0;
}

// unitName("command ", 3) gives "command 3"; each named object of a unit carries its number, so
// units never share one.
std::string unitName(const char* stem, uint32_t unit) { return stem + std::to_string(unit); }

}  // namespace

ServiceSensorHandler::ServiceSensorHandler(ServiceState& service, uint32_t unit,
                                           const std::string& deviceName)
    : service_(service), m_unitNumber(unit), deviceName_(deviceName), swipeDirection_(swipeDirectionSetting()) {
  const std::string sensorMutexBase = "SensorMutex_" + std::to_string(unit);
  m_pSensorMutex = std::make_unique<vutil::VMutex>(sensorMutexBase.c_str(), "ServiceSensorHandler", true);
  abortEvent_.open(unitName("Global\\zynsvcBulkReadWorkerAbortEvent_", unit));
  abortDoneEvent_.open(unitName("Global\\zynsvcBulkReadWorkerAbortDoneEvent_", unit));
  bulkDeathEvent_.open(unitName("Global\\zynsvcBulkReadWorkerThreadDeathEvent_", unit));
  commandEvent_.open(unitName("Global\\zynsvcCommandWorkerThreadEvent_", unit));
  commandDeathEvent_.open(unitName("Global\\zynsvcCommandWorkerThreadDeathEvent_", unit));
  // The mailbox of this unit's print requests: a header, and the print image behind it.
  m_pBulkReadMailbox = std::make_unique<vutil::VSharedMemory>(
      kBulkReadMailboxBytes, unitName(kBulkReadMailboxStem, unit));
  bulkReadEvent_.open(unitName(kBulkReadEventStem, unit));
  bulkReadAvailableEvent_.open(unitName(kBulkReadAvailableEventStem, unit));
  // Running from its start, so that a client asking right after sees it so.
  bulkReadRunning_ = true;
  // With &&, the print-read thread starts only once the command thread has started; when the
  // threads do not both start, no sensor is made or opened here.
  threadsStarted_ =
      vutil::startThread(m_commandThread, unitName("command ", unit), [this] { commandWorker(); }) &&
      vutil::startThread(m_bulkReadThread, unitName("print-read ", unit), [this] { bulkReadWorker(); });
  if (!threadsStarted_) {
    bulkReadRunning_ = false;
    return;
  }

  // The threads run with the handler: nothing thrown here may leave it.
  int32_t status = kStatusSensorDisconnected;
  try {
    Sensor* sensor = getSensor();
    if (!sensor) {
      tracef(kChService | kError, false, "ServiceSensorHandler(%u) - no sensor, status %d", unit, status);
    } else if (deviceName_.empty()) {
      if (isOpen() == kStatusPrintReady) deviceName_ = sensor->deviceName();
    } else if (sensor->open(&status, unit, false, false)) {
      deviceName_ = sensor->deviceName();
    } else {
      tracef(kChService | kError, false, "ServiceSensorHandler(%u) - open failed, status %d", unit, status);
    }
  } catch (const std::exception& e) {
    tracef(kChService | kError, false, "ServiceSensorHandler(%u) - exception at its sensor: %s", unit, e.what());
  }
}

ServiceSensorHandler::~ServiceSensorHandler() { shutdown(); }

bool ServiceSensorHandler::shutdown() {
  // Only the first call does the work; later ones, the destructor's included, return true at once.
  // closed_ also turns away getSensor, stopBulkReadWorker and restartBulkReadWorker from here on.
  if (closed_.exchange(true)) return true;
  // Its threads end before anything they use; the wait for them is made
  // outside the mouse lock, so that a request that starts or stops the
  // emulation meanwhile finds the unit closed at once.
  std::unique_ptr<nav::MouseEmulation> mouse;
  {
    // The emulation is moved out under its lock and destroyed after it, so the lock is not held
    // while it ends.
    std::lock_guard guard(mouseLock_);
    mouse = std::move(mouse_);
  }
  mouse.reset();
  service_.dropListener(*this);
  // End every wait of the sensor first, so that a command or print read in
  // progress gives the unit lock back soon; the unit is going, and so is
  // whatever its threads still ask of the sensor.
  if (Sensor* sensor = liveSensor_.load()) sensor->abortWaits();
  // Each lock is tried for at most kThreadEndWaitMs, and the unit lock only once the table lock is
  // held.
  VLocker table(&service_.gServiceSensorHandlerMutex);
  VLocker unitLock(m_pSensorMutex.get());
  const bool locked = table.lock(kThreadEndWaitMs) && unitLock.lock(kThreadEndWaitMs);
  if (!locked)
    tracef(kChService | kError, false, "~ServiceSensorHandler(%u) - cannot take its locks", m_unitNumber);
  // timesOpened_ is cleared so that close shuts the sensor however many opens were counted; at 3
  // it would otherwise only drop to 2.
  if (locked && sensor_) {
    sensor_->cancelIo();
    timesOpened_.reset();
    int32_t status;
    close(m_unitNumber, &status);
  }
  // Both threads leave their waits; with closed_ set, deathAskedByAnother no longer ignores these
  // events.
  commandDeathEvent_.set();
  bulkDeathEvent_.set();
  // Neither lock is held while the unit's threads end: the service's other
  // threads wait for these locks no longer than a client waits for them.
  if (locked) unitLock.unlock();
  // The table lock may be held even when the unit lock was not taken.
  if (table.locked()) table.unlock();
  bool ended;
  {
    // Under workerLock_, so no stop or restart of the print-read thread runs meanwhile.
    std::lock_guard guard(workerLock_);
    ended = endThread(m_bulkReadThread, bulkDone_);
  }
  // Freed only after the print-read thread has ended, since that thread reads and writes the
  // mailbox.
  m_pBulkReadMailbox.reset();
  bulkReadAvailableEvent_.set();  // a client waiting for a print wakes
  // endThread stands on the left so the command thread is waited for even when the print-read
  // thread was not ended.
  ended = endThread(m_commandThread, commandDone_) && ended;
  // Users that still hold the handler find no sensor from here on.
  if (unitLock.lock(kThreadEndWaitMs)) {
    // The sensor leaves the handler under sensorLifeLock_, so withExistingSensor either runs
    // before it goes or finds none; it is destroyed outside that lock, still under the unit lock.
    std::unique_ptr<Sensor> sensor;
    {
      std::lock_guard life(sensorLifeLock_);
      liveSensor_ = nullptr;
      sensor = std::move(sensor_);
    }
    sensor.reset();
    unitLock.unlock();
  } else {
    tracef(kChService | kError, false, "~ServiceSensorHandler(%u) - the sensor stays", m_unitNumber);
  }
  // From here open and close refuse every real unit number.
  m_unitNumber = static_cast<uint32_t>(-1);
  return ended;
}

void ServiceSensorHandler::stopBulkReadWorker() {
  std::lock_guard guard(workerLock_);
  if (closed_ || !m_bulkReadThread.joinable()) return;
  // Tells the worker that this death event is its own to honour rather than one set by another
  // process.
  workerStopAsked_ = true;
  bulkDeathEvent_.set();
  // Joined only when it ended in time; otherwise it stays joinable and restartBulkReadWorker
  // checks it again.
  if (plat::Wait(bulkDone_, kThreadEndWaitMs) == plat::WaitStatus::Signaled)
    m_bulkReadThread.join();
  else
    tracef(kChBulk | kError, false, "ServiceSensorHandler(%u) - the print-read thread did not end", m_unitNumber);
}

void ServiceSensorHandler::restartBulkReadWorker() {
  std::lock_guard guard(workerLock_);
  if (closed_) return;
  workerStopAsked_ = false;
  if (m_bulkReadThread.joinable()) {
    // One that did not end when asked goes on serving.
    if (plat::Wait(bulkDone_, 0) != plat::WaitStatus::Signaled) return;
    m_bulkReadThread.join();
  }
  // Both are cleared before the new thread starts, so it does not end at once on the old thread's
  // death event.
  bulkDeathEvent_.reset();
  bulkDone_.Reset();
  bulkReadRunning_ = true;
  if (!vutil::startThread(m_bulkReadThread, unitName("print-read ", m_unitNumber), [this] { bulkReadWorker(); })) {
    // Its print requests stay unanswered; CheckUnitWorker tells so.
    bulkReadRunning_ = false;
    bulkDone_.Set();
  }
}

// A thread that does not end in time is detached, since destroying a joinable std::thread ends the
// process; the result is then false.
bool ServiceSensorHandler::endThread(std::thread& thread, const plat::Event& done) {
  if (!thread.joinable()) return true;
  if (plat::Wait(done, kThreadEndWaitMs) == plat::WaitStatus::Signaled) {
    thread.join();
    return true;
  }
  tracef(kChService | kError, false, "ServiceSensorHandler(%u) - a thread did not end", m_unitNumber);
  thread.detach();
  return false;
}

// Returns null when the unit lock times out or the handler is closed. The sensor is made once,
// under the service's creation lock; when that lock times out, or the factory makes nothing,
// sensor_ stays empty and the next call tries again.
Sensor* ServiceSensorHandler::getSensor() {
  VLocker unitLock(m_pSensorMutex.get());
  if (!unitLock.lock(clientLockWaitMs()) || closed_) return nullptr;
  if (!sensor_) {
    VLocker creation(&service_.sensorCreationLock);
    if (creation.lock(vutil::kLongLockMs)) {
      int32_t status = 0;
      std::unique_ptr<Sensor> made(Sensor::factory(&service_.sensorGroup, &status, "zynusb.DLL", "Ostrel Sensor",
                                                   deviceName_, static_cast<int>(m_unitNumber), 254, false, false));
      // sensor_ and liveSensor_ change together under sensorLifeLock_, which shutdown and
      // withExistingSensor also take.
      std::lock_guard life(sensorLifeLock_);
      sensor_ = std::move(made);
      liveSensor_ = sensor_.get();
      tracef(kChService, true, "ServiceSensorHandler(%u)::getSensor - factory status %d", m_unitNumber,
             status);
    }
  }
  return sensor_.get();
}

// Busy means the unit lock timed out, NoSensor that none could be had; use runs with the unit lock
// held.
ServiceSensorHandler::SensorUse ServiceSensorHandler::withSensor(const std::function<void(Sensor&)>& use) {
  VLocker unitLock(m_pSensorMutex.get());
  if (!unitLock.lock(clientLockWaitMs())) {
    tracef(kChService | kError, false, "ServiceSensorHandler(%u) - the unit lock stays taken", m_unitNumber);
    return SensorUse::Busy;
  }
  Sensor* sensor = getSensor();
  if (!sensor) return SensorUse::NoSensor;
  use(*sensor);
  return SensorUse::Used;
}

// Takes no unit lock and never makes a sensor; the life lock keeps the sensor from being destroyed
// while use runs.
bool ServiceSensorHandler::withExistingSensor(const std::function<void(Sensor&)>& use) {
  std::lock_guard life(sensorLifeLock_);
  if (!sensor_) return false;
  use(*sensor_);
  return true;
}

// Refused once the command thread has stopped taking requests. handed_ holds one id: a second
// signal before the thread reads it replaces the first.
bool ServiceSensorHandler::signalCommand(const RequestId& id) {
  std::lock_guard guard(handedLock_);
  if (!takingRequests_) return false;
  handed_ = id;
  commandEvent_.set();
  return true;
}

// A failed ping answers disconnected and leaves the last ping time as it was.
int32_t ServiceSensorHandler::isOpen() {
  if (!sensor_ || !sensor_->isOpen()) return kStatusSensorDisconnected;
  const uint32_t now = plat::TickCount();
  if (pinged_ && plat::TicksSince(lastPing_, now) < kPingValidMs) return kStatusPrintReady;
  if (!sensor_->ping()) return kStatusSensorDisconnected;
  pinged_ = true;
  lastPing_ = now;
  return kStatusPrintReady;
}

// A unit already print-ready counts as opened again; each successful open raises timesOpened_, and
// each close undoes one.
bool ServiceSensorHandler::open(uint32_t unit, int32_t* status, bool disableFlashUpdate,
                                bool skipConfigure) {
  if (unit != m_unitNumber || !getSensor()) {
    *status = kStatusSensorDisconnected;
    return false;
  }
  const int32_t test = isOpen();
  bool ok = test == kStatusPrintReady;
  if (ok)
    *status = test;
  else
    ok = sensor_->open(status, unit, disableFlashUpdate, skipConfigure);
  if (ok) {
    service_.sensorMap.markOpen(unit, sensor_.get());
    ++timesOpened_;
  }
  return ok;
}

// Other units' calls leave status untouched. Opened twice, the first close drops the count to 1
// and returns; the second drops it to 0 and closes the sensor; at 0 the sensor is closed at once.
void ServiceSensorHandler::close(uint32_t unit, int32_t* status) {
  if (unit != m_unitNumber) return;
  *status = kStatusSuccess;
  if (!sensor_) {
    if (timesOpened_ != 0) timesOpened_.reset();
    return;
  }
  if (timesOpened_ != 0 && --timesOpened_ > 0) return;
  stopMouseEmulation();
  sensor_->close();
  service_.sensorMap.markClosed(unit);
  m_printScanSequenceNumber.reset();
  if (sensor_->isOpen())
    tracef(kChService | kError, false, "ServiceSensorHandler(%u)::close - the sensor is still open", unit);
}

// Without the unit lock, which whoever holds the sensor may keep: the sensor
// object lives until the teardown, which first ends every thread that calls
// this (the unit's own and its mouse emulation's).
void ServiceSensorHandler::cancelFingerprint() {
  // printActive_ counts print reads started and not yet ended or cancelled.
  if (printActive_ == 0) return;
  Sensor* sensor = liveSensor_.load();
  if (!sensor) {
    tracef(kChBulk | kError, false, "ServiceSensorHandler(%u)::cancelFingerprint - no sensor", m_unitNumber);
    return;
  }
  sensor->abortPrintAcquisition();
  sensor->cancelIo();
  --printActive_;
}

bool ServiceSensorHandler::signalCancelFingerprint() {
  // Every level of the unit lock this thread holds is given up, because the print-read thread
  // takes that lock to cancel; the same number is taken back afterwards.
  int released = 0;
  while (m_pSensorMutex->heldByCaller()) {
    m_pSensorMutex->release();
    ++released;
  }
  bool done = false;
  if (abortEvent_.valid()) {
    abortEvent_.set();
    // The print-read thread sets the done event after it has written its answer for the abort.
    if (vutil::watchAny({abortDoneEvent_}, 1000).status == plat::WaitStatus::Signaled) {
      abortDoneEvent_.reset();
      done = true;
    } else {
      tracef(kChBulk | kError, false, "ServiceSensorHandler(%u) - the print read did not abort in time",
             m_unitNumber);
    }
  }
  for (int i = 0; i < released; ++i) m_pSensorMutex->acquire();
  return done;
}

bool ServiceSensorHandler::isCurrentPrintRequest(const BulkReadHeader& header) {
  // The three values must match those recorded when the print read was started.
  const bool current = header.fingerprintSequenceNumber == m_printScanSequenceNumber.value() &&
                       header.processID == m_printScanProcessID &&
                       header.threadID == m_printScanThreadID;
  if (!current)
    tracef(kChBulk | kError, false, "ServiceSensorHandler(%u) - not the current print request (%u)",
           m_unitNumber, header.fingerprintSequenceNumber);
  return current;
}

// Its death event is a named one that another process may set: only the
// handler's own shutdown ends the thread.
bool ServiceSensorHandler::deathAskedByAnother(vutil::VEvent& death) {
  // During shutdown the event is honoured; otherwise it is reset and the wait goes on.
  if (closed_.load()) return false;
  death.reset();
  tracef(kChService | kError, false, "ServiceSensorHandler(%u) - a death event set by another process, ignored",
         m_unitNumber);
  return true;
}

void ServiceSensorHandler::commandWorker() {
  // One copy of the box for the thread's whole life, kept on the heap.
  const auto copy = std::make_unique<CommandBox>();
  for (bool last = false; !last;) {
    bool handed = false;
    // With the service no longer alive, nothing is handed and the worker ends.
    if (service_.gAliveCounter != 0) {
      const plat::WaitResult woke = vutil::watchAny({commandEvent_, commandDeathEvent_, service_.serviceKilled});
      if (woke.status == plat::WaitStatus::Signaled && woke.index == 1 && deathAskedByAnother(commandDeathEvent_))
        continue;
      // Index 0 is the command event; the service's killed event ends the worker.
      handed = woke.status == plat::WaitStatus::Signaled && woke.index == 0;
    }
    if (!handed) {
      // The worker ends: nothing is handed over from here on, and a request
      // handed over before that is still answered (without a sensor).
      std::lock_guard guard(handedLock_);
      // Under handedLock_, so signalCommand refuses from here on; a request signalled before this
      // still has the event set and is served as the last one.
      takingRequests_ = false;
      if (vutil::watchAny({commandEvent_}, 0).status != plat::WaitStatus::Signaled) break;
      last = true;
    }
    // Reset before serving, so a request handed over meanwhile sets it again and is seen on the
    // next turn.
    commandEvent_.reset();
    serveHanded(*copy);
  }
  commandDone_.Set();
}

void ServiceSensorHandler::serveHanded(CommandBox& copy) {
  // Another process may hold the unit lock: the request is then answered
  // with the lock's time-out status.
  VLocker unitLock(m_pSensorMutex.get());
  // The outcome is kept: without the unit lock the request is still answered, with the lock
  // status.
  const bool unitHeld = unitLock.lock(clientLockWaitMs());
  vutil::VSharedMemory* box = service_.commandBox.get();
  VLocker boxLock(box ? box->mutex() : nullptr);
  if (!box || !boxLock.lock(clientLockWaitMs())) {
    tracef(kChService | kError, false, "CommandWorker(%u) - cannot take the CommandBox", m_unitNumber);
    return;
  }
  // A command's reply fills the front of the data, all the command needs is
  // before it: only those parts cross; the box stays locked meanwhile, so
  // the rest of it is as the copy would have it.
  box->read(&copy, kCommandBoxHeaderBytes);
  RequestId handed;
  {
    std::lock_guard guard(handedLock_);
    handed = handed_;
  }
  // The request handed over may have been given up and replaced by one for
  // another unit: that one is not this thread's to answer.
  if (requestIdOf(copy) != handed) {
    tracef(kChService | kError, false, "CommandWorker(%u) - request %u is gone, %u stands in the box",
           m_unitNumber, handed.sequence, copy.sequenceNumber);
    return;
  }
  // Requests other than SendCommand take the whole data after the header.
  const bool command = copy.requestType == kSendCommand;
  if (!command) box->read(copy.data, sizeof copy.data, nullptr, kCommandBoxHeaderBytes);
  // Failed unless serving sets another status.
  copy.status = kStatusFailed;
  bool replied = false;  // a SendCommand's reply stands in the copy's data
  try {
    if (copy.unitNumber != m_unitNumber) {
      tracef(kChService | kError, false, "CommandWorker(%u) - incorrect unit number %u", m_unitNumber,
             copy.unitNumber);
    } else if (!unitHeld) {
      tracef(kChService | kError, false, "CommandWorker(%u) - the unit lock stays taken", m_unitNumber);
      copy.status = kStatusLockNotAcquired;
      // No reply bytes are written back.
      if (command) copy.replyLength = 0;
    } else {
      replied = serveCommand(copy);
    }
  } catch (...) {
    tracef(kChService | kError, false, "CommandWorker(%u) - exception serving %s", m_unitNumber,
           requestName(copy.requestType));
  }
  // Written back only while the box holds the same request: all of it for other requests, the
  // header plus the reply for a SendCommand that was served.
  const RequestId now = requestInBox(*box);
  if (now == requestIdOf(copy))
    box->write(&copy, !command ? sizeof(CommandBox) : kCommandBoxHeaderBytes + (replied ? replyDataBytes(copy) : 0));
  else
    tracef(kChService | kError, false, "CommandWorker(%u) - sequence number %u changed to %u",
           m_unitNumber, copy.sequenceNumber, now.sequence);
  boxLock.unlock();
  // Set even when nothing was written, so the waiting client wakes.
  service_.receiveReplyEvent.set();
}

bool ServiceSensorHandler::serveCommand(CommandBox& box) {
  Sensor* sensor = getSensor();
  switch (box.requestType) {
    case kSendCommand: {
      // The reply room is capped before the command length is checked, so a refused command also
      // comes back with capped room and, then, 0.
      box.replyLength = std::min(box.replyLength, kMaxCommandBytes);
      if (box.commandLength > kMaxCommandBytes) {
        box.replyLength = 0;
        tracef(kChService | kError, false, "CommandWorker(%u) - command length %u refused", m_unitNumber,
               box.commandLength);
        return false;
      }
      // Without a sensor the request stays as it came (its reply room capped), answered -1.
      if (!sensor) return false;
      uint32_t replyLength = 0;
      box.status = sensor->sendCommandGetReply(box.command, box.commandLength, box.data, box.replyLength,
                                               &replyLength, box.timeoutMS);
      box.replyLength = replyLength;
      return true;
    }
    case kSendIOCTL: {
      uint32_t code;
      // The control code is the command's first four bytes, in host byte order.
      std::memcpy(&code, box.command, 4);
      if (!sensor) return false;
      // The two selective-suspend codes go to the sensor's own calls; any other code must pass
      // clientControlCodeAllowed, and a refused one leaves the status failed.
      if (code == kIoctlEnableSelectiveSuspend)
        box.status = sensor->enableSelectiveSuspend();
      else if (code == kIoctlDisableSelectiveSuspend)
        box.status = sensor->disableSelectiveSuspend();
      else if (clientControlCodeAllowed(code))
        sensor->deviceIOControl(code, &box.status);
      else
        tracef(kChService | kError, false, "CommandWorker(%u) - control code 0x%x refused", m_unitNumber, code);
      // Every request but SendCommand returns false, so the whole box is written back.
      return false;
    }
    case kCheckUnit:
    case kOpenUnit: {
      // Both open the unit when it is not print-ready; only OpenUnit takes the flags from its
      // first two data bytes.
      int32_t status = isOpen();
      if (status != kStatusPrintReady) {
        const bool flags = box.requestType == kOpenUnit;
        open(m_unitNumber, &status, flags && box.data[0], flags && box.data[1]);
      }
      box.status = status;
      return false;
    }
    case kCloseUnit:
      box.status = kStatusSuccess;
      return false;
    case kResetUnit:
      if (sensor) {
        sensor->reset();
        box.status = kStatusSuccess;
      }
      return false;
    case kBulkReadAbort:
      // The abort acts only when the sequence number names the current print; either way the
      // answer is success.
      if (box.fingerprintSequenceNumber == m_printScanSequenceNumber.value()) signalCancelFingerprint();
      box.status = kStatusSuccess;
      return false;
    case kGetSensorInfo: {
      VLocker info(&service_.sensorInfoLock);
      // Success needs a sensor, the service's info lock and a filled data area.
      if (sensor && info.lock(vutil::kLongLockMs) && fillSensorInfo(*sensor, box.data))
        box.status = kStatusSuccess;
      return false;
    }
    case kSwitchToISPMode:
      if (sensor && sensor->switchToLoader()) box.status = kStatusSuccess;
      return false;
    default:
      tracef(kChService | kError, false, "CommandWorker(%u) - INVALID REQUEST %u", m_unitNumber, box.requestType);
  }
  return false;
}

void ServiceSensorHandler::bulkReadWorker() {
  // The header first; the print area behind it comes with the first print
  // request, so that a unit never asked for a print holds no print memory.
  std::vector<uint8_t> image(sizeof(BulkReadHeader), 0);
  auto* header = reinterpret_cast<BulkReadHeader*>(image.data());
  vutil::VSharedMemory* mailbox = m_pBulkReadMailbox.get();
  // Ends when the thread is asked to stop, the service stops being alive or a stop reason below
  // clears bulkReadRunning_.
  while (bulkReadRunning_ && service_.gAliveCounter != 0) {
    // The mailbox and its events are the clients': whatever another process
    // did to them, they are made anew and the thread goes on.
    const plat::WaitResult woke = vutil::watchAny(
        {bulkReadEvent_, abortEvent_, bulkDeathEvent_, service_.serviceKilled}, vutil::kWatchStepMs);
    // A wait step with nothing signalled only checks the mailbox.
    if (woke.status == plat::WaitStatus::TimedOut) {
      mailbox->renewIfDamaged();
      continue;
    }
    if (woke.status == plat::WaitStatus::Signaled && woke.index == 2 && !workerStopAsked_ &&
        deathAskedByAnother(bulkDeathEvent_))
      continue;
    // The event that woke the thread is reset; the service's killed event is left as it is.
    if (woke.status == plat::WaitStatus::Signaled && woke.index <= 2)
      (woke.index == 0 ? bulkReadEvent_ : woke.index == 1 ? abortEvent_ : bulkDeathEvent_).reset();
    // 0 is a print request, 1 an abort, 2 the death event, 3 the killed event or a failed wait.
    const int reason = woke.status == plat::WaitStatus::Signaled ? static_cast<int>(woke.index) : 3;
    bool write = true;
    try {
      // The cancel comes before the mailbox is read, under the unit lock that
      // signalCancelFingerprint gives up for it.
      if (reason == 1) {
        VLocker unitLock(m_pSensorMutex.get());
        if (unitLock.lock(clientLockWaitMs()))
          cancelFingerprint();
        else
          tracef(kChBulk | kError, false, "BulkReadWorker(%u) - the unit lock stays taken, no abort", m_unitNumber);
      }
      mailbox->renewIfDamaged();
      VLocker boxLock(mailbox->mutex());
      if (!boxLock.lock(clientLockWaitMs())) {
        tracef(kChBulk | kError, false, "BulkReadWorker(%u) - cannot take the mailbox", m_unitNumber);
        if (reason == 1) abortDoneEvent_.set();
        // Death or a kill ends the thread even without the mailbox; continue skips the available
        // event at the loop's end.
        if (reason >= 2) bulkReadRunning_ = false;
        continue;
      }
      if (!mailbox->read(header, sizeof(BulkReadHeader))) {
        tracef(kChBulk | kError, false, "BulkReadWorker(%u) - the mailbox is being made anew", m_unitNumber);
        if (reason == 1) abortDoneEvent_.set();
        continue;
      }
      // Cleared so that only a suspended answer carries a retry time.
      header->retryAfterMS = 0;
      if (reason == 0) {
        if (service_.suspended()) {
          header->status = kStatusSuspended;
          header->retryAfterMS = kRetryAfterSuspendedMs;
          header->bytesRead = 0;  // the image holds an earlier print
        } else {
          service_.resumeOnDemand();
          VLocker unitLock(m_pSensorMutex.get());
          const bool unitHeld = unitLock.lock(clientLockWaitMs());
          Sensor* sensor = unitHeld ? getSensor() : nullptr;
          if (!unitHeld) {
            tracef(kChBulk | kError, false, "BulkReadWorker(%u) - the unit lock stays taken", m_unitNumber);
            header->status = kStatusLockNotAcquired;
            header->bytesRead = 0;
          } else if (!sensor) {
            tracef(kChBulk | kError, false, "BulkReadWorker(%u) - no sensor", m_unitNumber);
            // The mailbox stays as the client left it; the available event is still set.
            write = false;
          } else if (header->requestType == 1) {
            // Type 1 finishes a print read started earlier; the count of active reads drops once
            // it is no longer pending.
            if (isCurrentPrintRequest(*header)) {
              header->bytesRead = sensor->bulkReadCompletion(&header->status);
              if (header->status != kStatusPrintPending) --printActive_;
            } else {
              header->status = kStatusNotCurrentPrint;
              header->bytesRead = 0;
            }
          } else if (header->requestType == 0) {
            int waited = 0;
            while (sensor->isCalibrating() && waited < 5000) plat::Sleep(50), waited += 50;
            if (sensor->isCalibrating()) {
              header->status = kStatusHardwareNotReady;
              header->bytesRead = 0;
            } else {
              // The image grows once to the full mailbox; the header pointer is taken again
              // because resize may move the data.
              if (image.size() < kBulkReadMailboxBytes) {
                image.resize(kBulkReadMailboxBytes, 0);
                header = reinterpret_cast<BulkReadHeader*>(image.data());
              }
              // A client's print takes the sensor back from mouse emulation.
              stopMouseEmulation();
              // An earlier print read still running is cancelled, which lowers the count, before
              // this one is counted.
              cancelFingerprint();
              ++printActive_;
              // The client must quote this number when it completes or aborts the read.
              header->fingerprintSequenceNumber = ++m_printScanSequenceNumber;
              m_printScanProcessID = header->processID;
              m_printScanThreadID = header->threadID;
              // Whole lines only, never beyond the mailbox's data.
              const uint32_t length = vutil::clampPrintBufferLength(header->bufferLength);
              header->bytesRead = sensor->bulkRead(
                  image.data() + sizeof(BulkReadHeader), length, header->readTimeout, header->ignoredWord,
                  header->ignoredByte, &header->status, header->lineCount, header->triggerFlag,
                  header->waitFlag, header->timeoutFlag, header->lineStatusOption, header->printMode,
                  header->testPattern);
              // Capped so the write below stays inside the image.
              if (header->bytesRead > length) header->bytesRead = length;
            }
          } else {
            tracef(kChBulk | kError, false, "BulkReadWorker(%u) - improper request type %u", m_unitNumber,
                   header->requestType);
            header->status = kStatusFailed;
            header->bytesRead = 0;
          }
        }
      } else {
        // An abort, death or kill is answered as no current print.
        header->status = kStatusNotCurrentPrint;
        header->bytesRead = 0;
        if (reason >= 2) bulkReadRunning_ = false;
      }
      // The image may still be only the header when no print was ever asked for.
      if (write) mailbox->write(image.data(), std::min<size_t>(image.size(), sizeof(BulkReadHeader) + header->bytesRead));
      boxLock.unlock();
      // Set after the mailbox is unlocked, so the waiter finds the answer written.
      if (reason == 1) abortDoneEvent_.set();
    } catch (...) {
      tracef(kChBulk | kError, false, "BulkReadWorker(%u) - exception", m_unitNumber);
    }
    // Set once for each wake served, also after an exception.
    bulkReadAvailableEvent_.set();
  }
  bulkReadRunning_ = false;
  // Set last; stopBulkReadWorker, restartBulkReadWorker and endThread wait for it.
  bulkDone_.Set();
}

}  // namespace zynsvc
