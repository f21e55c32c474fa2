/*
 * Tests the thread and process synchronization helpers. These cover names built for named objects,
 * recursive and named mutexes, VLocker with the timeout it adds to its mutex while it waits,
 * saturating counters, a counting semaphore, a stopwatch, critical sections and named events.
 * Where a timeout is checked, a plat::VirtualClock is installed through ScopedClock. Cross-process
 * cases use RunChild and JoinChild with Signal handoffs, through holdInChild where a child must
 * hold a mutex.
 */
#include "vutil/vthreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <unistd.h>

#include "ipc_test_util.h"
#include "plat/clock.h"
#include "plat/runtime.h"
#include "store_files.h"
#include "test_support.h"

namespace vutil {
namespace {

using plat::testing::JoinChild;
using plat::testing::RunChild;
using plat::testing::Signal;
using plat::testing::UniqueName;

// "Global\\" is put in front only when `global` is set. A null base and suffix give an empty name
// even with `global`, and so do two empty strings.
TEST(SynchroName, BuiltFromBaseSuffixAndNamespace) {
  struct Case { const char* base; const char* suffix; bool global; const char* name; };
  const Case cases[] = {
      {"zynsvc", "CommandTransactionLock", true, "Global\\zynsvcCommandTransactionLock"},
      {"zynService", "gInsertDeleteMutex", true, "Global\\zynServicegInsertDeleteMutex"},
      {"Shared", "_zynSharedMemory_Mutex", false, "Shared_zynSharedMemory_Mutex"},
      {nullptr, nullptr, true, ""},
      {"", "", false, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(synchroName(c.base, c.suffix, c.global), c.name) << (c.base ? c.base : "null");
}

// A child process that holds the mutex `name` from `held` until `release`.
pid_t holdInChild(const std::string& name, Signal& held, Signal& release) {
  // The child takes the mutex, notifies `held`, and keeps it until `release` is notified. A 1 exit
  // code means the acquire itself failed.
  return RunChild([&] {
    VMutex mutex(name.c_str(), nullptr, false);
    if (!mutex.acquire()) return 1;
    held.Notify();
    release.Await();
    mutex.release();
    return 0;
  });
}

// Three acquires on one thread give lockCount 3. The mutex stays locked through two releases and
// is free only after the third.
TEST(VMutex, RecursiveHoldNeedsAsManyReleases) {
  VMutex mutex;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mutex.acquire());
  EXPECT_EQ(mutex.lockCount(), 3);
  for (int i = 0; i < 2; ++i) {
    mutex.release();
    EXPECT_TRUE(mutex.isLocked());
  }
  mutex.release();
  EXPECT_FALSE(mutex.isLocked());
}

// A release from a thread that never acquired the mutex leaves it locked with count 1.
TEST(VMutex, ReleaseByAThreadThatDoesNotHoldItIsIgnored) {
  VMutex mutex;
  ASSERT_TRUE(mutex.acquire());
  std::thread([&] { mutex.release(); }).join();
  EXPECT_TRUE(mutex.isLocked());
  EXPECT_EQ(mutex.lockCount(), 1);
  mutex.release();
  EXPECT_FALSE(mutex.isLocked());
}

// Destroying the mutex while it is held writes the warning through the debug sink. The name is
// then free: a new mutex of that name locks within 10 ms of virtual time.
TEST(VMutex, PrematureDestructionIsReportedAndFreesTheName) {
  testing::DebugLines debug;
  const std::string base = UniqueName("premature");
  {
    VMutex held(base.c_str(), nullptr, false);
    ASSERT_TRUE(held.acquire());
  }
  EXPECT_TRUE(debug.contains("PREMATURE DESTRUCTION DETECTED"));
  VMutex again(base.c_str(), nullptr, false);
  plat::VirtualClock clock;
  plat::ScopedClock scoped(clock);
  VLocker locker(&again);
  EXPECT_TRUE(locker.lock(10));
}

// A named mutex whose name another process keeps busy (it holds the state
// file of an object left under it locked) is made at once by the folder's
// owner: another process then finds it taken.
TEST(VMutex, OneWhoseNameALeftoverKeepsBusyIsMadeAtOnce) {
  // The braces close the plat::Mutex, so only the open state file `busy`, with its first byte
  // locked, keeps the name busy. The VMutex built with `true` must still be valid and acquirable
  // at once. A child's zero wait on the same global name then times out.
  const std::string bare = UniqueName("busymutex");
  int busy = -1;
  {
    const plat::Mutex left = plat::Mutex::Create("Global\\" + bare);
    ASSERT_TRUE(left.Valid());
    busy = plat::testing::HoldStateFile(plat::runtime::GlobalFolder(), bare);
    ASSERT_GE(busy, 0);
  }
  ASSERT_TRUE(plat::testing::LockBytes(busy, 0, 1));
  VMutex mutex(bare.c_str(), nullptr, true);
  EXPECT_TRUE(mutex.valid());
  EXPECT_TRUE(mutex.acquire());
  const pid_t other = RunChild([&] {
    return plat::Wait(plat::Mutex::Create("Global\\" + bare), 0) == plat::WaitStatus::TimedOut ? 0 : 1;
  });
  EXPECT_EQ(JoinChild(other), 0) << "another process finds the mutex taken";
  mutex.release();
  // Closing the descriptor drops the byte lock taken on it.
  close(busy);
}

TEST(VLocker, TimesOutOnAMutexHeldByAnotherProcessAndRestoresTheTimeout) {
  const std::string name = UniqueName("held");
  Signal held, done;
  pid_t child = holdInChild(name, held, done);
  ASSERT_TRUE(held.Await());
  VMutex mutex(name.c_str(), nullptr, false);
  EXPECT_TRUE(mutex.existed());
  {
    testing::DebugLines debug;
    plat::VirtualClock clock;
    plat::ScopedClock scoped(clock);
    VLocker locker(&mutex);
    // The failed 1000 ms wait advances the virtual clock at least that far and logs the message,
    // spelled as it stands.
    EXPECT_FALSE(locker.lock(1000));
    EXPECT_FALSE(locker.locked());
    EXPECT_GE(clock.NowMs(), 1000u);
    EXPECT_TRUE(debug.contains("VLocker - failed to aquire lock"));
  }
  // m_timeout is back to 0 once the locker is gone.
  EXPECT_EQ(mutex.m_timeout.load(), 0u);
  done.Notify();
  EXPECT_EQ(JoinChild(child), 0);
  VLocker locker(&mutex);
  EXPECT_TRUE(locker.lock(60000));
}

// _exit skips destructors, so the child dies still holding the mutex. The parent's lock succeeding
// shows an abandoned mutex can be taken.
TEST(VLocker, MutexOfADeadProcessIsTaken) {
  const std::string name = UniqueName("dead");
  pid_t child = RunChild([&] {
    VMutex mutex(name.c_str(), nullptr, true);
    if (!mutex.acquire()) return 1;
    ::_exit(0);  // dies holding it: no destructor gives it back
  });
  ASSERT_EQ(JoinChild(child), 0);
  VMutex mutex(name.c_str(), nullptr, true);
  VLocker locker(&mutex);
  EXPECT_TRUE(locker.lock(60000));
}

// Each waiting locker adds to the mutex's m_timeout while it waits. The total goes from 60000 with
// the first waiter to 61100 with both, and back to 0 after both have locked and left. waitFor
// polls every 10 ms, up to 6000 times, for the expected total.
TEST(VLocker, ConcurrentLockersAddTheirTimeoutsAndTakeOffOnlyTheirOwn) {
  const std::string name = UniqueName("pending");
  Signal held, release;
  pid_t child = holdInChild(name, held, release);
  ASSERT_TRUE(held.Await());
  VMutex mutex(name.c_str(), nullptr, false);
  std::atomic<int> got{0};
  auto waiter = [&](uint32_t timeout) {
    VLocker locker(&mutex);
    if (locker.lock(timeout)) ++got;
  };
  auto waitFor = [&](uint32_t value) {
    for (int i = 0; i < 6000 && mutex.m_timeout.load() != value; ++i) plat::Sleep(10);
    return mutex.m_timeout.load();
  };
  std::thread first(waiter, 60000);
  EXPECT_EQ(waitFor(60000), 60000u);
  std::thread second(waiter, 1000);
  EXPECT_EQ(waitFor(61100), 61100u);
  release.Notify();
  first.join();
  second.join();
  EXPECT_EQ(got.load(), 2);
  EXPECT_EQ(mutex.m_timeout.load(), 0u);
  EXPECT_EQ(JoinChild(child), 0);
}

// A second lock() on the same locker doesn't acquire again, so the count stays 1 and one release
// at scope end frees the mutex. A locker on null reports success.
TEST(VLocker, TakesItsObjectOnlyOnce) {
  VMutex mutex;
  {
    VLocker locker(&mutex);
    EXPECT_TRUE(locker.lock(10));
    EXPECT_TRUE(locker.lock(10));
    EXPECT_EQ(mutex.lockCount(), 1);
  }
  EXPECT_FALSE(mutex.isLocked());
  VLocker none(nullptr);
  EXPECT_TRUE(none.lock(10));
}

// The counter saturates. Decrementing at 0 returns 0 and stays 0. Incrementing at 0xFFFFFFFF
// returns 0 but leaves the value at 0xFFFFFFFF.
TEST(VAtomicCounter, LimitsHoldTheValue) {
  struct Case { uint32_t start; bool up; uint32_t result; uint32_t after; };
  const Case cases[] = {
      {0, false, 0, 0},
      {0xFFFFFFFFu, true, 0, 0xFFFFFFFFu},
      {0, true, 1, 1},
      {5, false, 4, 4},
  };
  for (const Case& c : cases) {
    VAtomicCounter counter;
    counter.set(c.start);
    EXPECT_EQ(c.up ? ++counter : --counter, c.result) << c.start;
    EXPECT_EQ(counter.value(), c.after) << c.start;
    EXPECT_TRUE(counter == c.after);
    EXPECT_FALSE(counter != c.after);
  }
}

// 8 threads x 500 increments = 4000. The guard adds 1 for its lifetime and takes it off at scope
// end.
TEST(VAtomicCounter, ManyThreadsLoseNoCount) {
  VAtomicCounter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) ++counter;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.value(), 4000u);
  {
    VCounterGuard guard(counter);
    EXPECT_EQ(counter.value(), 4001u);
  }
  EXPECT_EQ(counter.value(), 4000u);
}

// The semaphore starts at 0 with a maximum of 2. The child's release(2) reaches the maximum, so
// the parent's release(1) is refused. With a 5 ms timeout on the virtual clock, two acquires
// succeed and the third fails.
TEST(VCountingSemaphore, CountsAcrossProcessesAndRefusesAboveItsMaximum) {
  const std::string name = UniqueName("sem");
  VCountingSemaphore semaphore(0, 2, name.c_str(), nullptr, false);
  pid_t child = RunChild([&] {
    VCountingSemaphore same(0, 2, name.c_str(), nullptr, false);
    return same.release(2) ? 0 : 1;
  });
  ASSERT_EQ(JoinChild(child), 0);
  EXPECT_FALSE(semaphore.release(1));
  plat::VirtualClock clock;
  plat::ScopedClock scoped(clock);
  semaphore.m_timeout = 5;
  EXPECT_TRUE(semaphore.acquire());
  EXPECT_TRUE(semaphore.acquire());
  EXPECT_FALSE(semaphore.acquire());
}

// The clock starts at 1000. The second start is ignored, so stop measures 100 + 150 = 250 ms,
// returned as 250'000'000. With a second interval of 50 ms, the average is (250 + 50) / 2 = 150
// ms, or 0.15 s.
TEST(VStopwatch, AveragesIntervalsOnTheVirtualClock) {
  plat::VirtualClock clock(1000);
  plat::ScopedClock scoped(clock);
  VStopwatch watch;
  watch.start();
  clock.Advance(100);
  watch.start();  // a second start keeps the first reading
  clock.Advance(150);
  EXPECT_EQ(watch.stop(), 250'000'000);
  watch.start();
  clock.Advance(50);
  watch.stop();
  EXPECT_DOUBLE_EQ(watch.averageMilliseconds(), 150.0);
  EXPECT_DOUBLE_EQ(watch.averageSeconds(), 0.15);
  watch.reset();
  EXPECT_EQ(watch.count(), 0u);
}

// After both nested locks leave scope, another thread can lock the section, so each lock was
// released.
TEST(VCriticalSection, SingleLockLocksAndUnlocksOnce) {
  VCriticalSection section;
  {
    VSingleLock lock(&section, true);
    EXPECT_TRUE(lock.isLocked());
    VSingleLock again(&section, true);  // recursive on one thread
    EXPECT_TRUE(again.isLocked());
  }
  std::atomic<bool> got{false};
  std::thread([&] {
    VSingleLock lock(&section, true);
    got = lock.isLocked();
  }).join();
  EXPECT_TRUE(got.load());
}

// The second call opens the event the first created. Two zero waits both return Signaled, so the
// event stays set (manual reset). A name with a further backslash after "Global\\" gives an
// invalid event.
TEST(NamedEvent, CreatedOrOpenedManualReset) {
  const std::string name = "Global\\" + UniqueName("event");
  plat::Event first = createNamedEvent(name);
  plat::Event second = createNamedEvent(name);
  ASSERT_TRUE(first.Valid());
  ASSERT_TRUE(second.Valid());
  first.Set();
  EXPECT_EQ(plat::Wait(second, 0), plat::WaitStatus::Signaled);
  EXPECT_EQ(plat::Wait(second, 0), plat::WaitStatus::Signaled);
  EXPECT_FALSE(createNamedEvent("Global\\bad\\name").Valid());
}

}  // namespace
}  // namespace vutil
