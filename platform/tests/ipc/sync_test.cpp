/*
 * Exercises the named synchronisation objects (events, semaphores, mutexes and WaitAny) across
 * threads and forked children. Each test makes its objects under a UniqueName, forks with
 * RunChild, orders the two sides with Signal, and reads each child's outcome from the exit code
 * that JoinChild returns, where 128 plus a signal number means the child was killed. The cases
 * cover two processes meeting through one name, auto- and manual-reset wake-ups, semaphore limits,
 * mutex ownership and abandonment, handles dropped when their process dies, a byte lock left by a
 * killed process, and the virtual clock.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <filesystem>
#include <thread>

#include "ipc_object_store.h"
#include "store_files.h"
#include "ipc_test_util.h"
#include "plat/runtime.h"
#include "plat/clock.h"
#include "plat/sync.h"

namespace plat {
namespace {

using testing::JoinChild;
using testing::RunChild;
using testing::Signal;
using testing::UniqueName;

TEST(Event, TwoProcessesMeetThroughOneName) {
  std::string ping = UniqueName("ping"), pong = UniqueName("pong");
  bool existed = true;
  // existed starts true, so the EXPECT_FALSE below shows that Create wrote false for a name nobody
  // had made.
  Event mine = Event::Create(ping, false, false, &existed);
  ASSERT_TRUE(mine.Valid());
  EXPECT_FALSE(existed);
  pid_t child = RunChild([&] {
    bool found = false;
    // The parent made ping before forking, so the child's Create has to find it and set found.
    Event theirs = Event::Create(ping, false, false, &found);
    // Both sides call Create on pong rather than Open, so whichever side runs first makes it and
    // the other joins it; neither order fails.
    Event reply = Event::Create(pong, false, false);
    if (!found) return 1;
    // The 10000 ms bound turns a lost Set into exit code 2 instead of a child that hangs.
    if (Wait(theirs, 10000) != WaitStatus::Signaled) return 2;
    return reply.Set() ? 0 : 3;
  });
  Event reply = Event::Create(pong, false, false);
  // ping is set only after the parent holds reply, so the child's reply.Set lands on the event the
  // parent then waits on.
  ASSERT_TRUE(mine.Set());
  EXPECT_EQ(Wait(reply, 10000), WaitStatus::Signaled);
  EXPECT_EQ(JoinChild(child), 0);
}

// Each child waits once and reports 0 when it got the event, 1 on time-out.
int CountWokenWaiters(bool manualReset) {
  // A different name per mode keeps the manual and auto runs from sharing one event.
  std::string name = UniqueName(manualReset ? "manual" : "auto");
  Event event = Event::Create(name, manualReset, false);
  Signal ready;
  pid_t children[2];
  for (pid_t& child : children) {
    child = RunChild([&] {
      Event e = Event::Open(name);
      // Each child notifies once, so the two Await calls below return only after both children
      // have opened the event.
      ready.Notify();
      return Wait(e, 1500) == WaitStatus::Signaled ? 0 : 1;
    });
  }
  ready.Await();
  ready.Await();
  Sleep(200);  // both children are asleep in their wait
  // With auto-reset one child's wait takes the event and the other times out after 1500 ms and
  // exits 1; with manual-reset the event stays set and both exit 0.
  event.Set();
  int woken = 0;
  // JoinChild(child) == 0 adds 1 for each child that was woken and 0 for each that timed out.
  for (pid_t child : children) woken += JoinChild(child) == 0;
  return woken;
}

TEST(Event, AutoResetWakesExactlyOneWaiter) { EXPECT_EQ(CountWokenWaiters(false), 1); }

TEST(Event, ManualResetWakesEveryWaiterAndStaysSet) {
  EXPECT_EQ(CountWokenWaiters(true), 2);
}

TEST(Event, ResetAndAutoResetStates) {
  // An empty name makes an unnamed event, created here already signalled. A manual event stays
  // signalled across waits until Reset; an automatic one is consumed by the first wait, so the
  // second wait with a time-out of 0 ms finds it clear.
  Event manual = Event::Create("", true, true);
  EXPECT_EQ(Wait(manual, 0), WaitStatus::Signaled);
  EXPECT_EQ(Wait(manual, 0), WaitStatus::Signaled);
  manual.Reset();
  EXPECT_EQ(Wait(manual, 0), WaitStatus::TimedOut);
  Event automatic = Event::Create("", false, true);
  EXPECT_EQ(Wait(automatic, 0), WaitStatus::Signaled);
  EXPECT_EQ(Wait(automatic, 0), WaitStatus::TimedOut);
}

TEST(WaitAny, ReturnsTheIndexSignalledByAnotherProcess) {
  std::string stem = UniqueName("any");
  Event events[3] = {Event::Create(stem + "0", false, false), Event::Create(stem + "1", false, false),
                     Event::Create(stem + "2", false, false)};
  // The child reaches the third event only through its name, so index 2 shows that a Set made in
  // another process wakes the right slot.
  pid_t child = RunChild([&] { return Event::Open(stem + "2").Set() ? 0 : 1; });
  WaitResult result = WaitAny({&events[0], &events[1], &events[2]}, 10000);
  EXPECT_EQ(result.status, WaitStatus::Signaled);
  EXPECT_EQ(result.index, 2u);
  EXPECT_EQ(JoinChild(child), 0);
  // With several signalled the lowest index wins and only that one is taken.
  events[2].Set();
  events[1].Set();
  result = WaitAny({&events[0], &events[1], &events[2]}, 0);
  EXPECT_EQ(result.index, 1u);
  EXPECT_EQ(Wait(events[2], 0), WaitStatus::Signaled);
}

TEST(WaitAny, RefusesBadArguments) {
  Event event = Event::Create("", true, true);
  // A default-constructed Event is invalid, and one invalid entry makes the whole wait fail. An
  // empty span and a count one above kMaxWaitObjects fail the same way.
  Event closed;
  EXPECT_EQ(WaitAny({&event, &closed}, 0).status, WaitStatus::Failed);
  EXPECT_EQ(WaitAny(std::span<const KernelObject* const>(), 0).status, WaitStatus::Failed);
  std::vector<const KernelObject*> many(kMaxWaitObjects + 1, &event);
  EXPECT_EQ(WaitAny(many, 0).status, WaitStatus::Failed);
}

TEST(WaitAny, MixesNamespacesAndKinds) {
  // The "Global\\" prefix puts the semaphore in another namespace than the unnamed event. It
  // starts at count 0 with a maximum of 2, so it is unsignalled until the thread releases it after
  // 50 ms, and index 1 is its position in the list.
  Semaphore semaphore = Semaphore::Create("Global\\" + UniqueName("sem"), 0, 2);
  Event event = Event::Create("", false, false);
  std::thread releaser([&] {
    Sleep(50);
    semaphore.Release();
  });
  WaitResult result = WaitAny({&event, &semaphore}, 10000);
  releaser.join();
  EXPECT_EQ(result.status, WaitStatus::Signaled);
  EXPECT_EQ(result.index, 1u);
}

TEST(Semaphore, CountsAndRefusesToPassItsMaximum) {
  ObjectError error = ObjectError::None;
  // An initial count of 3 is above the maximum of 2, so Create refuses and reports
  // InvalidArgument.
  EXPECT_FALSE(Semaphore::Create("", 3, 2, nullptr, &error).Valid());
  EXPECT_EQ(error, ObjectError::InvalidArgument);
  Semaphore semaphore = Semaphore::Create(UniqueName("sem"), 1, 2);
  int32_t previous = -1;
  // previous receives the count before the release: it goes from 1 to 2, the maximum. The next
  // release would make 3, so it is refused with LimitExceeded and the count stays 2. That gives
  // exactly two successful waits, and Release(0) is refused as well.
  EXPECT_TRUE(semaphore.Release(1, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(semaphore.Release(1, &previous, &error));
  EXPECT_EQ(error, ObjectError::LimitExceeded);
  EXPECT_EQ(Wait(semaphore, 0), WaitStatus::Signaled);
  EXPECT_EQ(Wait(semaphore, 0), WaitStatus::Signaled);
  EXPECT_EQ(Wait(semaphore, 0), WaitStatus::TimedOut);
  EXPECT_FALSE(semaphore.Release(0, nullptr, &error));
}

TEST(Mutex, RecursiveForItsOwnerAndReleasedOnlyByIt) {
  // Initial ownership gives this thread the mutex, and Lock(0) takes it again recursively, to
  // depth 2. The other thread can neither take it nor release it. Two Release calls balance the
  // two holds, and the third fails because the thread no longer owns it.
  Mutex mutex = Mutex::Create(UniqueName("m"), true);
  EXPECT_EQ(mutex.Lock(0), WaitStatus::Signaled);
  std::thread other([&] {
    EXPECT_EQ(mutex.Lock(0), WaitStatus::TimedOut);
    ObjectError error = ObjectError::None;
    EXPECT_FALSE(mutex.Release(&error));
    EXPECT_EQ(error, ObjectError::NotOwner);
  });
  other.join();
  EXPECT_TRUE(mutex.Release());
  EXPECT_TRUE(mutex.Release());
  EXPECT_FALSE(mutex.Release());
  std::thread taker([&] {
    EXPECT_EQ(mutex.Lock(0), WaitStatus::Signaled);
    EXPECT_TRUE(mutex.Release());
  });
  taker.join();
}

TEST(Mutex, ExistingMutexIsNotTakenByCreate) {
  std::string name = UniqueName("m");
  Mutex first = Mutex::Create(name, false);
  std::thread other([&] {
    bool existed = false;
    // The name already exists, so Create only opens the mutex, reports existed, and ignores the
    // request for initial ownership.
    Mutex second = Mutex::Create(name, true, &existed);
    EXPECT_TRUE(existed);
    EXPECT_FALSE(second.Release()) << "initial ownership only for a new mutex";
  });
  other.join();
}

TEST(Mutex, ProcessKilledWhileOwningLeavesItAbandoned) {
  std::string name = UniqueName("abandon");
  Mutex mutex = Mutex::Create(name);
  Signal owned;
  pid_t child = RunChild([&] {
    Mutex m = Mutex::Open(name);
    // The child owns the mutex, signals that it does, and then stays alive in pause until it is
    // killed.
    if (m.Lock(5000) != WaitStatus::Signaled) return 1;
    owned.Notify();
    pause();
    return 0;
  });
  ASSERT_TRUE(owned.Await());
  EXPECT_EQ(mutex.Lock(0), WaitStatus::TimedOut);
  kill(child, SIGKILL);  // not reaped yet: a zombie owner is dead too
  // The killed owner is not yet reaped, and the wait still reports Abandoned and hands ownership
  // to this thread. The next Lock is then recursive, so two Release calls are needed.
  EXPECT_EQ(mutex.Lock(10000), WaitStatus::Abandoned);
  EXPECT_EQ(mutex.Lock(0), WaitStatus::Signaled) << "now owned, recursively";
  EXPECT_TRUE(mutex.Release());
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(JoinChild(child), 128 + SIGKILL);
  // After both releases the mutex is free and no longer marked abandoned, so the same wait now
  // reports plain Signaled.
  EXPECT_EQ(mutex.Lock(0), WaitStatus::Signaled) << "abandonment is reported once";
  EXPECT_TRUE(mutex.Release());
}

TEST(Mutex, WaiterInAnotherProcessGetsItWhenTheOwnerDies) {
  std::string name = UniqueName("abandon2");
  Mutex mutex = Mutex::Create(name);
  Signal owned, waiting;
  pid_t owner = RunChild([&] {
    Mutex m = Mutex::Open(name);
    m.Lock();
    owned.Notify();
    pause();
    return 0;
  });
  ASSERT_TRUE(owned.Await());
  // The waiter is forked only after the owner holds the mutex. The Sleep lets it reach Lock before
  // the owner is killed, and it exits 0 only if its blocked wait ends as Abandoned.
  pid_t waiter = RunChild([&] {
    Mutex m = Mutex::Open(name);
    waiting.Notify();
    return m.Lock(20000) == WaitStatus::Abandoned ? 0 : 1;
  });
  ASSERT_TRUE(waiting.Await());
  Sleep(100);
  kill(owner, SIGKILL);
  EXPECT_EQ(JoinChild(owner), 128 + SIGKILL);
  EXPECT_EQ(JoinChild(waiter), 0);
}

// A second name of a held mutex's state file (a link of another kind, or a
// hard link of the file under another id) is no object of this process's, and
// opening it leaves the process's ownership as it was.
TEST(Mutex, ASecondNameOfItsStateFileLeavesItsOwnerOwning) {
  struct Case {
    const char* label;
    bool hardLink;
    bool asMutex;  // the second name opened as a mutex, else as an event
  };
  const Case cases[] = {{"a link of another kind to its id", false, false},
                        {"a hard link of its state file under a mutex's name", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = UniqueName("owned"), alias = UniqueName("alias");
    Mutex mutex = Mutex::Create(name);
    ASSERT_EQ(mutex.Lock(0), WaitStatus::Signaled);
    const auto folder = runtime::SessionFolder();
    const auto state = testing::StateFile(folder, name);
    ASSERT_FALSE(state.empty());
    // The state file is named "o.<id>", so dropping the first two characters leaves the id.
    std::string id = state.filename().string().substr(2);
    if (c.hardLink) {
      // The id is 16 characters long, the only length StateFile accepts after the colon.
      id = "00000000000000" + std::string("ab");
      ASSERT_EQ(link(state.c_str(), (folder / ("o." + id)).c_str()), 0);
    }
    // The alias's link text takes the "<kind>:<id>" form that the store reads: "m:" in the mutex
    // case, "e0:" in the other.
    ASSERT_EQ(symlink(((c.asMutex ? "m:" : "e0:") + id).c_str(), testing::NameLink(folder, alias).c_str()), 0);
    ObjectError error = ObjectError::None;
    if (c.asMutex) {
      EXPECT_FALSE(Mutex::Open(alias, &error).Valid());
    } else {
      EXPECT_FALSE(Event::Open(alias, &error).Valid());
    }
    // The open through the alias must leave the parent's ownership untouched, so a child opening
    // the real name still times out.
    pid_t other = RunChild([&] { return Mutex::Open(name).Lock(0) == WaitStatus::TimedOut ? 0 : 1; });
    EXPECT_EQ(JoinChild(other), 0) << "another process took the mutex its owner holds";
    EXPECT_TRUE(mutex.Release());
    // The error_code overload keeps cleanup from throwing if a file is already gone.
    std::error_code ec;
    std::filesystem::remove(testing::NameLink(folder, alias), ec);
    if (c.hardLink) std::filesystem::remove(folder / ("o." + id), ec);
  }
}

TEST(Mutex, ThreadEndingWhileOwningLeavesItAbandoned) {
  Mutex mutex = Mutex::Create("");
  // The thread ends while it still owns the mutex. The parent's Lock then returns Abandoned with
  // ownership, and one Release balances it.
  std::thread([&] { EXPECT_EQ(mutex.Lock(0), WaitStatus::Signaled); }).join();
  EXPECT_EQ(mutex.Lock(10000), WaitStatus::Abandoned);
  EXPECT_TRUE(mutex.Release());
}

TEST(Objects, HandlesOfAKilledProcessAreDropped) {
  std::string name = UniqueName("orphan");
  Signal created;
  pid_t child = RunChild([&] {
    Event e = Event::Create(name, true, false);
    created.Notify();
    pause();
    return 0;
  });
  ASSERT_TRUE(created.Await());
  // The temporary Event is destroyed at once, so after this line only the child holds a handle to
  // the object.
  EXPECT_TRUE(Event::Open(name).Valid());
  kill(child, SIGKILL);
  JoinChild(child);
  ObjectError error = ObjectError::None;
  // Killing the child drops its handle, the last one, so the name no longer finds any object.
  EXPECT_FALSE(Event::Open(name, &error).Valid());
  EXPECT_EQ(error, ObjectError::NotFound);
}

// A process killed while it checks whether it holds an object last (a write
// lock on byte 0 of the state file) keeps openers out only while it lives:
// its end frees the lock, and the object, which nobody holds, is made anew.
TEST(Objects, ProcessKilledWhileClosingLeavesTheNameUsable) {
  const std::string name = UniqueName("afterlock");
  Signal locked;
  const pid_t child = RunChild([&] {
    Event event = Event::Create(name, true, false);
    // The write lock on byte 0 stands in for a process that is checking whether it holds the
    // object last. While that lock is held, Open fails with TableBusy.
    if (!event.Valid() || !ipc::LockByte(event.object()->lockFd, 0, F_WRLCK)) return 1;
    locked.Notify();
    pause();
    return 0;
  });
  ASSERT_TRUE(locked.Await());
  ObjectError error = ObjectError::None;
  EXPECT_FALSE(Event::Open(name, &error).Valid());
  EXPECT_EQ(error, ObjectError::TableBusy) << ToString(error);
  // A killed process's fcntl locks are freed when it ends. The object, which nobody holds any
  // more, then reads as NotFound, and Create makes it anew with existed false.
  kill(child, SIGKILL);
  EXPECT_EQ(JoinChild(child), 128 + SIGKILL);
  EXPECT_FALSE(Event::Open(name, &error).Valid());
  EXPECT_EQ(error, ObjectError::NotFound) << ToString(error);
  bool existed = true;
  Event again = Event::Create(name, true, false, &existed, &error);
  EXPECT_TRUE(again.Valid()) << ToString(error);
  EXPECT_FALSE(existed);
}

TEST(VirtualTime, FiniteWaitAdvancesTheClockAndTimesOut) {
  // The clock starts at 1000 ms. A finite wait that times out moves the virtual clock forward by
  // its time-out (1000 + 250 = 1250) instead of sleeping.
  VirtualClock clock(1000);
  ScopedClock scoped(clock);
  Event event = Event::Create("", false, false);
  EXPECT_EQ(Wait(event, 250), WaitStatus::TimedOut);
  EXPECT_EQ(clock.NowMs(), 1250u);
  event.Set();
  EXPECT_EQ(Wait(event, 250), WaitStatus::Signaled);
  EXPECT_EQ(clock.NowMs(), 1250u) << "a signalled object costs no time";
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event.Set();
  });
  // kInfinite really blocks, so a real thread has to set the event after 20 ms of real time.
  EXPECT_EQ(Wait(event, kInfinite), WaitStatus::Signaled) << "infinite waits block for real";
  setter.join();
}

}  // namespace
}  // namespace plat
