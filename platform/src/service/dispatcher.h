// What the rest of the platform asks of this process's service dispatcher.
#pragma once

#include "plat/service.h"

namespace plat::service_detail {

// Whether `handle` is the status handle of the service running in this
// process (its control handler registered).
bool StatusHandleLive(ServiceStatusHandle handle);

}  // namespace plat::service_detail
