// A unit that comes and goes while clients keep asking it: the service's
// threads that use the unit's handler (the execution thread, the finger
// poll, the unit's own threads) never use it after it went away.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_client.h"
#include "in_process_service.h"
#include "plat/clock.h"
#include "plat/sync.h"
#include "plat/service.h"
#include "print_mailbox.h"
#include "refused_threads.h"
#include "sensor_handler.h"
#include "service_shell.h"
#include "simulated_sensor.h"

namespace zynsvc {
namespace {

constexpr const char* kStayingUnit = "\\\\?\\zynsim#lifetime0";
constexpr const char* kComingUnit = "\\\\?\\zynsim#lifetime1";

class UnitLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    SimulatedSensor::install();
    SimulatedDevices::plug(kStayingUnit);
    service_.start([] { return static_cast<int>(SimulatedDevices::present().size()); });
  }
  void TearDown() override {
    service_.stop();
    SimulatedDevices::unplug(kComingUnit);
    SimulatedDevices::unplug(kStayingUnit);
    Sensor::setCreator(nullptr);
  }

  testing::InProcessService service_;
};

std::unique_ptr<CommandBox> request(uint32_t unit, uint32_t type) {
  auto box = std::make_unique<CommandBox>();
  std::memset(box.get(), 0, sizeof(CommandBox));
  box->unitNumber = unit;
  box->requestType = type;
  if (type == kSendCommand) {
    std::memcpy(box->command, "ping", 4);
    box->commandLength = 4;
    box->replyLength = 1024;
    box->timeoutMS = 2000;
  }
  if (type == kSetMouseEmulationSettings) {
    // Emulation on every unit at one request, off at the next.
    static std::atomic<uint32_t> switches{0};
    const uint32_t record[7] = {(switches++ % 2) << 16, 100, 200, 100, 250, 100, 0};
    std::memcpy(box->data, record, sizeof record);
  }
  return box;
}

TEST_F(UnitLifetime, AUnitPluggedAndUnpluggedWhileClientsAskItIsNeverUsedAfterItWent) {
  std::atomic<bool> stop{false};
  std::atomic<int> unanswered{0}, unexpected{0}, answered{0};
  // Requests that reach the unit's handler on each path that uses it.
  const uint32_t types[] = {kSendCommand,   kGetSensorBaselines, kCheckUnitWorker,
                            kAddTTAListener, kCheckUnit,          kRmvTTAListener,
                            kGetMouseEmulationSettings, kSetMouseEmulationSettings};
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&, c] {
      CommandClient client;
      for (int i = c; !stop; ++i) {
        auto box = request(1, types[i % (sizeof types / sizeof types[0])]);
        if (client.transact(*box, 60000) != CommandClient::Result::Answered) {
          ++unanswered;
          continue;
        }
        ++answered;
        const int32_t s = box->status;
        if (s != kStatusSuccess && s != kStatusFailed && s != kStatusPrintReady && s != kStatusSensorDisconnected &&
            s != kStatusLockNotAcquired)
          ++unexpected;
      }
    });
  }
  clients.emplace_back([&] {
    PrintMailboxClient mailbox(1);
    while (!stop) {
      BulkReadHeader start{};
      start.bufferLength = 2920;
      start.lineCount = 10;
      mailbox.transact(start, nullptr, 500);  // a unit that went away answers no more
    }
  });
  for (int round = 0; round < 300; ++round) {
    ASSERT_TRUE(SimulatedDevices::plug(kComingUnit));
    service_.state->handleDeviceInsertion(kComingUnit);
    std::this_thread::yield();
    SimulatedDevices::unplug(kComingUnit);
    service_.state->handleDeviceRemoval(kComingUnit, true);
  }
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(answered.load(), 0);
  // The unit that stayed serves on.
  auto box = request(0, kSendCommand);
  ASSERT_EQ(CommandClient().transact(*box, 60000), CommandClient::Result::Answered);
  EXPECT_EQ(box->status, kStatusSuccess);
}

TEST_F(UnitLifetime, AUnitRemovedWhileRequestsWaitForItsLockIsFreedOnlyAfterThem) {
  // Another thread holds the unit's lock (as another process may): a request
  // and the removal both wait for it; whichever gets it first, the request
  // never touches a handler that is gone.
  const uint32_t types[] = {kGetSensorBaselines, kGetMouseEmulationSettings, kSendCommand};
  for (int round = 0; round < 6; ++round) {
    ASSERT_TRUE(SimulatedDevices::plug(kComingUnit));
    service_.state->handleDeviceInsertion(kComingUnit);
    plat::Mutex unitLock = plat::Mutex::Create("Global\\SensorMutex_1ServiceSensorHandler");
    ASSERT_NE(plat::Wait(unitLock, 60000), plat::WaitStatus::TimedOut);
    std::atomic<int32_t> status{0};
    std::thread client([&] {
      auto box = request(1, types[round % 3]);
      if (CommandClient().transact(*box, 120000) == CommandClient::Result::Answered) status = box->status;
    });
    plat::Sleep(200);  // lets the request reach the lock
    std::thread removal([&] {
      SimulatedDevices::unplug(kComingUnit);
      service_.state->handleDeviceRemoval(kComingUnit, true);
    });
    plat::Sleep(200);  // lets the removal reach the lock
    unitLock.Release();
    client.join();
    removal.join();
    EXPECT_NE(status.load(), 0) << "round " << round << ": answered";
  }
}

// A resume reconfigures the units in one pass that no insertion or removal
// enters: a unit removed while the pass reopens another goes only after the
// pass, which reconfigures it too.
TEST_F(UnitLifetime, AResumeReconfiguresEveryUnitInOnePassThatNoRemovalEnters) {
  constexpr const char* kLastUnit = "\\?\zynsim#lifetime2";
  struct Pass {
    std::mutex m;
    std::vector<std::string> reopened;
    std::thread removal;
    std::atomic<bool> removed{false};
    ServiceState* service = nullptr;
  } pass;
  pass.service = service_.state.get();
  // The sensors of units 1 and 2 tell of their reopening; the first one
  // reopened starts the removal of unit 2 and gives it time to end.
  class Spy : public SimulatedSensor {
   public:
    Spy(Pass& pass, const std::string& device)
        : SimulatedSensor(nullptr, "zynusb.DLL", "Ostrel Sensor", device), pass_(pass), device_(device) {}
    bool reopen(int32_t* status) override {
      bool first;
      {
        std::lock_guard lock(pass_.m);
        first = pass_.reopened.empty();
        pass_.reopened.push_back(device_);
      }
      if (first) {
        pass_.removal = std::thread([this] {
          SimulatedDevices::unplug(kLastUnit);
          pass_.service->handleDeviceRemoval(kLastUnit, true);
          pass_.removed = true;
        });
        for (int i = 0; i < 100 && !pass_.removed; ++i) plat::Sleep(20);
      }
      return SimulatedSensor::reopen(status);
    }

   private:
    Pass& pass_;
    std::string device_;
  };
  Sensor::setCreator([&](zynsvc_SensorGroup*, const std::string&, const std::string&, const std::string& device,
                         int) -> Sensor* { return new Spy(pass, device); });
  for (const char* device : {kComingUnit, kLastUnit}) {
    ASSERT_TRUE(SimulatedDevices::plug(device));
    service_.state->handleDeviceInsertion(device);
  }
  ASSERT_TRUE(service_.state->getHandlerForUnit(2));
  service_.state->handleSuspend();
  service_.state->handleResume();
  if (pass.removal.joinable()) pass.removal.join();
  EXPECT_EQ(pass.reopened, (std::vector<std::string>{kComingUnit, kLastUnit}));
  EXPECT_TRUE(pass.removed.load());
  EXPECT_FALSE(service_.state->getHandlerForUnit(2)) << "removed after the pass";
  SimulatedDevices::unplug(kLastUnit);
}

TEST_F(UnitLifetime, ARequestHandedToAUnitAsItGoesIsAnswered) {
  // The unit goes after the execution thread found it open and before the
  // request reaches it: its command thread has ended, and the request is
  // answered all the same (the unit is gone: -1).
  const uint32_t types[] = {kSendCommand, kCheckUnit, kGetSensorInfo};
  for (const uint32_t type : types) {
    ASSERT_TRUE(SimulatedDevices::plug(kComingUnit));
    service_.state->handleDeviceInsertion(kComingUnit);
    ASSERT_TRUE(service_.state->getHandlerForUnit(1));
    std::atomic<bool> removed{false};
    service_.state->beforeHandOver = [&](uint32_t unit) {
      if (unit != 1 || removed.exchange(true)) return;
      std::thread([&] {
        SimulatedDevices::unplug(kComingUnit);
        service_.state->handleDeviceRemoval(kComingUnit, true);
      }).join();
    };
    auto box = request(1, type);
    const CommandClient::Result result = CommandClient().transact(*box, 30000);
    service_.state->beforeHandOver = nullptr;
    EXPECT_TRUE(removed.load()) << requestName(type);
    ASSERT_EQ(result, CommandClient::Result::Answered) << requestName(type);
    EXPECT_EQ(box->status, kStatusFailed) << requestName(type);
  }
  auto box = request(0, kSendCommand);
  ASSERT_EQ(CommandClient().transact(*box, 60000), CommandClient::Result::Answered);
  EXPECT_EQ(box->status, kStatusSuccess) << "the unit that stayed serves on";
}

// A thread that the system will not start: the unit (or the listener) that
// needed it fails, traced; the service and every other unit serve on.
TEST_F(UnitLifetime, AThreadTheSystemCannotStartFailsOnlyWhatNeededIt) {
  // Made while no thread of the service starts one: unit 0 runs, no listener yet.
  vutil::testing::RefusedThreads threads;
  for (const char* unitThread : {"command 1", "print-read 1"}) {
    ASSERT_TRUE(SimulatedDevices::plug(kComingUnit)) << unitThread;
    threads.refuse(unitThread);
    service_.state->handleDeviceInsertion(kComingUnit);
    EXPECT_FALSE(service_.state->getHandlerForUnit(1)) << unitThread;
    auto box = request(1, kSendCommand);
    ASSERT_EQ(CommandClient().transact(*box, 60000), CommandClient::Result::Answered) << unitThread;
    EXPECT_EQ(box->status, kStatusFailed) << unitThread;
    // Once the system gives threads again, the sensor gets its unit.
    threads.refuse("");
    service_.state->handleDeviceInsertion(kComingUnit);
    box = request(1, kSendCommand);
    ASSERT_EQ(CommandClient().transact(*box, 60000), CommandClient::Result::Answered) << unitThread;
    EXPECT_EQ(box->status, kStatusSuccess) << unitThread;
    SimulatedDevices::unplug(kComingUnit);
    service_.state->handleDeviceRemoval(kComingUnit, true);
  }
  // The finger poll: the listener that needs it is refused, the next one gets it.
  threads.refuse("poll");
  auto add = request(0, kAddTTAListener);
  ASSERT_EQ(CommandClient().transact(*add, 60000), CommandClient::Result::Answered);
  EXPECT_EQ(add->status, kStatusFailed);
  threads.refuse("");
  add = request(0, kAddTTAListener);
  ASSERT_EQ(CommandClient().transact(*add, 60000), CommandClient::Result::Answered);
  EXPECT_EQ(add->status, kStatusSuccess);
  {
    std::lock_guard guard(service_.state->pollStateLock);
    EXPECT_TRUE(service_.state->pollActive) << "the poll thread runs";
  }
  // Mouse emulation: a unit whose emulation gets either of its threads fails
  // the request and emulates nothing; with threads again it emulates.
  auto mouse = [&](bool on) {
    auto box = request(0, kSetMouseEmulationSettings);
    const uint32_t record[7] = {on ? 0x10000u : 0u, 100, 200, 100, 250, 100, 0};
    std::memcpy(box->data, record, sizeof record);
    EXPECT_EQ(CommandClient().transact(*box, 60000), CommandClient::Result::Answered);
    return box->status;
  };
  const auto unit0 = service_.state->getHandlerForUnit(0);
  ASSERT_TRUE(unit0);
  for (const char* mouseThread : {"mouse signal 0", "mouse pump 0"}) {
    const int refusals = threads.refusals();
    threads.refuse(mouseThread);
    EXPECT_EQ(mouse(true), kStatusFailed) << mouseThread;
    EXPECT_EQ(threads.refusals(), refusals + 1) << mouseThread;
    EXPECT_FALSE(unit0->mouseEmulationRunning()) << mouseThread;
    threads.refuse("");
  }
  EXPECT_EQ(mouse(true), kStatusSuccess);
  EXPECT_TRUE(unit0->mouseEmulationRunning());
  EXPECT_EQ(mouse(false), kStatusSuccess);
  auto box = request(0, kSendCommand);
  ASSERT_EQ(CommandClient().transact(*box, 60000), CommandClient::Result::Answered);
  EXPECT_EQ(box->status, kStatusSuccess) << "the unit that stayed serves on";
}

}  // namespace
}  // namespace zynsvc
