#include "service_shell.h"

#include "execution_thread.h"
#include "protocol.h"
#include "sensor_handler.h"
#include "vutil/vtrace.h"

namespace zynsvc {

using vutil::kChPower;
using vutil::kChService;
using vutil::kError;
using vutil::tracef;

namespace {
constexpr uint32_t kServiceType = 272;  // own process, interactive
constexpr uint32_t kControlsAccepted = plat::kAcceptStop | plat::kAcceptShutdown | plat::kAcceptPowerEvent;
constexpr uint32_t kDeviceArrival = 0x8000, kDeviceQueryRemove = 0x8001, kDeviceQueryRemoveFailed = 0x8002,
                   kDeviceRemovePending = 0x8003, kDeviceRemoveComplete = 0x8004, kDeviceCustom = 0x8006;

// The check point that reports each device event.
uint32_t deviceCheckPoint(uint32_t eventType) {
  switch (eventType) {
    case kDeviceArrival: return 2012;
    case kDeviceQueryRemove: return 2014;
    case kDeviceQueryRemoveFailed: return 2015;
    case kDeviceRemovePending: return 2016;
    case kDeviceRemoveComplete: return 2013;
    case kDeviceCustom: return 2017;
    default: return 2018;
  }
}

// The check point that reports each power event.
uint32_t powerCheckPoint(uint32_t eventType) {
  switch (eventType) {
    case 0: return 2005;   // query suspend
    case 2: return 2006;   // query suspend failed
    case 4: return 2010;   // suspend
    case 6: return 2008;   // resume critical
    case 7: return 2009;   // resume suspend
    case 18: return 2007;  // resume automatic
    case 9: return 2002;   // battery low
    case 10: return 2004;  // power status change
    case 11: return 2003;  // OEM event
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

void ServiceShell::serviceMain() {
  handle_ = plat::RegisterServiceControlHandler(
      kServiceName, [this](uint32_t c, uint32_t e, std::span<const uint8_t> d) { return controlHandler(c, e, d); });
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
  if (!startServiceThread()) {
    tracef(kChService | kError, false, "ServiceMain - cannot start the execution thread");
    return;
  }
  currentState_ = plat::kServiceRunning;
  if (!updateServiceStatus(plat::kServiceRunning, 0, 0, 3, 0)) return;
  plat::Wait(state_.serviceKilled);
}

bool ServiceShell::startServiceThread() {
  try {
    executionThread_ = std::thread([this] {
      if (serviceExecutionThread(state_, running_) != 0)
        tracef(kChService | kError, false, "ServiceExecutionThread ended at its start");
      executionDone_.Set();
    });
  } catch (...) {
    return false;
  }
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
      updateServiceStatus(currentState_, 0, 0, deviceCheckPoint(eventType), 0);
      return 0;
    case plat::kControlPowerEvent:
      tracef(kChPower, false, "power event %u", eventType);
      updateServiceStatus(currentState_, 0, 0, powerCheckPoint(eventType), 0);
      return 0;
    default:
      updateServiceStatus(currentState_, 0, 0, 2019, 0);
      return 0;
  }
}

void ServiceShell::killService() {
  if (killed_.exchange(true)) return;  // a failing report inside calls it again
  tracef(kChService, false, "KillService");
  for (uint32_t unit = 0; unit < static_cast<uint32_t>(kMaxUnits); ++unit) {
    vutil::VLocker table(&state_.gServiceSensorHandlerMutex);
    table.lock(vutil::kLongLockMs);
    state_.handlers[unit].reset();
    state_.sensorMap.markRemoved(unit);
    state_.notifications.notifyAll(kDeviceRemoved, unit);
  }
  if (state_.gAliveCounter != 0) --state_.gAliveCounter;
  if (handle_) updateServiceStatus(plat::kServiceStopPending, 0, 0, 1000, 3000);
  state_.cleanup();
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
    state_.receiveReplyEvent.Close();
  }
  if (handle_) updateServiceStatus(plat::kServiceStopped, 0, 0, 1001, 0);
}

}  // namespace zynsvc
