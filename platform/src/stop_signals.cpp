/*
 * Blocks SIGINT and SIGTERM so that a thread can collect them synchronously with Wait, and ignores
 * SIGPIPE.
 */
#include "plat/stop_signals.h"

#include <csignal>

namespace plat {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = StopSet();
  // Only the calling thread's mask changes, and threads created later inherit it. Construct this
  // before starting other threads so the stop signals reach Wait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int StopSignals::Wait() const {
  const sigset_t set = StopSet();
  int signal = 0;
  // sigwait returns nonzero on error, so the loop retries until a stop signal is taken.
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

void StopSignals::Wake(pthread_t thread) { pthread_kill(thread, SIGTERM); }

const char* StopSignals::Name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "another signal";
  }
}

}  // namespace plat
