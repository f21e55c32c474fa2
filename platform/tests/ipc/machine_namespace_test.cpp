// The machine's namespace against the users of its group: a trusted process
// (root here, the machine root's owner) and members (two other users of
// root's group). Whatever a member made, filled or left, once its processes
// have ended the trusted process's sweep takes it away; looking things up
// makes no folder; a mutex whose owning thread ends goes to the next taker,
// in any process, as abandoned.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../test_folder.h"
#include "ipc_test_util.h"
#include "machine_folders.h"
#include "plat/file_lock.h"
#include "plat/runtime.h"
#include "plat/service.h"
#include "plat/shared_memory.h"
#include "plat/sync.h"
#include "store_files.h"

namespace plat {
namespace {

namespace fs = std::filesystem;
using testing::JoinChild;
using testing::RunChild;
using testing::Signal;
using testing::UniqueName;

constexpr uid_t kMember = 65534;

// Runs `body` in a child process with the machine root `root`; its exit code.
int OnRoot(const fs::path& root, const std::function<int()>& body) {
  return JoinChild(RunChild([&] {
    setenv("FPSUITE_RUNTIME", root.c_str(), 1);
    return body();
  }));
}

int AsMember(const fs::path& root, const std::function<int()>& body) {
  return OnRoot(root, [&] { return testing::BecomeUser(kMember, 0) ? body() : 99; });
}

// A machine root as the service manager makes it for the service (root
// here): its group (root's group 0) may enter it and, where `groupWrites`,
// make entries in it. In /tmp: other users cannot enter the build tree.
struct MachineRoot {
  fs::path path;
  explicit MachineRoot(bool groupWrites) {
    char folder[] = "/tmp/fpsuite-machine-XXXXXX";
    if (mkdtemp(folder)) path = folder;
    chmod(folder, groupWrites ? 03770 : 02750);
  }
  ~MachineRoot() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Everything in `folder` that `uid` made, as paths.
std::vector<fs::path> MadeBy(const fs::path& folder, uid_t uid) {
  std::vector<fs::path> made;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat st{};
    if (lstat(it->path().c_str(), &st) == 0 && st.st_uid == uid) made.push_back(it->path());
  }
  return made;
}

// Runs sweep steps as a trusted process until `clean` holds, for at most 30 s.
bool SweptUntil(const fs::path& root, const std::function<bool()>& clean) {
  return OnRoot(root, [&] {
           for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                std::chrono::steady_clock::now() < until;) {
             if (ipc::SweepMachineStep(256)) {
               if (clean()) return 0;
               std::this_thread::sleep_for(std::chrono::milliseconds(200));
             }
           }
           return clean() ? 0 : 1;
         }) == 0;
}

// Looking up names, locks and services makes nothing, for root as for a
// member: a --stop with no service running leaves the machine root as it was.
TEST(MachineNamespace, LookingUpMakesNoFolder) {
  const fs::path root = plat::testing::UniqueFolder("");
  ASSERT_EQ(OnRoot(root,
                   [] {
                     const std::string name = "Global\\plattest_looked_up";
                     int failures = 0;
                     failures += Event::Open(name).Valid();
                     failures += Mutex::Open(name).Valid();
                     failures += SharedMemory::Open(name).Valid();
                     failures += FileLock::IsHeld(name);
                     failures += FileLock::IsHeld(name, FileLock::Reach::Private);
                     failures += FileLock::HolderProcessId(name) != 0;
                     failures += ServiceRunning("plattest_looked_up");
                     failures += ControlService("plattest_looked_up", kControlStop);
                     return failures;
                   }),
            0);
  EXPECT_FALSE(fs::exists(root / "global"));
  EXPECT_FALSE(fs::exists(root / "group"));
}

// A thread that takes a mutex and ends without giving it back, inside a
// process that lives on: the next taker, in another process or this one,
// owns it at once and learns that it was abandoned. The waiter waits far
// longer than it should take; before, it waited that whole time.
TEST(MachineNamespace, AMutexWhoseThreadEndsIsAbandonedToEveryProcess) {
  struct Case {
    const char* what;
    bool waiterFirst;  // the other process waits before the thread ends
    bool exitThread;   // the thread ends by pthread_exit rather than returning
  };
  const Case cases[] = {
      {"waiter after the end", false, false},
      {"waiter before the end", true, false},
      {"thread ends by pthread_exit", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Global\\" + UniqueName("thread-end") + (c.exitThread ? "x" : "") + (c.waiterFirst ? "f" : "a");
    Mutex mutex = Mutex::Create(name);
    ASSERT_TRUE(mutex.Valid());
    Signal waiting;
    pid_t waiter = -1;
    auto startWaiter = [&] {
      waiter = RunChild([&] {
        Mutex theirs = Mutex::Open(name);
        waiting.Notify();
        const WaitStatus status = theirs.Lock(30000);
        if (status != WaitStatus::Abandoned) return status == WaitStatus::TimedOut ? 1 : 2;
        return theirs.Release() ? 0 : 3;
      });
      waiting.Await();
    };
    // The owner thread takes the mutex, and ends when told (after the
    // waiter has begun waiting, or before it comes).
    WaitStatus took = WaitStatus::Failed;
    Signal taken;
    std::promise<void> end;
    std::thread owner([&, ended = end.get_future()] {
      took = mutex.Lock(10000);
      taken.Notify();
      ended.wait();
      if (c.exitThread) pthread_exit(nullptr);
    });
    taken.Await();
    ASSERT_EQ(took, WaitStatus::Signaled);
    if (c.waiterFirst) {
      startWaiter();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // asleep in its wait, most likely
    }
    end.set_value();
    owner.join();
    if (!c.waiterFirst) startWaiter();
    EXPECT_EQ(JoinChild(waiter), 0) << "1: the waiter in another process waited out its time";
    // And in this process, once the other process gave it back.
    EXPECT_EQ(mutex.Lock(10000), WaitStatus::Signaled);
    EXPECT_TRUE(mutex.Release());
  }
  // A thread of this process that waits while the owner thread ends.
  const std::string name = "Global\\" + UniqueName("thread-end-here");
  Mutex mutex = Mutex::Create(name);
  WaitStatus took = WaitStatus::Failed;
  std::thread owner([&] { took = mutex.Lock(10000); });
  owner.join();
  ASSERT_EQ(took, WaitStatus::Signaled);
  EXPECT_EQ(mutex.Lock(10000), WaitStatus::Abandoned);
  EXPECT_TRUE(mutex.Release());
}

// A member cannot make, remove or rename an entry of the trusted users'
// folder, whatever it tries, in any order.
TEST(MachineNamespace, AMemberMakesNothingInTheTrustedUsersFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  MachineRoot root(true);
  ASSERT_EQ(OnRoot(root.path, [] { return Event::Create("Global\\plattest_trusted", true, false).Valid() ? 0 : 1; }), 0);
  const fs::path global = root.path / "global";
  EXPECT_EQ(AsMember(root.path,
                     [&] {
                       // Each that happened sets its bit.
                       int made = 0;
                       made |= (mkdir((global / "n.plattest_trusted").c_str(), 0777) == 0) << 0;
                       made |= (symlink("e1:00000000000000aa", (global / "n.plattest_other").c_str()) == 0) << 1;
                       made |= (open((global / "o.00000000000000aa").c_str(), O_CREAT | O_WRONLY, 0666) >= 0) << 2;
                       made |= (rename(global.c_str(), (root.path / "moved").c_str()) == 0) << 3;
                       made |= (rmdir(global.c_str()) == 0) << 4;
                       // Its own objects of the same name go into the group's folder.
                       bool existed = true;
                       Event own = Event::Create("Global\\plattest_mine", true, false, &existed);
                       made |= (!own.Valid() || existed) << 5;
                       made |= !fs::is_symlink(testing::NameLink(root.path / "group", "plattest_mine")) << 6;
                       return made;
                     }),
            0);
  EXPECT_TRUE(MadeBy(global, kMember).empty());
}

// What a member leaves in the group's folder and the machine root (files,
// links, folders with files, objects and locks nobody holds) is swept once
// its processes have ended; what a live process holds stays; a trusted
// state file that a member wrote past its end is cut back.
TEST(MachineNamespace, WhatAMemberLeavesIsSweptOnceItEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  MachineRoot root(true);
  // The trusted process's object, held by a process of its own meanwhile.
  Signal made;
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = RunChild([&] {
    close(release[1]);
    setenv("FPSUITE_RUNTIME", root.path.c_str(), 1);
    SharedMemory kept = SharedMemory::Create("Global\\plattest_kept", 4096);
    FileLock lock = FileLock::TryAcquire("Global\\plattest_lock");
    made.Notify();
    char c;
    [[maybe_unused]] auto n = read(release[0], &c, 1);
    return kept.Valid() && lock.Held() ? 0 : 1;
  });
  made.Await();
  const fs::path group = root.path / "group";
  const fs::path keptState = testing::StateFile(root.path / "global", "plattest_kept");
  ASSERT_FALSE(keptState.empty());
  // A member that is still alive holds an object of its own.
  Signal live;
  int endLive[2];
  ASSERT_EQ(pipe(endLive), 0);
  const pid_t liveMember = RunChild([&] {
    close(release[1]);
    close(endLive[1]);
    setenv("FPSUITE_RUNTIME", root.path.c_str(), 1);
    if (!testing::BecomeUser(65533, 0)) return 99;
    Event own = Event::Create("Global\\plattest_live", true, false);
    live.Notify();
    char c;
    [[maybe_unused]] auto n = read(endLive[0], &c, 1);
    return own.Valid() ? 0 : 1;
  });
  live.Await();
  ASSERT_EQ(AsMember(root.path,
                     [&] {
                       int failed = 0;
                       failed += !Event::Create("Global\\plattest_left", true, false).Valid();  // closed at once
                       auto* leaked = new Event(Event::Create("Global\\plattest_leaked", true, false));
                       failed += !leaked->Valid();
                       auto* lock = new FileLock(FileLock::TryAcquire("Global\\plattest_member_lock"));
                       failed += !lock->Held();
                       std::ofstream(group / "junk") << std::string(65536, 'x');
                       failed += mkdir((group / "folder").c_str(), 0700) != 0;
                       std::ofstream(group / "folder" / "inside") << "x";
                       failed += symlink("/etc/passwd", (group / "link").c_str()) != 0;
                       failed += mkfifo((group / "fifo").c_str(), 0600) != 0;
                       // A tree deeper than any sweep step goes into.
                       fs::path deep = group / "deep";
                       for (int i = 0; i < 40; ++i) deep /= "d";
                       fs::create_directories(deep);
                       std::ofstream(deep / "bottom") << "x";
                       std::ofstream(root.path / "top") << "x";
                       // Past the end of the trusted object's state file.
                       const int fd = open(keptState.c_str(), O_WRONLY);
                       failed += fd < 0 || pwrite(fd, "x", 1, 1 << 20) != 1;
                       close(fd);
                       return failed;
                     }),
            0);
  EXPECT_TRUE(SweptUntil(root.path, [&] {
    struct stat st{};
    return MadeBy(group, kMember).empty() && !fs::exists(root.path / "top") && stat(keptState.c_str(), &st) == 0 &&
           st.st_size == 8192;
  })) << "left: " << MadeBy(root.path, kMember).size() << " entries";
  EXPECT_TRUE(fs::is_symlink(testing::NameLink(group, "plattest_live"))) << "a live member's object stays";
  EXPECT_TRUE(fs::exists(group / "l.plattest_lock")) << "a held lock stays";
  EXPECT_EQ(OnRoot(root.path, [] { return SharedMemory::Open("Global\\plattest_kept").Valid() ? 0 : 1; }), 0);
  close(release[1]);
  close(endLive[1]);
  EXPECT_EQ(JoinChild(holder), 0);
  EXPECT_EQ(JoinChild(liveMember), 0);
  close(release[0]);
  close(endLive[0]);
}

// A member fills the runtime file system (a small one of its own here) with
// files in the group's folder, its room or its inodes, and ends: a trusted
// process's creates that need room wait while the sweep makes it, and then
// succeed.
TEST(MachineNamespace, AFullFileSystemIsWaitedOutWhileTheSweepMakesRoom) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  struct Case {
    const char* what;
    size_t fileSize;
  };
  for (const Case c : {Case{"room", 32768}, Case{"inodes", 0}}) {
    SCOPED_TRACE(c.what);
    MachineRoot root(true);
    const int code = JoinChild(RunChild([&] {
      // A mount namespace of its own: the mount goes with this process.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 90;
      if (mount("tmpfs", root.path.c_str(), "tmpfs", 0, "size=1m,nr_inodes=200,mode=3770") != 0) return 91;
      setenv("FPSUITE_RUNTIME", root.path.c_str(), 1);
      if (!Event::Create("Global\\plattest_first", true, false).Valid()) return 92;
      const int filled = AsMember(root.path, [&] {
        if (!Event::Create("Global\\plattest_member", true, false).Valid()) return 1;
        for (int i = 0; i < 100000; ++i) {
          std::ofstream out(root.path / "group" / ("fill" + std::to_string(i)));
          out << std::string(c.fileSize, 'x');
          out.flush();
          if (!out) return 0;
        }
        return 2;
      });
      if (filled != 0) return 93;
      std::atomic<bool> done{false};
      std::thread sweeper([&] {
        while (!done)
          if (ipc::SweepMachineStep(256)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      });
      std::vector<SharedMemory> made;
      for (int i = 0; i < 8; ++i)
        made.push_back(SharedMemory::Create("Global\\plattest_room" + std::to_string(i), 65536));
      bool all = true;
      for (auto& m : made) all = all && m.Valid() && m.Map();
      if (all)
        for (auto& m : made) static_cast<volatile char*>(m.Data())[65535] = 1;
      done = true;
      sweeper.join();
      return all ? 0 : 1;
    }));
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
}  // namespace plat
