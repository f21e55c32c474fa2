#include "plat/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using plat::FileLock;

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

}  // namespace
