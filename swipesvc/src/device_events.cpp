// Sensors that come and go, and the machine's suspend and resume.
#include <strings.h>

#include <exception>

#include "sensor_handler.h"
#include "service_state.h"
#include "vutil/vtrace.h"

namespace zynsvc {

using vutil::kChPower;
using vutil::kError;
using vutil::tracef;
using vutil::VLocker;

namespace {

// The first unit whose handler matches, in unit order; -1 when none does.
template <class Match>
int findUnit(ServiceState& service, Match match) {
  // Each handler is looked up on its own; the shared_ptr copy keeps it alive while match runs.
  for (int unit = 0; unit < kMaxUnits; ++unit) {
    const std::shared_ptr<ServiceSensorHandler> handler = service.getHandlerForUnit(static_cast<uint32_t>(unit));
    if (handler && match(*handler)) return unit;
  }
  return -1;
}

// Destroys the unit's handler and tells the map and, when asked, the clients.
void removeUnit(ServiceState& service, int unit, bool notify) {
  // Clients are told only after the handler, its map entry and the unit count are updated.
  service.removeHandler(static_cast<uint32_t>(unit));
  service.sensorMap.markRemoved(static_cast<uint32_t>(unit));
  service.unitsQueried = -1;
  service.unitsAvailable();
  if (notify) service.notifications.notifyAll(kDeviceRemoved, static_cast<uint32_t>(unit));
  tracef(kChPower, false, "device removal - unit %d removed", unit);
}

// Runs an insertion or removal: what it throws is traced and goes no further
// (the control handler's thread has no one to hand it to).
template <class Work>
void catchingAll(const char* what, Work work) {
  // The catch of anything else keeps exceptions of any type from leaving the calling thread.
  try {
    work();
  } catch (const std::exception& e) {
    tracef(kChPower | kError, false, "%s - exception: %s", what, e.what());
  } catch (...) {
    tracef(kChPower | kError, false, "%s - exception", what);
  }
}

}  // namespace

void ServiceState::handleDeviceRemoval(const std::string& deviceName, bool notify) {
  catchingAll("handleDeviceRemoval", [&] { removeByName(deviceName, notify); });
}

void ServiceState::removeByName(const std::string& deviceName, bool notify) {
  VLocker insertDelete(&gInsertDeleteMutex);
  // When the lock is not had within clientLockWaitMs, the removal is traced and dropped, not
  // retried.
  if (!insertDelete.lock(clientLockWaitMs())) {
    tracef(kChPower | kError, false, "handleDeviceRemoval - gInsertDeleteMutex not taken");
    return;
  }
  auto byName = [&](ServiceSensorHandler& h) { return strcasecmp(h.deviceName().c_str(), deviceName.c_str()) == 0; };
  // The search starts again at unit 0 after each removal, so every handler whose name matches
  // regardless of case goes ("USB#A" matches "usb#a"); it ends when findUnit gives -1.
  for (int unit; (unit = findUnit(*this, byName)) >= 0;) removeUnit(*this, unit, notify);
  tracef(kChPower, false, "handleDeviceRemoval - no (further) handler for %s", deviceName.c_str());
}

void ServiceState::handleDeviceRemoval(uint64_t deviceHandle) {
  catchingAll("handleDeviceRemoval", [&] { removeByHandle(deviceHandle); });
}

void ServiceState::removeByHandle(uint64_t deviceHandle) {
  VLocker insertDelete(&gInsertDeleteMutex);
  if (!insertDelete.lock(clientLockWaitMs())) {
    tracef(kChPower | kError, false, "handleDeviceRemoval - gInsertDeleteMutex not taken");
    return;
  }
  auto byHandle = [&](ServiceSensorHandler& h) {
    bool match = false;
    // match starts false, so a handler for which withSensor does not run the lambda never matches.
    h.withSensor([&](Sensor& sensor) { match = sensor.deviceHandle() == deviceHandle; });
    return match;
  };
  // Removal by handle always notifies the clients.
  for (int unit; (unit = findUnit(*this, byHandle)) >= 0;) removeUnit(*this, unit, true);
  tracef(kChPower, false, "handleDeviceRemoval - no (further) handler for handle %llx",
         static_cast<unsigned long long>(deviceHandle));
}

void ServiceState::handleDeviceInsertion(const std::string& deviceName) {
  // Removal goes first, without notifying, so the unit freed by an old handler for the same name
  // can be taken again below.
  handleDeviceRemoval(deviceName, false);  // a handler left from before is replaced
  catchingAll("handleDeviceInsertion", [&] { insert(deviceName); });
}

void ServiceState::insert(const std::string& deviceName) {
  VLocker insertDelete(&gInsertDeleteMutex);
  if (!insertDelete.lock(clientLockWaitMs())) {
    tracef(kChPower | kError, false, "handleDeviceInsertion - gInsertDeleteMutex not taken");
    return;
  }
  unitsQueried = -1;
  unitsAvailable();
  int freeUnit = -1;
  {
    VLocker table(&gServiceSensorHandlerMutex);
    table.lock(clientLockWaitMs());
    // Lowest free unit wins: with units 0 and 2 taken, the device gets unit 1.
    for (int u = 0; u < kMaxUnits && freeUnit < 0; ++u)
      if (!handlers[u]) freeUnit = u;
  }
  if (freeUnit < 0) {
    tracef(kChPower | kError, false, "handleDeviceInsertion - all units are taken, %s gets none",
           deviceName.c_str());
    return;
  }
  // The clients hear kDeviceInserted only when a handler was made for the unit.
  if (createHandlerForUnit(static_cast<uint32_t>(freeUnit), deviceName))
    notifications.notifyAll(kDeviceInserted, static_cast<uint32_t>(freeUnit));
  else
    tracef(kChPower | kError, false, "handleDeviceInsertion - no handler for unit %d", freeUnit);
}

void ServiceState::handleSuspend() {
  VLocker lock(&suspendResumeMutex);
  if (!lock.lock(clientLockWaitMs())) return;
  // Read as signed, so a count that has wrapped below zero counts as not suspended.
  if (static_cast<int32_t>(suspendResumeCount.value()) > 0) {
    tracef(kChPower, false, "handleSuspend() already in suspend!!!");
    return;
  }
  // The counts are raised before pending I/O is cancelled, the map counted and the clients told.
  suspendResumeCount.increment();
  inSuspendCount.increment();
  cancelAllPendingIO();
  sensorMap.countSuspend();
  notifications.notifyAll(kSuspended, 0);
}

void ServiceState::handleResume() {
  VLocker lock(&suspendResumeMutex);
  if (!lock.lock(clientLockWaitMs())) return;
  if (static_cast<int32_t>(suspendResumeCount.value()) <= 0) {
    tracef(kChPower, false, "handleResume() not in suspend!!!");
    return;
  }
  // The suspend count drops only at the end, after every sensor is reconfigured and the clients
  // told, all under suspendResumeMutex.
  sensorMap.countResume();
  reconfigureAllSensors();
  notifications.notifyAll(kResumed, 0);
  suspendResumeCount.decrement();
  // Lowered only when positive, since handleResumeAutomatic may have lowered it already.
  if (static_cast<int32_t>(inSuspendCount.value()) > 0) inSuspendCount.decrement();
}

void ServiceState::handleResumeAutomatic() {
  // This only lowers inSuspendCount; suspendResumeCount and the reconfiguring are left to
  // handleResume.
  if (static_cast<int32_t>(suspendResumeCount.value()) <= 0) {
    tracef(kChPower, false, "handleResume() called already !!!");
    return;
  }
  VLocker lock(&suspendResumeMutex);
  if (!lock.lock(clientLockWaitMs())) return;
  if (static_cast<int32_t>(inSuspendCount.value()) > 0) inSuspendCount.decrement();
}

// Both passes hold the handler table for their whole length: no unit comes
// or goes in the middle of one.
void ServiceState::reconfigureAllSensors() {
  VLocker table(&gServiceSensorHandlerMutex);
  if (!table.lock(clientLockWaitMs())) {
    tracef(kChPower | kError, false, "reconfigureAllSensors - gServiceSensorHandlerMutex not taken");
    return;
  }
  for (uint32_t unit = 0; unit < static_cast<uint32_t>(kMaxUnits); ++unit) {
    const std::shared_ptr<ServiceSensorHandler> handler = getHandlerForUnit(unit);
    if (!handler) continue;
    handler->withSensor([&](Sensor& sensor) {
      sensor.markUnconfigured();
      int32_t status = 0;
      // Configuring runs only after a successful reopen; either failure is traced with its status
      // and the loop goes on to the next unit.
      if (!sensor.reopen(&status)) {
        tracef(kChPower | kError, false, "reconfigureAllSensors - unit %u did not reopen, status %d", unit,
               status);
      } else if (!sensor.configureFromSource(&status)) {
        tracef(kChPower | kError, false, "reconfigureAllSensors - unit %u: no configuration, status %d", unit,
               status);
      } else {
        tracef(kChPower, false, "reconfigureAllSensors - unit %u configured, status %d", unit, status);
      }
    });
  }
}

void ServiceState::cancelAllPendingIO() {
  VLocker table(&gServiceSensorHandlerMutex);
  if (!table.lock(clientLockWaitMs())) {
    tracef(kChPower | kError, false, "cancelAllPendingIO - gServiceSensorHandlerMutex not taken");
    return;
  }
  // Every unit that has a handler is asked to cancel its fingerprint work.
  for (uint32_t unit = 0; unit < static_cast<uint32_t>(kMaxUnits); ++unit)
    if (const std::shared_ptr<ServiceSensorHandler> handler = getHandlerForUnit(unit))
      handler->signalCancelFingerprint();
}

}  // namespace zynsvc
