// The thread that takes every client request from the CommandBox: it answers
// the service-wide requests itself and hands unit requests to the unit's
// command thread.
#pragma once

#include <atomic>

namespace zynsvc {

struct ServiceState;

// Returns 1 when the protocol objects cannot be created, else 0 when the
// service is killed or no longer alive.
int serviceExecutionThread(ServiceState& service, std::atomic<bool>& running);

}  // namespace zynsvc
