#include "manager_notify.h"

#include <systemd/sd-daemon.h>

namespace plat::service_detail {

std::string ManagerNotification(const ServiceStatus& before, const ServiceStatus& now) {
  const bool changed = before.currentState != now.currentState;
  switch (now.currentState) {
    case kServiceStartPending:
    case kServiceStopPending: {
      // A pending state with a wait hint asks for that much more time, as the
      // service control manager would give it; each new check point renews it.
      std::string text;
      if (now.currentState == kServiceStopPending && changed) text = "STOPPING=1\n";
      if (now.waitHint > 0 && (changed || now.checkPoint != before.checkPoint))
        text += "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(now.waitHint) * 1000) + "\n";
      return text;
    }
    case kServiceRunning:
      return changed ? "READY=1\nSTATUS=running\n" : "";
    case kServiceStopped:
      if (!changed) return "";
      if (now.win32ExitCode == kServiceSpecificError)
        return "STATUS=stopped\nERRNO=" + std::to_string(now.serviceSpecificExitCode) + "\n";
      return now.win32ExitCode != 0 ? "STATUS=stopped\nERRNO=" + std::to_string(now.win32ExitCode) + "\n"
                                    : "STATUS=stopped\n";
    default:
      return "";
  }
}

bool NotifyManager(const std::string& text) {
  if (text.empty()) return false;
  return sd_notify(0, text.c_str()) > 0;
}

}  // namespace plat::service_detail
