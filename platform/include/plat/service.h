// Services: a program that runs under the service manager (systemd here) or in
// the foreground, with the Windows service model: a dispatcher runs the
// service's main function on a thread of its own and delivers control
// requests (stop, shutdown, device and power events) to the control handler
// on the dispatcher's thread; the service reports its status.
//
// Stop requests come from SIGTERM and SIGINT (the service manager's stop and
// Ctrl+C in a console), from ControlService in any process of the machine,
// and from PostServiceControl in the service's own process (device and power
// events of the platform's notification backends).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plat/export.h"

namespace plat {

// Service states (SERVICE_STATUS dwCurrentState).
enum : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
};

// Control codes (dwControl) and the accepted-control bits that go with them.
enum : uint32_t {
  kControlStop = 1,
  kControlShutdown = 5,
  kControlDeviceEvent = 11,
  kControlPowerEvent = 13,
  kAcceptStop = 0x1,
  kAcceptShutdown = 0x4,
  kAcceptPowerEvent = 0x40,
};

inline constexpr uint32_t kServiceSpecificError = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR

struct ServiceStatus {
  uint32_t serviceType = 0;
  uint32_t currentState = 0;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

// The control handler: control code, event type, event data (bytes, may be
// empty). Returns NO_ERROR (0) or an error code.
using ServiceControlHandler =
    std::function<uint32_t(uint32_t control, uint32_t eventType, std::span<const uint8_t> data)>;
using ServiceMainFunction = std::function<void(const std::vector<std::string>& arguments)>;
// Sees every status report (tests, the console's status line).
using ServiceStatusObserver = std::function<void(const ServiceStatus&)>;

struct ServiceOptions {
  std::string name;                 // the service name, as registered
  std::vector<std::string> arguments;
  ServiceStatusObserver observer;   // optional
  bool handleSignals = true;        // SIGTERM and SIGINT stop the service
  // When not 0: once a stop or shutdown has been asked for (by a signal or a
  // control), the process ends (exit code 0) this many milliseconds later if
  // it has not ended by then, whatever its teardown still waits for. For a
  // program whose stop must not depend on objects that other processes can
  // hold or damage; it stays armed after the dispatcher has returned.
  uint32_t stopDeadlineMs = 0;
};

using ServiceStatusHandle = uint64_t;  // 0: none

// StartServiceCtrlDispatcher: runs `main` on a new thread and serves control
// requests on the calling thread until the main function has returned. Only
// one dispatcher runs in a process at a time, and one service of a name on the
// machine; false when another is running (`error` then says why).
PLAT_EXPORT bool RunServiceDispatcher(const ServiceOptions& options, const ServiceMainFunction& main,
                                      std::string* error = nullptr);

// RegisterServiceCtrlHandlerEx, called by the main function; 0 when no
// dispatcher of that name runs in this process. Controls reach the handler
// once the service has reported a state other than start pending; those that
// come earlier wait, in order, until then.
PLAT_EXPORT ServiceStatusHandle RegisterServiceControlHandler(std::string_view name,
                                                              ServiceControlHandler handler);

// SetServiceStatus; false for an unknown handle.
PLAT_EXPORT bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

// The last reported status of the dispatcher in this process.
PLAT_EXPORT ServiceStatus CurrentServiceStatus();

// Queues a control for the running dispatcher of this process (the handler
// runs on the dispatcher's thread); false when none runs.
PLAT_EXPORT bool PostServiceControl(uint32_t control, uint32_t eventType = 0,
                                    std::vector<uint8_t> data = {});

// ControlService from any process of the machine: hands the running service
// `name` a control with its event type and data (at most kMaxControlData
// bytes), as the service manager and the device and power notification
// backends do. False when no service of that name runs, the data is too long
// or the service has kMaxPendingControls controls waiting already.
inline constexpr size_t kMaxControlData = 1024;
inline constexpr size_t kMaxPendingControls = 64;
PLAT_EXPORT bool ControlService(std::string_view name, uint32_t control, uint32_t eventType = 0,
                                std::span<const uint8_t> data = {});

// Whether a service of that name runs on the machine: its dispatcher holds a
// lock of the service's name, which the kernel gives up when the process ends.
// The lock is private to the service's user (see FileLock::Reach::Private):
// other users learn of it from its holder record.
PLAT_EXPORT bool ServiceRunning(std::string_view name);

// The process id of the running service `name`, as its lock's holder record
// gives it and the running processes confirm; 0 when none is known. Its user
// and root may stop it with SIGTERM whatever other processes did to its
// named objects.
PLAT_EXPORT int ServiceProcessId(std::string_view name);

}  // namespace plat
