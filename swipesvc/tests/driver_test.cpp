// The swipe-sensor driver against the simulated sensor, through the real
// transport library (loaded by name) and the simulated bus: configuration,
// command framing, print reads synchronous and asynchronous, abort, cancel
// and reuse, and a device unplugged in the middle of a read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "plat/clock.h"
#include "protocol.h"
#include "test_support.h"
#include "vutil/persistent_setting.h"
#include "zyn101_sensor.h"
#include "zyndriver/swipe_sensor.h"

namespace zynsvc {
namespace {

// Each test gets its own simulated sensor, plugged at a path made from the test's name, so no test
// sees another's bus requests, parameters or faults. SetUp plugs it and attaches the simulator,
// and TearDown unplugs it before the private root is torn down, in the reverse of SetUp's order.
class Driver : public vutil::testing::PrivateRoot {
 protected:
  void SetUp() override {
    PrivateRoot::SetUp();
    path_ = std::string("\\\\?\\zynsim#driver_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    bus_ = zyndriver::plugSensor(path_, "Ostrel Sensor");
    // A fatal failure here returns from SetUp, and gtest then skips the test body, so no test runs
    // against a null bus.
    ASSERT_TRUE(bus_);
    sim_ = zyndriver::SimulatedSwipeSensor::attach(bus_);
  }
  void TearDown() override {
    plat::SimulatedBus::Unplug(path_);
    PrivateRoot::TearDown();
  }
  // Builds a driver for unit 0 on this test's path through the named transport library, but does
  // not open it; tests that need to look at open() itself start from here.
  std::unique_ptr<zyn101Sensor_zynsvc> make() {
    return std::make_unique<zyn101Sensor_zynsvc>(nullptr, "zynusb.DLL", "Ostrel Sensor", path_, 0);
  }
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
  // returning void; a failed open still hands back the driver, and the test fails later.
  // skipConfigure is passed through as open()'s fourth argument.
  std::unique_ptr<zyn101Sensor_zynsvc> opened(bool skipConfigure = false) {
    auto driver = make();
    int32_t status = 0;
    EXPECT_TRUE(driver->open(&status, 0, false, skipConfigure)) << status;
    EXPECT_EQ(status, kStatusPrintReady);
    return driver;
  }
  // The commands the sensor was sent, in order.
  std::vector<std::vector<uint8_t>> commands() const {
    // Takes the data of each bulk write whose input is at least 8 bytes and has a zero at index 4;
    // every other request on the bus is left out.
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : bus_->requests())
      if (r.code == IOCTL_BULK_WRITE && r.input.size() >= 8 && r.input[4] == 0) out.push_back(r.data);
    return out;
  }
  // A command frame starts with a 4-byte sequence number (checked at the end of the framing test)
  // followed by the 16-bit code at offset 4, so a frame needs at least 6 bytes to be matched by
  // code.
  std::vector<std::vector<uint8_t>> commandsOf(uint16_t code) const {
    std::vector<std::vector<uint8_t>> out;
    for (auto& c : commands())
      if (c.size() >= 6 && get16(c.data() + 4) == code) out.push_back(c);
    return out;
  }
  // Written in binary mode so the "\r\n" line ends reach the driver exactly as typed; each call
  // with the same name truncates and replaces the file the last case wrote.
  std::string writeFile(const char* name, const std::string& text) {
    const auto file = root_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }

  std::string path_;
  std::shared_ptr<zyndriver::SimulatedDriver> bus_;
  std::shared_ptr<zyndriver::SimulatedSwipeSensor> sim_;
};

// A configuration text with one ZYN131 section; `extra` lines go into it.
std::string configText(const std::string& extra) {
  // The first six bytes, "46=2\r\n", are the chip line on their own, which is why the decimal-chip
  // case can swap in "46=0x2\r\n" with substr(6) and keep everything else the same.
  return "46=2\r\n3 72\r\n39=\"ZYN131 test\"\r\n17=4\r\n38=270>100:271\r\n37=0x100,0\r\n10=2\r\n11=241\r\n12=242\r\n"
         "13=267\r\n29=268\r\n30=269\r\n32=0\r\n33=1\r\n47=270\r\n48=271\r\n85=8\r\n" +
         extra;
}

TEST_F(Driver, OpenConfiguresFromTheBuiltInTextAndDownloadsThePatch) {
  auto driver = opened();
  EXPECT_TRUE(driver->configured());
  EXPECT_EQ(driver->configureStatus(), kStatusPrintReady);
  EXPECT_EQ(driver->modelName(), "ZYN131 (simulated)");
  EXPECT_EQ(driver->sensorId(), 4);
  EXPECT_EQ(driver->chipType(), 2);
  EXPECT_EQ(sim_->parameter(11), 241) << "the section's parameters reach the sensor";
  bool isp = true;
  uint16_t major = 0, minor = 0, build = 9;
  driver->firmwareVersion(isp, major, minor, build);
  // Joining the parts as major * 100 + minor, 372 holds for major 3 and minor 72, the same pair
  // that the configuration text's "3 72" line carries.
  EXPECT_EQ(major * 100 + minor, 372);
  EXPECT_EQ(build, 0);

  // The patch 3 72 1 applies to build 0: its records at 0x100 (16 bytes) and
  // 0x200 (4 bytes), the empty one at 0x180 sends nothing, then the start.
  const auto patches = commandsOf(kCmdDownloadPatch);
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(get16(patches[0].data() + 6), 0x100);
  EXPECT_EQ(get16(patches[0].data() + 8), 16);
  EXPECT_EQ(patches[0][10], 0x90);
  // 26 bytes is a 10-byte header (sequence 4, code 2, address 2, length 2) followed by the 16 data
  // bytes; the first data byte sits at offset 10.
  EXPECT_EQ(patches[0].size(), 26u);
  EXPECT_EQ(get16(patches[1].data() + 6), 0x200);
  // 14 bytes is the same 10-byte header plus this record's 4 data bytes.
  EXPECT_EQ(patches[1].size(), 14u);
  EXPECT_EQ(patches[2].size(), 510u) << "patch start";
  EXPECT_EQ(get16(patches[2].data() + 8), 0);

  // A configured driver is not configured again.
  const size_t before = commands().size();
  auto text = openConfigText();
  // The call must return ready without sending a single command, which is why the count taken
  // before it has to match the count after it.
  EXPECT_EQ(driver->configure(text.get(), false), kStatusPrintReady);
  EXPECT_EQ(commands().size(), before);
}

TEST_F(Driver, AnUnconfiguredSensorIsMatchedByScanLineAndGpioMask) {
  struct Case {
    int16_t gpio;
    bool opens;
    int32_t status;
    int16_t sensorId;
  };
  const Case cases[] = {{0, true, kStatusPrintReady, 4}, {0x100, false, 113, 0}};
  for (const Case& c : cases) {
    // Both parameters are set again before each driver is made, so every case starts from a sensor
    // whose id is 0 and whose only difference is the mask value.
    sim_->setParameter(17, 0);
    sim_->setParameter(9, c.gpio);
    auto driver = make();
    int32_t status = 0;
    EXPECT_EQ(driver->open(&status, 0, false, false), c.opens) << c.gpio;
    EXPECT_EQ(status, c.status) << c.gpio;
    EXPECT_EQ(sim_->parameter(17), c.sensorId) << c.gpio;
  }
  // With flash updates disabled an unmatched sensor opens, unconfigured, its status kept.
  auto driver = make();
  int32_t status = 0;
  // The third argument is true; the sensor still carries the non-matching 0x100 mask from the last
  // case, so open succeeds while configureStatus keeps the 113 that a normal open reports.
  EXPECT_TRUE(driver->open(&status, 0, true, false));
  EXPECT_FALSE(driver->configured());
  EXPECT_EQ(driver->configureStatus(), 113);
}

TEST_F(Driver, AReplacingFileServesAndAMalformedOneFails) {
  struct Case {
    const char* name;
    std::string text;
    bool opens;
    int32_t status;
    const char* model;
  };
  const Case cases[] = {
      {"replacing file", configText("22=7\r\n"), true, kStatusPrintReady, "ZYN131 test"},
      {"no block for the chip", "46=10\r\n3 72\r\n39=\"x\"\r\n17=4\r\n", false, 115, "unknown"},
      {"a block's chip type is decimal", "46=0x2\r\n" + configText("").substr(6), false, 115, "unknown"},
      {"section without 17=", "46=2\r\n3 72\r\n39=\"x\"\r\n38=1>10:0\r\n", false, 112, "x"},
      {"no section with the id", "46=2\r\n3 72\r\n39=\"x\"\r\n17=6\r\n38=1>1:0\r\n37=0,0\r\n", false, 112, "x"},
      {"text ends in the patch area", "46=2\r\n3 72\r\npatch 3 71 1\r\n", false, 112, "unknown"},
      {"patch body cut short", "46=2\r\n3 72\r\npatch 3 72 1\r\n\x02$A0000,$A0100,01 02", false, 112, "unknown"},
      {"patch without patch_init", "46=2\r\n3 72\r\npatch 3 72 1\r\n\x02$A0000,$A0100,01\x03$S0000,\r\n39=\"x\"\r\n",
       false, 112, "unknown"},
  };
  for (const Case& c : cases) {
    // Each case points the Config setting at a freshly rewritten zyn101.txt, and the driver reads
    // it when it opens, so the cases never see one another's text.
    vutil::PersistentSetting("Zyn101", "Config", "").assign(writeFile("zyn101.txt", c.text));
    auto driver = make();
    int32_t status = 0;
    EXPECT_EQ(driver->open(&status, 0, false, false), c.opens) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(driver->modelName(), c.model) << c.name;
  }
  // The setting names a file that was never written; the driver falls back to the built-in text,
  // so the simulated model name comes back.
  vutil::PersistentSetting("Zyn101", "Config", "").assign(std::string((root_ / "missing.txt").string()));
  auto driver = opened();
  EXPECT_EQ(driver->modelName(), "ZYN131 (simulated)") << "a missing file leaves the built-in text";
}

// A sensor that lost its configuration is matched by its sections' range
// lines: one that cannot be read, or that names columns outside the line, is a
// corrupt configuration, not a model that does not fit.
TEST_F(Driver, AMalformedRangeLineIsACorruptConfiguration) {
  const char* const ranges[] = {"270>100", "270=100:271", "270>100:288", "300-271>100:270", "abc"};
  for (const char* range : ranges) {
    // Parameters 17 and 9 are cleared before each range is tried, so the driver always has to
    // match a section by its range line; a 17 still at 0 afterwards shows that no section was
    // chosen.
    sim_->setParameter(17, 0);
    sim_->setParameter(9, 0);
    const std::string text = std::string("46=2\r\n3 72\r\n39=\"x\"\r\n17=4\r\n38=") + range +
                             "\r\n37=0x100,0\r\n10=2\r\n11=241\r\n";
    vutil::PersistentSetting("Zyn101", "Config", "").assign(writeFile("zyn101.txt", text));
    auto driver = make();
    int32_t status = 0;
    EXPECT_FALSE(driver->open(&status, 0, false, false)) << range;
    EXPECT_EQ(status, kStatusConfigCorrupt) << range;
    EXPECT_EQ(sim_->parameter(17), 0) << range << ": no model was chosen";
  }
}

TEST_F(Driver, EveryCommandIsFramedWithItsSequenceNumber) {
  auto driver = opened(true);
  // Starting at 0xFFFFFFFF, SetParam is sent with 0xFFFFFFFF and GetParam with 0, which leaves 1
  // as the next number.
  driver->setNextSequenceNumber(0xFFFFFFFFu);
  int16_t value = 0;
  uint32_t word = 0;
  EXPECT_TRUE(driver->SetParam(90, 133));
  EXPECT_TRUE(driver->GetParam(90, &value));
  EXPECT_EQ(value, 133);
  EXPECT_EQ(driver->nextSequenceNumber(), 1u) << "the sequence number wraps to 0 and goes on";
  EXPECT_TRUE(driver->Poke(0xFF9006, 0xA1B2, 2));
  EXPECT_TRUE(driver->Peek(0xFF9006, &word, 2));
  EXPECT_EQ(word, 0xA1B2u);
  uint16_t leds[40];
  for (uint16_t i = 0; i < 40; ++i) leds[i] = static_cast<uint16_t>(i + 1);
  EXPECT_TRUE(driver->ledStates(leds, 40));
  EXPECT_TRUE(driver->ledStates(leds, 3));
  EXPECT_TRUE(driver->ledEvent(1, 2));
  vutil::VString info;
  EXPECT_TRUE(driver->sensorInformation(&info));
  EXPECT_STREQ(info.text(), "No errors detected (0/0/0/0/0/0/0/0/0/0/0/0/0), serial #1234, BC chip");
  EXPECT_TRUE(driver->reset());

  struct Case {
    uint16_t code;
    size_t length;
  };
  // Expected lengths include the 6-byte sequence-and-code header: SetParam 10 is 6 + id 2 + value
  // 2, GetParam 8 is 6 + id 2, and LedStates 70 is 6 + 32 values of 2 bytes.
  const Case cases[] = {{kCmdSetParam, 10}, {kCmdGetParam, 8}, {kCmdPoke, 15}, {kCmdPeek, 11},
                        {kCmdLedStates, 70}, {kCmdLedEvent, 8}, {kCmdGetConfiguration, 6}, {kCmdReset, 6}};
  for (const Case& c : cases) {
    const auto sent = commandsOf(c.code);
    ASSERT_FALSE(sent.empty()) << commandName(c.code);
    EXPECT_EQ(sent.back().size(), c.length) << commandName(c.code);
  }
  const auto states = commandsOf(kCmdLedStates);
  ASSERT_EQ(states.size(), 2u);
  // Offset 6 + 2 * 31 is the 32nd value, i + 1 = 32 for i = 31; the other eight of the 40 values
  // are never sent.
  EXPECT_EQ(get16(states[0].data() + 6 + 2 * 31), 32) << "the first 32 of 40 values";
  // The second frame, sent with a count of 3, carries 1, 2, 3 in its first three slots and zeros
  // in the slots after them.
  EXPECT_EQ(get16(states[1].data() + 6 + 2 * 2), 3);
  EXPECT_EQ(get16(states[1].data() + 6 + 2 * 3), 0) << "then zeros";
  const auto sets = commandsOf(kCmdSetParam);
  uint32_t first = 0;
  // The sequence number is read with memcpy, in host byte order, from the first four bytes of the
  // last SetParam frame.
  std::memcpy(&first, sets.back().data(), 4);
  EXPECT_EQ(first, 0xFFFFFFFFu);

  // Refused and short replies.
  EXPECT_FALSE(driver->GetParam(122, &value)) << "beyond the sensor's ids";
  EXPECT_FALSE(driver->Peek(0, &word, 5)) << "width 5";
  // The fault cuts the next bulk read short, so only 10 of the 12 reply bytes come back, as the
  // status check below expects.
  bus_->setFault(IOCTL_BULK_READ, zyndriver::Fault{false, 0, 2});
  uint8_t command[11] = {0, 0, 0, 0, kCmdPeek, 0, 0, 0, 0, 0, 1};
  uint8_t reply[12];
  int32_t status = 0;
  // A hand-built Peek frame with sequence number 0; the return value is the number of reply bytes
  // received.
  EXPECT_EQ(driver->sendReceiveMessage(&status, command, sizeof command, reply, sizeof reply, -1), 10u);
  EXPECT_EQ(status, kStatusSensorDisconnected) << "10 of 12 bytes";
  // A default-built Fault takes the fault off again, so the later exchanges read normally.
  bus_->setFault(IOCTL_BULK_READ, zyndriver::Fault{});
  // A stale reply waiting on the pipe does not match the sequence number.
  bus_->queueRead(zyndriver::kReplyPipe, std::vector<uint8_t>(12, 0xEE));
  EXPECT_EQ(driver->sendReceiveMessage(&status, command, sizeof command, reply, sizeof reply, -1), 0u);
  EXPECT_EQ(status, 129);
}

// A command's time-out is the time in ms, 0 included; only -1 stands for the
// sensor's default (2,000 ms).
TEST_F(Driver, OnlyMinusOneStandsForTheDefaultCommandTimeOut) {
  const std::filesystem::path file = root_ / "trace.out";
  // Transport-channel trace lines go to trace.out, and the setting on the next line turns on
  // tracing of each exchange, each line ending in its time-out.
  vutil::testing::traceToFile(file, vutil::kChTransport);
  vutil::PersistentSetting("IoTransaction", "trace", 0).assign(1);  // the exchanges are traced
  auto driver = opened(true);
  struct Case {
    int32_t given;
    const char* traced;
  };
  // Time-out 0 last: its reply is not waited for and would stand in the pipe.
  const Case cases[] = {{-2, "time-out 4294967294"}, {-1, "time-out 2000"}, {5000, "time-out 5000"}, {0, "time-out 0"}};
  for (const Case& c : cases) {
    uint8_t command[8] = {0, 0, 0, 0, kCmdGetParam, 0, 17, 0};
    uint8_t reply[10];
    int32_t status = 0;
    driver->sendReceiveMessage(&status, command, sizeof command, reply, sizeof reply, c.given);
  }
  vutil::deleteGlobal();
  std::ifstream in(file);
  std::vector<std::string> exchanges;
  for (std::string line; std::getline(in, line);)
    if (line.find("swapMessages code 4,") != std::string::npos) exchanges.push_back(line);
  // Exchange lines are matched to cases by order, one "swapMessages code 4," line for each call,
  // which is why the cases must run in the order the trace is expected.
  ASSERT_EQ(exchanges.size(), sizeof cases / sizeof cases[0]);
  for (size_t i = 0; i < exchanges.size(); ++i)
    EXPECT_TRUE(exchanges[i].ends_with(cases[i].traced)) << cases[i].given << ": " << exchanges[i];
}

TEST_F(Driver, ClosedAndMissingSensorsAnswerWithStatuses) {
  auto driver = make();
  uint8_t command[8] = {0, 0, 0, 0, kCmdGetParam, 0, 17, 0};
  uint8_t reply[10];
  int32_t status = 0;
  // Not opened yet (or closed again): the transport has no device.
  EXPECT_EQ(driver->sendReceiveMessage(&status, command, sizeof command, reply, sizeof reply, -1), 0u);
  EXPECT_EQ(status, kStatusSensorDisconnected) << "not open";
  int32_t openStatus = 0;
  // Opened with skipConfigure true, so close() below undoes an open that sent no configuration.
  ASSERT_TRUE(driver->open(&openStatus, 0, false, true));
  driver->close();
  EXPECT_EQ(driver->sendReceiveMessage(&status, command, sizeof command, reply, sizeof reply, -1), 0u);
  EXPECT_EQ(status, kStatusSensorDisconnected) << "closed";
  // Closed for business (as the driver goes): no exchange at all.
  {
    auto going = make();
    // Called on a driver that was never opened; after it, an exchange reports kStatusSensorDeleted
    // instead of kStatusSensorDisconnected.
    going->closeForBusiness();
    EXPECT_EQ(going->sendReceiveMessage(&status, command, sizeof command, reply, sizeof reply, -1), 0u);
    EXPECT_EQ(status, kStatusSensorDeleted) << "closed for business";
  }
  ASSERT_TRUE(driver->open(&openStatus, 0, false, true));
  // A second open on the open unit answers ready even with skipConfigure false, and configured()
  // shows it sent no configuration.
  EXPECT_TRUE(driver->open(&openStatus, 0, false, false));
  EXPECT_EQ(openStatus, kStatusPrintReady) << "already open on the same unit";
  EXPECT_FALSE(driver->configured()) << "and not configured again";

  zyn101Sensor_zynsvc absent(nullptr, "zynusb.DLL", "Ostrel Sensor", "\\\\?\\zynsim#nobody", 0);
  EXPECT_FALSE(absent.open(&openStatus, 0, false, true));
  // With a library name that does not load, no units are found and open fails.
  zyn101Sensor_zynsvc noLibrary(nullptr, "nosuchzyn.DLL", "Ostrel Sensor", path_, 0);
  EXPECT_EQ(noLibrary.unitsAvailable(), 0);
  EXPECT_FALSE(noLibrary.open(&openStatus, 0, false, true));
}

// The information text ends with the chip the sensor reports now, asked twice
// when the first read fails; no answer at all is a sensor out of reach.
TEST_F(Driver, TheSensorInformationEndsWithTheChipTheSensorReports) {
  auto driver = opened(true);
  struct Case {
    const char* name;
    int16_t chip;
    int refusedReads;
    const char* ending;
  };
  const Case cases[] = {
      {"a BC chip", 2, 0, ", BC chip"},
      {"the second read answers", 9, 1, ", BB-250 chip"},
      {"no chip", 0, 0, ", communications lost to sensor"},
      {"neither read answers", 2, 2, ", communications lost to sensor"},
      {"a chip type of no known chip", 12, 0, ", failed to get chip type"},
  };
  for (const Case& c : cases) {
    // The case sets both the chip parameter and how many reads of it are refused; a refused first
    // read is followed by a second read.
    sim_->setParameter(46, c.chip);
    sim_->refuseParameterReads(46, c.refusedReads);
    vutil::VString info;
    ASSERT_TRUE(driver->sensorInformation(&info)) << c.name;
    EXPECT_TRUE(std::string(info.text()).ends_with(std::string("serial #1234") + c.ending))
        << c.name << ": " << info.text();
  }
}

// A driver opened for another unit than it was made for talks to that unit's
// device through that unit's transport: without a device name the transport
// finds the device by the unit's place among the sensors.
TEST_F(Driver, ADriverOpenedForAnotherUnitTalksToThatUnitsDevice) {
  struct Plugged {
    std::string path;
    // Default member initialisers run in declaration order, so path is set before plugSensor uses
    // it and bus is set before attach uses it.
    std::shared_ptr<zyndriver::SimulatedDriver> bus = zyndriver::plugSensor(path, "Ostrel Sensor");
    std::shared_ptr<zyndriver::SimulatedSwipeSensor> sim = zyndriver::SimulatedSwipeSensor::attach(bus);
    ~Plugged() { plat::SimulatedBus::Unplug(path); }
  } second{path_ + "_second"};
  auto deviceOf = [](uint32_t madeFor, uint32_t openedFor) {
    // An empty device name leaves the transport to find the device by unit number; madeFor only
    // sets the unit the driver was built for.
    zyn101Sensor_zynsvc driver(nullptr, "zynusb.DLL", "Ostrel Sensor", "", madeFor);
    int32_t status = 0;
    EXPECT_TRUE(driver.open(&status, openedFor, false, true)) << madeFor << " opened for " << openedFor;
    int16_t value = 0;
    EXPECT_TRUE(driver.GetParam(17, &value)) << madeFor << " opened for " << openedFor;
    return driver.transport()->deviceName();
  };
  const std::string unit0 = deviceOf(0, 0), unit1 = deviceOf(1, 1);
  ASSERT_NE(unit0, unit1);
  // Built for unit 0 but opened for unit 1, the driver reaches unit 1's device, so the unit given
  // to open() decides which device is used.
  EXPECT_EQ(deviceOf(0, 1), unit1);
  EXPECT_EQ(deviceOf(1, 0), unit0);
}

TEST_F(Driver, TheManualCalibrationFileIsAppliedOnlyWhenAllItsValuesParse) {
  // Builds count comma-separated hex items, item i being 0x1C0 + i (values(3) gives
  // "1c1,1c2,1c3"), with item 5 replaced by bad when it is given.
  auto values = [](int count, const char* bad = nullptr) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
      char item[16];
      std::snprintf(item, sizeof item, "%x", 0x1C0 + i);
      text += (bad && i == 5 ? std::string(bad) : std::string(item)) + (i < count ? "," : "");
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    bool applied;
  };
  const Case cases[] = {
      {"27 values", values(27), false},
      {"a value that is no number", values(28, "zz"), false},
      {"empty", "", false},
      {"28 values", values(28), true},
  };
  for (const Case& c : cases) {
    vutil::PersistentSetting("Zyn101", "manualCalFile", "").assign(writeFile("cal.txt", c.text));
    auto driver = opened();
    uint32_t word = 0;
    ASSERT_TRUE(driver->Peek(0xFF5020, &word, 2)) << c.name;
    // 0x1C2 is item 2's value (0x1C0 + 2); a 0 read here shows the file was not applied.
    EXPECT_EQ(word, c.applied ? 0x1C2u : 0u) << c.name;
    // Files that are not applied are only checked at the first address.
    if (!c.applied) continue;
    ASSERT_TRUE(driver->Peek(0xFF3042, &word, 1));
    // Item 26 is 0x1DA; its low five bits 11010 reversed give 01011, and with the upper bits 110
    // kept the byte is 0xCB.
    EXPECT_EQ(word, 0xCBu) << "item 26 with its low five bits reversed";
    ASSERT_TRUE(driver->Peek(0xFF9802, &word, 1));
    EXPECT_EQ(word & 0xF0, 0xF0u);
    // Item 24 is 0x1D8, and 0x1D8 & 0xC0 gives 0xC0.
    EXPECT_EQ(sim_->parameter(18), 0xC0) << "item 24 AND 0xC0";
  }
}

TEST_F(Driver, TheListenerFollowsSuspendResumeAndItsOwnUnitsRemoval) {
  auto driver = opened();
  auto& listener = driver->listener();
  EXPECT_TRUE(listener.suspendEvent());
  // Suspend drops the configured flag but keeps the last configure status, which is still ready.
  EXPECT_FALSE(driver->configured());
  EXPECT_EQ(driver->configureStatus(), kStatusPrintReady);
  EXPECT_TRUE(listener.resumedEvent());
  EXPECT_TRUE(driver->configured()) << "configured again on resume";

  EXPECT_TRUE(listener.removedEvent(3));
  EXPECT_TRUE(driver->isOpen()) << "another unit's removal leaves it open";
  // Only the removal of the driver's own unit, 0, closes it; the later insertion of unit 0 opens
  // it again and configures it.
  EXPECT_TRUE(listener.removedEvent(0));
  EXPECT_FALSE(driver->isOpen());
  EXPECT_TRUE(listener.insertedEvent(0));
  EXPECT_TRUE(driver->isOpen());
  EXPECT_TRUE(driver->configured());

  // After a reset the driver expects the device to drop off: the walk stops at it.
  EXPECT_TRUE(driver->reset());
  // The driver answers false to the removal that follows its own reset, which ends that walk; the
  // next removal event is answered true again.
  EXPECT_FALSE(listener.removedEvent(0));
  EXPECT_TRUE(listener.removedEvent(1));
}

TEST_F(Driver, SelectiveSuspendStaysBalanced) {
  {
    auto driver = opened();
    ASSERT_NE(driver->transport(), nullptr);
    // The transport's enable and disable counts for each exchange stay equal, and the bus sees
    // only the single disable request sent at open.
    EXPECT_EQ(driver->transport()->enableCount(), driver->transport()->disableCount());
    EXPECT_GT(driver->transport()->enableCount(), 10u);
    EXPECT_EQ(bus_->count(kIoctlDisableSuspend), 1u) << "one disable at open, none around exchanges";
    EXPECT_EQ(bus_->count(kIoctlEnableSuspend), 0u);
    driver->close();
  }
  EXPECT_EQ(bus_->count(kIoctlEnableSuspend), 1u) << "one enable at close";

  zynCommLib comm("zynusb.DLL", nullptr, 0, 1, 2, 0);
  struct Case {
    uint32_t major, minor, length, padded;
  };
  // Under versions 2.11 and 1.40 the lengths 4096 and 64 each get one more byte; 4095 under 2.11
  // and both lengths under 2.12 and 3.0 stay as given.
  const Case cases[] = {{2, 11, 4096, 4097}, {2, 12, 4096, 4096}, {2, 11, 4095, 4095}, {1, 40, 64, 65}, {3, 0, 64, 64}};
  for (const Case& c : cases) {
    comm.setVersion(c.major, c.minor, 0);
    EXPECT_EQ(comm.paddedLength(c.length), c.padded) << c.major << "." << c.minor << " " << c.length;
  }
}

}  // namespace
}  // namespace zynsvc
