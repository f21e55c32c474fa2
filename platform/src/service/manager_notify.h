// Tells the service manager what the service reports: systemd's readiness
// protocol for services started with Type=notify. Nothing happens when the
// service manager did not ask for it (no NOTIFY_SOCKET).
#pragma once

#include <string>

#include "plat/service.h"

namespace plat::service_detail {

// The notification text for a change from `before` to `now`; "" when the
// change is nothing the service manager needs to hear.
std::string ManagerNotification(const ServiceStatus& before, const ServiceStatus& now);

// Sends `text` to the service manager; false when none listens or it failed.
bool NotifyManager(const std::string& text);

}  // namespace plat::service_detail
