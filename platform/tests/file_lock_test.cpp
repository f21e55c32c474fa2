#include "plat/file_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "ipc/ipc_test_util.h"
#include "test_folder.h"
#include "plat/runtime.h"

namespace {

using plat::FileLock;
namespace fs = std::filesystem;

// Runs `body` in a child process and returns its exit code.
template <class Body>
int InChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileLock, OneHolderAcrossProcessesUntilReleased) {
  FileLock first = FileLock::TryAcquire("Global\\plattest_lock");
  ASSERT_TRUE(first.Held());
  EXPECT_FALSE(FileLock::TryAcquire("Global\\plattest_lock").Held());
  EXPECT_EQ(InChild([] { return FileLock::TryAcquire("Global\\plattest_lock").Held() ? 1 : 0; }), 0);
  // Another name is another lock.
  EXPECT_TRUE(FileLock::TryAcquire("Global\\plattest_other").Held());
  first.Release();
  EXPECT_EQ(InChild([] { return FileLock::TryAcquire("Global\\plattest_lock").Held() ? 1 : 0; }), 1);
}

TEST(FileLock, HolderThatDiesReleasesIt) {
  // The child takes the lock and ends without releasing it (as a crash would).
  EXPECT_EQ(InChild([] {
              FileLock* leaked = new FileLock(FileLock::TryAcquire("Global\\plattest_crash"));
              return leaked->Held() ? 3 : 0;
            }),
            3);
  EXPECT_TRUE(FileLock::TryAcquire("Global\\plattest_crash").Held());
}

// Asking does not take the lock: a process that asks never keeps another from
// taking it.
TEST(FileLock, WhetherItIsHeldIsAskedWithoutTakingIt) {
  EXPECT_FALSE(FileLock::IsHeld("Global\\plattest_asked"));
  EXPECT_TRUE(FileLock::TryAcquire("Global\\plattest_asked").Held()) << "asking left nothing held";
  FileLock held = FileLock::TryAcquire("Global\\plattest_asked");
  ASSERT_TRUE(held.Held());
  EXPECT_TRUE(FileLock::IsHeld("Global\\plattest_asked"));
  EXPECT_EQ(InChild([] { return FileLock::IsHeld("Global\\plattest_asked") ? 1 : 0; }), 1);
  held.Release();
  EXPECT_FALSE(FileLock::IsHeld("Global\\plattest_asked"));
  EXPECT_EQ(InChild([] {
              FileLock* leaked = new FileLock(FileLock::TryAcquire("Global\\plattest_asked"));
              return leaked->Held() ? 3 : 0;
            }),
            3);
  EXPECT_FALSE(FileLock::IsHeld("Global\\plattest_asked")) << "a holder that died holds nothing";
  for (const char* name : {"", "Global\\", "a/b", ".."}) EXPECT_FALSE(FileLock::IsHeld(name)) << name;
}

TEST(FileLock, BadNamesAreRefused) {
  for (const char* name : {"", "Global\\", "Local\\a\\b", "a/b", ".."})
    EXPECT_FALSE(FileLock::TryAcquire(name).Held()) << name;
  EXPECT_TRUE(FileLock::TryAcquire("Local\\plattest_session").Held());
}

// A machine-wide group lock lies in the group's folder, a private one in the
// trusted users' folder, with its holder's record beside it.
fs::path LockFileOf(const std::string& bare, FileLock::Reach reach = FileLock::Reach::Group) {
  return reach == FileLock::Reach::Group ? plat::runtime::GroupFolder() / ("l." + bare)
                                         : plat::runtime::GlobalFolder() / ("p." + bare);
}
fs::path RecordOf(const std::string& bare) { return plat::runtime::GlobalFolder() / ("r." + bare); }

// A shared lock, which anyone who may read a lock file can take, is never
// taken for a holder's.
TEST(FileLock, AReadersLockIsNotTheHolders) {
  for (const auto reach : {FileLock::Reach::Group, FileLock::Reach::Private}) {
    const std::string bare = reach == FileLock::Reach::Group ? "plattest_read_group" : "plattest_read_private";
    ASSERT_TRUE(FileLock::TryAcquire("Global\\" + bare, reach).Held()) << bare;  // makes the file
    const int fd = open(LockFileOf(bare, reach).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << bare;
    struct flock shared{};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &shared), 0) << bare;
    EXPECT_FALSE(FileLock::IsHeld("Global\\" + bare, reach)) << bare;
    EXPECT_EQ(FileLock::HolderProcessId("Global\\" + bare), 0) << bare;
    close(fd);
  }
}

// A private lock lies in the trusted users' folder of the machine: whatever
// else stands at that folder's name is moved away and a folder of their own
// made, and nothing the other entry leads to is touched.
TEST(FileLock, APrivateLocksFolderIsTheTrustedUsersAlone) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> put;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "not a folder"; }},
      {"a link to another folder",
       [](const fs::path& at, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, at); }},
  };
  const std::string name = "Global\\plattest_private_folder";
  int round = 0;
  for (const Case& c : cases) {
    // A machine root of its own, in a process of its own.
    const fs::path root = plat::testing::UniqueFolder("." + std::to_string(round++));
    const fs::path elsewhere = root / "elsewhere", folder = root / "global";
    fs::create_directory(elsewhere);
    std::ofstream(elsewhere / "p.plattest_private_folder") << "not a lock";
    c.put(folder, elsewhere);
    EXPECT_EQ(InChild([&] {
                setenv("FPSUITE_RUNTIME", root.c_str(), 1);
                FileLock lock = FileLock::TryAcquire(name, FileLock::Reach::Private);
                struct stat st{};
                if (!lock.Held()) return 1;
                if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 2;
                if ((st.st_mode & 07777 & ~S_ISGID) != 0750 || st.st_uid != geteuid()) return 3;
                if (lstat(LockFileOf("plattest_private_folder", FileLock::Reach::Private).c_str(), &st) != 0 ||
                    (st.st_mode & 07777) != 0600)
                  return 4;
                if (FileLock::TryAcquire(name, FileLock::Reach::Private).Held()) return 5;
                if (FileLock::HolderProcessId(name) != getpid()) return 6;
                lock.Release();
                return FileLock::IsHeld(name, FileLock::Reach::Private) ? 7 : 0;
              }),
              0)
        << c.what;
    std::string text;
    std::getline(std::ifstream(elsewhere / "p.plattest_private_folder"), text);
    EXPECT_EQ(text, "not a lock") << c.what;
  }
}

// Runs `body` in a child process as the user `uid` of the group 0; its exit
// code (99 when the child cannot become that user).
int AsUserOfTheGroup(uid_t uid, const std::function<int()>& body) {
  return InChild([&] {
    if (!plat::testing::BecomeUser(uid, 0)) return 99;
    return body();
  });
}

// Another user of the group can neither open nor take nor hold a private
// lock; it learns whether and by whom it is held from the holder's record,
// and believes no record of its own making.
TEST(FileLock, OtherUsersOfTheGroupLearnAPrivateLocksHolderFromItsRecord) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  char scratch[] = "/tmp/plattest-locks-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  chmod(scratch, 0755);
  const char* saved = std::getenv("FPSUITE_RUNTIME");
  const std::string savedRuntime = saved ? saved : "";
  setenv("FPSUITE_RUNTIME", scratch, 1);
  constexpr uid_t kMember = 65534, kOtherMember = 65533;
  const std::string name = "Global\\plattest_private";
  const fs::path lockFile = LockFileOf("plattest_private", FileLock::Reach::Private);
  const fs::path record = RecordOf("plattest_private");
  {
    FileLock held = FileLock::TryAcquire(name, FileLock::Reach::Private);
    ASSERT_TRUE(held.Held());
    const int me = getpid();
    EXPECT_EQ(AsUserOfTheGroup(kMember, [&] {
                if (open(lockFile.c_str(), O_RDONLY) >= 0) return 1;
                if (FileLock::TryAcquire(name, FileLock::Reach::Private).Held()) return 2;
                if (!FileLock::IsHeld(name, FileLock::Reach::Private)) return 3;
                return FileLock::HolderProcessId(name) == me ? 0 : 4;
              }),
              0);
  }
  EXPECT_EQ(AsUserOfTheGroup(kMember, [&] { return FileLock::IsHeld(name, FileLock::Reach::Private) ? 1 : 0; }), 0);
  // A holder that died leaves its record: the process it names has ended.
  EXPECT_EQ(InChild([&] {
              auto* leaked = new FileLock(FileLock::TryAcquire(name, FileLock::Reach::Private));
              return leaked->Held() ? 0 : 1;
            }),
            0);
  ASSERT_TRUE(fs::exists(record));
  EXPECT_FALSE(FileLock::IsHeld(name, FileLock::Reach::Private));
  EXPECT_EQ(AsUserOfTheGroup(kMember, [&] { return FileLock::HolderProcessId(name) == 0 ? 0 : 1; }), 0);
  // A member may not take the lock while nobody holds it, nor put a lock
  // file or a record of its own where the trusted users' lie; a record it
  // forges in the group's folder, naming a process of root's, is believed by
  // nobody, and that process is never touched.
  fs::remove(lockFile);
  fs::remove(record);
  const pid_t victim = fork();
  if (victim == 0) {
    pause();
    _exit(0);
  }
  // A record as a holder writes it: the process id and its start time
  // (field 22 of /proc/PID/stat).
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(victim) + "/stat"), stat);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  const std::string victimRecord = std::to_string(victim) + " " + field + "\n";
  ASSERT_TRUE(FileLock::TryAcquire("Global\\plattest_group").Held()) << "the group's folder is made";
  EXPECT_EQ(AsUserOfTheGroup(kMember, [&] {
              std::string why;
              if (FileLock::TryAcquire(name, FileLock::Reach::Private, &why).Held()) return 1;
              if (why.find("only root and") == std::string::npos) return 2;
              if (open(lockFile.c_str(), O_RDWR | O_CREAT, 0644) >= 0) return 3;
              if (std::ofstream(record) << victimRecord) return 4;
              std::ofstream(plat::runtime::GroupFolder() / record.filename()) << victimRecord;
              return 0;
            }),
            0);
  EXPECT_EQ(AsUserOfTheGroup(kOtherMember, [&] {
              return FileLock::IsHeld(name, FileLock::Reach::Private) || FileLock::HolderProcessId(name) != 0 ? 1 : 0;
            }),
            0);
  EXPECT_FALSE(FileLock::IsHeld(name, FileLock::Reach::Private));
  EXPECT_EQ(FileLock::HolderProcessId(name), 0);
  FileLock taken = FileLock::TryAcquire(name, FileLock::Reach::Private);
  EXPECT_TRUE(taken.Held());
  EXPECT_EQ(FileLock::HolderProcessId(name), getpid());
  EXPECT_EQ(AsUserOfTheGroup(kOtherMember, [&] { return FileLock::HolderProcessId(name) == getppid() ? 0 : 1; }), 0);
  taken.Release();
  EXPECT_EQ(waitpid(victim, nullptr, WNOHANG), 0) << "the process the forged record named still runs";
  kill(victim, SIGKILL);
  waitpid(victim, nullptr, 0);
  setenv("FPSUITE_RUNTIME", savedRuntime.c_str(), 1);
  fs::remove_all(scratch);
}

}  // namespace
