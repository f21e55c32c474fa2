/*
 * Tests the service dispatcher. RunServiceDispatcher runs a service main on the calling thread,
 * and the main registers a control handler under the service's name and reports its states through
 * the returned handle. Controls come from PostServiceControl in the same process, from SIGTERM or
 * SIGINT, or from ControlService in another process. RecordingService is the common main: it
 * records every control with its event type and data, collects each reported state through the
 * options observer, and ends at stop or shutdown. The tests check delivery order, that controls
 * wait for registration and for the running report, that one service of a name runs per machine,
 * notify-socket messages, and device removal notifications.
 */
#include "plat/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

#include "ipc_test_util.h"
#include "plat/devices.h"
#include "plat/runtime.h"
#include "plat/sync.h"
#include "plat/system_events.h"
#include "store_files.h"

namespace plat {
namespace {

using testing::JoinChild;
using testing::RunChild;
using testing::UniqueName;

// A service that records its controls and stops at the first stop or shutdown.
struct RecordingService {
  // m guards controls, data and states, which the handler and the observer fill on dispatcher
  // threads while a test may poll them.
  std::mutex m;
  std::vector<std::pair<uint32_t, uint32_t>> controls;
  std::vector<std::vector<uint8_t>> data;
  std::vector<uint32_t> states;
  // stop is set by the handler at stop or shutdown, and main waits on it. registered is set once
  // running has been reported.
  Event stop = Event::Create("", true, false);
  Event registered = Event::Create("", true, false);
  std::string name;

  explicit RecordingService(std::string n) : name(std::move(n)) {}

  ServiceOptions options() {
    ServiceOptions o;
    o.name = name;
    // Every status the service reports is appended here, so a normal run yields running then
    // stopped.
    o.observer = [this](const ServiceStatus& s) {
      std::lock_guard<std::mutex> lock(m);
      states.push_back(s.currentState);
    };
    return o;
  }

  void main() {
    ServiceStatusHandle handle = RegisterServiceControlHandler(name, [&](uint32_t c, uint32_t e, std::span<const uint8_t> d) {
      {
        std::lock_guard<std::mutex> lock(m);
        controls.emplace_back(c, e);
        data.emplace_back(d.begin(), d.end());
      }
      if (c == kControlStop || c == kControlShutdown) stop.Set();
      return 0u;
    });
    // If registration fails, main returns without reporting any state.
    if (!handle) return;
    SetServiceStatus(handle, {0x10, kServiceRunning, kAcceptStop, 0, 0, 1, 0});
    // Set only after the running report, so a test's stop cannot arrive while the service is still
    // starting.
    registered.Set();
    Wait(stop);
    // Reached only after the handler saw a stop or shutdown.
    SetServiceStatus(handle, {0x10, kServiceStopped, 0, 0, 0, 2, 0});
  }

  bool run() {
    // Returns the dispatcher's result, which is false when it refuses to run.
    return RunServiceDispatcher(options(), [this](const std::vector<std::string>&) { main(); });
  }
};

// Runs the service on a thread; `trigger` asks it to stop once it is registered.
void RunUntilStopped(RecordingService& service, const std::function<void()>& trigger) {
  std::thread dispatcher([&] { EXPECT_TRUE(service.run()); });
  // Waits at most 30 seconds for the service to register before triggering the stop.
  ASSERT_EQ(Wait(service.registered, 30000), WaitStatus::Signaled);
  trigger();
  // The join returns once main has reported stopped and the dispatcher has returned.
  dispatcher.join();
}

TEST(ServiceDispatcher, EveryStopSourceReachesTheHandlerOnce) {
  struct Case { const char* name; std::function<void(const std::string&)> trigger; uint32_t control; };
  const Case cases[] = {
      {"post", [](const std::string&) { PostServiceControl(kControlStop); }, kControlStop},
      {"sigterm", [](const std::string&) { ::raise(SIGTERM); }, kControlStop},
      {"sigint", [](const std::string&) { ::raise(SIGINT); }, kControlStop},
      {"other process",
       [](const std::string& name) {
         // A child process asks for shutdown; its exit code 0 means ControlService succeeded.
         pid_t child = RunChild([&] { return ControlService(name, kControlShutdown) ? 0 : 1; });
         EXPECT_EQ(JoinChild(child), 0);
       },
       kControlShutdown},
  };
  for (const Case& c : cases) {
    // The "other process" case, the one name with a space, is shortened to "other".
    RecordingService service(UniqueName(c.name[0] == 'o' ? "other" : c.name));
    RunUntilStopped(service, [&] { c.trigger(service.name); });
    // Exactly one control per source, so a signal is not also delivered a second way.
    ASSERT_EQ(service.controls.size(), 1u) << c.name;
    EXPECT_EQ(service.controls[0].first, c.control) << c.name;
    EXPECT_EQ(service.states, (std::vector<uint32_t>{kServiceRunning, kServiceStopped})) << c.name;
    EXPECT_FALSE(ServiceRunning(service.name)) << c.name;
  }
}

TEST(ServiceDispatcher, EventsKeepTheirOrderAndDataAndTheDispatcherIsAlone) {
  RecordingService service(UniqueName("events"));
  RunUntilStopped(service, [&] {
    EXPECT_TRUE(ServiceRunning(service.name));
    std::string error;
    // A second dispatcher in the same process is refused and explains why in error.
    EXPECT_FALSE(RunServiceDispatcher(service.options(), [](const std::vector<std::string>&) {}, &error));
    EXPECT_FALSE(error.empty());
    // CurrentServiceStatus gives the last state the main reported.
    EXPECT_EQ(CurrentServiceStatus().currentState, kServiceRunning);
    PostServiceControl(kControlDeviceEvent, 0x8000, {1, 2, 3});
    PostServiceControl(kControlPowerEvent, 4);
    PostServiceControl(kControlStop);
  });
  ASSERT_EQ(service.controls.size(), 3u);
  EXPECT_EQ(service.controls[0], (std::pair<uint32_t, uint32_t>{kControlDeviceEvent, 0x8000}));
  EXPECT_EQ(service.controls[1], (std::pair<uint32_t, uint32_t>{kControlPowerEvent, 4}));
  EXPECT_EQ(service.controls[2].first, kControlStop);
  // With the dispatcher gone, posting fails.
  EXPECT_FALSE(PostServiceControl(kControlStop));  // no dispatcher any more
}

TEST(ServiceDispatcher, DeviceAndPowerEventsFromAnotherProcessKeepTheirData) {
  RecordingService service(UniqueName("remote"));
  RunUntilStopped(service, [&] {
    pid_t child = RunChild([&] {
      // An eight-byte payload that must reach the handler byte for byte.
      const std::vector<uint8_t> broadcast = {32, 0, 0, 0, 5, 0, 0, 0};
      if (!ControlService(service.name, kControlDeviceEvent, 0x8000, broadcast)) return 1;
      if (!ControlService(service.name, kControlPowerEvent, 4)) return 2;
      std::vector<uint8_t> tooLong(kMaxControlData + 1);
      // Data longer than kMaxControlData is refused. The exit codes 1 to 3 name the step that
      // failed, and 0 means every step behaved.
      return ControlService(service.name, kControlDeviceEvent, 0x8000, tooLong) ? 3 : 0;
    });
    EXPECT_EQ(JoinChild(child), 0);
    // Polls for up to 6000 × 5 ms = 30 s until both remote controls are handled, so the local stop
    // posted next cannot overtake them.
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard<std::mutex> lock(service.m);
        if (service.controls.size() >= 2) break;
      }
      Sleep(5);
    }
    PostServiceControl(kControlStop);
  });
  ASSERT_EQ(service.controls.size(), 3u);
  EXPECT_EQ(service.controls[0], (std::pair<uint32_t, uint32_t>{kControlDeviceEvent, 0x8000}));
  EXPECT_EQ(service.controls[1], (std::pair<uint32_t, uint32_t>{kControlPowerEvent, 4}));
  EXPECT_EQ(service.controls[2].first, kControlStop);
  EXPECT_EQ(service.data[0], (std::vector<uint8_t>{32, 0, 0, 0, 5, 0, 0, 0}));
  // A control sent without data arrives with an empty buffer.
  EXPECT_TRUE(service.data[1].empty());
  // Once stopped, the name no longer takes requests from ControlService.
  EXPECT_FALSE(ControlService(service.name, kControlPowerEvent, 4));  // no longer runs
}

TEST(ServiceDispatcher, ControlsBeforeRegistrationWaitForTheHandler) {
  const std::string name = UniqueName("early");
  std::vector<uint32_t> seen;
  Event go = Event::Create("", true, false);
  std::thread dispatcher([&] {
    ServiceOptions options;
    options.name = name;
    RunServiceDispatcher(options, [&](const std::vector<std::string>&) {
      // main is held here, so the controls posted below arrive before any handler exists.
      Wait(go, 30000);
      Event done = Event::Create("", true, false);
      const ServiceStatusHandle handle =
          RegisterServiceControlHandler(name, [&](uint32_t c, uint32_t, std::span<const uint8_t>) {
            seen.push_back(c);
            if (c == kControlStop) done.Set();
            return 0u;
          });
      SetServiceStatus(handle, {0x10, kServiceRunning, kAcceptStop, 0, 0, 0, 0});
      Wait(done, 30000);
    });
  });
  while (!PostServiceControl(kControlPowerEvent, 7)) Sleep(5);
  PostServiceControl(kControlStop);
  // Releases main to register; the queued controls are then delivered in the order they were
  // posted.
  go.Set();
  dispatcher.join();
  EXPECT_EQ(seen, (std::vector<uint32_t>{kControlPowerEvent, kControlStop}));
}

// A stop that comes while the service starts is carried out once it has
// reported that it runs: handled during the start, the "running" report that
// follows would leave a stopped service running.
TEST(ServiceDispatcher, ControlsDuringTheStartWaitUntilTheServiceRuns) {
  const std::string name = UniqueName("starting");
  std::vector<std::pair<uint32_t, uint32_t>> seen;  // control, state when it came
  std::thread dispatcher([&] {
    ServiceOptions options;
    options.name = name;
    RunServiceDispatcher(options, [&](const std::vector<std::string>&) {
      Event done = Event::Create("", true, false);
      const ServiceStatusHandle handle =
          RegisterServiceControlHandler(name, [&](uint32_t c, uint32_t, std::span<const uint8_t>) {
            // Records the service state at the moment each control is handled.
            seen.emplace_back(c, CurrentServiceStatus().currentState);
            if (c == kControlStop) done.Set();
            return 0u;
          });
      // Start pending, with a wait hint of 3000.
      SetServiceStatus(handle, {0x10, kServiceStartPending, 0, 0, 0, 1, 3000});
      // Both controls are posted while the service is still start pending.
      PostServiceControl(kControlPowerEvent, 4);
      PostServiceControl(kControlStop);
      // Handled now, the stop would end this wait at once.
      EXPECT_EQ(Wait(done, 300), WaitStatus::TimedOut);
      // Reporting running releases the held controls in order.
      SetServiceStatus(handle, {0x10, kServiceRunning, kAcceptStop, 0, 0, 0, 0});
      Wait(done, 30000);
    });
  });
  dispatcher.join();
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{kControlPowerEvent, kServiceRunning},
                                                              {kControlStop, kServiceRunning}}));
}

// Under systemd (Type=notify) the status reports reach the service manager:
// readiness, more time while pending, stopping, and the exit code.
TEST(ServiceDispatcher, StatusReportsReachTheServiceManager) {
  // An abstract socket ("@name"), as the service manager may hand out.
  const std::string socketName = "fpsuite-notify-" + std::to_string(getpid()) + "-" + UniqueName("s");
  // Non-blocking, so the receive loop below ends as soon as no datagram is left.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketName.size() + 1, sizeof address.sun_path);
  // sun_path[0] stays zero, which places the name in the abstract namespace. The length covers the
  // name exactly, with no trailing NUL.
  std::memcpy(address.sun_path + 1, socketName.data(), socketName.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  // A leading "@" in NOTIFY_SOCKET names an abstract socket.
  setenv("NOTIFY_SOCKET", ("@" + socketName).c_str(), 1);

  const std::string name = UniqueName("notify");
  // Wait hints are in milliseconds and sent in microseconds: 3000 becomes
  // EXTEND_TIMEOUT_USEC=3000000 and 5000 becomes 5000000. A repeat with the same state and
  // checkpoint sends nothing, and the service-specific error 7 is sent as ERRNO=7.
  const ServiceStatus reports[] = {
      {0x10, kServiceStartPending, 0, 0, 0, 1, 3000},
      {0x10, kServiceStartPending, 0, 0, 0, 2, 3000},
      {0x10, kServiceStartPending, 0, 0, 0, 2, 3000},  // no progress: nothing new
      {0x10, kServiceRunning, kAcceptStop, 0, 0, 0, 0},
      {0x10, kServiceRunning, kAcceptStop, 0, 0, 0, 0},  // unchanged: nothing
      {0x10, kServiceStopPending, 0, 0, 0, 1, 5000},
      {0x10, kServiceStopped, 0, kServiceSpecificError, 7, 0, 0},
  };
  ServiceOptions options;
  options.name = name;
  // The dispatcher is told not to take signals for this run.
  options.handleSignals = false;
  ASSERT_TRUE(RunServiceDispatcher(options, [&](const std::vector<std::string>&) {
    // main reports every status in order and returns, which ends the dispatcher.
    ServiceStatusHandle handle = RegisterServiceControlHandler(name, [](uint32_t, uint32_t, std::span<const uint8_t>) { return 0u; });
    for (const ServiceStatus& status : reports) SetServiceStatus(handle, status);
  }));
  // Unset so later dispatchers in this process do not send to this socket.
  unsetenv("NOTIFY_SOCKET");

  std::vector<std::string> heard;
  char buffer[512];
  // One entry per datagram, until recv fails on the empty queue.
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) heard.emplace_back(buffer, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(heard, (std::vector<std::string>{
                       "EXTEND_TIMEOUT_USEC=3000000\n",
                       "EXTEND_TIMEOUT_USEC=3000000\n",
                       "READY=1\nSTATUS=running\n",
                       "STOPPING=1\nEXTEND_TIMEOUT_USEC=5000000\n",
                       "STATUS=stopped\nERRNO=7\n",
                   }));
}

// The machine runs one service of a name: while one runs in another process a
// second dispatcher of that name is refused, and once it has ended, stopped or
// killed, it is seen gone and the name is free again.
TEST(ServiceDispatcher, OneServiceOfANameRunsOnTheMachineUntilItsProcessEnds) {
  for (const bool killed : {false, true}) {
    const char* how = killed ? "killed" : "stopped";
    const std::string name = UniqueName(how);
    // ready lets the parent wait until the child's service has registered.
    testing::Signal ready;
    const pid_t child = RunChild([&] {
      RecordingService service(name);
      // run() blocks until the service stops, so a separate thread passes on registration.
      std::thread tell([&] {
        if (Wait(service.registered, 30000) == WaitStatus::Signaled) ready.Notify();
      });
      const bool ran = service.run();
      tell.join();
      return ran ? 0 : 1;
    });
    ASSERT_TRUE(ready.Await()) << how;
    EXPECT_TRUE(ServiceRunning(name)) << how;
    std::string error;
    EXPECT_FALSE(RunServiceDispatcher(RecordingService(name).options(), [](const std::vector<std::string>&) {}, &error))
        << how;
    // The refusal's text is exact and names the service.
    EXPECT_EQ(error, "the service " + name + " is already running") << how;
    if (killed) {
      kill(child, SIGKILL);
      // JoinChild reports death by a signal as 128 plus the signal number.
      EXPECT_EQ(JoinChild(child), 128 + SIGKILL);
    } else {
      EXPECT_TRUE(ControlService(name, kControlStop));
      EXPECT_EQ(JoinChild(child), 0);
    }
    // Even after SIGKILL, with no cleanup in the child, the name is seen free.
    EXPECT_FALSE(ServiceRunning(name)) << how;
    // A new service can take the freed name and runs through both states.
    RecordingService again(name);
    RunUntilStopped(again, [&] { PostServiceControl(kControlStop); });
    EXPECT_EQ(again.states, (std::vector<uint32_t>{kServiceRunning, kServiceStopped})) << how;
  }
}

// A stop event whose name another process keeps busy (it holds the state
// file of an object left under it locked) is made anew when the service
// starts: a stop from another process reaches the service meanwhile.
TEST(ServiceDispatcher, AStopEventWhoseNameALeftoverKeepsBusyIsMadeAtTheStart) {
  RecordingService service(UniqueName("busystop"));
  // The bare name of the service's stop event, which the test occupies beforehand.
  const std::string bare = "plat.service." + service.name + ".stop";
  int busy = -1;
  {
    // Makes a global event of that name and opens its state file in the global runtime folder. The
    // event object goes away at the end of the block, but busy keeps the file open.
    const Event left = Event::Create("Global\\" + bare, false, false);
    ASSERT_TRUE(left.Valid());
    busy = testing::HoldStateFile(runtime::GlobalFolder(), bare);
    ASSERT_GE(busy, 0);
  }
  // Locking the first byte keeps the state file busy while the service starts.
  ASSERT_TRUE(testing::LockBytes(busy, 0, 1));
  std::thread dispatcher([&] { EXPECT_TRUE(service.run()); });
  ASSERT_EQ(Wait(service.registered, 30000), WaitStatus::Signaled);
  bool stopped = false;
  // Retries for up to 300 × 100 ms = 30 s, because the stop may not get through at once.
  for (int i = 0; i < 300 && !(stopped = ControlService(service.name, kControlStop)); ++i) Sleep(100);
  // If the stop never got through, a shutdown posted locally still ends the service so the join
  // cannot hang.
  if (!stopped) PostServiceControl(kControlShutdown);
  dispatcher.join();
  // Closing the descriptor releases the lock.
  close(busy);
  EXPECT_TRUE(stopped) << "the stop event was not made";
  ASSERT_FALSE(service.controls.empty());
  EXPECT_EQ(service.controls.front().first, kControlStop);
}

TEST(ServiceDispatcher, RequestsForAServiceThatDoesNotRunFail) {
  EXPECT_FALSE(ControlService(UniqueName("absent"), kControlStop));
  EXPECT_FALSE(ControlService(UniqueName("absent"), kControlDeviceEvent));
  EXPECT_FALSE(ServiceRunning(UniqueName("absent")));
  // Registering a name no dispatcher runs returns the null handle 0.
  EXPECT_EQ(RegisterServiceControlHandler("nothing", [](uint32_t, uint32_t, std::span<const uint8_t>) { return 0u; }), 0u);
  // With no dispatcher running, no status handle is valid.
  EXPECT_FALSE(SetServiceStatus(1, {}));
}

}  // namespace
}  // namespace plat

namespace plat {
namespace {

// A device whose every control succeeds with no output. It only needs to be openable.
class QuietDevice : public SimulatedDevice {
 public:
  uint32_t Control(uint32_t, std::span<const uint8_t>, std::span<uint8_t>, uint32_t& bytes,
                   const CancelSignal&) override {
    bytes = 0;
    return kErrorSuccess;
  }
};

// The filter that names a device by its handle.
std::vector<uint8_t> HandleFilter(uint64_t handle) { return DeviceHandleBroadcast(handle); }

TEST(DeviceNotifications, TheServiceHearsOfTheRemovalOfADeviceItHoldsThroughItsHandle) {
  const Guid kClass{0x5a5a0001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  const std::string kept = "\\\\?\\sim#notify_kept", closed = "\\\\?\\sim#notify_closed";
  // Two simulated devices: one stays open through removal, the other is closed before its removal.
  ASSERT_TRUE(SimulatedBus::Plug(kClass, kept, "Kept", "", std::make_shared<QuietDevice>()));
  ASSERT_TRUE(SimulatedBus::Plug(kClass, closed, "Closed", "", std::make_shared<QuietDevice>()));
  RecordingService service(UniqueName("devnotify"));
  DeviceNotifyHandle keptNote = 0;
  uint64_t keptHandle = 0;
  RunUntilStopped(service, [&] {
    DeviceFile file = DeviceFile::Open(kept);
    DeviceFile gone = DeviceFile::Open(closed);
    ASSERT_TRUE(file.Valid() && gone.Valid());
    // The handle number a filter uses to name this device file.
    keptHandle = DeviceHandleOf(&file);

    // Refusals: each leaves its reason.
    std::vector<uint8_t> wrongType = HandleFilter(keptHandle);
    // Offset 4 is the filter's type word, 6 for a handle filter as checked at the end; 5 makes it
    // an interface filter.
    wrongType[4] = 5;
    std::vector<uint8_t> shortSize = HandleFilter(keptHandle);
    // Offset 0 is the size word, 56 for a handle filter; 24 is too short.
    shortSize[0] = 24;
    std::vector<uint8_t> shortFilter = HandleFilter(keptHandle);
    // Cut to 40 bytes, below the 56 the size word claims.
    shortFilter.resize(40);
    struct Refusal { const char* why; uint64_t recipient; std::vector<uint8_t> filter; uint32_t flags; uint32_t error; };
    // Recipient 1 is accepted below, and 2 is refused as no service. Flags of 0 mean a window
    // recipient, which is refused. keptHandle+8 names no open device file.
    const Refusal refusals[] = {
        {"interface filter", 1, wrongType, kDeviceNotifyServiceHandle, kErrorInvalidParameter},
        {"short size word", 1, shortSize, kDeviceNotifyServiceHandle, kErrorInvalidParameter},
        {"short filter", 1, shortFilter, kDeviceNotifyServiceHandle, kErrorInvalidParameter},
        {"window recipient", 1, HandleFilter(keptHandle), 0, kErrorInvalidParameter},
        {"no device file", 1, HandleFilter(keptHandle + 8), kDeviceNotifyServiceHandle, kErrorInvalidHandle},
        {"no service", 2, HandleFilter(keptHandle), kDeviceNotifyServiceHandle, kErrorInvalidHandle},
    };
    for (const Refusal& r : refusals) {
      // Cleared first so GetLastError shows this call's error.
      SetLastError(0);
      EXPECT_EQ(RegisterDeviceNotification(r.recipient, r.filter, r.flags), 0u) << r.why;
      EXPECT_EQ(GetLastError(), r.error) << r.why;
    }

    keptNote = RegisterDeviceNotification(1, HandleFilter(keptHandle), kDeviceNotifyServiceHandle);
    ASSERT_NE(keptNote, 0u);
    const DeviceNotifyHandle goneNote =
        RegisterDeviceNotification(1, HandleFilter(DeviceHandleOf(&gone)), kDeviceNotifyServiceHandle);
    ASSERT_NE(goneNote, 0u);
    // A handle moved to another object is that object's now.
    DeviceFile moved = std::move(gone);
    // After the move, gone no longer holds an open device file, so a filter built from it is
    // refused.
    EXPECT_EQ(RegisterDeviceNotification(1, HandleFilter(DeviceHandleOf(&gone)), kDeviceNotifyServiceHandle), 0u);
    moved.Close();  // closed before its device goes: no notification
    EXPECT_TRUE(SimulatedBus::Unplug(closed));
    EXPECT_TRUE(SimulatedBus::Unplug(kept));
    // Unplugging an absent device fails.
    EXPECT_FALSE(SimulatedBus::Unplug(kept));
    EXPECT_TRUE(UnregisterDeviceNotification(goneNote));
    // A notification handle can be unregistered only once.
    EXPECT_FALSE(UnregisterDeviceNotification(goneNote));
    PostServiceControl(kControlStop);
  });
  // The removal of the kept device, as a query and its completion, then the stop.
  ASSERT_EQ(service.controls.size(), 3u);
  EXPECT_EQ(service.controls[0], (std::pair<uint32_t, uint32_t>{kControlDeviceEvent, kDbtDeviceQueryRemove}));
  EXPECT_EQ(service.controls[1], (std::pair<uint32_t, uint32_t>{kControlDeviceEvent, kDbtDeviceRemoveComplete}));
  EXPECT_EQ(service.controls[2].first, kControlStop);
  for (int i = 0; i < 2; ++i) {
    const std::vector<uint8_t>& b = service.data[static_cast<size_t>(i)];
    // Both events carry the broadcast for the kept handle and its registration. The layout is the
    // size at offset 0, the type at 4 and the handle at 16, read back below.
    ASSERT_EQ(b, DeviceHandleBroadcast(keptHandle, keptNote));
    uint32_t size = 0, type = 0;
    uint64_t handle = 0;
    std::memcpy(&size, b.data(), 4);
    std::memcpy(&type, b.data() + 4, 4);
    std::memcpy(&handle, b.data() + 16, 8);
    EXPECT_EQ(size, 56u);
    EXPECT_EQ(type, 6u);
    EXPECT_EQ(handle, keptHandle);
  }
  // The kept registration outlives the service and is released here.
  EXPECT_TRUE(UnregisterDeviceNotification(keptNote));
}

}  // namespace
}  // namespace plat
