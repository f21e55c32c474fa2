// The service against the users of its runtime folder's group. Whatever a
// member writes into the shared folders and the objects' state files, makes
// there or holds there,
// the service neither crashes nor stays silenced: a new client is answered,
// its user ends it with SIGTERM or --stop, and a member's --stop says what
// happened. The service runs as root (its user here); the members are two
// other users of root's group.
//
// Each row runs in a process of its own with a runtime root of its own, and
// every process that meets the service's objects is a new one that opens
// them afresh, as a new client does; the rows of a part run side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_client.h"
#include "print_mailbox.h"
#include "plat/file_lock.h"
#include "ipc_test_util.h"
#include "store_files.h"
#include "other_users.h"
#include "plat/clock.h"
#include "protocol.h"
#include "simulated_sensor.h"
#include "test_support.h"
#include "vutil/vshared.h"

namespace zynsvc {
namespace {

namespace fs = std::filesystem;

// Generous guards against hangs; no row waits for them unless it fails.
constexpr uint32_t kGuardMs = 60000;

// Runs `body` in the background as the member `uid`; returns once the body
// has said it is ready (it then keeps what it holds until it is killed), or
// -1 when it could not.
pid_t inBackgroundAs(uid_t uid, const std::function<bool()>& body) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    if (!plat::testing::BecomeUser(uid, 0) || !body()) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char note = 0;
  const bool ok = read(ready[0], &note, 1) == 1;
  close(ready[0]);
  if (!ok) {
    waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

void endBackground(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The service, run as its user, with its output in a file.
class ServiceRun {
 public:
  ServiceRun(const fs::path& program, const fs::path& output) {
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      execl(program.c_str(), program.c_str(), "--console", "--simulate", "1", static_cast<char*>(nullptr));
      _exit(98);
    }
  }
  ~ServiceRun() {
    if (pid_ > 0 && !ended()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  pid_t pid() const { return pid_; }
  bool ended() {
    if (!ended_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_ || pid_ <= 0;
  }
  bool awaitEnd(uint32_t ms) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
         !ended() && std::chrono::steady_clock::now() < until;)
      plat::Sleep(20);
    return ended();
  }
  bool endedBySignal() const { return ended_ && WIFSIGNALED(status_); }
  bool exitedCleanly() const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
  std::string how() const {
    if (!ended_) return "still running";
    if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "exit code " + std::to_string(WEXITSTATUS(status_));
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

// One request of a new client process of the member `uid`: answered with
// success or not. The request asks for the units, or (`ofUnit`) sends
// unit 0 a sensor command.
bool answersANewClient(uid_t uid, uint32_t waitMs, bool ofUnit = false) {
  return runAs(uid, 0, [&] {
           CommandClient client;
           auto box = std::make_unique<CommandBox>();
           std::memset(box.get(), 0, sizeof(CommandBox));
           box->requestType = ofUnit ? kSendCommand : kEnumerateUnits;
           if (ofUnit) {
             box->command[0] = 0x01;
             box->commandLength = 1;
             box->replyLength = 1024;
           }
           return client.transact(*box, waitMs) == CommandClient::Result::Answered && box->status == kStatusSuccess
                      ? 0
                      : 1;
         }) == 0;
}

// Whether a new client is answered before the guard passes, new clients
// asking again and again; false at once when the service has ended. No client
// asks before the folder of the machine's objects exists: the first process
// to use it makes it (and a service refuses a folder that a member made).
bool servesANewClient(ServiceRun& service, const fs::path& global) {
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
       std::chrono::steady_clock::now() < until;) {
    if (service.ended()) return false;
    if (fs::exists(global) && answersANewClient(kAnotherMember, 2000)) return true;
    plat::Sleep(100);
  }
  return false;
}

// A new client process of the member `uid` is answered for every kind of
// request: the units, a command of unit 0, a notification added, and a print
// read through unit 0's mailbox.
int answersEveryKind(uid_t uid, uint32_t waitMs) {
  return runAs(uid, 0, [&] {
           CommandClient client;
           for (const uint32_t type : {kEnumerateUnits, kSendCommand, kAddNotificationClient}) {
             auto box = std::make_unique<CommandBox>();
             std::memset(box.get(), 0, sizeof(CommandBox));
             box->requestType = type;
             if (type == kSendCommand) {
               box->command[0] = 0x01;
               box->commandLength = 1;
               box->replyLength = 1024;
             }
             if (client.transact(*box, waitMs) != CommandClient::Result::Answered || box->status != kStatusSuccess)
               return 1 + static_cast<int>(type);
           }
           PrintMailboxClient mailbox(0);
           BulkReadHeader header{};
           header.requestType = 0;
           header.lineCount = 100;
           header.bufferLength = 100 * kPrintLineBytes;
           header.readTimeout = 5000;
           header.waitFlag = 1;
           header.timeoutFlag = 1;
           header.printMode = 1;
           header.processID = static_cast<uint32_t>(getpid());
           header.threadID = static_cast<uint32_t>(gettid());
           std::vector<uint8_t> data;
           return mailbox.transact(header, &data, waitMs) == PrintMailboxClient::Result::Answered ? 0 : 20;
         });
}

// "" when every kind of request of a new client is answered before the guard
// passes (a member asking again and again), else what was not.
std::string servesEveryKind(ServiceRun& service) {
  int last = -1;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
       std::chrono::steady_clock::now() < until;) {
    if (service.ended()) return "the service ended";
    if ((last = answersEveryKind(kAnotherMember, 5000)) == 0) return "";
    plat::Sleep(100);
  }
  const std::string what = last == 1 + kSendCommand            ? "a command"
                           : last == 1 + kEnumerateUnits       ? "the units"
                           : last == 1 + kAddNotificationClient ? "a notification"
                           : last == 20                         ? "a print read"
                                                                : "exit " + std::to_string(last);
  return "not answered: " + what;
}

struct Row {
  std::string what;
  // The service ran and was stopped once before (its table exists).
  bool earlierRun = false;
  // A member before the start, and while the service runs; each returns a
  // process it keeps meanwhile (0: none; -1: the member could not act).
  std::function<pid_t(const fs::path& global)> beforeStart;
  std::function<pid_t(const fs::path& global, pid_t service)> whileRunning;
  enum class Start { Serves, Refused, ServesOrRefused } start = Start::Serves;
  // After whileRunning, a new client must be answered (else the service must
  // only be alive or have ended without a signal).
  bool serves = true;
  bool unitServes = false;  // and a request of unit 0 too
  bool everyKind = false;   // and every kind of request (and after a restart)
  bool memberStops = true;  // another member asks it to stop first
  bool sigterm = true;      // its user ends it with SIGTERM, else with --stop
  bool startAgain = false;  // once it has ended, a new start serves
  // While the new start serves: ends what the member kept meanwhile (it may)
  // and says what went wrong, "" when nothing did.
  std::function<std::string(pid_t& during)> afterRestart;
  // The runtime root is a small file system of its own (root mounts it in a
  // mount namespace of the row's): a member can fill it.
  bool smallFileSystem = false;
  // Checked at the end: what went wrong, "" when nothing did.
  std::function<std::string()> check;
};

// Runs the row in this process (a child of the test): returns what went
// wrong, "" when nothing did.
std::string runRow(const Row& row, const fs::path& program, const fs::path& folder) {
  std::string failed;
  auto fail = [&](const std::string& text) { failed += text + "; "; };
  const fs::path runtime = folder / "runtime", output = folder / "service.out";
  fs::create_directories(runtime);
  fs::create_directories(folder / "settings");
  if (row.smallFileSystem &&
      (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       mount("tmpfs", runtime.c_str(), "tmpfs", 0, "size=4m,nr_inodes=1000") != 0))
    return "cannot mount a small file system: " + std::string(std::strerror(errno));
  // The group writes it, and keeps its files: a member can make and leave
  // entries beside the machine's folders too (the service manager's 2750
  // allows less).
  chmod(runtime.c_str(), 03770);
  setenv("FPSUITE_RUNTIME", runtime.c_str(), 1);
  setenv("FPSUITE_ROOT", (folder / "settings").c_str(), 1);
  const fs::path global = runtime / "global";
  auto outputText = [&] {
    std::string text;
    if (FILE* f = fopen(output.c_str(), "r")) {
      char buffer[512];
      for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
      fclose(f);
    }
    return text;
  };
  auto endByItsUser = [&](ServiceRun& service, bool sigterm, const std::string& when) {
    if (sigterm) {
      kill(service.pid(), SIGTERM);
    } else {
      const ProgramRun stop = runProgramAs(program, {"--stop"}, 0, 0);
      if (stop.exit != 0) fail(when + ": --stop by its user failed: " + stop.output);
    }
    if (!service.awaitEnd(kGuardMs)) fail(when + ": its user did not end it");
    if (!service.exitedCleanly()) fail(when + ": its user's stop ended it with " + service.how());
  };

  if (row.earlierRun) {
    ServiceRun earlier(program, output);
    if (!servesANewClient(earlier, global)) fail("the earlier run did not serve: " + earlier.how());
    endByItsUser(earlier, true, "the earlier run");
  }
  const pid_t before = row.beforeStart ? row.beforeStart(global) : 0;
  if (before < 0) fail("the member could not act before the start");
  pid_t during = 0;
  {
    ServiceRun service(program, output);
    const bool served = servesANewClient(service, global);
    endBackground(before);
    if (!served) {
      service.awaitEnd(kGuardMs);
      if (!service.ended()) fail("neither served nor ended");
      if (service.endedBySignal()) fail("the start ended by " + service.how());
      if (row.start == Row::Start::Serves) fail("the start was refused: " + service.how() + ": " + outputText());
      // A refusal names the folder of the machine's objects it could not use.
      if (row.start != Row::Start::Serves && outputText().find(global.string()) == std::string::npos)
        fail("the refusal does not name " + global.string() + ": " + outputText());
    } else if (row.start == Row::Start::Refused) {
      fail("it started");
    }
    if (served) {
      during = row.whileRunning ? row.whileRunning(global, service.pid()) : 0;
      if (during < 0) fail("the member could not act while it ran");
      if (row.serves && !servesANewClient(service, global)) fail("a new client was not answered: " + service.how());
      if (row.everyKind)
        if (const std::string why = servesEveryKind(service); !why.empty()) fail("a new client: " + why);
      if (row.unitServes) {
        bool answered = false;
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
             !answered && std::chrono::steady_clock::now() < until;)
          answered = answersANewClient(kAnotherMember, 2000, true);
        if (!answered) fail("a new client's request of a unit was not answered with success");
      }
      if (service.ended()) {
        if (service.endedBySignal()) fail("it ended by " + service.how());
      } else if (!row.memberStops) {
        endByItsUser(service, row.sigterm, "afterwards");
      } else {
        // Another member's --stop says what happened.
        const ProgramRun stop = runProgramAs(program, {"--stop"}, kNobody, 0);
        if (stop.exit == 0 && !service.awaitEnd(kGuardMs)) fail("a member's --stop said stopped, but it runs");
        if (stop.exit != 0 && service.ended()) fail("a member's --stop said it failed, but the service ended");
        if (service.ended() && !service.exitedCleanly()) fail("a member's --stop ended it with " + service.how());
        if (!service.ended()) endByItsUser(service, row.sigterm, "after the member's --stop");
      }
    }
  }
  // What the member keeps holding is still held at the next start.
  if (row.startAgain) {
    ServiceRun again(program, output);
    if (!servesANewClient(again, global)) fail("a start afterwards did not serve: " + again.how() + ": " + outputText());
    if (row.everyKind)
      if (const std::string why = servesEveryKind(again); !why.empty()) fail("a start afterwards: " + why);
    if (row.afterRestart) {
      const std::string text = row.afterRestart(during);
      if (!text.empty()) fail(text);
    }
    endByItsUser(again, true, "the start afterwards");
  }
  endBackground(during);
  if (row.check) {
    const std::string text = row.check();
    if (!text.empty()) fail(text);
  }
  return failed;
}

// Runs each row in a child process, all at once, and gathers what went wrong.
std::vector<std::string> runRows(const std::vector<Row>& rows, const fs::path& program, const fs::path& scratch) {
  std::vector<std::pair<pid_t, int>> children;
  for (size_t i = 0; i < rows.size(); ++i) {
    int report[2];
    if (pipe(report) != 0) return {"no pipe"};
    const pid_t child = fork();
    if (child == 0) {
      close(report[0]);
      std::string failed;
      try {
        failed = runRow(rows[i], program, scratch / ("row-" + std::to_string(i)));
      } catch (const std::exception& e) {
        failed = std::string("exception: ") + e.what();
      }
      [[maybe_unused]] ssize_t n = write(report[1], failed.data(), failed.size());
      _exit(0);
    }
    close(report[1]);
    children.emplace_back(child, report[0]);
  }
  std::vector<std::string> results;
  for (auto [child, fd] : children) {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    const int code = plat::testing::JoinChild(child);
    if (code != 0) text += "the row's process ended with " + std::to_string(code);
    results.push_back(text);
  }
  return results;
}

// Members of the group act on the service's folders and table. This process
// never maps the table itself: its rows' processes each use their own.
class ZynsvcServiceAgainstItsGroup : public vutil::testing::PrivateRoot {
 protected:
  void SetUp() override {
    PrivateRoot::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
    char scratch[] = "/tmp/zynsvc-group-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    scratch_ = scratch;
    chmod(scratch, 0755);
    program_ = ZYNSVC_PROGRAM;
    if (!reachableAs(kNobody, 0, program_)) {
      ASSERT_TRUE(copyProgram(ZYNSVC_PROGRAM, scratch_ / "program", program_)) << "copying the program";
      if (!reachableAs(kNobody, 0, program_)) GTEST_SKIP() << "other users cannot reach " << scratch_;
    }
  }
  void TearDown() override {
    if (!scratch_.empty()) {
      std::error_code ignored;
      fs::remove_all(scratch_, ignored);
    }
    PrivateRoot::TearDown();
  }

  void expectRows(const std::vector<Row>& rows) {
    const std::vector<std::string> results = runRows(rows, program_, scratch_);
    ASSERT_EQ(results.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(results[i], "") << rows[i].what;
  }

  fs::path program_, scratch_;
};

// Opens every lock file of the machine's folders that the member can open
// (the group's locks; the service's private ones are its alone) and, in the
// background, takes a shared lock on each the moment its holder lets go.
bool readLockEveryLockFileOnceFree(const fs::path& global) {
  std::vector<int> open_;
  std::error_code error;
  for (const fs::path& folder : {global, global.parent_path() / "group"})
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("l.", 0) == 0 || name.rfind("p.", 0) == 0)
        if (const int fd = open(entry.path().c_str(), O_RDONLY); fd >= 0) open_.push_back(fd);
    }
  std::thread([open_] {
    struct flock shared{};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    for (std::vector<int> waiting = open_; !waiting.empty();) {
      std::erase_if(waiting, [&](int fd) { return fcntl(fd, F_OFD_SETLK, &shared) == 0; });
      usleep(200);
    }
  }).detach();
  return true;
}

// The service's objects that a member attacks.
const char* const kServiceNames[] = {"OstrelSendCommandEvent", "OstrelCommandReply_zynSharedMemory",
                                     "OstrelCommandReply_zynSharedMemory_Mutex", "OstrelCommandClientLock"};

// A member's changes to the state files of the machine folder, made in a
// process of its own that then ends.
pid_t storesAsMember(const std::function<bool()>& stores) {
  return runAs(kNobody, 0, [&] { return stores() ? 0 : 1; }) == 0 ? 0 : -1;
}

// Opens the state file of the service's object `name` as a member would.
int openState(const fs::path& global, const std::string& name) {
  return open(plat::testing::StateFile(global, name).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
}

TEST_F(ZynsvcServiceAgainstItsGroup, ItsLocksAndFoldersStayItsUsers) {
  std::vector<Row> rows(4);
  rows[0].what = "a reader's lock on the service's lock files as it exits";
  rows[0].whileRunning = [](const fs::path& global, pid_t) {
    return inBackgroundAs(kNobody, [&] { return readLockEveryLockFileOnceFree(global); });
  };
  rows[0].startAgain = true;
  // The service moves it aside and makes its own, which only it writes.
  rows[1].what = "a global folder that a member made before the first start, with names in it";
  rows[1].beforeStart = [](const fs::path& global) {
    return runAs(kNobody, 0, [&] {
             if (mkdir(global.c_str(), 01777) != 0) return 1;
             chmod(global.c_str(), 01777);
             for (const char* name : kServiceNames) mkdir(plat::testing::NameLink(global, name).c_str(), 0700);
             return 0;
           }) == 0
               ? 0
               : -1;
  };
  rows[1].startAgain = true;
  rows[1].check = [] { return std::string(); };
  rows[2].what = "the service's names made first by a member, of the wrong kinds, and held";
  rows[2].earlierRun = true;
  rows[2].beforeStart = [](const fs::path&) {
    return inBackgroundAs(kNobody, [&] {
      static std::vector<plat::KernelObject> held;
      held.push_back(plat::Mutex::Create("Global\\OstrelSendCommandEvent", true));
      held.push_back(plat::Event::Create("Global\\OstrelCommandReply_zynSharedMemory", true, true));
      held.push_back(plat::SharedMemory::Create("Global\\OstrelCommandReply_zynSharedMemory_Mutex", 4096));
      held.push_back(plat::Semaphore::Create("Global\\OstrelCommandClientLock", 1, 1));
      for (const auto& object : held)
        if (!object.Valid()) return false;
      return true;
    });
  };
  rows[2].startAgain = true;
  rows[3].what = "links, files and folders of a member in place of the service's names";
  rows[3].earlierRun = true;
  rows[3].beforeStart = [](const fs::path& global) {
    return storesAsMember([&] {
      // Where only the service's user writes, the member puts nothing; where
      // the group writes, at the same names.
      for (const fs::path& folder : {global, global.parent_path() / "group"}) {
        const bool own = folder != global;
        bool made = symlink("/etc/passwd", plat::testing::NameLink(folder, kServiceNames[0]).c_str()) == 0;
        made = symlink("f4096:00000000000000aa", plat::testing::NameLink(folder, kServiceNames[1]).c_str()) == 0 && made;
        made = mkdir(plat::testing::NameLink(folder, kServiceNames[2]).c_str(), 0770) == 0 && made;
        const int fd = open(plat::testing::NameLink(folder, kServiceNames[3]).c_str(), O_CREAT | O_WRONLY, 0660);
        if (fd >= 0) close(fd);
        made = fd >= 0 && made;
        if (made != own) return false;
      }
      return true;
    });
  };
  rows[3].startAgain = true;
  // Where the service's private locks and holder records go a member makes
  // nothing; the same names in the group's folder, a lock the member holds
  // and a record naming another process of the service's user, are nobody's
  // concern: the service serves, and its user's --stop ends it and signals
  // nothing else.
  rows.push_back({});
  rows[4].what = "the service's private locks and records forged by a member, with a held lock naming another process";
  rows[4].earlierRun = true;
  auto victim = std::make_shared<pid_t>(0);
  rows[4].beforeStart = [victim](const fs::path& global) {
    *victim = fork();
    if (*victim == 0) {
      signal(SIGTERM, [](int) { _exit(3); });
      for (;;) pause();
    }
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(*victim) + "/stat"), stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string start;
    for (int i = 3; i <= 22 && fields >> start; ++i) {
    }
    return inBackgroundAs(kNobody, [&] {
      const std::string record = std::to_string(*victim) + " " + start + "\n";
      for (const char* name : {"OstrelSensors_zynsvc.EXE", "plat.service.zynsvc"}) {
        if (std::ofstream(global / (std::string("r.") + name)) << record) return false;  // not where the service's lie
        std::ofstream(global.parent_path() / "group" / (std::string("r.") + name)) << record;
      }
      const int lock = open((global.parent_path() / "group" / "p.OstrelSensors_zynsvc.EXE").c_str(), O_RDWR | O_CREAT, 0600);
      return lock >= 0 && plat::testing::LockBytes(lock, 0, 0);
    });
  };
  rows[4].memberStops = false;
  rows[4].sigterm = false;
  rows[4].startAgain = true;
  rows[4].check = [victim] {
    const bool alive = *victim > 0 && waitpid(*victim, nullptr, WNOHANG) == 0;
    if (*victim > 0) {
      kill(*victim, SIGKILL);
      waitpid(*victim, nullptr, 0);
    }
    return alive ? std::string() : std::string("the process the member's record named was signalled");
  };
  expectRows(rows);
}

// A member keeps making folders at the service's names, in both of the
// machine's folders and at the trusted users' folder itself, in a loop.
bool raceFoldersAtTheNames(const fs::path& global) {
  std::thread([global] {
    const char* const names[] = {"OstrelSendCommandEvent", "OstrelReceiveReplyEvent", "OstrelCommandReply",
                                  "OstrelCommandReply_zynSharedMemory", "OstrelBulkReadMailbox_0",
                                  "OstrelBulkReadEvent_0", "OstrelBulkReadAvailableEvent_0",
                                  "OstrelSensors_zynsvc.Running", "zynsvc_NotificationEvent_0"};
    for (;;) {
      mkdir(global.c_str(), 0777);
      for (const fs::path& folder : {global, global.parent_path() / "group"})
        for (const char* name : names) {
          const fs::path at = plat::testing::NameLink(folder, name);
          if (mkdir(at.c_str(), 0777) != 0 && errno == EEXIST) {
            // The service's link stands there: a folder goes in its place
            // only where the member may replace it.
            const fs::path aside = folder / ("x.race" + std::to_string(getpid()));
            mkdir(aside.c_str(), 0777);
            rename(aside.c_str(), at.c_str());
          }
        }
      usleep(100);
    }
  }).detach();
  return true;
}

// What a member does with no hostility at all, or leaves behind, does not
// outlive it: once its processes end, a new client is answered for every
// kind of request within 10 s, and a restart serves.
TEST_F(ZynsvcServiceAgainstItsGroup, NothingAMemberLeavesOutlivesIt) {
  std::vector<Row> rows(6);
  rows[0].what = "another program of the suite takes its machine-wide lock first (the capacitive library's)";
  rows[0].beforeStart = [](const fs::path&) {
    return inBackgroundAs(kNobody, [] {
      static auto* lock = new plat::FileLock(plat::FileLock::TryAcquire("Global\\mxi"));
      return lock->Held();
    });
  };
  rows[0].startAgain = true;
  rows[1].what = "folders raced at the service's names through the start";
  rows[1].beforeStart = [](const fs::path& global) {
    return inBackgroundAs(kNobody, [&] { return raceFoldersAtTheNames(global); });
  };
  rows[1].unitServes = true;
  rows[1].startAgain = true;
  rows[2].what = "root's --stop with no service running, then a member's folders";
  auto stopMadeFolder = std::make_shared<std::string>();
  rows[2].beforeStart = [stopMadeFolder](const fs::path& global) -> pid_t {
    const ProgramRun stop = runProgramAs(ZYNSVC_PROGRAM, {"--stop"}, 0, 0);
    if (stop.exit != 1) *stopMadeFolder = "--stop without a service ended with " + std::to_string(stop.exit);
    if (fs::exists(global) || fs::exists(global.parent_path() / "group"))
      *stopMadeFolder += " --stop made a folder of the machine";
    return storesAsMember([&] {
      if (mkdir(global.c_str(), 01777) != 0) return false;
      chmod(global.c_str(), 01777);
      for (const char* name : kServiceNames) mkdir(plat::testing::NameLink(global, name).c_str(), 0700);
      return true;
    });
  };
  rows[2].check = [stopMadeFolder] { return *stopMadeFolder; };
  rows[2].startAgain = true;
  rows[3].what = "the file system filled by a member, the state files cut and the room they freed filled";
  rows[3].smallFileSystem = true;
  rows[3].whileRunning = [](const fs::path& global, pid_t) {
    return storesAsMember([&] {
      const fs::path group = global.parent_path() / "group";
      int files = 0;
      auto fill = [&] {
        for (;; ++files) {
          std::ofstream out(group / ("fill" + std::to_string(files)));
          out << std::string(16384, 'x');
          out.flush();
          if (!out) return;
        }
      };
      fill();
      // Every state file but the simulated devices' table, whose cut would
      // unplug the simulated sensor (as --unplug may).
      const fs::path devices = plat::testing::StateFile(global, "zynsim_devices_zynSharedMemory");
      for (const auto& file : plat::testing::StateFiles(global))
        if (file != devices) [[maybe_unused]] int n = truncate(file.c_str(), 0);
      fill();
      return files > 0 && !devices.empty();
    });
  };
  rows[3].startAgain = true;
  rows[4].what = "the service's running lock held by a member through a restart";
  rows[4].whileRunning = [](const fs::path&, pid_t) {
    return inBackgroundAs(kNobody, [] {
      static auto* running = new plat::Mutex(plat::Mutex::Open(kServiceRunningLockName));
      if (!running->Valid()) return false;
      // Waits for the service to give it up, then keeps it.
      std::thread([] { running->Lock(plat::kInfinite); }).detach();
      return true;
    });
  };
  rows[4].memberStops = false;
  rows[4].startAgain = true;
  rows[4].afterRestart = [](pid_t& during) -> std::string {
    // The member holds it now; once the member ends, the service owns it.
    endBackground(during);
    during = 0;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until; plat::Sleep(100)) {
      const int held = runAs(kAnotherMember, 0, [] {
        plat::Mutex running = plat::Mutex::Open(kServiceRunningLockName);
        return running.Valid() && plat::Wait(running, 0) == plat::WaitStatus::TimedOut ? 0 : 1;
      });
      if (held == 0) return "";
    }
    return "the service did not take its running lock back within 10 s of the member's end";
  };
  rows[5].what = "a client of a member started before the service";
  rows[5].beforeStart = [](const fs::path&) {
    return inBackgroundAs(kNobody, [] {
      static auto* client = new CommandClient;
      static auto* presence = new ServicePresence;
      auto box = std::make_unique<CommandBox>();
      std::memset(box.get(), 0, sizeof(CommandBox));
      box->requestType = kEnumerateUnits;
      client->transact(*box, 200);
      return presence != nullptr;
    });
  };
  rows[5].unitServes = true;
  rows[5].startAgain = true;
  // Device and power events are the system's: a member's suspend or removal
  // posted through the simulated device manager reaches nothing, so it
  // cannot leave the units suspended or gone after the member.
  rows.push_back({});
  rows.back().what = "a member's --power suspend and --unplug of the unit";
  rows.back().whileRunning = [program = program_](const fs::path&, pid_t) -> pid_t {
    const ProgramRun suspend = runProgramAs(program, {"--power", "suspend"}, kNobody, 0);
    const ProgramRun unplug = runProgramAs(program, {"--unplug", "\\\\?\\zynsim#unit0"}, kNobody, 0);
    return suspend.exit != 0 && unplug.exit != 0 ? 0 : -1;
  };
  rows.back().unitServes = true;
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].everyKind = true;
    rows[i].sigterm = i % 2 == 0;
  }
  expectRows(rows);
}

// What a member writes into the state files of the service's objects, or
// holds there, and then ends with: the service serves again.
TEST_F(ZynsvcServiceAgainstItsGroup, WhatAMemberWritesIntoTheStateFilesSilencesItNotForGood) {
  std::vector<Row> rows(4);
  rows[0].what = "every header byte of the service's objects set";
  rows[0].whileRunning = [](const fs::path& global, pid_t) {
    return storesAsMember([&] {
      const std::vector<uint8_t> ones(4096, 0xFF);
      for (const char* name : kServiceNames) {
        const int fd = openState(global, name);
        const bool written = fd >= 0 && pwrite(fd, ones.data(), ones.size(), 0) == 4096;
        if (fd >= 0) close(fd);
        if (!written) return false;
      }
      return true;
    });
  };
  rows[1].what = "the state files of the service's objects cut to nothing";
  rows[1].whileRunning = [](const fs::path& global, pid_t) {
    return storesAsMember([&] {
      for (const char* name : kServiceNames)
        if (truncate(plat::testing::StateFile(global, name).c_str(), 0) != 0) return false;
      return true;
    });
  };
  rows[2].what = "the clients' lock owned by a member that then ends";
  rows[2].whileRunning = [](const fs::path& global, pid_t) {
    return storesAsMember([&] {
      const int fd = openState(global, "OstrelCommandClientLock");
      return fd >= 0 && plat::testing::LockBytes(fd, 1, 2);  // ended, with its lock, by the process's end
    });
  };
  rows[3].what = "a member's locks on every byte of the state files, held for a while";
  rows[3].whileRunning = [](const fs::path& global, pid_t) {
    return storesAsMember([&] {
      std::vector<int> fds;
      for (const auto& file : plat::testing::StateFiles(global))
        if (const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC); fd >= 0) fds.push_back(fd);
      for (int fd : fds) plat::testing::LockBytes(fd, 1, 0);
      plat::Sleep(2000);
      return !fds.empty();
    });
  };
  // The state files cut in a loop while clients work, for a while, by a
  // member who then ends: the service never goes on alone in a copy of its
  // own, and serves again.
  rows.push_back({});
  rows[4].what = "the state files cut in a loop while clients work";
  rows[4].whileRunning = [](const fs::path& global, pid_t) {
    return storesAsMember([&] {
      const std::vector<fs::path> files = plat::testing::StateFiles(global);
      std::atomic<bool> done{false};
      std::thread cutter([&] {
        while (!done)
          for (const auto& file : files) [[maybe_unused]] int ignored = truncate(file.c_str(), 0);
      });
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
           std::chrono::steady_clock::now() < until;) {
        CommandClient client;
        auto box = std::make_unique<CommandBox>();
        std::memset(box.get(), 0, sizeof(CommandBox));
        box->requestType = kEnumerateUnits;
        client.transact(*box, 500);
      }
      done = true;
      cutter.join();
      return !files.empty();
    });
  };
  // The service's suspend counters, which it publishes to every process,
  // written by a member that then ends: the service's units go on serving.
  rows.push_back({});
  rows[5].what = "the service's suspend counters set by a member";
  rows[5].whileRunning = [](const fs::path&, pid_t) {
    return storesAsMember([&] {
      vutil::SystemWideLONG inSuspend("OstrelInSuspendCount", 0), suspendResume("OstrelSuspendResumeCount", 0);
      inSuspend.exchange(1);
      suspendResume.exchange(1);
      return inSuspend.valid() && suspendResume.valid();
    });
  };
  rows[5].unitServes = true;
  for (size_t i = 0; i < rows.size(); ++i) rows[i].sigterm = i % 2 == 0;
  expectRows(rows);
}

// Stores of random words at random places of the state files (headers and
// data), in runs of their own: afterwards a new client is answered and the
// service's user ends it with --stop.
TEST_F(ZynsvcServiceAgainstItsGroup, RandomStoresIntoItsStateFilesNeitherCrashNorSilenceIt) {
  std::vector<Row> rows;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    Row row;
    row.what = "random stores, seed " + std::to_string(seed);
    row.whileRunning = [seed](const fs::path& global, pid_t) {
      return storesAsMember([&] {
        std::mt19937 random(seed);
        const std::vector<fs::path> files = plat::testing::StateFiles(global);
        if (files.empty()) return false;
        for (int i = 0; i < 24; ++i) {
          const int fd = open(files[random() % files.size()].c_str(), O_RDWR | O_CLOEXEC);
          if (fd < 0) continue;
          const off_t at = 4 * off_t(random() % 1024) + (random() % 2 ? 4096 : 0);
          const uint32_t values[] = {0, 1, 0xFFFFFFFFu, static_cast<uint32_t>(random())};
          [[maybe_unused]] auto n = pwrite(fd, &values[random() % 4], 4, at);
          close(fd);
        }
        return true;
      });
    };
    row.memberStops = false;
    row.sigterm = false;
    rows.push_back(std::move(row));
  }
  expectRows(rows);
}

// A request of another member waits for its answer, its client holding the
// clients' lock, when a member cuts the CommandBox's state file or writes
// over the request's number, and ends. The waiting client learns that its
// request is gone instead of waiting out its minute, so a new client is
// answered within 10 s.
TEST_F(ZynsvcServiceAgainstItsGroup, ARequestAMemberWipesOutHoldsNoClientWaiting) {
  struct Wipe {
    const char* what;
    std::function<bool(const fs::path& box)> wipe;
  };
  const Wipe wipes[] = {
      {"the CommandBox cut to its header page", [](const fs::path& box) { return truncate(box.c_str(), 4096) == 0; }},
      {"the CommandBox cut to nothing", [](const fs::path& box) { return truncate(box.c_str(), 0) == 0; }},
      {"the request's number written over",
       [](const fs::path& box) {
         const int fd = open(box.c_str(), O_WRONLY | O_CLOEXEC);
         const uint32_t other = 0x5A5A5A5A;
         const bool written = fd >= 0 && pwrite(fd, &other, 4, 4096 + offsetof(CommandBox, sequenceNumber)) == 4;
         if (fd >= 0) close(fd);
         return written;
       }},
  };
  std::vector<Row> rows;
  for (const Wipe& wipe : wipes) {
    auto late = std::make_shared<std::string>();
    Row row;
    row.what = wipe.what;
    row.whileRunning = [wipe, late](const fs::path& global, pid_t) -> pid_t {
      const fs::path box = plat::testing::StateFile(global, "OstrelCommandReply_zynSharedMemory");
      // The other member's command keeps unit 0 busy for 3 s; it waits a minute for the answer.
      const pid_t waiting = plat::testing::RunChild([] {
        if (!plat::testing::BecomeUser(kAnotherMember, 0)) return 99;
        CommandClient client;
        auto request = std::make_unique<CommandBox>();
        std::memset(request.get(), 0, sizeof(CommandBox));
        request->requestType = kSendCommand;
        const uint32_t ms = 3000;
        request->command[0] = kDelayCommand;
        std::memcpy(request->command + 1, &ms, 4);
        request->commandLength = 5;
        request->replyLength = 16;
        request->timeoutMS = 2000;
        client.transact(*request, 60000);
        return 0;
      });
      // The request stands in the box before the member acts.
      uint8_t first = 0;
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
           first != kDelayCommand && std::chrono::steady_clock::now() < until;) {
        plat::Sleep(5);
        const int fd = open(box.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && pread(fd, &first, 1, 4096 + offsetof(CommandBox, command)) != 1) first = 0;
        if (fd >= 0) close(fd);
      }
      if (first != kDelayCommand || storesAsMember([&] { return wipe.wipe(box); }) != 0) {
        endBackground(waiting);
        return -1;
      }
      if (!answersANewClient(kNobody, 10000)) *late = "a new client was not answered within 10 s";
      return waiting;
    };
    row.check = [late] { return *late; };
    rows.push_back(std::move(row));
  }
  expectRows(rows);
}

}  // namespace
}  // namespace zynsvc
