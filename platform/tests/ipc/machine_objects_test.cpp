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
  // Close-on-exec: a probe started later holds no end of an earlier one's pipes.
  if (pipe2(output, O_CLOEXEC) != 0 || pipe2(input, O_CLOEXEC) != 0) return -1;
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

// What a member of the folder's group does to the machine's objects of a
// trusted creator (root here, the folder's owner): before the creator starts
// or while it runs. Once the member's processes have ended, a client (another
// member) is served within 10 seconds, the creator's names and state files are
// its own, and a restart of the creator serves again.
struct MemberCase {
  const char* label;
  const char* attack;    // object_probe attack KIND
  bool beforeStart;      // the member acts before the creator starts
  bool endBeforeClient;  // the member ends before the client comes
  bool throughRestart = false;  // the member keeps the objects locked through the creator's restart
};
const MemberCase kMemberCases[] = {
    {"objects made first under the names, held", "squat", true, false},
    {"objects of other kinds made first, held", "wrongkind", true, false},
    {"links files and folders in place of the names", "links", true, true},
    {"header bytes forged a mapping cut the mutex owned", "forge", false, true},
    {"random stores and entries while processes work", "random", false, true},
    {"the objects held and kept locked through a restart", "linger", false, false, true},
};

std::string CaseName(const ::testing::TestParamInfo<MemberCase>& info) {
  std::string name;
  bool upper = true;
  for (const char* c = info.param.label; *c; ++c) {
    if (*c == ' ' || *c == ',') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    upper = false;
  }
  return name;
}

// A probe that runs until its standard input ends.
struct RunningProbe {
  pid_t pid = -1;
  int out = -1, in = -1;
  void Start(const fs::path& root, const std::vector<std::string>& args) { pid = StartProbe(root, args, &out, &in); }
  std::string Say(const std::string& line) {
    [[maybe_unused]] auto n = write(in, (line + "\n").data(), line.size() + 1);
    return ReadLine(out);
  }
  int End() {
    close(in);
    const int exit = JoinChild(pid);
    close(out);
    pid = -1;
    return exit;
  }
};

class AMember : public ::testing::TestWithParam<MemberCase> {};

TEST_P(AMember, NeverKeepsTheTrustedCreatorFromServing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  const MemberCase& c = GetParam();
  char folder[] = "/tmp/fpsuite-member-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const fs::path root = folder;
  chmod(root.c_str(), 0755);
  const std::string member = "65534:0", name = "svc";
  ASSERT_EQ(RunProbe(root, {"use", "first"}).output, "ok") << "the folder made by its owner";

  RunningProbe attack, service, churn;
  auto startAttack = [&] {
    attack.Start(root, {"--as", member, "attack", c.attack, name});
    EXPECT_EQ(ReadLine(attack.out), "ready");
  };
  auto serves = [&](const char* when) {
    SCOPED_TRACE(when);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(RunProbe(root, {"--as", member, "client", name}).output, "ok") << "a client is served";
    EXPECT_EQ(service.Say("check"), "ok") << "and the creator sees what it did";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  };
  if (c.beforeStart) startAttack();
  service.Start(root, {"hold", name});
  EXPECT_EQ(ReadLine(service.out), "made:0000 owner:mine") << "the creator uses only objects of its own";
  if (!c.beforeStart) {
    startAttack();
    if (std::string(c.attack) == "random") {
      // Processes at work meanwhile: none dies of what the member writes.
      churn.Start(root, {"--as", member, "churn", "worker"});
      EXPECT_EQ(ReadLine(churn.out), "ready");
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
  }
  if (c.endBeforeClient) {
    EXPECT_EQ(attack.End(), 0) << "the member's attack ran";
  }
  if (churn.pid > 0) {
    close(churn.in);
    EXPECT_EQ(ReadLine(churn.out), "ok") << "the worker serves again after the member";
    EXPECT_EQ(JoinChild(churn.pid), 0);
    close(churn.out);
  }
  serves(c.endBeforeClient ? "after the member" : "while the member lives");
  if (!c.endBeforeClient && !c.throughRestart) {
    EXPECT_EQ(attack.End(), 0) << "the member's attack ran";
  }
  EXPECT_EQ(service.End(), 0);
  if (c.throughRestart) {
    EXPECT_EQ(attack.Say("lock"), "locked") << "the member locks what the creator left";
  }
  service.Start(root, {"hold", name});
  EXPECT_EQ(ReadLine(service.out), "made:0000 owner:mine") << "a restart makes its objects anew";
  if (c.throughRestart) {
    EXPECT_EQ(attack.End(), 0) << "the member's attack ran";
  }
  serves("after a restart");
  EXPECT_EQ(service.End(), 0);
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(MachineObjects, AMember, ::testing::ValuesIn(kMemberCases), CaseName);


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
  // The trusted users' folder: the group reads it; the group's: it writes there.
  const Expect modes[] = {{"global", 02750}, {"group", 03770}};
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

// A machine folder that another user made, or a link at its name, is moved
// aside by a trusted process (the group's folder's entries go where its sweep
// empties them), which makes its own and serves; the folder a link leads to
// is left as it was.
TEST(MachineObjects, AMachineFolderOfAnotherUserOrALinkIsMovedAside) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  struct Case {
    const char* label;
    const char* folder;  // given to another user, or made a link to a private folder
    bool link;
  };
  const Case cases[] = {
      {"global of another user", "global", false},
      {"group of another user", "group", false},
      {"global a link", "global", true},
      {"group a link", "group", true},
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
      fs::create_directories(root / c.folder / "inside");
      ASSERT_EQ(chown((root / c.folder).c_str(), 65534, 65534), 0);
      ASSERT_EQ(chown((root / c.folder / "inside").c_str(), 65534, 65534), 0);
    }
    const ProbeRun run = RunProbe(root, {"use", "squatted"});
    EXPECT_EQ(run.exit, 0) << run.output;
    struct stat st{};
    EXPECT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the folder a link leads to keeps its mode";
    EXPECT_TRUE(fs::is_empty(kept)) << "and gets no file";
    for (const char* folder : {"global", "group"}) {
      ASSERT_EQ(lstat((root / folder).c_str(), &st), 0) << folder;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
      EXPECT_EQ(st.st_uid, geteuid()) << folder << " is the trusted user's now";
    }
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
