// The stop signals of a program that is not a service: SIGINT and SIGTERM are
// blocked in the constructing thread (so in every thread it starts later) and
// taken by a thread that waits for them, instead of a handler that could run
// on any thread in the middle of anything. Writes to a closed socket or pipe
// give EPIPE instead of killing the process. Construct it in main before any
// thread starts.
#pragma once

#include <pthread.h>

#include "plat/export.h"

namespace plat {

class PLAT_EXPORT StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits until SIGINT or SIGTERM arrives for the process and returns it.
  int Wait() const;

  // Wakes a Wait() running on `thread` as a SIGTERM would (a waiting thread
  // that must end although no signal came).
  static void Wake(pthread_t thread);

  // "SIGINT", "SIGTERM", or "another signal".
  static const char* Name(int signal);
};

}  // namespace plat
