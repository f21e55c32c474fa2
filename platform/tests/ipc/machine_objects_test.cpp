// The machine's objects as a member of the folder's group may leave them:
// names made first, state files forged, cut or locked; and who reaches the
// machine's objects at all. Each case runs the object probe,
// a program of its own, on a runtime root of the case's own.
#include <fcntl.h>
#include <linux/futex.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../test_folder.h"
#include "ipc_object_store.h"
#include "ipc_test_util.h"
#include "plat/runtime.h"
#include "plat/sync.h"

namespace plat::ipc {
namespace {

namespace fs = std::filesystem;
using plat::testing::JoinChild;
using plat::testing::RunChild;
using plat::testing::Signal;
using plat::testing::UniqueName;

struct ProbeRun {
  int exit = -1;  // 128 + signal when killed
  std::string output;
};

// Starts the probe with `args` on the runtime root `root`; its standard output
// comes through `*out`, its standard input from `*in` (both pipes), when given.
pid_t StartProbe(const fs::path& root, const std::vector<std::string>& args, int* out, int* in = nullptr,
                 const fs::path& settings = {}) {
  int output[2], input[2];
  if (pipe(output) != 0 || pipe(input) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(output[1], 1);
    dup2(input[0], 0);
    close(output[0]), close(output[1]), close(input[0]), close(input[1]);
    setenv("FPSUITE_RUNTIME", root.c_str(), 1);
    if (!settings.empty()) setenv("FPSUITE_ROOT", settings.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(PLATTEST_OBJECT_PROBE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(output[1]);
  close(input[0]);
  *out = output[0];
  if (in) *in = input[1];
  else close(input[1]);
  return pid;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

ProbeRun RunProbe(const fs::path& root, const std::vector<std::string>& args, const fs::path& settings = {}) {
  int out = -1;
  const pid_t pid = StartProbe(root, args, &out, nullptr, settings);
  ProbeRun run;
  run.output = ReadLine(out);
  close(out);
  run.exit = JoinChild(pid);
  return run;
}

// MEMBER_TESTS

TEST(MachineObjects, OnlyUsersOfTheFolderGroupReachThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  // A root every user can traverse, with a path short enough for a socket
  // address; the machine's objects in it belong to the group of their creator
  // (root's group 0).
  char folder[] = "/tmp/fpsuite-owners-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const fs::path root = folder;
  chmod(root.c_str(), 0755);
  int out = -1, in = -1;
  const pid_t server = StartProbe(root, {"serve", "guarded"}, &out, &in);
  const std::string socket = ReadLine(out);
  ASSERT_EQ(socket.rfind(root.string(), 0), 0u) << socket;

  struct Expect {
    const char* path;
    unsigned mode;
  };
  const Expect modes[] = {{"global", 01770}, {"global/locks", 01770}};
  for (const Expect& e : modes) {
    struct stat st{};
    ASSERT_EQ(stat((root / e.path).c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
  }
  struct Case {
    const char* label;
    const char* user;
    const char* expected;
  };
  const Case cases[] = {
      {"another user of the group", "65534:0", "event:ok mapping:ok lock:ok socket:refused"},
      {"another user outside the group", "65534:65534", "event:refused mapping:refused lock:refused socket:refused"},
  };
  for (const Case& c : cases) {
    const ProbeRun run = RunProbe(root, {"--as", c.user, "reach", "guarded", socket});
    EXPECT_EQ(run.exit, 0) << c.label;
    EXPECT_EQ(run.output, c.expected) << c.label;
  }
  EXPECT_EQ(RunProbe(root, {"reach", "guarded", socket}).output, "event:ok mapping:ok lock:ok socket:ok")
      << "the owner reaches everything";
  close(in);
  EXPECT_EQ(JoinChild(server), 0);
  close(out);
  fs::remove_all(root);
}

// A machine folder (or its folder of locks) that another user made is theirs
// to empty and refill, and one that is a link leads wherever its maker chose:
// the machine's objects are not used, the reason names the folder, and the
// folder a link leads to is left as it was.
TEST(MachineObjects, AMachineFolderOfAnotherUserOrALinkIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  struct Case {
    const char* label;
    const char* folder;  // given to another user, or made a link to a private folder
    bool link;
    bool refused;
  };
  const Case cases[] = {
      {"global of another user", "global", false, true},
      {"locks of another user", "global/locks", false, true},
      {"global a link", "global", true, true},
      {"global of root", nullptr, false, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path root = plat::testing::UniqueFolder("." + std::to_string(round++));
    const fs::path kept = root / "private";
    fs::create_directories(kept);
    chmod(kept.c_str(), 0700);
    if (c.link) {
      ASSERT_EQ(symlink(kept.c_str(), (root / c.folder).c_str()), 0);
    } else {
      fs::create_directories(root / "global" / "locks");
      if (c.folder) ASSERT_EQ(chown((root / c.folder).c_str(), 65534, 65534), 0);
    }
    const ProbeRun run = RunProbe(root, {"use", "squatted"});
    EXPECT_EQ(run.exit, c.refused ? 2 : 0) << run.output;
    struct stat st{};
    EXPECT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the folder a link leads to keeps its mode";
    EXPECT_TRUE(fs::is_empty(kept)) << "and gets no file";
    const pid_t checker = RunChild([&] {
      setenv("FPSUITE_RUNTIME", root.c_str(), 1);
      std::string why;
      const bool usable = runtime::CheckGlobalFolder(&why);
      if (usable != !c.refused) return 1;
      return usable || why.find((root / c.folder).string()) != std::string::npos ? 0 : 2;
    });
    EXPECT_EQ(JoinChild(checker), 0) << "refused as expected, with the folder named";
  }
}

TEST(MachineObjects, ASessionFolderMadeByAnotherUserIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  char folder[] = "/tmp/fpsuite-squat-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const fs::path root = fs::path(folder) / "run", settings = fs::path(folder) / "home";
  chmod(folder, 0755);
  fs::create_directories(root);
  fs::create_directories(settings);
  chmod(root.c_str(), 01777);
  ASSERT_EQ(chown(settings.c_str(), 65534, 65534), 0);
  const fs::path squatted = root / "session-65534";
  fs::create_directories(squatted);
  chmod(squatted.c_str(), 0777);

  const ProbeRun run = RunProbe(root, {"--as", "65534:65534", "use", "squat"}, settings);
  EXPECT_EQ(run.output, "ok");
  EXPECT_TRUE(fs::is_empty(squatted)) << "nothing of the user's session goes into another user's folder";
  EXPECT_TRUE(fs::is_directory(settings / "runtime" / "session-65534"));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace plat::ipc
