/*
 * Tests a simulated device layer. Test models derive from SimulatedDevice and are plugged onto
 * SimulatedBus under a path and an interface class. Each test then finds devices by class or path,
 * opens one as a DeviceFile and sends control, read and write requests, either synchronously or
 * through an Overlapped record, with completion on an Event and results fetched with
 * OverlappedResult. The models see each request's CancelSignal, so the tests check how cancel,
 * unplug and close end running requests, which worker threads run them, and what a forked child
 * does. Device notifications and numeric event handle values are covered at the end.
 */
#include "plat/devices.h"
#include "plat/handle_values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using plat::DeviceFile;
using plat::Overlapped;
using plat::SimulatedBus;

// The two classes differ only in their last byte, so enumeration by class must compare the whole
// GUID.
constexpr plat::Guid kClassA{0x1a2b3c4d, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr plat::Guid kClassB{0x1a2b3c4d, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 9}};

// Control codes of device type 0x22; the low two bits are the transfer type.
enum : uint32_t { kEcho = 0x222000, kHang = 0x222004, kShort = 0x222008, kWrite = 0x22200D };

// Echoes, hangs until cancelled, answers more bytes than asked for, or takes
// written data from the output buffer.
class ScriptedDevice : public plat::SimulatedDevice {
 public:
  // Counts Control and Read calls, but not Write, so WaitStarted can tell that a request has
  // reached the model. It is atomic because requests run on worker threads.
  std::atomic<int> started{0};
  std::vector<uint8_t> written;
  uint32_t Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t& bytes,
                   const plat::CancelSignal& cancel) override {
    ++started;
    switch (code) {
      case kEcho:
        // The echo copies the shorter of the two buffers: 5 bytes in and 8 out give 5.
        bytes = static_cast<uint32_t>(std::min(in.size(), out.size()));
        std::memcpy(out.data(), in.data(), bytes);
        return plat::kErrorSuccess;
      case kHang:
        // The loop ends only when WaitFor reports the cancel, so this request stays pending until
        // it is cancelled, unplugged or closed.
        while (!cancel.WaitFor(1000)) {
        }
        return plat::kErrorOperationAborted;
      case kShort:
        bytes = out.size() + 100;  // a device claiming more than the buffer holds
        return plat::kErrorSuccess;
      case kWrite:
        // kWrite takes its data from the output buffer. The caller's data lives there for this
        // code, whose low two bits are 1, while those of the other codes are 0.
        written.assign(out.begin(), out.end());
        std::fill(out.begin(), out.end(), 0xEE);  // must not reach the caller
        bytes = static_cast<uint32_t>(out.size());
        return plat::kErrorSuccess;
      default:
        return plat::kErrorInvalidParameter;
    }
  }
  // Reads answer the last bytes written, one fewer than asked when `shortRead`.
  bool shortRead = false;
  // Holds the last bytes written. While it is empty, Read hangs like kHang until cancelled.
  std::vector<uint8_t> pipe;
  uint32_t Write(std::span<const uint8_t> in, uint32_t& bytes, const plat::CancelSignal&) override {
    pipe.assign(in.begin(), in.end());
    bytes = static_cast<uint32_t>(in.size()) + 7;  // more than given: cut to the length
    return plat::kErrorSuccess;
  }
  uint32_t Read(std::span<uint8_t> out, uint32_t& bytes, const plat::CancelSignal& cancel) override {
    ++started;
    if (pipe.empty()) {
      while (!cancel.WaitFor(1000)) {
      }
      return plat::kErrorOperationAborted;
    }
    // With shortRead set, 4 bytes written and a 4-byte buffer, min(4 - 1, 4) = 3 bytes come back.
    bytes = static_cast<uint32_t>(std::min(out.size() - (shortRead ? 1 : 0), pipe.size()));
    std::memcpy(out.data(), pipe.data(), bytes);
    return plat::kErrorSuccess;
  }
};

// A device that has no bulk pipes.
class ControlOnlyDevice : public plat::SimulatedDevice {
 public:
  // Only Control is overridden. The test expects Write on this model to fail with
  // kErrorInvalidFunction.
  uint32_t Control(uint32_t, std::span<const uint8_t>, std::span<uint8_t>, uint32_t& bytes,
                   const plat::CancelSignal&) override {
    bytes = 0;
    return plat::kErrorSuccess;
  }
};

// Plugs a device under a path unique to the test and unplugs it at the end.
struct PluggedDevice {
  // The path is \\?\sim# followed by the name. Each test uses its own name so that plugged devices
  // don't collide on the shared bus.
  std::string path;
  // The bus and the test share the model, so the test can inspect it after the device is
  // unplugged.
  std::shared_ptr<ScriptedDevice> model = std::make_shared<ScriptedDevice>();
  explicit PluggedDevice(const std::string& name, const plat::Guid& cls = kClassA)
      : path("\\\\?\\sim#" + name) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot end the test from inside a
    // constructor.
    EXPECT_TRUE(SimulatedBus::Plug(cls, path, "Sim " + name, "simulated " + name, model));
  }
  // The device is unplugged at scope end even when an assertion has already ended the test.
  ~PluggedDevice() { SimulatedBus::Unplug(path); }
};

// Waits (generously) until the model has started `count` requests.
void WaitStarted(const ScriptedDevice& model, int count) {
  // Polls up to 10000 times at 1 ms, about 10 s, and fails only if the model is still short of the
  // count.
  for (int i = 0; i < 10000 && model.started < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(model.started.load(), count);
}

TEST(Devices, EnumeratesByClassAndOpensByPathWithoutCase) {
  PluggedDevice a1("enum_a1"), a2("enum_a2"), b1("enum_b1", kClassB);
  // Devices from other tests may be listed too, so only the "enum_" paths are kept. The list must
  // hold a1 and a2 in that order, without b1 of class B.
  auto found = plat::EnumerateDeviceInterfaces(kClassA);
  std::vector<std::string> paths;
  for (auto& d : found)
    if (d.path.find("enum_") != std::string::npos) paths.push_back(d.path);
  EXPECT_EQ(paths, (std::vector<std::string>{a1.path, a2.path}));

  // Lookup and Open match the path without regard to case: the upper-case forms find the
  // lower-case paths.
  auto info = plat::FindDeviceInterface("\\\\?\\SIM#ENUM_B1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->friendlyName, "Sim enum_b1");
  EXPECT_EQ(info->description, "simulated enum_b1");
  EXPECT_TRUE(DeviceFile::Open("\\\\?\\SIM#ENUM_A2").Valid());

  // Plug refuses a taken path, an empty path and a null model, and each of these returns false.
  EXPECT_FALSE(SimulatedBus::Plug(kClassA, a1.path, "", "", a1.model)) << "a taken path";
  EXPECT_FALSE(SimulatedBus::Plug(kClassA, "", "", "", a1.model)) << "an empty path";
  EXPECT_FALSE(SimulatedBus::Plug(kClassA, "\\\\?\\sim#null", "", "", nullptr)) << "no model";

  DeviceFile none = DeviceFile::Open("\\\\?\\sim#nothing_here");
  EXPECT_FALSE(none.Valid());
  // Opening a path nothing is plugged at sets kErrorFileNotFound.
  EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
}

TEST(Devices, SynchronousRequestsAndBadArguments) {
  PluggedDevice dev("sync");
  DeviceFile file = DeviceFile::Open(dev.path);
  ASSERT_TRUE(file.Valid());
  const uint8_t in[5] = {1, 2, 3, 4, 5};
  uint8_t out[8] = {};
  uint32_t bytes = 0;
  ASSERT_TRUE(file.Control(kEcho, in, 5, out, 8, &bytes, nullptr));
  EXPECT_EQ(bytes, 5u);
  EXPECT_EQ(0, std::memcmp(in, out, 5));

  // Written data travels in the output buffer, which is only read.
  const uint8_t data[3] = {9, 8, 7};
  // The const_cast is needed only to fit the parameter type. The model fills the buffer with 0xEE,
  // yet data[0] must still be 9 afterwards, so the layer hands the model its own copy and copies
  // nothing back.
  ASSERT_TRUE(file.Control(kWrite, nullptr, 0, const_cast<uint8_t*>(data), 3, &bytes, nullptr));
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(dev.model->written, std::vector<uint8_t>(data, data + 3));
  EXPECT_EQ(data[0], 9);

  // A device that claims more bytes than the buffer holds is cut to the buffer.
  ASSERT_TRUE(file.Control(kShort, nullptr, 0, out, 8, &bytes, nullptr));
  // The model claims 8 + 100 = 108 bytes, and the count is cut to the 8 bytes the buffer holds.
  EXPECT_EQ(bytes, 8u);

  struct BadCase { const char* name; const void* in; uint32_t inLength; void* out; uint32_t outLength; uint32_t error; };
  // A nonzero length with a null buffer is refused with kErrorInvalidParameter. The model's own
  // error for an unknown code (99) reaches GetLastError unchanged.
  const BadCase cases[] = {
      {"input length without buffer", nullptr, 4, out, 8, plat::kErrorInvalidParameter},
      {"output length without buffer", in, 5, nullptr, 8, plat::kErrorInvalidParameter},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(file.Control(kEcho, c.in, c.inLength, c.out, c.outLength, &bytes, nullptr)) << c.name;
    EXPECT_EQ(plat::GetLastError(), c.error) << c.name;
  }
  EXPECT_FALSE(file.Control(99, nullptr, 0, nullptr, 0, &bytes, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidParameter) << "the device's own error";

  // A default-constructed file holds no handle, so any request fails with kErrorInvalidHandle.
  DeviceFile closed;
  EXPECT_FALSE(closed.Control(kEcho, in, 5, out, 8, &bytes, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle);
}

TEST(Devices, OverlappedRequestCompletesIntoItsRecordAndEvent) {
  PluggedDevice dev("overlapped");
  DeviceFile file = DeviceFile::Open(dev.path);
  plat::Event event = plat::Event::Create("", true, true);
  Overlapped ol;
  ol.event = &event;
  const uint8_t in[3] = {7, 8, 9};
  uint8_t out[3] = {};
  // When an Overlapped record is given, the call returns false with kErrorIoPending. The result is
  // fetched later with OverlappedResult, whose last argument says whether to wait: false here,
  // since the event was already signalled.
  EXPECT_FALSE(file.Control(kEcho, in, 3, out, 3, nullptr, &ol));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorIoPending);
  ASSERT_EQ(plat::Wait(event, 10000), plat::WaitStatus::Signaled);
  uint32_t bytes = 0;
  ASSERT_TRUE(file.OverlappedResult(&ol, &bytes, false));
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(out[2], 9);
}

// Records the order in which requests were issued and whether each was
// issued before its Control ran.
class OrderedDevice : public plat::SimulatedDevice {
 public:
  std::mutex m;
  std::vector<uint8_t> issued;
  std::vector<const plat::CancelSignal*> pending;
  bool ranBeforeIssued = false;
  void Issued(uint32_t, std::span<const uint8_t> in, const plat::CancelSignal& cancel) override {
    std::lock_guard lock(m);
    issued.push_back(in.empty() ? 0 : in[0]);
    pending.push_back(&cancel);
  }
  uint32_t Control(uint32_t, std::span<const uint8_t>, std::span<uint8_t>, uint32_t& bytes,
                   const plat::CancelSignal& cancel) override {
    std::lock_guard lock(m);
    // A request's signal missing from those Issued recorded means its Control ran before the
    // device heard of it.
    ranBeforeIssued |= std::find(pending.begin(), pending.end(), &cancel) == pending.end();
    bytes = 0;
    return plat::kErrorSuccess;
  }
};

TEST(Devices, TheDeviceHearsOfRequestsInIssueOrderBeforeTheyRun) {
  auto model = std::make_shared<OrderedDevice>();
  const std::string path = "\\\\?\\sim#issued";
  ASSERT_TRUE(SimulatedBus::Plug(kClassA, path, "Sim issued", "simulated issued", model));
  {
    DeviceFile file = DeviceFile::Open(path);
    std::vector<plat::Event> events;
    // The records are sized once so their addresses stay fixed while requests are pending. The
    // event pointers are taken only after every event is pushed, so reallocation in push_back
    // cannot leave a dangling pointer.
    std::vector<Overlapped> records(50);
    for (int i = 0; i < 50; ++i) {
      events.push_back(plat::Event::Create("", true, false));
    }
    for (uint8_t i = 0; i < 50; ++i) {
      records[i].event = &events[i];
      const uint8_t in[1] = {i};
      // Request i sends byte i, so issued must read 0 to 49 in order.
      file.Control(kEcho, in, 1, nullptr, 0, nullptr, &records[i]);
    }
    uint32_t bytes = 0;
    // Waiting on each record before the block ends lets the file close with nothing pending.
    for (auto& r : records) EXPECT_TRUE(file.OverlappedResult(&r, &bytes, true));
  }
  SimulatedBus::Unplug(path);
  std::lock_guard lock(model->m);
  ASSERT_EQ(model->issued.size(), 50u);
  for (uint8_t i = 0; i < 50; ++i) EXPECT_EQ(model->issued[i], i);
  EXPECT_FALSE(model->ranBeforeIssued);
}

TEST(Devices, ACancelWakesTheModelsOwnWaitOnce) {
  struct Case { const char* name; bool cancelledBefore; bool removed; int wakes; };
  const Case cases[] = {
      {"cancelled while it waits", false, false, 1},
      {"cancelled already: the model sees it itself", true, false, 0},
      {"waker removed", false, true, 0},
  };
  for (const Case& c : cases) {
    plat::CancelSignal cancel;
    int wakes = 0;
    // Each case checks how many times the waker runs. A signal cancelled before the waker is set
    // never calls it, and a waker cleared with nullptr is not called either. In every case the
    // second Cancel neither wakes again nor replaces the reason.
    if (c.cancelledBefore) cancel.Cancel(plat::kErrorOperationAborted);
    cancel.SetWaker([&] { ++wakes; });
    if (c.removed) cancel.SetWaker(nullptr);
    cancel.Cancel(plat::kErrorOperationAborted);
    cancel.Cancel(plat::kErrorDeviceNotConnected);  // the first reason wins, no second wake
    EXPECT_EQ(wakes, c.wakes) << c.name;
    EXPECT_TRUE(cancel.Cancelled()) << c.name;
    EXPECT_EQ(cancel.Reason(), plat::kErrorOperationAborted) << c.name;
  }
}

TEST(Devices, CancelEndsTheRequestAndTheRecordServesAgain) {
  PluggedDevice dev("cancel");
  DeviceFile file = DeviceFile::Open(dev.path);
  plat::Event event = plat::Event::Create("", true, false);
  Overlapped ol;
  ol.event = &event;
  uint8_t out[4] = {};
  uint32_t bytes = 0;
  // The kHang request waits until cancelled. OverlappedResult without waiting reports
  // kErrorIoIncomplete until then.
  EXPECT_FALSE(file.Control(kHang, nullptr, 0, out, 4, nullptr, &ol));
  WaitStarted(*dev.model, 1);
  EXPECT_FALSE(file.OverlappedResult(&ol, &bytes, false));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorIoIncomplete);
  // CancelIo with no record cancels the file's requests, and the waiting OverlappedResult then
  // reports kErrorOperationAborted.
  EXPECT_TRUE(file.CancelIo());
  EXPECT_FALSE(file.OverlappedResult(&ol, &bytes, true));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorOperationAborted);

  const uint8_t in[4] = {4, 3, 2, 1};
  // The same record and event then serve an echo, which completes normally with 4 bytes.
  EXPECT_FALSE(file.Control(kEcho, in, 4, out, 4, nullptr, &ol));
  ASSERT_TRUE(file.OverlappedResult(&ol, &bytes, true));
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(out[0], 4);
}

TEST(Devices, UnplugEndsRunningAndLaterRequests) {
  auto dev = std::make_unique<PluggedDevice>("unplug");
  // A copy of the model, since dev is reset below.
  auto model = dev->model;
  DeviceFile file = DeviceFile::Open(dev->path);
  Overlapped ol;
  uint8_t out[4];
  uint32_t bytes = 0;
  EXPECT_FALSE(file.Control(kHang, nullptr, 0, out, 4, nullptr, &ol));
  WaitStarted(*model, 1);
  // Unplugging ends the running request with kErrorDeviceNotConnected. Later requests on the
  // still-open file fail with the same error at once, synchronous or overlapped, and the path is
  // no longer found.
  dev.reset();  // unplugs
  EXPECT_FALSE(file.OverlappedResult(&ol, &bytes, true));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorDeviceNotConnected);
  EXPECT_FALSE(file.Control(kEcho, nullptr, 0, out, 4, &bytes, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorDeviceNotConnected);
  EXPECT_FALSE(file.Control(kEcho, nullptr, 0, out, 4, nullptr, &ol));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorDeviceNotConnected) << "at once, not pending";
  EXPECT_FALSE(plat::FindDeviceInterface("\\\\?\\sim#unplug"));
}

TEST(Devices, ClosingWaitsForRunningRequests) {
  PluggedDevice dev("close");
  // The records and buffers outlive the file, so they are still there when the close completes the
  // requests.
  Overlapped ol[3];
  uint8_t out[3][4];
  {
    DeviceFile file = DeviceFile::Open(dev.path);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(file.Control(kHang, nullptr, 0, out[i], 4, nullptr, &ol[i]));
    WaitStarted(*dev.model, 3);
  }
  // When the file closed at the end of the block, all three hanging requests had been aborted and
  // their results written into the records.
  for (auto& o : ol) EXPECT_EQ(o.internal, plat::kErrorOperationAborted);
}

// The threads of this process now.
std::set<pid_t> ProcessThreads() {
  // Linux lists each thread of the process as an entry named by its id under /proc/self/task.
  std::set<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    out.insert(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
  return out;
}

// Records the thread each request runs on.
class ThreadRecordingDevice : public plat::SimulatedDevice {
 public:
  std::mutex m;
  std::vector<pid_t> threads;
  uint32_t Control(uint32_t, std::span<const uint8_t>, std::span<uint8_t>, uint32_t& bytes,
                   const plat::CancelSignal&) override {
    std::lock_guard lock(m);
    threads.push_back(::gettid());
    bytes = 0;
    return plat::kErrorSuccess;
  }
};

// A request waits for no thread to be started while one that ran an earlier
// request is free: on a loaded machine a new thread may first run long after
// it was made, and that delay would count against the caller's time-out.
TEST(Devices, RequestsOneAfterAnotherRunOnThreadsThatWereThere) {
  struct Case { const char* name; bool overlapped; };
  const Case cases[] = {{"synchronous", false}, {"overlapped, waited for on its event", true}};
  auto model = std::make_shared<ThreadRecordingDevice>();
  const std::string path = "\\\\?\\sim#threads";
  ASSERT_TRUE(SimulatedBus::Plug(kClassA, path, "Sim threads", "simulated threads", model));
  {
    DeviceFile file = DeviceFile::Open(path);
    plat::Event event = plat::Event::Create("", true, false);
    Overlapped ol;
    ol.event = &event;
    uint32_t bytes = 0;
    for (const Case& c : cases) {
      ASSERT_TRUE(file.Control(kEcho, nullptr, 0, nullptr, 0, &bytes, nullptr)) << c.name;  // a thread for requests
      // The snapshot is taken after a first request, so a worker already exists. Any thread made
      // for one of the 40 requests would be missing from before.
      const std::set<pid_t> before = ProcessThreads();
      {
        std::lock_guard lock(model->m);
        // Cleared so that only the 40 requests below are checked.
        model->threads.clear();
      }
      for (int i = 0; i < 40; ++i) {
        if (c.overlapped) {
          EXPECT_FALSE(file.Control(kEcho, nullptr, 0, nullptr, 0, nullptr, &ol)) << c.name;
          ASSERT_EQ(plat::Wait(event, 10000), plat::WaitStatus::Signaled) << c.name;
          EXPECT_TRUE(file.OverlappedResult(&ol, &bytes, false)) << c.name;
        } else {
          EXPECT_TRUE(file.Control(kEcho, nullptr, 0, nullptr, 0, &bytes, nullptr)) << c.name;
        }
      }
      std::lock_guard lock(model->m);
      ASSERT_EQ(model->threads.size(), 40u) << c.name;
      for (pid_t thread : model->threads) EXPECT_TRUE(before.count(thread)) << c.name << ": thread " << thread << " was started for a request";
    }
  }
  SimulatedBus::Unplug(path);
}

// A child forked while the parent has workers runs requests of its own.
TEST(Devices, AForkedChildRunsRequestsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not let a forked child start threads";
#endif
  PluggedDevice dev("forked");
  DeviceFile file = DeviceFile::Open(dev.path);
  uint8_t out[2] = {};
  uint32_t bytes = 0;
  const uint8_t in[2] = {5, 6};
  // Workers in the parent, parked after requests one after another and at once.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(file.Control(kEcho, in, 2, out, 2, &bytes, nullptr));
  std::vector<std::future<bool>> together;
  for (int i = 0; i < 8; ++i)
    together.push_back(std::async(std::launch::async, [&] {
      uint8_t mine[2] = {};
      uint32_t n = 0;
      return file.Control(kEcho, in, 2, mine, 2, &n, nullptr);
    }));
  for (auto& f : together) ASSERT_TRUE(f.get());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(file.Control(kEcho, in, 2, out, 2, &bytes, nullptr));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a child whose requests hang (until a worker gives up waiting, 30 s) ends all the same
    // The first starts a worker of the child's own, the next ones find it.
    bool ok = true;
    // out[1] == 6 confirms that the echo really ran in the child. The && stops at the first
    // failure.
    for (int i = 0; i < 3; ++i) ok = ok && file.Control(kEcho, in, 2, out, 2, &bytes, nullptr) && out[1] == 6;
    // _exit ends the child without running the test framework's exit handlers in the copy of the
    // parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(Devices, ReadAndWriteReachTheDevice) {
  PluggedDevice dev("bulk");
  DeviceFile file = DeviceFile::Open(dev.path);
  ASSERT_TRUE(file.Valid());
  const uint8_t data[4] = {9, 8, 7, 6};
  uint32_t bytes = 0;
  // The model claims 4 + 7 = 11 bytes written, and the count is cut to the 4 given.
  ASSERT_TRUE(file.Write(data, 4, &bytes, nullptr));
  EXPECT_EQ(bytes, 4u);
  uint8_t back[4] = {};
  ASSERT_TRUE(file.Read(back, 4, &bytes, nullptr));
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(data, data + 4));
  dev.model->shortRead = true;
  ASSERT_TRUE(file.Read(back, 4, &bytes, nullptr));
  EXPECT_EQ(bytes, 3u);

  // An overlapped read that waits is cancelled like any request.
  dev.model->pipe.clear();
  const int before = dev.model->started;
  plat::Event done = plat::Event::Create("", true, false);
  Overlapped ol;
  ol.event = &done;
  EXPECT_FALSE(file.Read(back, 4, &bytes, &ol));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorIoPending);
  WaitStarted(*dev.model, before + 1);
  EXPECT_FALSE(file.OverlappedResult(&ol, &bytes, false));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorIoIncomplete);
  // CancelIo with a record cancels just that request.
  EXPECT_TRUE(file.CancelIo(&ol));
  EXPECT_FALSE(file.OverlappedResult(&ol, &bytes, true));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorOperationAborted);

  auto plain = std::make_shared<ControlOnlyDevice>();
  const std::string path = "\\\\?\\sim#controlonly";
  ASSERT_TRUE(SimulatedBus::Plug(kClassA, path, "", "", plain));
  DeviceFile other = DeviceFile::Open(path);
  EXPECT_FALSE(other.Write(data, 4, &bytes, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidFunction);
  EXPECT_TRUE(SimulatedBus::Unplug(path));
  // After the unplug, the read fails with kErrorDeviceNotConnected, not the kErrorInvalidFunction
  // the write got before it.
  EXPECT_FALSE(other.Read(back, 4, &bytes, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorDeviceNotConnected);
}

TEST(Devices, ReenumerationLooksAgainAndKeepsWhatIsPresent) {
  PluggedDevice a("reenum_a");
  // Looking for devices again keeps a device that is still plugged, both in enumeration and for
  // Open.
  EXPECT_TRUE(plat::ReenumerateDevices());
  auto found = plat::EnumerateDeviceInterfaces(kClassA);
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const auto& d) { return d.path == a.path; }));
  EXPECT_TRUE(DeviceFile::Open(a.path).Valid());
}

TEST(Devices, NotificationsTellArrivalAndRemovalOfTheirClassOnly) {
  const plat::Event changed = plat::Event::Create("", false, false);
  plat::DeviceNotification note = plat::DeviceNotification::Register(kClassA, changed);
  ASSERT_TRUE(note.Valid());
  // A zero timeout only checks the event. The expectations rely on a successful Wait clearing it,
  // or the step after a true one would still see it set.
  const auto signalled = [&] { return plat::Wait(changed, 0) == plat::WaitStatus::Signaled; };
  struct Step {
    const char* what;
    bool (*act)();
    bool expected;
  };
  // Each act returns true when it did what the step intends; steps expected to fail are negated.
  // Only class A's arrival and removal set the event. Class B, a refused plug and an empty unplug
  // do not.
  const Step steps[] = {
      {"arrival of class A", [] { return SimulatedBus::Plug(kClassA, "\\.\noteA", "", "", std::make_shared<ScriptedDevice>()); }, true},
      {"arrival of class B", [] { return SimulatedBus::Plug(kClassB, "\\.\noteB", "", "", std::make_shared<ScriptedDevice>()); }, false},
      {"a second plug of a taken path", [] { return !SimulatedBus::Plug(kClassA, "\\.\noteA", "", "", std::make_shared<ScriptedDevice>()); }, false},
      {"removal of class B", [] { return SimulatedBus::Unplug("\\.\noteB"); }, false},
      {"removal of class A", [] { return SimulatedBus::Unplug("\\.\noteA"); }, true},
      {"removal of nothing", [] { return !SimulatedBus::Unplug("\\.\noteA"); }, false},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(step.act()) << step.what;
    EXPECT_EQ(signalled(), step.expected) << step.what;
  }
  // Unregistered (also by moving away), it sets nothing.
  plat::DeviceNotification moved = std::move(note);
  // Moving leaves the source invalid. After Unregister, the moved notification no longer sets the
  // event, and registering with an invalid Event fails.
  EXPECT_FALSE(note.Valid());
  moved.Unregister();
  ASSERT_TRUE(SimulatedBus::Plug(kClassA, "\\.\noteA", "", "", std::make_shared<ScriptedDevice>()));
  EXPECT_FALSE(signalled());
  SimulatedBus::Unplug("\\.\noteA");
  EXPECT_FALSE(plat::DeviceNotification::Register(kClassA, plat::Event()).Valid());
}

TEST(Devices, HandleValuesNameOneEventUntilTakenOrClosed) {
  const plat::Event event = plat::Event::Create("", true, false);
  // Each duplicate gets its own nonzero value, while an invalid Event maps to 0.
  const uint32_t value = plat::ToHandleValue(event.Duplicate());
  const uint32_t other = plat::ToHandleValue(event.Duplicate());
  ASSERT_NE(value, 0u);
  EXPECT_NE(value, other);
  EXPECT_EQ(plat::ToHandleValue(plat::Event()), 0u) << "no value for an invalid handle";
  // Taking a value returns an Event on the same object as the original, as shown when setting it
  // signals event. A value can be taken only once, and CloseHandleValue succeeds only once.
  plat::Event taken = plat::TakeEventHandle(value);
  ASSERT_TRUE(taken.Valid());
  taken.Set();
  EXPECT_EQ(plat::Wait(event, 0), plat::WaitStatus::Signaled) << "the same event";
  EXPECT_FALSE(plat::TakeEventHandle(value).Valid()) << "taken once";
  EXPECT_TRUE(plat::CloseHandleValue(other));
  EXPECT_FALSE(plat::CloseHandleValue(other));
  // None of 0, 1 or 0xFFFFFFFF yields an event.
  for (uint32_t bad : {0u, 1u, 0xFFFFFFFFu}) EXPECT_FALSE(plat::TakeEventHandle(bad).Valid()) << bad;
}

TEST(Devices, UsbBackendStartsWithoutHardware) {
  constexpr plat::Guid kUsbClass{0x0badf00d, 0x0001, 0x0002, {9, 9, 9, 9, 9, 9, 9, 9}};
  // The class is tied to the same two numbers that appear in the path below. With no matching
  // hardware, enumeration is empty and Open fails.
  plat::RegisterUsbInterfaceClass(kUsbClass, 0xfffe, 0xfffd);
  EXPECT_TRUE(plat::EnumerateDeviceInterfaces(kUsbClass).empty());
  EXPECT_FALSE(DeviceFile::Open("\\\\?\\usb#vid_fffe&pid_fffd#001.001").Valid());
}

}  // namespace
