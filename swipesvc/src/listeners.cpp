// Finger-presence listeners: a client asks to be told when a finger arrives on
// a unit's sensor; a poll thread asks the sensors while listeners exist.
#include "sensor_handler.h"
#include "service_state.h"
#include "vutil/vtrace.h"

namespace zynsvc {

using vutil::kChBulk;
using vutil::kError;
using vutil::tracef;
using vutil::VLocker;

namespace {

// How long the poll waits for a lock another thread holds before it skips.
constexpr uint32_t kPollLockMs = 100;

void pollOnce(ServiceState& service) {
  VLocker lock(&service.listenerLock);
  if (!lock.lock(kPollLockMs)) return;
  int polled = 0;
  for (uint32_t unit = 0; unit < static_cast<uint32_t>(kMaxUnits) && polled < service.listenerCount; ++unit) {
    const std::shared_ptr<ServiceSensorHandler> handler = service.getHandlerForUnit(unit);
    if (!handler || !handler->listenerEvent().valid() || handler->printActive()) continue;
    VLocker unitLock(handler->sensorMutex());
    if (!unitLock.lock(kPollLockMs)) continue;
    ++polled;
    Sensor* sensor = handler->getSensor();
    bool present = false;
    if (!sensor || sensor->isCalibrating() || !sensor->fingerPresence(present)) continue;
    if (present && !handler->lastFinger()) handler->listenerEvent().set();
    handler->lastFinger() = present;
  }
}

}  // namespace

bool ServiceState::addListener(uint32_t unit) {
  VLocker lock(&listenerLock);
  if (!lock.lock(clientLockWaitMs())) return false;
  const std::shared_ptr<ServiceSensorHandler> handler = getHandlerForUnit(unit);
  if (!handler || handler->closed()) return false;
  if (handler->listenerEvent().valid()) return true;
  handler->listenerEvent().open("Global\\OstrelTTAListenerEvent_" + std::to_string(unit));
  if (!handler->listenerEvent().valid()) return false;
  handler->lastFinger() = false;
  if (listenerCount++ == 0 && !startPollThread()) {
    // Without a poll the listener would never hear of a finger: it is not added.
    handler->listenerEvent().close();
    --listenerCount;
    return false;
  }
  return true;
}

bool ServiceState::startPollThread() {
  std::lock_guard guard(pollStateLock);
  // A poll thread told to stop that has not yet taken it up polls on.
  stopPollEvent.reset();
  if (pollActive) return true;
  // One that took it up has left its loop and holds nothing: it ends at once.
  if (pollThread.joinable()) pollThread.join();
  pollDone.Reset();
  pollActive = true;
  const bool started = vutil::startThread(pollThread, "poll", [this] {
    // Whichever way the thread leaves, it is no longer active, decided under
    // the state lock (after which it takes no lock).
    auto leave = [this] {
      std::lock_guard state(pollStateLock);
      pollActive = false;
    };
    try {
      for (;;) {
        const plat::WaitResult woke = vutil::watchAny({serviceKilled, stopPollEvent}, ttaPollInterval);
        if (woke.status == plat::WaitStatus::Signaled && woke.index == 1) {
          std::lock_guard state(pollStateLock);
          stopPollEvent.reset();
          if (listenerCount.load() > 0) continue;  // a listener came back meanwhile
          pollActive = false;
          break;
        }
        if (woke.status != plat::WaitStatus::TimedOut) {
          leave();
          break;
        }
        pollOnce(*this);
      }
    } catch (...) {
      tracef(kChBulk | kError, false, "TTAPollThread - exception");
      leave();
    }
    pollDone.Set();
  });
  if (!started) {
    pollActive = false;
    pollDone.Set();
  }
  return started;
}

bool ServiceState::removeListener(uint32_t unit) {
  VLocker lock(&listenerLock);
  if (!lock.lock(clientLockWaitMs())) return false;
  const std::shared_ptr<ServiceSensorHandler> handler = getHandlerForUnit(unit);
  if (!handler || !handler->listenerEvent().valid()) return false;
  dropListener(*handler);
  return true;
}

void ServiceState::dropListener(ServiceSensorHandler& handler) {
  VLocker lock(&listenerLock);
  lock.lock(vutil::kLongLockMs);
  if (!handler.listenerEvent().valid()) return;
  handler.listenerEvent().close();
  if (listenerCount > 0 && --listenerCount == 0) stopPollEvent.set();
}

void ServiceState::endPollThread() {
  if (!pollThread.joinable()) return;
  if (plat::Wait(pollDone, 60000) == plat::WaitStatus::Signaled) {
    pollThread.join();
  } else {
    tracef(kChBulk | kError, false, "TTAPollThread did not end");
    pollThread.detach();
  }
}

}  // namespace zynsvc
