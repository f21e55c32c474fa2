/*
 * Starts the helper program named by PLATTEST_CHILD through Process and checks what it sees and
 * reports. This covers arguments passed byte for byte with no shell, exit codes and deaths by
 * signal, wait timeouts on the process clock, the working folder, start failures with their errno,
 * Windows-style names and moves, and whether an id is alive. Each call passes a command word first
 * (args, exit, signal, sleep or cwd), followed by its values. Every fixture test writes its
 * outputs into its own unique folder.
 */
#include "plat/process.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <signal.h>
#include <unistd.h>

#include "test_folder.h"

namespace plat {
namespace {

namespace fs = std::filesystem;
const fs::path kChild = PLATTEST_CHILD;

// A failed start becomes a non-fatal test failure that shows the error text. The Process is still
// returned, so the caller's own checks also report the failure.
Process StartChild(std::vector<std::string> arguments, fs::path folder = {}) {
  std::string error;
  Process process = Process::Start({kChild, std::move(arguments), std::move(folder)}, &error);
  EXPECT_TRUE(process.Valid()) << error;
  return process;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::UniqueFolder(); }
  fs::path dir_;
};

TEST_F(ProcessTest, ArgumentsArriveVerbatimWithoutAShell) {
  // Each argument holds something that a shell or a command-line splitter would change: spaces,
  // quotes, separators, expansions, a glob, a trailing backslash, an empty string or a newline. If
  // a shell ran "a;b; touch never", it would create the file named never, which the last check
  // rules out.
  const std::vector<std::string> arguments = {
      "plain", "with  two spaces", " leading and trailing ", "\"double\" 'single'", "a;b; touch never",
      "$HOME $(id) `id`", "*", "C:\\folder\\", "", "line\nbreak", "|&><", "\\\"",
  };
  std::vector<std::string> args = {"args", (dir_ / "args.out").string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  Process child = StartChild(args, dir_);
  ASSERT_EQ(child.Wait(), Process::WaitResult::Exited);
  EXPECT_EQ(child.ExitCode(), 0u);
  const std::string written = testing::ReadFile(dir_ / "args.out");
  std::vector<std::string> received;
  // The output is split into NUL-terminated records, so an empty argument appears as two NULs in a
  // row and still yields an empty entry.
  for (std::size_t start = 0, end; (end = written.find('\0', start)) != std::string::npos; start = end + 1) {
    received.push_back(written.substr(start, end - start));
  }
  EXPECT_EQ(received, arguments);
  EXPECT_FALSE(fs::exists(dir_ / "never"));
}

TEST_F(ProcessTest, ExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    uint32_t code;
  };
  // Exit codes keep only their low eight bits, so 259 reads back as 3. A child killed by a signal
  // reports 128 plus the signal number.
  const Case cases[] = {
      {"success", {"exit", "0"}, 0},
      {"failure", {"exit", "3"}, 3},
      {"largest", {"exit", "255"}, 255},
      {"259 is a real exit code too", {"exit", "259"}, 259 & 0xFF},
      {"killed by SIGTERM", {"signal", std::to_string(SIGTERM)}, 128 + SIGTERM},
      {"killed by SIGUSR1", {"signal", std::to_string(SIGUSR1)}, 128 + SIGUSR1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process child = StartChild(c.args);
    EXPECT_EQ(child.Wait(10000), Process::WaitResult::Exited);
    EXPECT_EQ(child.ExitCode(), c.code);
    EXPECT_EQ(child.Wait(0), Process::WaitResult::Exited);  // asking again gives the same
    EXPECT_EQ(child.ExitCode(), c.code);
  }
}

// kStillActive is reported while the child runs. Terminate kills the child with SIGKILL, so its
// code becomes 128 + SIGKILL, and a second Terminate returns false.
TEST_F(ProcessTest, StillActiveWhileRunningThenKilled) {
  Process child = StartChild({"sleep", "60000"});
  EXPECT_GT(child.Id(), 0);
  EXPECT_NE(child.Id(), Process::CurrentId());
  EXPECT_EQ(child.ExitCode(), kStillActive);
  EXPECT_EQ(child.Wait(0), Process::WaitResult::TimedOut);
  EXPECT_EQ(child.Wait(50), Process::WaitResult::TimedOut);
  EXPECT_EQ(child.ExitCode(), kStillActive);
  EXPECT_TRUE(child.Terminate());
  EXPECT_EQ(child.Wait(), Process::WaitResult::Exited);
  EXPECT_EQ(child.ExitCode(), 128u + SIGKILL);
  EXPECT_FALSE(child.Terminate());  // already ended
}

// The timeout is counted on the installed clock. Starting at 1000, a 300 wait must leave the
// VirtualClock at 1300 or later, which shows that Wait moved it on.
TEST_F(ProcessTest, WaitTimeOutsRunOnTheProcessClock) {
  Process child = StartChild({"sleep", "60000"});
  VirtualClock clock(1000);
  {
    ScopedClock scoped(clock);
    EXPECT_EQ(child.Wait(300), Process::WaitResult::TimedOut);
  }
  EXPECT_GE(clock.NowMs(), 1300u);
  child.Terminate();
  EXPECT_EQ(child.Wait(), Process::WaitResult::Exited);
}

TEST_F(ProcessTest, WorkingFolderAndProcessId) {
  fs::create_directories(dir_ / "work");
  Process child = StartChild({"cwd", "cwd.out"}, dir_ / "work");
  ASSERT_EQ(child.Wait(), Process::WaitResult::Exited);
  const std::string written = testing::ReadFile(dir_ / "work" / "cwd.out");
  // The folder is compared in canonical form, and the second line must equal the id that Process
  // reports for the child.
  EXPECT_EQ(written, fs::canonical(dir_ / "work").string() + "\n" + std::to_string(child.Id()) + "\n");
  EXPECT_EQ(Process::CurrentId(), ::getpid());
}

TEST_F(ProcessTest, StartFailuresAreClear) {
  testing::WriteFile(dir_ / "data.txt", "not a program");
  // Executable, but in no format the system starts.
  testing::WriteFile(dir_ / "garbage", "\x01\x02\x03 not a program");
  fs::permissions(dir_ / "garbage", fs::perms::owner_all);
  struct Case {
    const char* name;
    Process::Options options;
    const char* mentions;
    int number;  // the errno value the start reports
  };
  // Each failure must give an invalid Process, an error text containing the phrase, and the listed
  // errno. An invalid Process then reports Failed, kExitCodeUnknown and false from Terminate. A
  // folder fails like a non-executable file, with EACCES.
  const Case cases[] = {
      {"no program", {"", {}, {}}, "no program", EINVAL},
      {"missing program", {dir_ / "nothing-here", {}, {}}, "program not found", ENOENT},
      {"missing bare name", {"plattest-no-such-program", {}, {}}, "program not found", ENOENT},
      {"not executable", {dir_ / "data.txt", {}, {}}, "not an executable", EACCES},
      {"a folder", {dir_, {}, {}}, "not an executable", EACCES},
      {"missing working folder", {kChild, {"exit", "0"}, dir_ / "no-folder"}, "working folder not found", ENOENT},
      {"unknown format", {dir_ / "garbage", {}, {}}, "cannot start", ENOEXEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    int number = 0;
    Process process = Process::Start(c.options, &error, &number);
    EXPECT_FALSE(process.Valid());
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(process.Wait(0), Process::WaitResult::Failed);
    EXPECT_EQ(process.ExitCode(), kExitCodeUnknown);
    EXPECT_FALSE(process.Terminate());
  }
}

TEST_F(ProcessTest, WindowsNamesAndMoves) {
  // "C:\tools\child.exe" runs <root>/drive_c/tools/child.
  testing::ScopedEnv root("FPSUITE_ROOT", dir_.string());
  fs::create_directories(dir_ / "drive_c" / "tools");
  fs::copy_file(kChild, dir_ / "drive_c" / "tools" / "child");
  std::string error;
  Process started = Process::Start({"C:\\TOOLS\\child.exe", {"exit", "7"}, "C:\\"}, &error);
  ASSERT_TRUE(started.Valid()) << error;
  // The moved-from Process is no longer valid, and move assignment carries the running child over
  // so that its exit code 7 can still be read.
  Process moved = std::move(started);
  EXPECT_FALSE(started.Valid());
  Process assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.Wait(), Process::WaitResult::Exited);
  EXPECT_EQ(assigned.ExitCode(), 7u);
}

TEST_F(ProcessTest, ExistsWhileRunningNotOnceEnded) {
  EXPECT_TRUE(Process::Exists(Process::CurrentId()));
  Process child = StartChild({"sleep", "60000"});
  EXPECT_TRUE(Process::Exists(child.Id()));
  ASSERT_TRUE(child.Terminate());
  const int id = child.Id();
  // Terminate does not wait, so the id may still exist for a while. The loop polls up to 2000
  // times with Sleep(5) between checks. Ids 0 and -5 never count as existing.
  for (int i = 0; i < 2000 && Process::Exists(id); ++i) Sleep(5);
  EXPECT_FALSE(Process::Exists(id));
  EXPECT_FALSE(Process::Exists(0));
  EXPECT_FALSE(Process::Exists(-5));
}

}  // namespace
}  // namespace plat
