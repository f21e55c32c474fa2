/*
 * Runs the transport's exported C functions against simulated sensors on the simulated bus and
 * checks what the simulated driver records: each request's code, its input words, the bytes
 * written and how many requests are still running. The Transport fixture plugs one sensor per test
 * at a path named after the test and connects one device object to it, so tests do not share bus
 * entries. Covered are the export list, counted initialisation, friendly-name enumeration,
 * time-outs and the reset that may follow, overlapped reads and cancelling, unplugging,
 * configuration selection, the raw log and rejected arguments.
 */
#include "zynusb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "exported_names.h"
#include "private_files.h"
#include "zyndriver/simulated_driver.h"

namespace {

using zyndriver::Fault;
using zyndriver::SimulatedDriver;

std::string testName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// Reads a request's input as 32-bit words in host byte order and drops any bytes past the last
// whole word; the copy is skipped when there is no whole word, so an empty input gives an empty
// vector.
std::vector<uint32_t> words(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// One plugged sensor and one connected device object.
class Transport : public ::testing::Test {
 protected:
  // The device is connected before each test body runs, so each test starts with a device whose
  // transfers reach driver_.
  void SetUp() override {
    ASSERT_EQ(zynCommInitializeLibrary(), 1);
    path_ = "\\\\?\\zynsim#" + testName();
    driver_ = zyndriver::plugSensor(path_, "Ostrel Sensor");
    ASSERT_TRUE(driver_);
    device_ = zynCommNewDevice(this);
    ASSERT_NE(device_, nullptr);
    ASSERT_EQ(zynCommConnectDevice(device_, path_.c_str()), 1);
  }
  // The device is deleted before the sensor is unplugged, and running() is then checked to be 0,
  // which catches any request that a timed-out, cancelled or failed transfer left running in the
  // driver.
  void TearDown() override {
    zynCommDeleteDevice(device_);
    plat::SimulatedBus::Unplug(path_);
    EXPECT_EQ(driver_->running(), 0) << "a request outlived its device";
    zynCommCleanupLibrary();
  }

  std::string path_;
  std::shared_ptr<SimulatedDriver> driver_;
  zynCommDevice* device_ = nullptr;
};

// The two sets are compared as a whole, so one extra export fails the test just as one missing
// export does.
TEST(ZynusbLibrary, ExportsExactlyItsEntryPoints) {
  const std::set<std::string> expected = {
      "zynCommInitializeLibrary", "zynCommCleanupLibrary", "zynCommNewDevice", "zynCommDeleteDevice",
      "zynCommNewDeviceIterator", "zynCommNextDevice", "zynCommDeleteDeviceIterator", "zynCommConnectDevice",
      "zynCommBulkRead", "zynCommBulkWrite", "zynCommResetEndpoint", "zynCommResetDevice", "zynCommSetFeature",
      "zynCommGetDeviceDescriptor", "zynCommCancelIo", "zynCommAcquireConfigLock", "zynCommReleaseConfigLock",
      "zynCommSelectConfiguration", "zynCommSelectSimpleConfiguration", "zynCommVendorRead", "zynCommVendorWrite",
      "zynCommGetDeviceName", "zynCommGetFriendlyName", "zynCommSetRawOutputFile",
      "zynCommGetConfigurationDescriptor", "zynGetOverlappedResult"};
  EXPECT_EQ(fp_testing::ExportedNames(ZYNUSB_FILE), expected);
}

// Initialisation is counted: after two initialisations and one cleanup the library is still bound,
// an iterator is refused both before the first initialisation and after the last cleanup, and a
// cleanup with no initialisation left returns 0.
TEST(ZynusbLibrary, EnumerationLastsFromFirstInitialisationToLastCleanup) {
  EXPECT_EQ(zynCommNewDeviceIterator(""), nullptr) << "before any initialisation";
  ASSERT_EQ(zynCommInitializeLibrary(), 1);
  ASSERT_EQ(zynCommInitializeLibrary(), 1);
  EXPECT_EQ(zynCommCleanupLibrary(), 1);
  zynCommDeviceIterator* it = zynCommNewDeviceIterator(nullptr);
  EXPECT_NE(it, nullptr) << "one initialisation still holds";
  zynCommDeleteDeviceIterator(it);
  EXPECT_EQ(zynCommCleanupLibrary(), 1);
  EXPECT_EQ(zynCommNewDeviceIterator(""), nullptr) << "after the last cleanup";
  EXPECT_EQ(zynCommCleanupLibrary(), 0) << "a cleanup too many";
}

// The four sensors differ only in the case of their friendly name or a trailing space, so the
// cases show that the filter is compared exactly; a null or empty filter lists all four in the
// order they were plugged, and a prefix matches nothing.
TEST(ZynusbLibrary, IteratorMatchesTheFriendlyNameExactly) {
  ASSERT_EQ(zynCommInitializeLibrary(), 1);
  const std::vector<std::pair<std::string, std::string>> plugged = {
      {"\\\\?\\zynsim#it1", "Ostrel Sensor"}, {"\\\\?\\zynsim#it2", "ostrel sensor"},
      {"\\\\?\\zynsim#it3", "Ostrel Sensor "}, {"\\\\?\\zynsim#it4", "Ostrel Sensor"}};
  for (auto& [path, name] : plugged) ASSERT_TRUE(zyndriver::plugSensor(path, name));
  // A device of another class is never listed.
  ASSERT_TRUE(plat::SimulatedBus::Plug(plat::Guid{1, 2, 3, {4}}, "\\\\?\\other#1", "Ostrel Sensor", "",
                                       std::make_shared<SimulatedDriver>()));

  struct Case { const char* filter; std::vector<std::string> paths; };
  const Case cases[] = {
      {nullptr, {"\\\\?\\zynsim#it1", "\\\\?\\zynsim#it2", "\\\\?\\zynsim#it3", "\\\\?\\zynsim#it4"}},
      {"", {"\\\\?\\zynsim#it1", "\\\\?\\zynsim#it2", "\\\\?\\zynsim#it3", "\\\\?\\zynsim#it4"}},
      {"Ostrel Sensor", {"\\\\?\\zynsim#it1", "\\\\?\\zynsim#it4"}},
      {"ostrel sensor", {"\\\\?\\zynsim#it2"}},
      {"Ostrel", {}},
  };
  for (const Case& c : cases) {
    zynCommDeviceIterator* it = zynCommNewDeviceIterator(c.filter);
    ASSERT_NE(it, nullptr);
    // The iterator has no current device until the first call to zynCommNextDevice, and until then
    // its name is the empty string.
    EXPECT_STREQ(zynCommGetDeviceName(it), "") << "before the first device";
    std::vector<std::string> found;
    while (zynCommNextDevice(it)) found.push_back(zynCommGetDeviceName(it));
    EXPECT_EQ(found, c.paths) << (c.filter ? c.filter : "(null)");
    zynCommDeleteDeviceIterator(it);
  }
  EXPECT_STREQ(zynCommGetDeviceName(nullptr), "");

  char name[ZYN_NAME_BYTES];
  // The buffer is filled with 'x' first, so the EXPECT_STREQ checks can only pass if
  // zynCommGetFriendlyName writes a terminating zero itself.
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(zynCommGetFriendlyName("", name), 1);
  EXPECT_STREQ(name, "");
  // The path here is given in upper case yet still finds it3, so the path lookup ignores case even
  // though the filter above does not; a path that is not plugged returns 0.
  EXPECT_EQ(zynCommGetFriendlyName("\\\\?\\ZYNSIM#IT3", name), 1);
  EXPECT_STREQ(name, "Ostrel Sensor ");
  EXPECT_EQ(zynCommGetFriendlyName("\\\\?\\zynsim#none", name), 0);

  for (auto& [path, name] : plugged) plat::SimulatedBus::Unplug(path);
  plat::SimulatedBus::Unplug("\\\\?\\other#1");
  zynCommCleanupLibrary();
}

// Each case makes exactly one request and is checked for its code and its input words. The two
// bulk reads differ only in length: 4095 bytes is sent as IOCTL_BULK_READ and 4096 bytes as
// IOCTL_BULK_READ_LARGE. The set-feature input puts the call's third argument second, as {0xA,
// 0xFFFF, 0xB} shows.
TEST_F(Transport, EachTransferSendsItsCodeAndInput) {
  std::vector<uint8_t> buffer(8192);
  uint32_t bytes = 0;
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  driver_->setVendorReply({9, 8, 7});
  struct Case {
    const char* name;
    std::function<int()> call;
    uint32_t code;
    std::vector<uint32_t> input;
  };
  const Case cases[] = {
      {"bulk read of 4095 bytes",
       [&] { driver_->queueRead(3, std::vector<uint8_t>(10, 0xAB));
             return zynCommBulkRead(device_, 0, 3, 2, buffer.data(), 4095, &bytes, nullptr); },
       IOCTL_BULK_READ, {0, 3, 2}},
      {"bulk read of 4096 bytes",
       [&] { driver_->queueRead(3, std::vector<uint8_t>(10, 0xAB));
             return zynCommBulkRead(device_, 0, 3, 2, buffer.data(), 4096, &bytes, nullptr); },
       IOCTL_BULK_READ_LARGE, {0, 3, 2}},
      {"bulk write", [&] { return zynCommBulkWrite(device_, 0, 1, 0, data, 5, nullptr); }, IOCTL_BULK_WRITE, {0, 1, 0}},
      {"set feature", [&] { return zynCommSetFeature(device_, 0xA, 0xB, 0xFFFF); }, IOCTL_SET_FEATURE,
       {0xA, 0xFFFF, 0xB}},
      {"reset endpoint", [&] { return zynCommResetEndpoint(device_, 6, 7); }, IOCTL_RESET_ENDPOINT, {6, 7}},
      {"reset device", [&] { return zynCommResetDevice(device_); }, IOCTL_RESET_DEVICE, {}},
      {"acquire config lock", [&] { return zynCommAcquireConfigLock(device_); }, IOCTL_ACQUIRE_CONFIG_LOCK, {}},
      {"release config lock", [&] { return zynCommReleaseConfigLock(device_); }, IOCTL_RELEASE_CONFIG_LOCK, {}},
      {"vendor read", [&] { return zynCommVendorRead(device_, 1, 2, 3, 4, 5, buffer.data(), 3, nullptr); },
       IOCTL_VENDOR_READ, {1, 2, 3, 4, 5, 0}},
      {"vendor write", [&] { return zynCommVendorWrite(device_, 5, 4, 3, 2, 1, data, 5, nullptr); },
       IOCTL_VENDOR_WRITE, {5, 4, 3, 2, 1, 0}},
      {"configuration descriptor",
       [&] { return zynCommGetConfigurationDescriptor(device_, buffer.data(), 64, &bytes); },
       IOCTL_GET_CONFIGURATION_DESCRIPTOR, {}},
  };
  for (const Case& c : cases) {
    // The count is taken before each call, so a case that issued two requests, or none, fails
    // here.
    const size_t before = driver_->requests().size();
    EXPECT_EQ(c.call(), 1) << c.name;
    const auto requests = driver_->requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    EXPECT_EQ(requests.back().code, c.code) << c.name;
    EXPECT_EQ(words(requests.back().input), c.input) << c.name;
  }
  // The driver files bulk-written data under pipe 1 and vendor-written data under 0xFFFFFFFF, and
  // each holds the same five bytes.
  EXPECT_EQ(driver_->written(1), std::vector<uint8_t>(data, data + 5));
  EXPECT_EQ(driver_->written(0xFFFFFFFFu), std::vector<uint8_t>(data, data + 5)) << "vendor write data";
}

// One queued 292-byte packet is read as 100 bytes and then 192, so whatever a read leaves is
// delivered first, in order, to the next read.
TEST_F(Transport, BulkReadDeliversQueuedDataInOrder) {
  std::vector<uint8_t> line(292);
  for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<uint8_t>(i * 7);
  driver_->queueRead(2, line);
  std::vector<uint8_t> got(292);
  uint32_t bytes = 0;
  ASSERT_EQ(zynCommBulkRead(device_, 0, 2, 2, got.data(), 100, &bytes, nullptr), 1);
  ASSERT_EQ(bytes, 100u);
  ASSERT_EQ(zynCommBulkRead(device_, 0, 2, 2, got.data() + 100, 192, &bytes, nullptr), 1);
  ASSERT_EQ(bytes, 192u);
  EXPECT_EQ(got, line);
}

// The device takes a command on a thread that was there before the command
// was written: one started for the first write may first run long after it
// was made on a loaded machine, past the time-out of the command's reply.
TEST_F(Transport, CommandsReachAThreadThatWasThereBeforeTheFirstWrite) {
  // The driver's write callback reports the id of the thread that handles the write, and the set
  // holds every thread of the process before the write is made; the handler thread must be one of
  // them.
  std::promise<pid_t> handedOver;
  driver_->onWrite([&](uint32_t, const std::vector<uint8_t>&) { handedOver.set_value(::gettid()); });
  std::set<pid_t> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    threads.insert(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
  const uint8_t command[6] = {1, 0, 0, 0, 1, 0};
  ASSERT_EQ(zynCommBulkWrite(device_, 0, 1, 0, command, sizeof command, nullptr), 1);
  std::future<pid_t> thread = handedOver.get_future();
  ASSERT_EQ(thread.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(threads.count(thread.get())) << "a thread was started for the first write";
  // The callback is removed, because a later write would call set_value a second time on a promise
  // that already holds a value, which throws.
  driver_->onWrite(nullptr);
}

// The descriptor is compared over its 18 bytes; with shortBy = 1 the driver returns 17 bytes, and
// the call then fails instead of returning part of a descriptor.
TEST_F(Transport, DescriptorNeedsAllItsBytes) {
  uint8_t descriptor[ZYN_DEVICE_DESCRIPTOR_BYTES] = {};
  ASSERT_EQ(zynCommGetDeviceDescriptor(device_, descriptor), 1);
  EXPECT_EQ(std::vector<uint8_t>(descriptor, descriptor + 18), SimulatedDriver::deviceDescriptor());
  driver_->setFault(IOCTL_GET_DEVICE_DESCRIPTOR, Fault{.shortBy = 1});
  EXPECT_EQ(zynCommGetDeviceDescriptor(device_, descriptor), 0) << "17 bytes";
}

TEST_F(Transport, TimedOutTransferEndsBeforeTheRecordServesTheReset) {
  driver_->setFault(IOCTL_BULK_READ, Fault{.hang = true});
  // The counter is static because the handler is a lambda that captures nothing, which lets it
  // convert to the plain function pointer that timeoutHandler holds.
  static std::atomic<int> handled;
  handled = 0;
  device_->timeout = 50;
  // The comma expression counts the call and then returns 1.
  device_->timeoutHandler = [](zynCommDevice*) { return ++handled, 1; };
  uint8_t buffer[64];
  uint32_t bytes = 0;
  // The read hangs, so after 50 ms it fails; the handler runs once, the last error is
  // kErrorIoIncomplete and the device gets exactly one reset request.
  EXPECT_EQ(zynCommBulkRead(device_, 0, 2, 2, buffer, sizeof buffer, &bytes, nullptr), 0);
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrorIoIncomplete);
  ASSERT_EQ(driver_->count(IOCTL_RESET_DEVICE), 1u) << "a time-out resets the device";
  EXPECT_EQ(driver_->running(), 0) << "the timed-out read has ended";

  // The same device and record serve the next transfer.
  driver_->setFault(IOCTL_BULK_READ, Fault{});
  driver_->queueRead(2, {1, 2, 3});
  ASSERT_EQ(zynCommBulkRead(device_, 0, 2, 2, buffer, sizeof buffer, &bytes, nullptr), 1);
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(buffer[2], 3);
}

// Only a device with a time-out handler is reset after a time-out; without one
// the transfer fails at once, its request ended so that neither the device's
// record nor the caller's buffer is used after the call.
TEST_F(Transport, TimedOutTransferResetsTheDeviceOnlyWithAHandler) {
  struct Case {
    const char* name;
    int (*handler)(zynCommDevice*);
    size_t resets;
    uint32_t error;
  };
  // With a handler the time-out ends with one reset and kErrorIoIncomplete; without one it ends
  // with no reset and kErrorIoPending.
  const Case cases[] = {
      {"a handler", [](zynCommDevice*) { return 1; }, 1, plat::kErrorIoIncomplete},
      {"no handler", nullptr, 0, plat::kErrorIoPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_->setFault(IOCTL_BULK_READ, Fault{.hang = true});
    device_->timeout = 30;
    device_->timeoutHandler = c.handler;
    const size_t before = driver_->count(IOCTL_RESET_DEVICE);
    {
      std::vector<uint8_t> buffer(64, 0xEE);
      uint32_t bytes = 7;
      EXPECT_EQ(zynCommBulkRead(device_, 0, 2, 2, buffer.data(), 64, &bytes, nullptr), 0);
      EXPECT_EQ(plat::GetLastError(), c.error);
      EXPECT_EQ(driver_->count(IOCTL_RESET_DEVICE) - before, c.resets);
      EXPECT_EQ(driver_->running(), 0) << "the timed-out read has ended";
    }
    driver_->setFault(IOCTL_BULK_READ, Fault{});
    driver_->queueRead(2, {4, 5});
    uint8_t again[8] = {};
    uint32_t bytes = 0;
    ASSERT_EQ(zynCommBulkRead(device_, 0, 2, 2, again, sizeof again, &bytes, nullptr), 1);
    EXPECT_EQ(bytes, 2u);
    EXPECT_EQ(again[1], 5);
  }
}

// The reset itself hangs too; the count of 1 shows that it is tried once and not again, and the
// call still returns 0 with nothing left running.
TEST_F(Transport, HangingResetAfterATimeOutIsNotRetried) {
  driver_->setFault(IOCTL_BULK_READ, Fault{.hang = true});
  driver_->setFault(IOCTL_RESET_DEVICE, Fault{.hang = true});
  device_->timeout = 20;
  uint8_t buffer[8];
  uint32_t bytes = 0;
  EXPECT_EQ(zynCommBulkRead(device_, 0, 2, 2, buffer, sizeof buffer, &bytes, nullptr), 0);
  EXPECT_EQ(driver_->count(IOCTL_RESET_DEVICE), 1u);
  EXPECT_EQ(driver_->running(), 0);
}

TEST_F(Transport, CancelledOverlappedReadLeavesItsRecordReusable) {
  plat::Event event = plat::Event::Create("", true, false);
  ZYN_OVERLAPPED ol;
  ol.event = &event;
  uint8_t buffer[16];
  uint32_t bytes = 0;
  // For an overlapped read, a return of 1 means the read was started. With no data queued it stays
  // pending: a result taken without waiting gives kErrorIoIncomplete, and after zynCommCancelIo a
  // waiting result gives kErrorOperationAborted.
  ASSERT_EQ(zynCommBulkRead(device_, 0, 2, 2, buffer, sizeof buffer, &bytes, &ol), 1) << "pending is success";
  EXPECT_EQ(zynGetOverlappedResult(device_, &ol, &bytes, 0), 0);
  EXPECT_EQ(plat::GetLastError(), plat::kErrorIoIncomplete);
  ASSERT_EQ(zynCommCancelIo(device_), 1);
  EXPECT_EQ(zynGetOverlappedResult(device_, &ol, &bytes, 1), 0);
  EXPECT_EQ(plat::GetLastError(), plat::kErrorOperationAborted);

  // The same ZYN_OVERLAPPED and event are used again after the cancel, and the event must be
  // signalled for the new read.
  driver_->queueRead(2, {5, 6});
  ASSERT_EQ(zynCommBulkRead(device_, 0, 2, 2, buffer, sizeof buffer, &bytes, &ol), 1);
  ASSERT_EQ(plat::Wait(event, 10000), plat::WaitStatus::Signaled);
  ASSERT_EQ(zynGetOverlappedResult(device_, &ol, &bytes, 0), 1);
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(buffer[1], 6);

  // Overlapped vendor transfers start the same way.
  driver_->setVendorReply({1, 2, 3, 4});
  ASSERT_EQ(zynCommVendorRead(device_, 0, 0, 0, 0, 0, buffer, 4, &ol), 1);
  ASSERT_EQ(zynGetOverlappedResult(device_, &ol, &bytes, 1), 1);
  EXPECT_EQ(bytes, 4u);
}

// Unplugging while an overlapped read is pending fails that read with kErrorDeviceNotConnected.
// The later reset and read on the same device object also return 0, and no request is left
// running.
TEST_F(Transport, UnplugMidTransferFailsItAndEveryLaterOne) {
  ZYN_OVERLAPPED ol;
  uint8_t buffer[16];
  uint32_t bytes = 0;
  ASSERT_EQ(zynCommBulkRead(device_, 0, 2, 2, buffer, sizeof buffer, &bytes, &ol), 1);
  ASSERT_TRUE(plat::SimulatedBus::Unplug(path_));
  EXPECT_EQ(zynGetOverlappedResult(device_, &ol, &bytes, 1), 0);
  EXPECT_EQ(plat::GetLastError(), plat::kErrorDeviceNotConnected);
  EXPECT_EQ(zynCommResetDevice(device_), 0);
  EXPECT_EQ(zynCommBulkRead(device_, 0, 2, 2, buffer, sizeof buffer, &bytes, &ol), 0);
  EXPECT_EQ(driver_->running(), 0);
}

TEST_F(Transport, SimpleConfigurationChangesOnlyWhatDiffers) {
  struct Case {
    const char* name;
    bool configured;
    uint32_t index, interface, alt;
    uint32_t recordBytes;
    int result;
    size_t selects;
  };
  // The selects column counts both the preselect request and the select request. A select happens
  // only when the device is not configured or its configuration index or alternate setting
  // differs. A record of 2056 bytes or of none makes the call return 0 with no select, and every
  // case releases the configuration lock exactly once.
  const Case cases[] = {
      {"not configured", false, 1, 0, 0, ZYN_CONFIG_RECORD_BYTES, 1, 1},
      {"already as wanted", true, 1, 0, 0, ZYN_CONFIG_RECORD_BYTES, 1, 0},
      {"another alternate setting", true, 1, 0, 1, ZYN_CONFIG_RECORD_BYTES, 1, 1},
      {"another configuration", true, 2, 0, 0, ZYN_CONFIG_RECORD_BYTES, 1, 1},
      {"a short record", true, 2, 0, 0, 2056, 0, 0},
      {"an empty record", true, 2, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    driver_->setConfiguration(c.configured, c.index, c.interface, c.alt);
    driver_->setSelectedConfigurationBytes(c.recordBytes);
    const size_t preselects = driver_->count(IOCTL_PRESELECT_CONFIGURATION);
    const size_t selects = driver_->count(IOCTL_SELECT_CONFIGURATION);
    const size_t releases = driver_->count(IOCTL_RELEASE_CONFIG_LOCK);
    EXPECT_EQ(zynCommSelectSimpleConfiguration(device_, 1, 0, 0), c.result) << c.name;
    EXPECT_EQ(driver_->count(IOCTL_PRESELECT_CONFIGURATION) - preselects, c.selects) << c.name;
    EXPECT_EQ(driver_->count(IOCTL_SELECT_CONFIGURATION) - selects, c.selects) << c.name;
    EXPECT_EQ(driver_->count(IOCTL_RELEASE_CONFIG_LOCK) - releases, 1u) << c.name << ": the lock is released";
  }
  // What was selected is now the device's configuration.
  driver_->setSelectedConfigurationBytes(ZYN_CONFIG_RECORD_BYTES);
  driver_->setConfiguration(false, 0, 0, 0);
  // With the device unconfigured, the first call selects 3/0/2; the second, identical call issues
  // no select request.
  ASSERT_EQ(zynCommSelectSimpleConfiguration(device_, 3, 0, 2), 1);
  const size_t selects = driver_->count(IOCTL_SELECT_CONFIGURATION);
  ASSERT_EQ(zynCommSelectSimpleConfiguration(device_, 3, 0, 2), 1);
  EXPECT_EQ(driver_->count(IOCTL_SELECT_CONFIGURATION), selects);
}

// The expected text holds one input line of the six input words, written in hex in host byte
// order, and one output line of the reply bytes followed by their count. The reset moves no bytes
// and writes no line, and the reset made after the log is closed adds nothing.
TEST_F(Transport, RawLogWritesInputAndOutputLines) {
  const std::string file = ::testing::TempDir() + "zynusb_raw_" + std::to_string(getpid()) + ".txt";
  ASSERT_EQ(zynCommSetRawOutputFile(file.c_str()), 1);
  driver_->setVendorReply({0xAB, 0x01});
  uint8_t buffer[2];
  ASSERT_EQ(zynCommVendorRead(device_, 1, 0x10, 0, 0, 0xFFFFFFFF, buffer, 2, nullptr), 1);
  ASSERT_EQ(zynCommResetDevice(device_), 1) << "no bytes either way: no line";
  ASSERT_EQ(zynCommSetRawOutputFile(""), 1);
  ASSERT_EQ(zynCommResetDevice(device_), 1) << "after the log is closed";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            ">2236524 01000000100000000000000000000000ffffffff00000000\n"
            ">2236524 ab01 2\n");
  std::remove(file.c_str());
  // A null name is accepted, and so is a name that cannot be opened: both return 1 and leave
  // logging off.
  EXPECT_EQ(zynCommSetRawOutputFile(nullptr), 1);
  EXPECT_EQ(zynCommSetRawOutputFile("/nonexistent-folder/raw.txt"), 1) << "no file, no failure";
  EXPECT_EQ(zynCommResetDevice(device_), 1);
}

// The raw log holds every byte the sensor sends, the print's lines among
// them: a file of the user's alone, never one another user put at the name.
TEST_F(Transport, RawLogIsANewFileOfTheUsersOwn) {
  // Mode 01777 makes the folder writable by everyone with the sticky bit set. The umask is set to
  // 0 so that a mode of 0600 can only come from the library. The first round creates the file and
  // the second opens the user's existing file again.
  const std::filesystem::path folder = fp_testing::FreshFolder("raw");
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  driver_->setVendorReply({0xAB, 0x01});
  uint8_t buffer[2];
  const mode_t umask = ::umask(0);
  for (int round = 0; round < 2; ++round) {  // a free name, then the user's own file
    ASSERT_EQ(zynCommSetRawOutputFile((folder / "mine.txt").c_str()), 1);
    ASSERT_EQ(zynCommVendorRead(device_, 1, 0x10, 0, 0, 0xFFFFFFFF, buffer, 2, nullptr), 1);
    ASSERT_EQ(zynCommSetRawOutputFile(""), 1);
    EXPECT_EQ(fp_testing::ModeOf(folder / "mine.txt"), 0600u);
  }
  ::umask(umask);
  // A file that belongs to another user is not used: setting it returns 1, and the file must still
  // belong to that user afterwards.
  if (!fp_testing::MakeAnotherUsersFile(folder / "theirs.txt")) GTEST_SKIP() << "needs root to give a file to another user";
  EXPECT_EQ(zynCommSetRawOutputFile((folder / "theirs.txt").c_str()), 1) << "no file, no failure";
  ASSERT_EQ(zynCommVendorRead(device_, 1, 0x10, 0, 0, 0xFFFFFFFF, buffer, 2, nullptr), 1);
  ASSERT_EQ(zynCommSetRawOutputFile(""), 1);
  EXPECT_TRUE(fp_testing::IsStillAnotherUsersFile(folder / "theirs.txt"));
}

// One thread keeps making vendor reads while this thread switches the log between two files 200
// times; every line in either file must still match one of the two whole lines of a vendor read.
TEST_F(Transport, RawLogSwitchesSafelyWhileTransfersRun) {
  const std::string base = ::testing::TempDir() + "zynusb_raw_switch_" + std::to_string(getpid());
  const std::string files[2] = {base + "_a.txt", base + "_b.txt"};
  driver_->setVendorReply({0x5A, 0xA5, 0x0F});
  std::atomic<bool> stop{false};
  std::thread transfers([&] {
    uint8_t buffer[3];
    while (!stop) EXPECT_EQ(zynCommVendorRead(device_, 1, 2, 3, 4, 5, buffer, 3, nullptr), 1);
  });
  for (int i = 0; i < 200; ++i) zynCommSetRawOutputFile(files[i % 2].c_str());
  stop = true;
  transfers.join();
  zynCommSetRawOutputFile("");
  // Every line is whole: an input line or an output line of the vendor read.
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
      EXPECT_TRUE(line == ">2236524 010000000200000003000000040000000500000000000000" || line == ">2236524 5aa50f 3")
          << line;
    std::remove(file.c_str());
  }
}

// Each case must return 0. They include connecting a device that is already connected, connecting
// to a path that is not plugged, and a set-feature request that the driver fails with error 31.
TEST_F(Transport, BadArgumentsFailWithoutHarm) {
  zynCommDevice* unconnected = zynCommNewDevice(nullptr);
  ASSERT_NE(unconnected, nullptr);
  uint8_t buffer[32];
  uint32_t bytes = 0;
  ZYN_OVERLAPPED ol;
  struct Case { const char* name; std::function<int()> call; };
  const Case cases[] = {
      {"connect null device", [&] { return zynCommConnectDevice(nullptr, path_.c_str()); }},
      {"connect null path", [&] { return zynCommConnectDevice(unconnected, nullptr); }},
      {"connect twice", [&] { return zynCommConnectDevice(device_, path_.c_str()); }},
      {"connect to nothing", [&] { return zynCommConnectDevice(unconnected, "\\\\?\\zynsim#missing"); }},
      {"bulk read null device", [&] { return zynCommBulkRead(nullptr, 0, 2, 2, buffer, 4, &bytes, nullptr); }},
      {"bulk read null buffer", [&] { return zynCommBulkRead(device_, 0, 2, 2, nullptr, 4, &bytes, nullptr); }},
      {"bulk read null counter", [&] { return zynCommBulkRead(device_, 0, 2, 2, buffer, 4, nullptr, nullptr); }},
      {"bulk read unconnected", [&] { return zynCommBulkRead(unconnected, 0, 2, 2, buffer, 4, &bytes, nullptr); }},
      {"overlapped read unconnected", [&] { return zynCommBulkRead(unconnected, 0, 2, 2, buffer, 4, &bytes, &ol); }},
      {"bulk write null buffer", [&] { return zynCommBulkWrite(device_, 0, 1, 0, nullptr, 4, nullptr); }},
      {"vendor read null buffer", [&] { return zynCommVendorRead(device_, 0, 0, 0, 0, 0, nullptr, 4, nullptr); }},
      {"vendor write null device", [&] { return zynCommVendorWrite(nullptr, 0, 0, 0, 0, 0, buffer, 4, nullptr); }},
      {"descriptor null buffer", [&] { return zynCommGetDeviceDescriptor(device_, nullptr); }},
      {"reset null device", [&] { return zynCommResetDevice(nullptr); }},
      {"reset unconnected", [&] { return zynCommResetDevice(unconnected); }},
      {"cancel unconnected", [&] { return zynCommCancelIo(unconnected); }},
      {"result unconnected", [&] { return zynGetOverlappedResult(unconnected, &ol, &bytes, 0); }},
      {"result of no request", [&] { return zynGetOverlappedResult(device_, nullptr, &bytes, 0); }},
      {"select on null device", [&] { return zynCommSelectSimpleConfiguration(nullptr, 1, 0, 0); }},
      {"next of null iterator", [&] { return zynCommNextDevice(nullptr); }},
      {"friendly name into null", [&] { return zynCommGetFriendlyName(path_.c_str(), nullptr); }},
      {"a code the driver refuses", [&] { driver_->setFault(IOCTL_SET_FEATURE, Fault{.error = 31});
                                          return zynCommSetFeature(device_, 1, 2, 3); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), 0) << c.name;

  // A filter longer than the filter buffer is cut, not overrun, and matches nothing here.
  const std::string longFilter(10000, 'O');
  zynCommDeviceIterator* it = zynCommNewDeviceIterator(longFilter.c_str());
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(zynCommNextDevice(it), 0);
  zynCommDeleteDeviceIterator(it);

  // The selective-suspend codes the service sends on the handle itself.
  auto* file = static_cast<plat::DeviceFile*>(device_->hDevice);
  for (uint32_t code : {zyndriver::kIoctlDisableSelectiveSuspend, zyndriver::kIoctlEnableSelectiveSuspend}) {
    EXPECT_TRUE(file->Control(code, nullptr, 0, nullptr, 0, &bytes, nullptr)) << code;
    EXPECT_EQ(driver_->count(code), 1u) << code;
  }
  zynCommDeleteDevice(unconnected);
  // Deleting a null device or a null iterator is accepted, and the test goes on.
  zynCommDeleteDevice(nullptr);
  zynCommDeleteDeviceIterator(nullptr);
}

}  // namespace
