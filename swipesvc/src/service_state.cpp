/*
 * Keeps the running service's state reachable process-wide and manages its table of unit handlers.
 * unitsAvailable counts units once and caches the count until cleanup sets it back to -1.
 * initSensors clears the table, then creates one handler per counted unit. Handlers are created,
 * looked up and removed under gServiceSensorHandlerMutex and handed out as shared pointers, so
 * taking one out of the table never destroys it under a caller that still holds it. A handler
 * whose shutdown fails is kept alive until the process exits. resumeOnDemand finishes a pending
 * resume when a request arrives.
 */
#include "service_state.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "plat/clock.h"
#include "sensor_handler.h"
#include "vutil/vtrace.h"

namespace zynsvc {

using vutil::kChService;
using vutil::kError;
using vutil::tracef;
using vutil::VLocker;

namespace {
std::atomic<ServiceState*> gState{nullptr};
// Starts at the default so clientLockWaitMs gives a usable wait before any ServiceState exists;
// readClientLockWait overwrites it.
std::atomic<uint32_t> gClientLockWaitMs{kDefaultClientLockWaitMs};
}

ServiceState* state() { return gState.load(); }
uint32_t clientLockWaitMs() { return gClientLockWaitMs.load(); }

// Two separate 4-byte reads at fixed offsets of the shared box; they describe one request only
// while the box's lock is held.
RequestId requestInBox(const vutil::VSharedMemory& box) {
  RequestId id;
  box.read(&id.sequence, 4, nullptr, offsetof(CommandBox, sequenceNumber));
  box.read(&id.client, 4, nullptr, kRequestClientOffset);
  return id;
}
void setState(ServiceState* s) { gState = s; }

// Members are built in declaration order before this body runs, so the setting-derived waits, the
// counts and eventNotifier already exist here.
ServiceState::ServiceState() {
  // Counters left by an earlier run that ended during a suspend must not keep
  // this one suspended.
  suspendResumeCount.exchange(0);
  inSuspendCount.exchange(0);
  // Go on once the notifier's window stands and holds its notification slot,
  // so that it has slot 0 before any client is answered, however busy the
  // machine.
  eventNotifier->waitForWindow(10000);
}

// Publishes the wait globally as well as returning it, because the member initializers that follow
// use clientLockWaitMs(). A value of 0 or below falls back to the default: a stored -5 gives
// 10000.
uint32_t ServiceState::readClientLockWait() {
  const int32_t lockWait =
      vutil::PersistentSetting("zynsvc", "ClientLockWait", static_cast<int32_t>(kDefaultClientLockWaitMs)).number();
  gClientLockWaitMs = lockWait > 0 ? static_cast<uint32_t>(lockWait) : kDefaultClientLockWaitMs;
  return gClientLockWaitMs.load();
}

// Same fallback rule: a stored 0 gives 200.
uint32_t ServiceState::readTTAPollInterval() {
  const int32_t interval = vutil::PersistentSetting("zynsvc", "TTAPollInterval", 200).number();
  return interval > 0 ? static_cast<uint32_t>(interval) : 200;
}

ServiceState::~ServiceState() {
  // Handlers go first, then the poll thread is stopped.
  cleanup();
  endPollThread();
}

std::shared_ptr<nav::NAV_MotionDetector> ServiceState::motionDetector(uint32_t unit) {
  // Bounds are checked before locking, so unit 8 or above returns null and takes no lock; a
  // detector is made lazily on first request.
  if (unit >= motionDetectors.size()) return nullptr;
  std::lock_guard guard(motionDetectorsLock);
  std::shared_ptr<nav::NAV_MotionDetector>& detector = motionDetectors[unit];
  if (!detector) detector = std::make_shared<nav::NAV_MotionDetector>(&nav::processRunningMaximum());
  return detector;
}

int ServiceState::unitsAvailable() {
  int units = unitsQueried.load();
  // A negative value means not yet counted; the count is taken at most once until cleanup resets
  // it to -1.
  if (units < 0) {
    VLocker mapLock(&gSensorMapHandler);
    mapLock.lock(clientLockWaitMs());
    // With no counter installed, the unit count is 0.
    units = unitCounter ? unitCounter() : 0;  // units above 7 get no handler
    unitsQueried = units;
    sensorMap.setUnitsAvailable(units);
  }
  return units;
}

std::shared_ptr<ServiceSensorHandler> ServiceState::getHandlerForUnit(uint32_t unit) {
  if (unit >= static_cast<uint32_t>(kMaxUnits)) {
    tracef(kChService | kError, false, "getHandlerForUnit - bad unit number %u", unit);
    return nullptr;
  }
  VLocker table(&gServiceSensorHandlerMutex);
  // A lock timeout also returns null, so callers cannot tell it apart from an empty slot.
  if (!table.lock(clientLockWaitMs())) return nullptr;
  return handlers[unit];
}

std::shared_ptr<ServiceSensorHandler> ServiceState::createHandlerForUnit(uint32_t unit,
                                                                         const std::string& deviceName) {
  if (unit >= static_cast<uint32_t>(kMaxUnits)) return nullptr;
  VLocker table(&gServiceSensorHandlerMutex);
  if (!table.lock(clientLockWaitMs())) return nullptr;
  // Only an empty slot gets a new handler; an existing one is returned as it is, and deviceName is
  // then unused.
  if (!handlers[unit]) {
    auto handler = std::make_shared<ServiceSensorHandler>(*this, unit, deviceName);
    if (!handler->threadsStarted()) {
      // A unit without its threads would leave every request for it unanswered.
      tracef(kChService | kError, false, "createHandlerForUnit(%u) - its threads cannot be started, no unit", unit);
      retireHandler(std::move(handler));
      return nullptr;
    }
    handlers[unit] = std::move(handler);
    sensorMap.markInserted(unit);
    // The handler enters the table whether or not it is opened; a suspended unit stays closed
    // until something opens it later.
    if (!suspended()) {
      resumeOnDemand();
      int32_t status = 0;
      // The open status is written to a local and not returned; the caller gets the handler either
      // way.
      handlers[unit]->open(unit, &status, false, false);
    } else {
      tracef(kChService, false, "createHandlerForUnit(%u) - suspended, not opened", unit);
    }
  }
  return handlers[unit];
}

void ServiceState::removeHandler(uint32_t unit) {
  if (unit >= static_cast<uint32_t>(kMaxUnits)) return;
  std::shared_ptr<ServiceSensorHandler> handler;
  {
    VLocker table(&gServiceSensorHandlerMutex);
    table.lock(clientLockWaitMs());
    // The handler is moved out under the table lock and retired after the lock is released, so the
    // table lock is not held while it shuts down.
    handler = std::move(handlers[unit]);
  }
  retireHandler(std::move(handler));
}

void ServiceState::retireHandler(std::shared_ptr<ServiceSensorHandler> handler) {
  if (handler && !handler->shutdown()) {
    // A thread of the unit still runs with the handler: it must outlive it.
    static auto* kept = new std::vector<std::shared_ptr<ServiceSensorHandler>>();
    static std::mutex keptLock;
    std::lock_guard guard(keptLock);
    kept->push_back(std::move(handler));
  }
}

int ServiceState::initSensors() {
  const int64_t started = plat::PerformanceCounter();
  cleanup();
  const int units = unitsAvailable();
  // Units beyond kMaxUnits are counted but get no handler.
  for (int i = 0; i < units && i < kMaxUnits; ++i) createHandlerForUnit(static_cast<uint32_t>(i), "");
  {
    // Emulation is off on the new units: the record's switch says so.
    VLocker lock(&mouseSettingsLock);
    // Keeps only the low 16 bits of the first word: 0x00010001 becomes 0x00000001. If the lock
    // times out, the record is left as it was.
    if (lock.lock(vutil::kLongLockMs)) mouseRecord[0] &= 0x0000FFFFu;
  }
  tracef(kChService, false, "initSensors - %d units in %.3f ms", units,
         double(plat::PerformanceCounter() - started) * 1000.0 / double(plat::PerformanceFrequency()));
  return units;
}

void ServiceState::cleanup() {
  for (uint32_t unit = 0; unit < static_cast<uint32_t>(kMaxUnits); ++unit) removeHandler(unit);
  // Setting -1 makes the next unitsAvailable count the units again.
  unitsQueried = -1;
  sensorMap.setUnitsAvailable(-1);
  VLocker lock(&mouseSettingsLock);
  if (lock.lock(vutil::kLongLockMs)) std::memset(mouseRecord, 0, sizeof mouseRecord);
}

bool ServiceState::signalCommand(uint32_t unit, const RequestId& request) {
  const std::shared_ptr<ServiceSensorHandler> handler = getHandlerForUnit(unit);
  // A closed handler is treated like a missing one, and the hook never runs for it.
  if (!handler || handler->closed()) return false;
  if (beforeHandOver) beforeHandOver(unit);
  return handler->signalCommand(request);
}

void ServiceState::resumeOnDemand() {
  // Nothing to resume: no need for the lock (the count is checked again under it).
  if (static_cast<int32_t>(suspendResumeCount.value()) <= 0) return;
  VLocker lock(&suspendResumeMutex);
  if (!lock.lock(clientLockWaitMs())) return;
  // Checked again under the lock because another thread may have finished the resume since the
  // first check.
  if (static_cast<int32_t>(suspendResumeCount.value()) > 0) handleResume();
}

}  // namespace zynsvc
