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

fs::path LockFolderOf(FileLock::Reach reach) {
  return plat::runtime::GlobalFolder() /
         (reach == FileLock::Reach::Group ? std::string("locks") : "private-" + std::to_string(geteuid()));
}
fs::path LockFileOf(const std::string& bare, FileLock::Reach reach = FileLock::Reach::Group) {
  return LockFolderOf(reach) / (bare + ".lock");
}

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

// A private lock lies in a folder that only its user can write: whatever else
// stands at that folder's name is moved away and a folder of the user's own
// made, and nothing the other entry leads to is touched.
TEST(FileLock, APrivateLocksFolderIsItsUsersAlone) {
  const fs::path elsewhere = plat::runtime::GlobalFolder() / "plattest_elsewhere";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> put;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& at) { std::ofstream(at) << "not a folder"; }},
      {"a link to another folder", [&](const fs::path& at) { fs::create_directory_symlink(elsewhere, at); }},
      {"a folder that others may write", [](const fs::path& at) { fs::create_directory(at); chmod(at.c_str(), 0777); }},
  };
  const std::string name = "Global\\plattest_private_folder";
  for (const Case& c : cases) {
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
    std::ofstream(elsewhere / "plattest_private_folder.lock") << "not a lock";
    const fs::path folder = LockFolderOf(FileLock::Reach::Private);
    fs::remove_all(folder);
    c.put(folder);
    FileLock lock = FileLock::TryAcquire(name, FileLock::Reach::Private);
    ASSERT_TRUE(lock.Held()) << c.what;
    struct stat st{};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << c.what;
    EXPECT_EQ(st.st_uid, geteuid()) << c.what;
    ASSERT_EQ(lstat((folder / "plattest_private_folder.lock").c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
    std::string text;
    std::getline(std::ifstream(elsewhere / "plattest_private_folder.lock"), text);
    EXPECT_EQ(text, "not a lock") << c.what;
    EXPECT_FALSE(FileLock::TryAcquire(name, FileLock::Reach::Private).Held()) << c.what;
    EXPECT_EQ(FileLock::HolderProcessId(name), getpid()) << c.what;
    EXPECT_EQ(InChild([&] { return FileLock::HolderProcessId(name) == getppid() ? 0 : 1; }), 0) << c.what;
    lock.Release();
    EXPECT_FALSE(FileLock::IsHeld(name, FileLock::Reach::Private)) << c.what;
  }
  fs::remove_all(elsewhere);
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
  const fs::path record = LockFolderOf(FileLock::Reach::Private) / "plattest_private.holder";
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
  // A member takes the lock while nobody holds it: its own lock, in its own
  // private folder, is not believed by anyone else. Then it makes root's
  // private folder first, with a lock it holds and a record that names a
  // process of root's: nobody believes that folder, and root's own lock moves
  // it away; the process it named is never touched.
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
  const fs::path rootsFolder = LockFolderOf(FileLock::Reach::Private);
  fs::remove_all(rootsFolder);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t squatter = fork();
  if (squatter == 0) {
    if (plat::testing::BecomeUser(kMember, 0)) {
      FileLock own = FileLock::TryAcquire(name, FileLock::Reach::Private);
      std::error_code ec;
      fs::create_directory(rootsFolder, ec);
      chmod(rootsFolder.c_str(), 0755);
      const int forged = open((rootsFolder / "plattest_private.lock").c_str(), O_RDWR | O_CREAT, 0644);
      struct flock exclusive{};
      exclusive.l_type = F_WRLCK;
      std::ofstream(rootsFolder / "plattest_private.holder") << victimRecord;
      if (own.Held() && forged >= 0 && fcntl(forged, F_OFD_SETLK, &exclusive) == 0 && write(ready[1], "x", 1) == 1)
        pause();
    }
    _exit(1);
  }
  char note = 0;
  ASSERT_EQ(read(ready[0], &note, 1), 1) << "the member took the free lock and made root's folder";
  EXPECT_EQ(AsUserOfTheGroup(kOtherMember, [&] {
              return FileLock::IsHeld(name, FileLock::Reach::Private) || FileLock::HolderProcessId(name) != 0 ? 1 : 0;
            }),
            0);
  EXPECT_FALSE(FileLock::IsHeld(name, FileLock::Reach::Private));
  EXPECT_EQ(FileLock::HolderProcessId(name), 0) << "the record in the member's folder names root's process";
  FileLock taken = FileLock::TryAcquire(name, FileLock::Reach::Private);
  EXPECT_TRUE(taken.Held()) << "the member's folder is moved away";
  EXPECT_EQ(FileLock::HolderProcessId(name), getpid());
  EXPECT_EQ(AsUserOfTheGroup(kOtherMember, [&] { return FileLock::HolderProcessId(name) == getppid() ? 0 : 1; }), 0);
  taken.Release();
  EXPECT_EQ(waitpid(victim, nullptr, WNOHANG), 0) << "the process the forged record named still runs";
  kill(victim, SIGKILL);
  waitpid(victim, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
  setenv("FPSUITE_RUNTIME", savedRuntime.c_str(), 1);
  fs::remove_all(scratch);
}

}  // namespace
