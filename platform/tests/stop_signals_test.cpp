// Stop signals: a process-directed SIGINT or SIGTERM reaches the waiting
// thread instead of ending the process, a waiting thread can be ended without
// a signal, and a write to a closed pipe fails instead of killing the process.
#include "plat/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

namespace {

TEST(StopSignals, EachStopSignalReachesTheWaitingThread) {
  const plat::StopSignals stop;
  for (const int sent : {SIGTERM, SIGINT}) {
    std::promise<int> received;
    std::thread waiter([&] { received.set_value(stop.Wait()); });
    ASSERT_EQ(::kill(::getpid(), sent), 0);
    EXPECT_EQ(received.get_future().get(), sent);
    waiter.join();
    EXPECT_STREQ(plat::StopSignals::Name(sent), sent == SIGINT ? "SIGINT" : "SIGTERM");
  }
}

TEST(StopSignals, WakeEndsAWaitWithoutAProcessSignal) {
  const plat::StopSignals stop;
  std::promise<void> waiting;
  std::thread waiter([&] {
    waiting.set_value();
    stop.Wait();
  });
  waiting.get_future().wait();
  plat::StopSignals::Wake(waiter.native_handle());
  waiter.join();  // hangs if the wake is lost
}

TEST(StopSignals, WritingToAClosedPipeFailsWithEpipe) {
  const plat::StopSignals stop;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
