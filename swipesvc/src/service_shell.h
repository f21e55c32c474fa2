// The service's shell: registration with the service manager, the control
// handler, status reports, the execution thread's start and the teardown.
#pragma once

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <thread>

#include "plat/service.h"
#include "service_state.h"

namespace zynsvc {

class ServiceShell {
 public:
  explicit ServiceShell(ServiceState& state) : state_(state) {}
  ~ServiceShell();

  // ServiceMain: returns when the service has been killed.
  void serviceMain();
  uint32_t controlHandler(uint32_t control, uint32_t eventType, std::span<const uint8_t> data);
  // Reports a status; a failing report kills the service.
  bool updateServiceStatus(uint32_t currentState, uint32_t win32ExitCode, uint32_t specificExitCode,
                           uint32_t checkPoint, uint32_t waitHint);
  bool startServiceThread();
  // The teardown; runs once however often it is called.
  void killService();
  bool running() const { return running_.load(); }

 private:
  void deviceEvent(uint32_t eventType, std::span<const uint8_t> data);
  void powerEvent(uint32_t eventType);

  ServiceState& state_;
  plat::ServiceStatusHandle handle_ = 0;
  std::atomic<uint32_t> currentState_{plat::kServiceStartPending};
  std::atomic<bool> running_{false};
  std::atomic<bool> killed_{false};
  std::atomic<bool> watchingEvents_{false};  // ServiceMain started the system events
  std::thread executionThread_;
  plat::Event executionDone_ = plat::Event::Create("", true, false);
};

// The status handle of the service running in this process (0: none); the
// recipient of the drivers' device notifications.
plat::ServiceStatusHandle serviceStatusHandle();

// The program: parses the command line and runs; returns the exit code.
int runProgram(int argc, char** argv);

}  // namespace zynsvc
