#include "vutil/renewal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "ipc_test_util.h"
#include "store_files.h"
#include "plat/runtime.h"

namespace vutil {
namespace {

using plat::testing::JoinChild;
using plat::testing::RunChild;
using plat::testing::UniqueName;

int64_t threadCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// Another process of the group writes a named event's futex word again and
// again: a thread that waits on it neither ends nor keeps a processor busy,
// and the event serves between processes again.
TEST(Renewal, AnEventWhoseWordIsWrittenAgainAndAgainNeitherEndsNorBusiesTheWaiter) {
  const std::string bare = UniqueName("renewed");
  VEvent event("Global\\" + bare);
  ASSERT_TRUE(event.valid());
  const int state = open(plat::testing::StateFile(plat::runtime::GlobalFolder(), bare).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(state, 0);
  std::atomic<bool> done{false};
  std::thread damager([&] {
    for (uint32_t seq = 0; !done; ++seq) {
      [[maybe_unused]] auto n = pwrite(state, &seq, sizeof seq, 4);  // the futex word
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int64_t cpuBefore = threadCpuMs();
  const plat::WaitResult damaged = watchAny({event}, 3000);
  const int64_t cpu = threadCpuMs() - cpuBefore;
  done = true;
  damager.join();
  close(state);
  EXPECT_EQ(damaged.status, plat::WaitStatus::TimedOut);
  EXPECT_LT(cpu, 1500) << "ms of processor time in a wait of 3,000 ms";

  // Another process sets the event of that name until the waiter has seen it.
  const pid_t setter = RunChild([&] {
    for (;;) {
      plat::Event::Open("Global\\" + bare).Set();
      plat::Sleep(100);
    }
    return 0;
  });
  EXPECT_EQ(watchAny({event}, 60000).status, plat::WaitStatus::Signaled);
  kill(setter, SIGKILL);
  JoinChild(setter);
}

}  // namespace
}  // namespace vutil
