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
#include <string>

#include "ipc/ipc_test_util.h"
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

fs::path LockFileOf(const std::string& bare) { return plat::runtime::GlobalFolder() / "locks" / (bare + ".lock"); }

// A shared lock, which anyone who may read a lock file can take, is never
// taken for a holder's.
TEST(FileLock, AReadersLockIsNotTheHolders) {
  for (const auto reach : {FileLock::Reach::Group, FileLock::Reach::Private}) {
    const std::string bare = reach == FileLock::Reach::Group ? "plattest_read_group" : "plattest_read_private";
    ASSERT_TRUE(FileLock::TryAcquire("Global\\" + bare, reach).Held()) << bare;  // makes the file
    const int fd = open(LockFileOf(bare).c_str(), O_RDONLY | O_CLOEXEC);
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

// Whatever stands at a private lock's name when its user did not make it as
// one is replaced, and nothing it leads to is touched.
TEST(FileLock, APrivateLockReplacesAFileItsUserDidNotMakeAsOne) {
  const fs::path other = plat::runtime::GlobalFolder() / "plattest_other_file";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> put;
  };
  const Case cases[] = {
      {"a file of a wider mode", [](const fs::path& at) { close(open(at.c_str(), O_CREAT | O_WRONLY, 0666)); chmod(at.c_str(), 0666); }},
      {"a link to another file", [&](const fs::path& at) { fs::create_symlink(other, at); }},
      {"a second name of another file", [&](const fs::path& at) { fs::create_hard_link(other, at); }},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
  };
  for (const Case& c : cases) {
    fs::remove(other);
    std::ofstream(other) << "not a lock";
    chmod(other.c_str(), 0644);
    ASSERT_TRUE(FileLock::TryAcquire("Global\\plattest_replaced").Held()) << c.what;  // makes the folder
    const fs::path at = LockFileOf("plattest_replaced");
    fs::remove_all(at);
    c.put(at);
    FileLock lock = FileLock::TryAcquire("Global\\plattest_replaced", FileLock::Reach::Private);
    ASSERT_TRUE(lock.Held()) << c.what;
    struct stat st{};
    ASSERT_EQ(lstat(at.c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
    EXPECT_EQ(st.st_uid, geteuid()) << c.what;
    EXPECT_EQ(st.st_nlink, 1u) << c.what;
    std::string text;
    std::getline(std::ifstream(other), text);
    EXPECT_EQ(text, "not a lock") << c.what;
    EXPECT_EQ(fs::hard_link_count(other), 1u) << c.what;
    EXPECT_FALSE(FileLock::TryAcquire("Global\\plattest_replaced", FileLock::Reach::Private).Held()) << c.what;
    EXPECT_EQ(FileLock::HolderProcessId("Global\\plattest_replaced"), getpid()) << c.what;
    EXPECT_EQ(InChild([] { return FileLock::HolderProcessId("Global\\plattest_replaced") == getppid() ? 0 : 1; }), 0)
        << c.what;
    lock.Release();
    EXPECT_FALSE(FileLock::IsHeld("Global\\plattest_replaced", FileLock::Reach::Private)) << c.what;
  }
  fs::remove(other);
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
  const fs::path lockFile = LockFileOf("plattest_private");
  const fs::path record = plat::runtime::GlobalFolder() / "locks" / "plattest_private.holder";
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
  // A member takes the lock while nobody holds it: its own lock file and
  // record, naming a running process, are not believed by anyone else.
  fs::remove(lockFile);
  fs::remove(record);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t squatter = fork();
  if (squatter == 0) {
    if (plat::testing::BecomeUser(kMember, 0)) {
      FileLock own = FileLock::TryAcquire(name, FileLock::Reach::Private);
      if (own.Held() && write(ready[1], "x", 1) == 1) pause();
    }
    _exit(1);
  }
  char note = 0;
  ASSERT_EQ(read(ready[0], &note, 1), 1) << "the member took the free lock";
  EXPECT_EQ(AsUserOfTheGroup(kOtherMember, [&] {
              return FileLock::IsHeld(name, FileLock::Reach::Private) || FileLock::HolderProcessId(name) != 0 ? 1 : 0;
            }),
            0);
  EXPECT_FALSE(FileLock::IsHeld(name, FileLock::Reach::Private));
  FileLock taken = FileLock::TryAcquire(name, FileLock::Reach::Private);
  EXPECT_TRUE(taken.Held()) << "the member's file is replaced";
  taken.Release();
  close(ready[0]);
  close(ready[1]);
  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
  setenv("FPSUITE_RUNTIME", savedRuntime.c_str(), 1);
  fs::remove_all(scratch);
}

}  // namespace
