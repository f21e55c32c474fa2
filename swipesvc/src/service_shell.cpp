#include "service_shell.h"

#include "device_broadcast.h"
#include "execution_thread.h"
#include "plat/system_events.h"
#include "protocol.h"
#include "sensor_handler.h"
#include "vutil/vthreads.h"
#include "vutil/vtrace.h"

namespace zynsvc {

using vutil::kChPower;
using vutil::kChService;
using vutil::kError;
using vutil::tracef;

namespace {
constexpr uint32_t kServiceType = 272;  // own process, interactive
constexpr uint32_t kControlsAccepted = plat::kAcceptStop | plat::kAcceptShutdown | plat::kAcceptPowerEvent;

// The check point that reports each device event.
uint32_t deviceCheckPoint(uint32_t eventType) {
  switch (eventType) {
    case kDeviceArrival: return 2012;
    case kDeviceQueryRemove: return 2014;
    case kDeviceQueryRemoveFailed: return 2015;
    case kDeviceRemovePending: return 2016;
    case kDeviceRemoveComplete: return 2013;
    case kDeviceCustomEvent: return 2017;
    default: return 2018;
  }
}

// The check point that reports each power event.
uint32_t powerCheckPoint(uint32_t eventType) {
  switch (eventType) {
    case kPowerQuerySuspend: return 2005;
    case kPowerQuerySuspendFailed: return 2006;
    case kPowerSuspend: return 2010;
    case kPowerResumeCritical: return 2008;
    case kPowerResumeSuspend: return 2009;
    case kPowerResumeAutomatic: return 2007;
    case kPowerBatteryLow: return 2002;
    case kPowerStatusChange: return 2004;
    case kPowerOemEvent: return 2003;
    default: return 2011;
  }
}
}  // namespace

ServiceShell::~ServiceShell() {
  killService();
  if (executionThread_.joinable()) executionThread_.join();
}

bool ServiceShell::updateServiceStatus(uint32_t currentState, uint32_t win32ExitCode,
                                       uint32_t specificExitCode, uint32_t checkPoint, uint32_t waitHint) {
  plat::ServiceStatus status;
  status.serviceType = kServiceType;
  status.currentState = currentState;
  status.controlsAccepted = currentState == plat::kServiceStartPending ? 0 : kControlsAccepted;
  status.win32ExitCode = specificExitCode ? plat::kServiceSpecificError : win32ExitCode;
  status.serviceSpecificExitCode = specificExitCode;
  status.checkPoint = checkPoint;
  status.waitHint = waitHint;
  if (plat::SetServiceStatus(handle_, status)) return true;
  tracef(kChService | kError, false, "SetServiceStatus failed, killing service");
  killService();
  return false;
}

namespace {
// The running lock, held by the thread of ServiceMain for the service's life;
// clients watch it to learn at once that the service has gone. A member of
// the group may hold it (as a client does for a moment) for as long as it
// lives: the service keeps trying, a step at a time, until it owns it.
class RunningLock {
 public:
  RunningLock() : mutex_(plat::Mutex::Create(kServiceRunningLockName)) { take(clientLockWaitMs()); }
  ~RunningLock() {
    if (held_) mutex_.Release();
  }
  RunningLock(const RunningLock&) = delete;
  RunningLock& operator=(const RunningLock&) = delete;

  // Called every step of the service's watch: takes the lock when it is not
  // held yet.
  void keep() {
    if (held_) return;
    if (!mutex_.Valid()) mutex_ = plat::Mutex::Create(kServiceRunningLockName);
    take(0);
    if (held_) tracef(kChService, false, "ServiceMain - the running lock is taken at last");
  }

 private:
  void take(uint32_t waitMs) {
    const plat::WaitStatus taken = mutex_.Valid() ? plat::Wait(mutex_, waitMs) : plat::WaitStatus::Failed;
    held_ = taken == plat::WaitStatus::Signaled || taken == plat::WaitStatus::Abandoned;
    if (!held_ && !told_) {
      told_ = true;
      tracef(kChService | kError, false, "ServiceMain - the running lock is not taken yet; tried again every step");
    }
  }

  plat::Mutex mutex_;
  bool held_ = false;
  bool told_ = false;
};
}  // namespace

namespace {
std::atomic<plat::ServiceStatusHandle> gStatusHandle{0};
}  // namespace

plat::ServiceStatusHandle serviceStatusHandle() { return gStatusHandle.load(); }

void ServiceShell::serviceMain() {
  RunningLock running;
  handle_ = plat::RegisterServiceControlHandler(
      kServiceName, [this](uint32_t c, uint32_t e, std::span<const uint8_t> d) { return controlHandler(c, e, d); });
  gStatusHandle = handle_;
  if (!handle_) {
    tracef(kChService | kError, false, "ServiceMain - RegisterServiceCtrlHandlerEx failed");
    return;
  }
  if (!updateServiceStatus(plat::kServiceStartPending, 0, 0, 1, 3000)) return;
  if (!state_.serviceKilled.Valid()) {
    tracef(kChService | kError, false, "ServiceMain - no service-killed event");
    return;
  }
  if (!updateServiceStatus(plat::kServiceStartPending, 0, 0, 2, 1000)) return;
  // The machine's own device and power events, watched before the execution
  // thread counts the units: a sensor plugged meanwhile is counted or heard
  // of (the events wait for the running service). A machine without udev or
  // a system bus runs on with the simulated device manager's events only.
  const plat::SystemEventsStatus watched = plat::StartSystemEvents();
  watchingEvents_ = true;
  if (watched.devices)
    tracef(kChPower, false, "ServiceMain - device events watched");
  else
    tracef(kChPower, false, "ServiceMain - no device events: %s", watched.devicesError.c_str());
  if (!watched.power) tracef(kChPower, false, "ServiceMain - no power events: %s", watched.powerError.c_str());
  if (!startServiceThread()) {
    tracef(kChService | kError, false, "ServiceMain - cannot start the execution thread");
    return;
  }
  currentState_ = plat::kServiceRunning;
  if (!updateServiceStatus(plat::kServiceRunning, 0, 0, 3, 0)) return;
  while (plat::Wait(state_.serviceKilled, vutil::kWatchStepMs) == plat::WaitStatus::TimedOut) running.keep();
}

bool ServiceShell::startServiceThread() {
  if (!vutil::startThread(executionThread_, "execution", [this] {
        if (serviceExecutionThread(state_, running_) != 0)
          tracef(kChService | kError, false, "ServiceExecutionThread ended at its start");
        executionDone_.Set();
      }))
    return false;
  running_ = true;
  return true;
}

uint32_t ServiceShell::controlHandler(uint32_t control, uint32_t eventType, std::span<const uint8_t> data) {
  tracef(kChService, false, "ServiceCtrlHandlerEx - control %u event 0x%x (%zu bytes)", control, eventType,
         data.size());
  switch (control) {
    case plat::kControlStop:
    case plat::kControlShutdown:
      currentState_ = plat::kServiceStopPending;
      updateServiceStatus(currentState_, 0, 0, 2001, 3000);
      killService();
      return 0;
    case plat::kControlDeviceEvent:
      deviceEvent(eventType, data);
      updateServiceStatus(currentState_, 0, 0, deviceCheckPoint(eventType), 0);
      return 0;
    case plat::kControlPowerEvent:
      powerEvent(eventType);
      updateServiceStatus(currentState_, 0, 0, powerCheckPoint(eventType), 0);
      return 0;
    default:
      updateServiceStatus(currentState_, 0, 0, 2019, 0);
      return 0;
  }
}

void ServiceShell::deviceEvent(uint32_t eventType, std::span<const uint8_t> data) {
  if (data.empty()) return;  // broadcasts without data are ignored
  const std::optional<DeviceBroadcast> broadcast = parseBroadcast(data);
  if (!broadcast) {
    tracef(kChPower | kError, false, "device event 0x%x - malformed broadcast of %zu bytes ignored", eventType,
           data.size());
    return;
  }
  const bool sensor = broadcast->deviceType == kDeviceTypeInterface && broadcast->sensorClass;
  const bool handle = broadcast->deviceType == kDeviceTypeHandle;
  switch (eventType) {
    case kDeviceArrival:
      if (sensor) state_.handleDeviceInsertion(broadcast->deviceName);
      return;
    case kDeviceQueryRemove:
      if (handle) state_.handleDeviceRemoval(broadcast->handle);
      if (sensor) state_.handleDeviceRemoval(broadcast->deviceName, true);
      return;
    case kDeviceRemoveComplete:
      if (sensor) state_.handleDeviceRemoval(broadcast->deviceName, true);
      return;
    case kDeviceQueryRemoveFailed:
    case kDeviceRemovePending:
    case kDeviceCustomEvent:
      tracef(kChPower, false, "device event 0x%x", eventType);
      return;
    default:
      tracef(kChPower | kError, false, "unknown device event 0x%x", eventType);
  }
}

void ServiceShell::powerEvent(uint32_t eventType) {
  switch (eventType) {
    case kPowerQuerySuspend:
    case kPowerSuspend:
      state_.handleSuspend();
      return;
    case kPowerQuerySuspendFailed:
    case kPowerResumeSuspend:
      state_.handleResume();
      return;
    case kPowerResumeCritical:
      state_.handleSuspend();
      state_.handleResume();
      return;
    case kPowerResumeAutomatic:
      state_.handleResumeAutomatic();
      return;
    case kPowerBatteryLow:
    case kPowerStatusChange:
    case kPowerOemEvent:
      tracef(kChPower, false, "power event %u", eventType);
      return;
    default:
      tracef(kChPower | kError, false, "unknown power event %u", eventType);
  }
}

void ServiceShell::killService() {
  if (killed_.exchange(true)) return;  // a failing report inside calls it again
  tracef(kChService, false, "KillService");
  {
    // Mouse emulation stops on every unit before the first unit goes (without
    // the table, each unit's teardown stops its own).
    vutil::VLocker table(&state_.gServiceSensorHandlerMutex);
    if (table.lock(clientLockWaitMs()))
      for (const std::shared_ptr<ServiceSensorHandler>& handler : state_.handlers)
        if (handler) handler->stopMouseEmulation();
  }
  // Each unit's sensor is closed (the map shows it closed) and its removal told.
  for (uint32_t unit = 0; unit < static_cast<uint32_t>(kMaxUnits); ++unit) {
    state_.removeHandler(unit);
    state_.notifications.notifyAll(kDeviceRemoved, unit);
  }
  if (state_.gAliveCounter != 0) --state_.gAliveCounter;
  if (watchingEvents_.exchange(false)) {
    plat::StopSystemEvents();
    tracef(kChPower, false, "KillService - device and power events no longer watched");
  }
  if (handle_) updateServiceStatus(plat::kServiceStopPending, 0, 0, 1000, 3000);
  state_.cleanup();
  // The service's own reference to its sensor group.
  zynsvc_SensorGroup* group = &state_.sensorGroup;
  group->release(&group);
  running_ = false;
  state_.serviceKilled.Set();
  // The execution thread uses the protocol objects until it has seen the
  // killed event; they go only after it has ended.
  if (executionThread_.joinable()) {
    if (plat::Wait(executionDone_, kThreadEndWaitMs) == plat::WaitStatus::Signaled)
      executionThread_.join();
    else
      tracef(kChService | kError, false, "KillService - the execution thread did not end");
  }
  if (executionThread_.joinable()) executionThread_.detach();  // left with its objects
  if (plat::Wait(executionDone_, 0) == plat::WaitStatus::Signaled) {
    state_.commandBox.reset();
    state_.receiveReplyEvent.close();
  }
  if (handle_) updateServiceStatus(plat::kServiceStopped, 0, 0, 1001, 0);
}

}  // namespace zynsvc
