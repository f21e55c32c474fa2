// The service as a real process: zynsvc --console with simulated units,
// client processes speaking the command channel and the print mailbox.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "command_client.h"
#include "notifications.h"
#include "ipc_test_util.h"
#include "other_users.h"
#include "print_mailbox.h"
#include "plat/clock.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/runtime.h"
#include "plat/service.h"
#include "plat/sync.h"
#include "protocol.h"
#include "store_files.h"
#include "simulated_sensor.h"
#include "test_support.h"
#include "vutil/vshared.h"

namespace zynsvc {
namespace {

using plat::testing::JoinChild;
using plat::testing::RunChild;
using plat::testing::Signal;

std::unique_ptr<CommandBox> request(uint32_t unit, uint32_t type) {
  auto box = std::make_unique<CommandBox>();
  std::memset(box.get(), 0, sizeof(CommandBox));
  box->unitNumber = unit;
  box->requestType = type;
  return box;
}

std::unique_ptr<CommandBox> command(uint32_t unit, const std::string& bytes, uint32_t replyRoom = 1024) {
  auto box = request(unit, kSendCommand);
  std::memcpy(box->command, bytes.data(), std::min<size_t>(bytes.size(), kMaxCommandBytes));
  box->commandLength = static_cast<uint32_t>(bytes.size());
  box->replyLength = replyRoom;
  box->timeoutMS = 2000;
  return box;
}

std::string delayCommand(uint32_t ms) {
  std::string bytes(5, '\0');
  bytes[0] = static_cast<char>(kDelayCommand);
  std::memcpy(bytes.data() + 1, &ms, 4);
  return bytes;
}

// A client process whose command keeps the unit busy for `ms`; it returns
// once the command is (most likely) in the service. Its exit code is 0 when
// the command was answered or found no reply.
pid_t busyClient(uint32_t unit, uint32_t ms) {
  Signal sending;
  pid_t child = RunChild([&] {
    CommandClient client;
    auto box = command(unit, delayCommand(ms));
    sending.Notify();
    const auto result = client.transact(*box, 120000);
    return result == CommandClient::Result::Answered || result == CommandClient::Result::NoReply ? 0 : 1;
  });
  sending.Await();
  plat::Sleep(200);
  return child;
}

// Each test's service gets settings of its own (the registry lives under the root).
class ZynsvcService : public vutil::testing::PrivateRoot {
 protected:
  void SetUp() override {
    PrivateRoot::SetUp();
    start();
  }
  void TearDown() override {
    if (service_.Valid()) {
      plat::ControlService(kServiceName, plat::kControlStop);
      if (service_.Wait(60000) != plat::Process::WaitResult::Exited) service_.Terminate();
    }
    PrivateRoot::TearDown();
  }

  void start(int units = 2) {
    std::string error;
    service_ = plat::Process::Start({ZYNSVC_PROGRAM, {"--console", "--simulate", std::to_string(units)}, {}}, &error);
    ASSERT_TRUE(service_.Valid()) << error;
    // The first request waits until the service serves; a client that saw an
    // earlier service go asks again until the new one runs.
    auto box = request(0, kEnumerateUnits);
    CommandClient::Result result = CommandClient::Result::NotConnected;
    for (int i = 0; i < 6000 && result == CommandClient::Result::NotConnected; ++i) {
      result = client().transact(*box, 60000);
      if (result == CommandClient::Result::NotConnected) plat::Sleep(10);
    }
    ASSERT_EQ(result, CommandClient::Result::Answered);
    ASSERT_EQ(box->unitNumber, static_cast<uint32_t>(units));
  }

  // Stops the service and starts it again with its lock waits of `ms`: a
  // test that waits out locks a client holds waits no longer than it needs.
  void restartWithClientLockWait(uint32_t ms) {
    ASSERT_TRUE(plat::ControlService(kServiceName, plat::kControlStop));
    ASSERT_EQ(service_.Wait(60000), plat::Process::WaitResult::Exited);
    service_ = plat::Process();
    ASSERT_EQ(plat::RegistryKey(plat::RegHive::LocalMachine, "SOFTWARE\\Ostrel\\zynsvc").Create(),
              plat::RegStatus::Ok);
    ASSERT_EQ(plat::RegistryKey(plat::RegHive::LocalMachine, "SOFTWARE\\Ostrel\\zynsvc")
                  .SetDword("ClientLockWait", ms),
              plat::RegStatus::Ok);
    ASSERT_NO_FATAL_FAILURE(start());
  }

  CommandClient& client() {
    if (!client_) client_ = std::make_unique<CommandClient>();
    return *client_;
  }

  plat::Process service_;
  std::unique_ptr<CommandClient> client_;
};

// True when this process already maps a machine's object (a state file
// "global/o.<id>"): it then keeps that namespace, whatever runtime root is set later.
bool machineTableMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/global/o.") != std::string::npos) return true;
  return false;
}

// The service as other users meet it: they must reach the program (with the
// libraries it links) and the runtime root. A clone under a folder that other
// users cannot enter (mode 0700) has neither where they can, so both then go
// to a scratch folder of mode 0755 that the test makes.
class ZynsvcServiceForOtherUsers : public ZynsvcService {
 protected:
  void SetUp() override {
    PrivateRoot::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
    program_ = ZYNSVC_PROGRAM;
    const char* runtime = std::getenv("FPSUITE_RUNTIME");
    if (!runtime || !reachableAs(kNobody, 0, program_) || !reachableAs(kNobody, 0, runtime)) {
      if (machineTableMapped())
        GTEST_SKIP() << "the clone lies where other users cannot reach it, and this test process already uses "
                        "its runtime root: run the test in a process of its own (as ctest does)";
      char scratch[] = "/tmp/zynsvc-users-XXXXXX";
      if (!mkdtemp(scratch)) GTEST_SKIP() << "cannot make a scratch folder in /tmp";
      scratch_ = scratch;
      chmod(scratch, 0755);
      ASSERT_TRUE(copyProgram(ZYNSVC_PROGRAM, scratch_, program_)) << "copying the program to " << scratch_;
      std::filesystem::create_directories(scratch_ / "runtime");
      std::filesystem::create_directories(scratch_ / "settings");
      savedRuntime_ = runtime ? runtime : "";
      setenv("FPSUITE_RUNTIME", (scratch_ / "runtime").c_str(), 1);
      setenv("FPSUITE_ROOT", (scratch_ / "settings").c_str(), 1);
      if (!reachableAs(kNobody, 0, program_))
        GTEST_SKIP() << "other users cannot reach " << scratch_ << " either";
    }
    start();
  }
  void TearDown() override {
    ZynsvcService::TearDown();
    if (!scratch_.empty()) {
      setenv("FPSUITE_RUNTIME", savedRuntime_.c_str(), 1);
      std::error_code ignored;
      std::filesystem::remove_all(scratch_, ignored);
    }
  }

  std::filesystem::path program_, scratch_;
  std::string savedRuntime_;
};

// The service's objects belong to the group of its runtime folder (here root's
// group 0): a user outside it cannot even ask the service to stop.
TEST_F(ZynsvcServiceForOtherUsers, OnlyUsersOfTheRuntimeFoldersGroupReachTheService) {
  EXPECT_EQ(stopAs(program_, kNobody, 65534), 1) << "another user outside the group is refused";
  auto box = request(0, kEnumerateUnits);
  ASSERT_EQ(client().transact(*box, 60000), CommandClient::Result::Answered) << "the service still serves";
  EXPECT_EQ(stopAs(program_, kNobody, 0), 0) << "another user of the group reaches it";
  EXPECT_EQ(service_.Wait(60000), plat::Process::WaitResult::Exited);
}

// Another member of the group cannot run the machine's service: its start is
// refused with the reason, and the service that runs serves on.
TEST_F(ZynsvcServiceForOtherUsers, AStartByAnotherMemberOfTheGroupIsRefusedWithItsReason) {
  const ProgramRun run = runProgramAs(program_, {"--console", "--simulate", "1"}, kNobody, 0);
  EXPECT_EQ(run.exit, 1) << run.output;
  EXPECT_NE(run.output.find("are made only by root and"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("run the service as that user or root"), std::string::npos) << run.output;
  auto box = request(0, kEnumerateUnits);
  ASSERT_EQ(client().transact(*box, 60000), CommandClient::Result::Answered) << "the running service serves on";
  EXPECT_EQ(box->unitNumber, 2u);
}

// A member of the group sets every byte of the headers of the service's
// objects' state files but their counts (which would set every event, the
// service's stop among them, as any member may) while the service runs: the
// processes started afterwards still meet the service and its objects.
TEST_F(ZynsvcServiceForOtherUsers, StateFilesWrittenByAGroupMemberStayTheServicesObjects) {
  const std::filesystem::path global = plat::runtime::GlobalFolder();
  ASSERT_EQ(runAs(kNobody, 0, [&] {
              const std::vector<uint8_t> ones(4096, 0xFF);
              bool written = false;
              for (const auto& file : plat::testing::StateFiles(global)) {
                const int fd = open(file.c_str(), O_RDWR);
                written = (fd >= 0 && pwrite(fd, ones.data(), 8, 0) == 8 &&
                           pwrite(fd, ones.data(), 4096 - 12, 12) == 4096 - 12) ||
                          written;
                if (fd >= 0) close(fd);
              }
              return written ? 0 : 1;
            }),
            0);

  std::string error;
  plat::Process second = plat::Process::Start({ZYNSVC_PROGRAM, {"--console", "--simulate", "1"}, {}}, &error);
  ASSERT_TRUE(second.Valid()) << error;
  if (second.Wait(60000) != plat::Process::WaitResult::Exited) second.Terminate();
  EXPECT_EQ(second.ExitCode(), 1u) << "a second instance is refused";

  plat::Process plug = plat::Process::Start({ZYNSVC_PROGRAM, {"--plug", "\\\\?\\zynsim#late"}, {}}, &error);
  ASSERT_TRUE(plug.Valid()) << error;
  ASSERT_EQ(plug.Wait(60000), plat::Process::WaitResult::Exited);
  EXPECT_EQ(plug.ExitCode(), 0u) << "a client started afterwards reaches the service";
  bool opened = false;
  for (int i = 0; i < 600 && !opened; ++i) {
    auto check = request(2, kCheckUnit);
    opened = client().transact(*check, 60000) == CommandClient::Result::Answered && check->status == kStatusPrintReady;
    if (!opened) plat::Sleep(50);
  }
  EXPECT_TRUE(opened) << "the sensor it plugged became the service's unit 2";

  EXPECT_EQ(stopAs(program_, kNobody, 0), 0) << "--stop finds the service";
  EXPECT_EQ(service_.Wait(60000), plat::Process::WaitResult::Exited);
}

// A member of the group writes the state files of the service's objects
// while the service runs: whatever it wrote, a client started afterwards is
// answered, a second instance is refused, and --stop by another member ends
// the service and says so; a start after it serves again.
TEST_F(ZynsvcServiceForOtherUsers, NoStoreAGroupMemberMakesIntoItsStateFilesSilencesTheService) {
  struct Case {
    const char* what;
    off_t at;        // where in every state file
    uint32_t value;  // written as a word
  };
  const Case cases[] = {
      {"futex words zeroed", 4, 0},
      {"held flags set", 12, 1},
      {"magic numbers changed", 0, 0x0BADF00Du},
  };
  const std::filesystem::path global = plat::runtime::GlobalFolder();
  for (const Case& c : cases) {
    ASSERT_EQ(runAs(kNobody, 0, [&] {
                bool written = false;
                for (const auto& file : plat::testing::StateFiles(global)) {
                  const int fd = open(file.c_str(), O_RDWR);
                  if (fd < 0) continue;
                  written = pwrite(fd, &c.value, 4, c.at) == 4 || written;
                  close(fd);
                }
                return written ? 0 : 1;
              }),
              0)
        << c.what;

    EXPECT_EQ(runAs(kAnotherMember, 0, [] {
                CommandClient client;
                auto box = command(0, "a new client");
                return client.transact(*box, 20000) == CommandClient::Result::Answered &&
                               box->status == kStatusSuccess
                           ? 0
                           : 1;
              }),
              0)
        << c.what << ": a client started afterwards is answered";

    std::string error;
    plat::Process second = plat::Process::Start({ZYNSVC_PROGRAM, {"--console", "--simulate", "1"}, {}}, &error);
    ASSERT_TRUE(second.Valid()) << error;
    if (second.Wait(30000) != plat::Process::WaitResult::Exited) second.Terminate();
    EXPECT_EQ(second.ExitCode(), 1u) << c.what << ": a second instance is refused";

    const ProgramRun stop = runProgramAs(program_, {"--stop"}, kNobody, 0);
    EXPECT_EQ(stop.exit, 0) << c.what << ": " << stop.output;
    EXPECT_NE(stop.output.find("zynsvc: stopped"), std::string::npos) << c.what << ": " << stop.output;
    ASSERT_EQ(service_.Wait(60000), plat::Process::WaitResult::Exited) << c.what;
    service_ = plat::Process();
    ASSERT_NO_FATAL_FAILURE(start()) << c.what << ": a start after the stop serves";
  }
}

TEST_F(ZynsvcService, EveryRequestAndEveryMalformedBoxGetsItsAnswer) {
  struct Case {
    const char* what;
    std::unique_ptr<CommandBox> box;
    int32_t status;
    int64_t replyLength;  // -1: not checked
  };
  auto ioctl = [](uint32_t code) {
    auto box = request(0, kSendIOCTL);
    std::memcpy(box->command, &code, 4);
    return box;
  };
  auto tooLong = command(0, "x");
  tooLong->commandLength = 1025;
  auto bigRoom = command(1, std::string(1024, 'r'), 5000);
  auto wrongUnitInBox = command(9, "abc");
  Case cases[] = {
      {"check unit", request(0, kCheckUnit), kStatusPrintReady, -1},
      {"open unit", request(1, kOpenUnit), kStatusPrintReady, -1},
      {"close unit", request(1, kCloseUnit), kStatusSuccess, -1},
      {"reset unit", request(0, kResetUnit), kStatusSuccess, -1},
      {"echo", command(0, "hello"), kStatusSuccess, 5},
      {"command over 1024 bytes", std::move(tooLong), kStatusFailed, 0},
      {"reply room capped at 1024", std::move(bigRoom), kStatusSuccess, 1024},
      {"unit above 7", std::move(wrongUnitInBox), kStatusFailed, 0},
      {"unit without a handler", command(5, "abc"), kStatusFailed, 0},
      {"unknown request for a unit", request(0, 19), kStatusFailed, -1},
      {"unknown request, no unit", request(6, 99), kStatusFailed, 0},
      {"selective suspend on", ioctl(kIoctlEnableSelectiveSuspend), kStatusSuccess, -1},
      {"allowed control code", ioctl(kIoctlResetDevice), kStatusSuccess, -1},
      {"control code not allowed", ioctl(0x222000), kStatusFailed, -1},
      {"sensor info", request(0, kGetSensorInfo), kStatusSuccess, -1},
      {"baselines", request(1, kGetSensorBaselines), kStatusSuccess, -1},
      {"baselines of no unit", request(4, kGetSensorBaselines), kStatusFailed, -1},
      {"print-read worker", request(0, kCheckUnitWorker), kStatusSuccess, -1},
      {"print-read worker of no unit", request(3, kCheckUnitWorker), kStatusFailed, -1},
      {"stale abort", request(0, kBulkReadAbort), kStatusSuccess, -1},
      {"loader not supported", request(0, kSwitchToISPMode), kStatusFailed, -1},
  };
  for (Case& c : cases) {
    ASSERT_EQ(client().transact(*c.box), CommandClient::Result::Answered) << c.what;
    EXPECT_EQ(c.box->status, c.status) << c.what;
    if (c.replyLength >= 0) {
      EXPECT_EQ(c.box->replyLength, c.replyLength) << c.what;
    }
  }
  auto echo = command(0, "hello");
  client().transact(*echo);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(echo->data), 5), "hello");
  auto info = request(1, kGetSensorInfo);
  client().transact(*info);
  EXPECT_STREQ(reinterpret_cast<char*>(info->data + 668), "ZYN101 (simulated)");
  EXPECT_STREQ(reinterpret_cast<char*>(info->data + 412), "\\\\?\\zynsim#unit1");
}

TEST_F(ZynsvcService, EightClientProcessesLoseNoReplyAndGetOnlyTheirOwn) {
  constexpr int kClients = 8, kCommands = 1000;
  pid_t children[kClients];
  for (int c = 0; c < kClients; ++c) {
    children[c] = RunChild([c] {
      CommandClient client;
      for (int i = 0; i < kCommands; ++i) {
        const std::string payload = "client " + std::to_string(c) + " command " + std::to_string(i);
        auto box = command(static_cast<uint32_t>(i % 2), payload);
        if (client.transact(*box) != CommandClient::Result::Answered) return 1;
        if (box->status != kStatusSuccess || box->replyLength != payload.size()) return 2;
        if (std::memcmp(box->data, payload.data(), payload.size()) != 0) return 3;
      }
      return 0;
    });
  }
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(JoinChild(children[c]), 0) << "client " << c;
}

TEST_F(ZynsvcService, AClientKilledMidCommandLeavesTheUnitServingTheNext) {
  pid_t victim = busyClient(0, 3000);
  kill(victim, SIGKILL);
  EXPECT_EQ(JoinChild(victim), 128 + SIGKILL);
  for (const char* text : {"after the kill", "and again"}) {
    auto box = command(0, text);
    ASSERT_EQ(client().transact(*box), CommandClient::Result::Answered) << text;
    EXPECT_EQ(box->status, kStatusSuccess);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(box->data), box->replyLength), text);
  }
}

TEST_F(ZynsvcService, StopWhileACommandIsBusyEndsCleanly) {
  pid_t busy = busyClient(1, 600000);
  ASSERT_TRUE(plat::ControlService(kServiceName, plat::kControlStop));
  ASSERT_EQ(service_.Wait(60000), plat::Process::WaitResult::Exited);
  EXPECT_EQ(service_.ExitCode(), 0u);
  EXPECT_EQ(JoinChild(busy), 0);
  EXPECT_FALSE(plat::ServiceRunning(kServiceName));
}

TEST_F(ZynsvcService, ASecondInstanceIsRefusedAndSigtermStopsTheFirst) {
  std::string error;
  plat::Process second = plat::Process::Start({ZYNSVC_PROGRAM, {"--console"}, {}}, &error);
  ASSERT_TRUE(second.Valid()) << error;
  ASSERT_EQ(second.Wait(60000), plat::Process::WaitResult::Exited);
  EXPECT_EQ(second.ExitCode(), 1u);
  auto box = command(0, "still here");
  ASSERT_EQ(client().transact(*box), CommandClient::Result::Answered);
  kill(service_.Id(), SIGTERM);
  ASSERT_EQ(service_.Wait(60000), plat::Process::WaitResult::Exited);
  EXPECT_EQ(service_.ExitCode(), 0u);
}

// The service's trace ends with the end of its main, after its teardown.
TEST_F(ZynsvcService, ItsTraceEndsWithTheExitOfMain) {
  ASSERT_TRUE(plat::ControlService(kServiceName, plat::kControlStop));
  ASSERT_EQ(service_.Wait(60000), plat::Process::WaitResult::Exited);
  service_ = plat::Process();
  const std::filesystem::path file = root_ / "service-trace.out";
  vutil::testing::traceToFile(file, vutil::kChService);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(plat::ControlService(kServiceName, plat::kControlStop));
  ASSERT_EQ(service_.Wait(60000), plat::Process::WaitResult::Exited);
  EXPECT_EQ(service_.ExitCode(), 0u);
  service_ = plat::Process();
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  const auto teardown = std::find(lines.begin(), lines.end(), "KillService");
  EXPECT_NE(teardown, lines.end());
  EXPECT_EQ(lines.back(), "main - zynsvc exits, code 0");
}

// A print read through the unit's mailbox, as a client starts and collects it.
class UnitPrintMailbox {
 public:
  explicit UnitPrintMailbox(uint32_t unit)
      : memory_(kBulkReadMailboxBytes, "Global\\OstrelBulkReadMailbox_" + std::to_string(unit)),
        request_(vutil::createNamedEvent("Global\\OstrelBulkReadEvent_" + std::to_string(unit))),
        available_(vutil::createNamedEvent("Global\\OstrelBulkReadAvailableEvent_" + std::to_string(unit))) {}

  BulkReadHeader send(BulkReadHeader header, std::vector<uint8_t>* data = nullptr) {
    {
      vutil::VLocker lock(memory_.mutex());
      lock.lock(30000);
      memory_.write(&header, sizeof header);
    }
    available_.Reset();
    request_.Set();
    BulkReadHeader answer{};
    if (plat::Wait(available_, 30000) != plat::WaitStatus::Signaled) return answer;
    vutil::VLocker lock(memory_.mutex());
    lock.lock(30000);
    memory_.read(&answer, sizeof answer);
    if (data) {
      data->resize(answer.bytesRead);
      memory_.read(data->data(), answer.bytesRead, nullptr, sizeof answer);
    }
    return answer;
  }

 private:
  vutil::VSharedMemory memory_;
  plat::Event request_, available_;
};

TEST_F(ZynsvcService, PrintReadsThroughTheMailboxBelongToTheirRequester) {
  UnitPrintMailbox mailbox(0);
  struct Case { const char* what; uint32_t bufferLength, lines; int32_t status; uint32_t bytes; };
  const Case cases[] = {
      {"ten lines", 5000, 10, kStatusPrintReady, 2920},
      {"room for whole lines only", 1000, 10, kStatusPrintReady, 876},
      {"beyond the mailbox", 0xFFFFFFFF, 20000, kStatusPrintReady, 2920000},
  };
  uint32_t sequence = 0;
  for (const Case& c : cases) {
    BulkReadHeader start{};
    start.requestType = 0;
    start.bufferLength = c.bufferLength;
    start.lineCount = c.lines;
    start.processID = 42;
    start.threadID = 7;
    std::vector<uint8_t> data;
    const BulkReadHeader answer = mailbox.send(start, &data);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.bytesRead, c.bytes) << c.what;
    EXPECT_EQ(answer.fingerprintSequenceNumber, ++sequence) << c.what;
    ASSERT_EQ(data.size(), c.bytes);
    EXPECT_EQ(data[0], 0x01) << c.what;
  }
  BulkReadHeader collect{};
  collect.requestType = 1;
  collect.fingerprintSequenceNumber = sequence;
  collect.processID = 42;
  collect.threadID = 8;  // another thread than the one that started it
  EXPECT_EQ(mailbox.send(collect).status, kStatusNotCurrentPrint);
  BulkReadHeader bad{};
  bad.requestType = 5;
  EXPECT_EQ(mailbox.send(bad).status, kStatusFailed);
}

}  // namespace
}  // namespace zynsvc

namespace zynsvc {
namespace {

struct Registration {
  int32_t status;
  uint64_t token;
  std::string eventName;
};

Registration addNotificationClient(CommandClient& client) {
  auto box = request(0, kAddNotificationClient);
  if (client.transact(*box) != CommandClient::Result::Answered) return {-2, 0, ""};
  Registration r{box->status, 0, reinterpret_cast<char*>(box->data + 8)};
  std::memcpy(&r.token, box->data, 8);
  return r;
}

int32_t removeNotificationClient(CommandClient& client, uint64_t token) {
  auto box = request(0, kRemoveNotificationClient);
  std::memcpy(box->data, &token, 8);
  return client.transact(*box) == CommandClient::Result::Answered ? box->status : -2;
}

TEST_F(ZynsvcService, NotificationSlotsAreReusedAndTheirTokensOpaque) {
  const Registration first = addNotificationClient(client());
  const Registration second = addNotificationClient(client());
  ASSERT_EQ(first.status, kStatusSuccess);
  // Slot 0 is the service's own event notifier's.
  EXPECT_EQ(first.eventName, "Global\\zynsvc_NotificationEvent_1");
  EXPECT_EQ(second.eventName, "Global\\zynsvc_NotificationEvent_2");
  EXPECT_NE(first.token, second.token);
  EXPECT_TRUE(plat::Event::Open(first.eventName).Valid());
  // A guessed token frees nothing; an unknown one still answers 100.
  EXPECT_EQ(removeNotificationClient(client(), first.token + 1), kStatusSuccess);
  EXPECT_EQ(addNotificationClient(client()).eventName, "Global\\zynsvc_NotificationEvent_3");
  EXPECT_EQ(removeNotificationClient(client(), first.token), kStatusSuccess);
  EXPECT_EQ(addNotificationClient(client()).eventName, "Global\\zynsvc_NotificationEvent_1");
}

TEST_F(ZynsvcService, SlotsOfEndedClientsAreFreedWhenTheTableIsFull) {
  // Fills the slots until the service refuses and ends without removing them.
  // Slot 0 is the service's own event notifier's: 1023 are left for clients.
  pid_t filler = RunChild([] {
    CommandClient client;
    for (int i = 0; i <= 1024; ++i) {
      const Registration r = addNotificationClient(client);
      if (r.status == kStatusFailed) return i == 1023 ? 0 : 1;
      if (r.status != kStatusSuccess) return 2;
    }
    return 3;
  });
  ASSERT_EQ(JoinChild(filler), 0);
  const Registration after = addNotificationClient(client());
  EXPECT_EQ(after.status, kStatusSuccess);
  EXPECT_EQ(after.eventName, "Global\\zynsvc_NotificationEvent_1");
}

TEST_F(ZynsvcService, TheSensorMapShowsEveryUnitAndStopNotifiesTheClients) {
  const Registration registration = addNotificationClient(client());
  ASSERT_EQ(registration.status, kStatusSuccess);
  plat::Event notified = plat::Event::Open(registration.eventName);
  ASSERT_TRUE(notified.Valid());

  auto box = request(0, kGetSensorMap);
  ASSERT_EQ(client().transact(*box), CommandClient::Result::Answered);
  ASSERT_EQ(box->status, kStatusSuccess);
  SensorMap map;
  std::memcpy(&map, box->data, sizeof map);
  EXPECT_EQ(map.unitsAvailable, 2);
  EXPECT_GT(map.changeCount, 0u);
  for (int unit = 0; unit < 8; ++unit) {
    EXPECT_EQ(map.units[unit].unitNumber, unit < 2 ? unit : -1) << unit;
    EXPECT_EQ(map.units[unit].open, unit < 2 ? 1 : 0) << unit;
  }
  EXPECT_STREQ(map.units[1].info.modelName, "ZYN101 (simulated)");

  EXPECT_EQ(plat::Wait(notified, 0), plat::WaitStatus::TimedOut);
  ASSERT_TRUE(plat::ControlService(kServiceName, plat::kControlStop));
  ASSERT_EQ(service_.Wait(60000), plat::Process::WaitResult::Exited);
  EXPECT_EQ(plat::Wait(notified, 0), plat::WaitStatus::Signaled);
}

}  // namespace
}  // namespace zynsvc

namespace zynsvc {
namespace {

// Waits (with a generous deadline) until the sensor map satisfies `done`.
bool waitForMap(CommandClient& client, const std::function<bool(const SensorMap&)>& done) {
  for (int i = 0; i < 6000; ++i) {
    auto box = request(0, kGetSensorMap);
    if (client.transact(*box) == CommandClient::Result::Answered && box->status == kStatusSuccess) {
      SensorMap map;
      std::memcpy(&map, box->data, sizeof map);
      if (done(map)) return true;
    }
    plat::Sleep(10);
  }
  return false;
}

TEST_F(ZynsvcService, SensorsComeAndGoAndTheMachineSleepsWhileClientsWait) {
  const Registration registration = addNotificationClient(client());
  plat::Event notified = plat::Event::Open(registration.eventName);
  ASSERT_TRUE(notified.Valid());

  // A third sensor arrives: unit 2, clients told.
  ASSERT_TRUE(SimulatedDevices::arrive("\\\\?\\zynsim#late"));
  ASSERT_EQ(plat::Wait(notified, 60000), plat::WaitStatus::Signaled);
  notified.Reset();
  ASSERT_TRUE(waitForMap(client(), [](const SensorMap& m) { return m.units[2].open == 1; }));
  auto late = command(2, "late unit");
  ASSERT_EQ(client().transact(*late), CommandClient::Result::Answered);
  EXPECT_EQ(late->status, kStatusSuccess);

  // Unit 1 leaves: its commands fail cleanly, the others go on.
  ASSERT_TRUE(SimulatedDevices::depart("\\\\?\\zynsim#unit1"));
  ASSERT_EQ(plat::Wait(notified, 60000), plat::WaitStatus::Signaled);
  notified.Reset();
  ASSERT_TRUE(waitForMap(client(), [](const SensorMap& m) { return m.units[1].unitNumber == -1; }));
  auto removed = command(1, "gone");
  ASSERT_EQ(client().transact(*removed), CommandClient::Result::Answered);
  EXPECT_EQ(removed->status, kStatusFailed);
  EXPECT_EQ(removed->replyLength, 0u);

  // Suspend: unit requests wait for the resume, the map is still served.
  ASSERT_TRUE(SimulatedDevices::power(kPowerSuspend));
  ASSERT_EQ(plat::Wait(notified, 60000), plat::WaitStatus::Signaled);
  notified.Reset();
  ASSERT_TRUE(waitForMap(client(), [](const SensorMap& m) { return m.suspendCount == 1; }));
  auto asleep = command(0, "asleep");
  ASSERT_EQ(client().transact(*asleep), CommandClient::Result::Answered);
  EXPECT_EQ(asleep->status, kStatusSuspended);
  EXPECT_EQ(asleep->retryAfterMS, kRetryAfterSuspendedMs);

  // Resumed automatically: the first unit request runs the resume, then is served.
  ASSERT_TRUE(SimulatedDevices::power(kPowerResumeAutomatic));
  auto awake = command(0, "awake");
  for (int i = 0; i < 6000; ++i) {
    awake = command(0, "awake");
    ASSERT_EQ(client().transact(*awake), CommandClient::Result::Answered);
    if (awake->status != kStatusSuspended) break;
    plat::Sleep(10);
  }
  EXPECT_EQ(awake->status, kStatusSuccess);
  EXPECT_EQ(plat::Wait(notified, 60000), plat::WaitStatus::Signaled);
  EXPECT_TRUE(waitForMap(client(), [](const SensorMap& m) { return m.resumeCount == 1; }));

  // A second suspend and an explicit resume.
  ASSERT_TRUE(SimulatedDevices::power(kPowerSuspend));
  ASSERT_TRUE(waitForMap(client(), [](const SensorMap& m) { return m.suspendCount == 2; }));
  ASSERT_TRUE(SimulatedDevices::power(kPowerResumeSuspend));
  ASSERT_TRUE(waitForMap(client(), [](const SensorMap& m) { return m.resumeCount == 2; }));
  auto again = command(2, "again");
  ASSERT_EQ(client().transact(*again), CommandClient::Result::Answered);
  EXPECT_EQ(again->status, kStatusSuccess);
}

TEST_F(ZynsvcService, ANinthSensorGetsNoUnit) {
  for (int i = 2; i < 8; ++i) ASSERT_TRUE(SimulatedDevices::arrive("\\\\?\\zynsim#extra" + std::to_string(i)));
  ASSERT_TRUE(waitForMap(client(), [](const SensorMap& m) { return m.units[7].open == 1; }));
  ASSERT_TRUE(SimulatedDevices::arrive("\\\\?\\zynsim#ninth"));
  // Malformed broadcasts are ignored, and the service keeps serving.
  const std::vector<uint8_t> junk = {1, 2, 3};
  ASSERT_TRUE(plat::ControlService(kServiceName, plat::kControlDeviceEvent, kDeviceArrival, junk));
  auto box = command(7, "still eight");
  ASSERT_EQ(client().transact(*box), CommandClient::Result::Answered);
  EXPECT_EQ(box->status, kStatusSuccess);
  ASSERT_TRUE(waitForMap(client(), [](const SensorMap& m) { return m.unitsAvailable == 9; }));
  for (int unit = 0; unit < 8; ++unit) {
    auto check = request(static_cast<uint32_t>(unit), kCheckUnit);
    ASSERT_EQ(client().transact(*check), CommandClient::Result::Answered);
    EXPECT_EQ(check->status, kStatusPrintReady) << unit;
  }
}

}  // namespace
}  // namespace zynsvc

namespace zynsvc {
namespace {

TEST_F(ZynsvcService, MouseEmulationSettingsAreStoredAndReadBack) {
  auto get = request(0, kGetMouseEmulationSettings);
  ASSERT_EQ(client().transact(*get), CommandClient::Result::Answered);
  ASSERT_EQ(get->status, kStatusSuccess);
  uint32_t record[7];
  std::memcpy(record, get->data, sizeof record);
  EXPECT_EQ(std::vector<uint32_t>(record + 1, record + 6), (std::vector<uint32_t>{100, 200, 100, 250, 100}));
  EXPECT_EQ(record[0] & 0xFFFF, 0u);  // no navigation sensor among the simulated ones

  const uint32_t changed[7] = {0, 40, 300, 50, 120, 80, 1};
  auto set = request(0, kSetMouseEmulationSettings);
  std::memcpy(set->data, changed, sizeof changed);
  ASSERT_EQ(client().transact(*set), CommandClient::Result::Answered);
  EXPECT_EQ(set->status, kStatusSuccess);
  get = request(0, kGetMouseEmulationSettings);
  ASSERT_EQ(client().transact(*get), CommandClient::Result::Answered);
  std::memcpy(record, get->data, sizeof record);
  EXPECT_EQ(std::vector<uint32_t>(record + 1, record + 7), (std::vector<uint32_t>{40, 300, 50, 120, 80, 1}));
  uint32_t stored = 0;
  EXPECT_EQ(plat::RegistryKey(plat::RegHive::LocalMachine, "SOFTWARE\\Ostrel\\zynNAV").GetDword("tapInterval", stored),
            plat::RegStatus::Ok);
  EXPECT_EQ(stored, 40u);
}

}  // namespace
}  // namespace zynsvc

namespace zynsvc {
namespace {

int32_t listener(CommandClient& client, uint32_t type, uint32_t unit) {
  auto box = request(unit, type);
  return client.transact(*box) == CommandClient::Result::Answered ? box->status : -2;
}

TEST_F(ZynsvcService, AFingerArrivingOnAListenedUnitSetsItsEvent) {
  const std::string device = "\\\\?\\zynsim#unit0";
  EXPECT_EQ(listener(client(), kAddTTAListener, 6), kStatusFailed);  // no such unit
  EXPECT_EQ(listener(client(), kRmvTTAListener, 0), kStatusFailed);  // none registered
  ASSERT_EQ(listener(client(), kAddTTAListener, 0), kStatusSuccess);
  EXPECT_EQ(listener(client(), kAddTTAListener, 0), kStatusSuccess);  // already there
  plat::Event finger = plat::Event::Open("Global\\OstrelTTAListenerEvent_0");
  ASSERT_TRUE(finger.Valid());
  EXPECT_EQ(plat::Wait(finger, 0), plat::WaitStatus::TimedOut);
  for (int round = 0; round < 2; ++round) {  // put on, lift, put on again
    ASSERT_TRUE(SimulatedDevices::setFinger(device, true));
    ASSERT_EQ(plat::Wait(finger, 60000), plat::WaitStatus::Signaled) << round;
    finger.Reset();
    ASSERT_TRUE(SimulatedDevices::setFinger(device, false));
    plat::Sleep(600);  // a few polls see the finger gone
  }
  EXPECT_EQ(listener(client(), kRmvTTAListener, 0), kStatusSuccess);
  // With no listener the poll ends; a new listener starts it again.
  ASSERT_EQ(listener(client(), kAddTTAListener, 1), kStatusSuccess);
  plat::Event second = plat::Event::Open("Global\\OstrelTTAListenerEvent_1");
  ASSERT_TRUE(SimulatedDevices::setFinger("\\\\?\\zynsim#unit1", true));
  EXPECT_EQ(plat::Wait(second, 60000), plat::WaitStatus::Signaled);
}

}  // namespace
}  // namespace zynsvc

namespace zynsvc {
namespace {

int runZynsvc(std::vector<std::string> arguments) {
  std::string error;
  plat::Process p = plat::Process::Start({ZYNSVC_PROGRAM, std::move(arguments), {}}, &error);
  if (!p.Valid() || p.Wait(60000) != plat::Process::WaitResult::Exited) return -1;
  return static_cast<int>(p.ExitCode());
}

TEST_F(ZynsvcService, TheCommandLineDrivesTheSimulatedDeviceManager) {
  struct Case { std::vector<std::string> arguments; int exitCode; };
  const Case cases[] = {
      {{"--help"}, 0},
      {{"--plug", "\\\\?\\zynsim#cli"}, 0},
      {{"--power", "sleep"}, 2},  // not a power event it knows
      {{"--plug", "a", "--unplug", "b"}, 2},
      {{"--simulate", "9"}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(runZynsvc(c.arguments), c.exitCode) << c.arguments[0];
  ASSERT_TRUE(waitForMap(client(), [](const SensorMap& m) { return m.units[2].open == 1; }));
  ASSERT_TRUE(plat::ControlService(kServiceName, plat::kControlStop));
  ASSERT_EQ(service_.Wait(60000), plat::Process::WaitResult::Exited);
  EXPECT_EQ(runZynsvc({"--unplug", "\\\\?\\zynsim#cli"}), 1);  // no service to tell
  EXPECT_EQ(runZynsvc({"--stop"}), 1);
}

}  // namespace
}  // namespace zynsvc

namespace zynsvc {
namespace {

// A lock of the service held by another local process (here: the test).
class HeldLock {
 public:
  explicit HeldLock(const std::string& name) : mutex_(plat::Mutex::Create(name)) {
    held_ = mutex_.Valid() && plat::Wait(mutex_, 60000) != plat::WaitStatus::TimedOut;
  }
  ~HeldLock() { release(); }
  bool held() const { return held_; }
  void release() {
    if (held_) mutex_.Release();
    held_ = false;
  }

 private:
  plat::Mutex mutex_;
  bool held_ = false;
};

std::string unitLockName(uint32_t unit) { return "Global\\SensorMutex_" + std::to_string(unit) + "ServiceSensorHandler"; }

// Waits (with a generous deadline) until the CommandBox holds a request of
// this type for this unit.
bool awaitRequestInBox(uint32_t type, uint32_t unit) {
  vutil::VSharedMemory box(sizeof(CommandBox), kCommandBoxName);
  for (int i = 0; i < 6000; ++i) {
    CommandBox header{};
    box.read(&header, kCommandBoxHeaderBytes);
    if (header.requestType == type && header.unitNumber == unit) return true;
    plat::Sleep(10);
  }
  return false;
}

TEST_F(ZynsvcService, AReplyReachesOnlyTheRequestItAnswers) {
  // No process of the test holds the client library's objects: each client
  // process below starts on its own.
  client_.reset();
  struct Case {
    const char* what;
    uint32_t type;
    std::string firstLock;  // the lock that keeps the first request waiting
  };
  const Case cases[] = {{"answered by the execution thread", kGetSensorMap, "Global\\zynServicegSensorMapHandler"},
                        {"answered by the unit", kSendCommand, unitLockName(0)}};
  for (const Case& c : cases) {
    HeldLock first0(c.firstLock), unit1(unitLockName(1));
    ASSERT_TRUE(first0.held() && unit1.held()) << c.what;
    // The first client asks for what the held lock guards, gives up and ends.
    pid_t first = RunChild([&] {
      CommandClient client;
      auto box = c.type == kSendCommand ? command(0, "first") : request(0, c.type);
      return client.transact(*box, 500) == CommandClient::Result::NoReply ? 0 : 1;
    });
    ASSERT_EQ(JoinChild(first), 0) << c.what;
    // A new client process asks unit 1, and gets its own answer.
    pid_t second = RunChild([] {
      CommandClient client;
      auto box = command(1, "second");
      if (client.transact(*box, 120000) != CommandClient::Result::Answered) return 1;
      if (box->requestType != kSendCommand || box->unitNumber != 1) return 2;
      if (box->status != kStatusSuccess) return 3;
      if (std::string(reinterpret_cast<char*>(box->data), box->replyLength) != "second") return 4;
      return 0;
    });
    ASSERT_TRUE(awaitRequestInBox(kSendCommand, 1)) << c.what;
    // The first lock is free first, and the first client's request is finished late.
    first0.release();
    plat::Sleep(1000);  // gives unit 0 its turn; the outcome does not depend on it
    unit1.release();
    EXPECT_EQ(JoinChild(second), 0) << c.what;
  }
}

TEST_F(ZynsvcService, LocksHeldByAnotherProcessDelayRequestsButNeverStopTheService) {
  struct Case {
    const char* what;
    std::string lock;
    std::unique_ptr<CommandBox> box;
    int32_t status;
  };
  Case cases[] = {
      {"the transaction lock", "Global\\zynsvcCommandTransactionLock", request(0, kEnumerateUnits), kStatusSuccess},
      {"the sensor map's lock", "Global\\zynServicegSensorMapHandler", request(0, kGetSensorMap),
       kStatusLockNotAcquired},
      {"a unit's lock, a command", unitLockName(0), command(0, "held"), kStatusLockNotAcquired},
      {"a unit's lock, its baselines", unitLockName(0), request(0, kGetSensorBaselines), kStatusSuccess},
      {"a unit's lock, another unit", unitLockName(0), command(1, "free"), kStatusSuccess},
  };
  ASSERT_NO_FATAL_FAILURE(restartWithClientLockWait(2000));
  for (Case& c : cases) {
    HeldLock held(c.lock);
    ASSERT_TRUE(held.held()) << c.what;
    ASSERT_EQ(client().transact(*c.box, 120000), CommandClient::Result::Answered) << c.what;
    EXPECT_EQ(c.box->status, c.status) << c.what;
  }
  // A print read on a unit whose lock is held is answered as well.
  HeldLock unit0(unitLockName(0));
  ASSERT_TRUE(unit0.held());
  PrintMailboxClient mailbox(0);
  BulkReadHeader start{};
  start.bufferLength = 2920;
  start.lineCount = 10;
  ASSERT_EQ(mailbox.transact(start, nullptr, 120000), PrintMailboxClient::Result::Answered);
  EXPECT_EQ(start.status, kStatusLockNotAcquired);
}

}  // namespace
}  // namespace zynsvc

namespace zynsvc {
namespace {

TEST_F(ZynsvcService, ConnectedClientsLearnAtOnceThatTheServiceHasGone) {
  struct Case {
    const char* what;
    bool kill;
  };
  for (const Case c : {Case{"stopped", false}, Case{"killed", true}}) {
    if (!service_.Valid()) {
      ASSERT_NO_FATAL_FAILURE(start());
    }
    PrintMailboxClient mailbox(0);
    BulkReadHeader header{};
    header.bufferLength = 2920;
    header.lineCount = 10;
    ASSERT_EQ(mailbox.transact(header, nullptr, 60000), PrintMailboxClient::Result::Answered) << c.what;
    if (c.kill) {
      service_.Terminate();
    } else {
      ASSERT_TRUE(plat::ControlService(kServiceName, plat::kControlStop)) << c.what;
    }
    ASSERT_EQ(service_.Wait(60000), plat::Process::WaitResult::Exited) << c.what;
    service_ = plat::Process();
    // Waits that only the service's going can end early.
    auto box = command(0, "anyone?");
    EXPECT_EQ(client().transact(*box, 3600000), CommandClient::Result::NotConnected) << c.what;
    EXPECT_EQ(mailbox.transact(header, nullptr, 3600000), PrintMailboxClient::Result::NotConnected) << c.what;
  }
}

}  // namespace
}  // namespace zynsvc

namespace zynsvc {
namespace {

// Reads a print of 10 lines through unit 0's mailbox.
void readAPrint(std::vector<uint8_t>* data) {
  PrintMailboxClient mailbox(0);
  BulkReadHeader start{};
  start.bufferLength = 2920;
  start.lineCount = 10;
  ASSERT_EQ(mailbox.transact(start, data, 60000), PrintMailboxClient::Result::Answered);
  ASSERT_EQ(start.status, kStatusPrintReady);
  ASSERT_EQ(data->size(), 2920u);
}

// Whether unit 0's mailbox, mapped by another process, holds nothing of a
// print: 0 when its data area is all zero, 1 when not, 2 when unreadable.
int mailboxDataEmpty() {
  vutil::VSharedMemory box(kBulkReadMailboxBytes, std::string(kBulkReadMailboxStem) + "0");
  std::vector<uint8_t> left(2920, 0xAA);
  if (!box.read(left.data(), 2920, nullptr, sizeof(BulkReadHeader))) return 2;
  return std::all_of(left.begin(), left.end(), [](uint8_t b) { return b == 0; }) ? 0 : 1;
}

TEST_F(ZynsvcService, APrintIsGoneFromTheMailboxOnceItsRequesterHasReadIt) {
  std::vector<uint8_t> data;
  ASSERT_NO_FATAL_FAILURE(readAPrint(&data));
  EXPECT_EQ(data[0], 0x01);
  // Another process that maps the mailbox finds nothing of the print.
  pid_t reader = RunChild([] { return mailboxDataEmpty(); });
  EXPECT_EQ(JoinChild(reader), 0);
}

// Asks for `count` notification slots by writing the CommandBox itself,
// without the clients' lock, claiming to be process 1.
int fillSlotsClaimingProcess1(uint32_t count) {
  vutil::VSharedMemory box(sizeof(CommandBox), kCommandBoxName);
  plat::Event send = vutil::createNamedEvent(kSendCommandEventName);
  plat::Event reply = vutil::createNamedEvent(kReceiveReplyEventName);
  for (uint32_t i = 1; i <= count; ++i) {
    CommandBox header{};
    header.requestType = kAddNotificationClient;
    header.sequenceNumber = 0x70000000u + i;
    header.status = kStatusNotAnswered;
    const uint32_t claimed = 1;
    std::memcpy(header.unused, &claimed, 4);
    reply.Reset();
    {
      vutil::VLocker lock(box.mutex());
      if (!lock.lock(60000)) return 2;
      box.write(&header, kCommandBoxHeaderBytes);
    }
    send.Set();
    for (;;) {
      if (plat::Wait(reply, 60000) != plat::WaitStatus::Signaled) return 3;
      reply.Reset();
      CommandBox answer{};
      {
        vutil::VLocker lock(box.mutex());
        if (!lock.lock(60000)) return 2;
        box.read(&answer, kCommandBoxHeaderBytes);
      }
      if (answer.sequenceNumber != header.sequenceNumber || answer.status == kStatusNotAnswered) continue;
      if (answer.status != kStatusSuccess) return 4;
      break;
    }
  }
  return 0;
}

TEST_F(ZynsvcService, NotificationSlotsBelongToTheProcessThatAskedNotToAClaimedOne) {
  const Registration ours = addNotificationClient(client());
  ASSERT_EQ(ours.status, kStatusSuccess);
  EXPECT_EQ(ours.eventName, "Global\\zynsvc_NotificationEvent_1");
  // Slot 0 is the service's own, slot 1 ours: the filler takes the other 1,022.
  pid_t filler = RunChild([] { return fillSlotsClaimingProcess1(1022); });
  ASSERT_EQ(JoinChild(filler), 0);
  // The filler's slots are freed at need; the slot of a living client stays.
  const Registration after = addNotificationClient(client());
  EXPECT_EQ(after.status, kStatusSuccess);
  EXPECT_EQ(after.eventName, "Global\\zynsvc_NotificationEvent_2");
  EXPECT_EQ(removeNotificationClient(client(), ours.token), kStatusSuccess);
}

}  // namespace
}  // namespace zynsvc

namespace zynsvc {
namespace {

TEST_F(ZynsvcService, APrintRequestAnsweredWhileSuspendedCarriesNoEarlierPrint) {
  std::vector<uint8_t> data;
  ASSERT_NO_FATAL_FAILURE(readAPrint(&data));
  ASSERT_TRUE(SimulatedDevices::power(kPowerSuspend));
  ASSERT_TRUE(waitForMap(client(), [](const SensorMap& m) { return m.suspendCount == 1; }));
  // Another client's request leaves a count in its bytes-read field.
  pid_t other = RunChild([] {
    UnitPrintMailbox raw(0);
    BulkReadHeader asked{};
    asked.bufferLength = 2920;
    asked.lineCount = 10;
    asked.bytesRead = 2920;
    const BulkReadHeader answer = raw.send(asked);
    if (answer.status != kStatusSuspended || answer.retryAfterMS != kRetryAfterSuspendedMs) return 2;
    if (answer.bytesRead != 0) return 3;
    const int empty = mailboxDataEmpty();
    return empty == 0 ? 0 : 3 + empty;  // 4: a print left, 5: unreadable
  });
  EXPECT_EQ(JoinChild(other), 0);
}

// A unit request that the service answers without handing it on (no unit,
// or suspended) goes back with its own data, not with what the service
// answered someone else before.
TEST_F(ZynsvcService, AUnitRequestAnsweredWithoutItsUnitKeepsItsOwnData) {
  constexpr uint32_t kUnknownType = 25;  // the client sends and reads the whole data area
  struct Case {
    const char* what;
    uint32_t unit;
    uint32_t power;  // 0: none
    int32_t status;
  };
  const Case cases[] = {{"a unit without a handler", 5, 0, kStatusFailed},
                        {"while suspended", 0, kPowerSuspend, kStatusSuspended}};
  for (const Case& c : cases) {
    if (c.power) {
      ASSERT_TRUE(SimulatedDevices::power(c.power)) << c.what;
      ASSERT_TRUE(waitForMap(client(), [](const SensorMap& m) { return m.suspendCount == 1; })) << c.what;
    }
    // Another client reads the sensor map just before.
    pid_t other = RunChild([] {
      CommandClient mapClient;
      auto box = request(0, kGetSensorMap);
      return mapClient.transact(*box) == CommandClient::Result::Answered && box->status == kStatusSuccess ? 0 : 1;
    });
    ASSERT_EQ(JoinChild(other), 0) << c.what;
    auto box = request(c.unit, kUnknownType);
    box->replyLength = 1024;
    std::memset(box->data, 0x5A, sizeof box->data);
    ASSERT_EQ(client().transact(*box), CommandClient::Result::Answered) << c.what;
    EXPECT_EQ(box->status, c.status) << c.what;
    EXPECT_EQ(box->replyLength, 0u) << c.what;
    EXPECT_TRUE(std::all_of(std::begin(box->data), std::end(box->data), [](uint8_t b) { return b == 0x5A; }))
        << c.what;
  }
}

// The baselines and the mouse settings are read from what the unit's sensor
// keeps in memory: they wait for no unit's lock, which a synchronous print
// read holds for its whole length.
TEST_F(ZynsvcService, BaselinesAndMouseSettingsAreAnsweredWhileAUnitLockIsHeld) {
  // The service would wait an hour for the unit's lock: an answer while the
  // lock stays held shows that neither request takes it.
  ASSERT_NO_FATAL_FAILURE(restartWithClientLockWait(3600000));
  HeldLock unit0(unitLockName(0));
  ASSERT_TRUE(unit0.held());
  auto baselines = request(0, kGetSensorBaselines);
  ASSERT_EQ(client().transact(*baselines, 60000), CommandClient::Result::Answered);
  EXPECT_EQ(baselines->status, kStatusSuccess);
  uint32_t valid = 0;
  std::memcpy(&valid, baselines->data, 4);
  EXPECT_EQ(valid, 1u);
  EXPECT_EQ(baselines->data[4 + kBaselineBytes], 16);  // the second array's first byte
  auto mouse = request(0, kGetMouseEmulationSettings);
  ASSERT_EQ(client().transact(*mouse, 60000), CommandClient::Result::Answered);
  EXPECT_EQ(mouse->status, kStatusSuccess);
  uint32_t record[7];
  std::memcpy(record, mouse->data, sizeof record);
  EXPECT_EQ(std::vector<uint32_t>(record + 1, record + 6), (std::vector<uint32_t>{100, 200, 100, 250, 100}));
}

}  // namespace
}  // namespace zynsvc
