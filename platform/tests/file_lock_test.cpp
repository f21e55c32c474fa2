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

TEST(FileLock, BadNamesAreRefused) {
  for (const char* name : {"", "Global\\", "Local\\a\\b", "a/b", ".."})
    EXPECT_FALSE(FileLock::TryAcquire(name).Held()) << name;
  EXPECT_TRUE(FileLock::TryAcquire("Local\\plattest_session").Held());
}

}  // namespace
