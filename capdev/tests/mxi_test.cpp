// The device interface through its exports, against the simulated chip on
// the simulated bus.
#include "mxi.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <future>
#include <thread>

#include "mxichip/simulated_chip.h"
#include "osversion.h"
#include "plat/clock.h"
#include "plat/file_lock.h"

namespace {

using mxichip::SimulatedChip;

constexpr uint32_t kFrame = 256 * 360;

const fptools::GreyImage& SamplePrint(int impression = 1) {
  static std::map<int, fptools::GreyImage> prints;
  auto& p = prints[impression];
  if (p.Empty())
    p = SimulatedChip::samplePrint(std::string(FP_SHARED_DATA) + "/fvc2002/DB3_B/101_" + std::to_string(impression) +
                                   ".tif");
  return p;
}

// A chip plugged as the first still-image reader; the library is terminated
// and the chip unplugged at the end. The library waits a fixed time for each
// transfer (1000 ms for a reply packet) and each transfer of the simulated bus
// runs on a thread of its own, which a heavily loaded machine may not run
// within the second: the tests run under a clock five times slower.
class Mxi : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::SetClock(&Clock());
    chip = mxichip::plugChip(kPath);
    ASSERT_TRUE(chip);
  }
  void TearDown() override {
    ZxTerminate();
    plat::SimulatedBus::Unplug(kPath);
    plat::SetClock(nullptr);
  }
  // Lives until the process ends: a thread of the bus may still read it.
  static plat::SlowedClock& Clock() {
    static auto* clock = new plat::SlowedClock(5);
    return *clock;
  }
  // Initialise and open with a finger on the sensor.
  void OpenWithFinger() {
    chip->placeFinger(SamplePrint());
    ASSERT_EQ(ZxInitialize(0, 0), 0);
    ASSERT_EQ(ZxOpen(&info), 0);
  }

  // A valid factory block that sets only the orientation (the settings
  // table stays the library's own).
  void SetFactoryOrientation(uint8_t orientation) {
    std::vector<uint8_t> block(64, 0);
    block[22] = 0xEE;  // valid
    block[23] = orientation;
    block[32] = 1;  // the settings table is not the factory's
    chip->setMemory(mxichip::kFactoryBlock, block);
  }

  static constexpr const char* kPath = "\\\\.\\Usbscan0";
  std::shared_ptr<SimulatedChip> chip;
  ZxDeviceInfo info{};
};

TEST_F(Mxi, AsTheSdkCallsIt) {
  chip->placeFinger(SamplePrint());
  ASSERT_EQ(ZxInitialize(0, 0), 0);
  ZxDeviceInfo dev{};
  ASSERT_EQ(ZxOpen(&dev), 0);
  EXPECT_EQ(dev.chipType, 4);
  EXPECT_EQ(dev.width, 256);
  EXPECT_EQ(dev.height, 360);
  ASSERT_EQ(ZxSetWindow(0, 0, 256, 360, 1, 1), 0);
  std::vector<uint8_t> image(92160, 0);
  ASSERT_EQ(ZxGrabBestSett(image.data(), 92160), 0);
  const auto [lo, hi] = std::minmax_element(image.begin(), image.end());
  EXPECT_GT(*hi - *lo, 100) << "a print, not a flat image";
  uint32_t grade = 0;
  ASSERT_EQ(ZxQueryDevice(&grade), 0);
  EXPECT_EQ(grade, 1u);
  EXPECT_EQ(ZxClose(), 0);
  EXPECT_EQ(ZxTerminate(), 0);
}

TEST_F(Mxi, StateMachine) {
  std::vector<uint8_t> image(kFrame);
  uint32_t value = 0;
  uint8_t oem[64] = {};
  // Before initialise.
  EXPECT_EQ(ZxOpen(&info), ZX_E_NOT_READY);
  EXPECT_EQ(ZxClose(), ZX_E_NOT_READY);
  EXPECT_EQ(ZxGrab(image.data(), kFrame), ZX_E_NOT_READY);
  EXPECT_EQ(ZxGetCurrentSetting(), ZX_E_NOT_READY);
  EXPECT_EQ(ZxReadAppReg(&value), ZX_E_NOT_READY);
  EXPECT_EQ(ZxReadOEMField(oem, 1), ZX_E_NOT_READY);
  EXPECT_EQ(ZxSensorTest(nullptr), ZX_E_NOT_ALLOWED);
  EXPECT_EQ(ZxTerminate(), ZX_E_NOT_READY);

  ASSERT_EQ(ZxInitialize(0, 0), 0);
  EXPECT_EQ(ZxInitialize(0, 0), ZX_E_IN_USE) << "twice";
  ZxReaderList list{};
  EXPECT_EQ(ZxListReaders(&list), ZX_E_NOT_ALLOWED);
  EXPECT_EQ(ZxSelectReader(0), ZX_E_NOT_ALLOWED);
  EXPECT_EQ(ZxGrab(image.data(), kFrame), ZX_E_NOT_READY) << "initialised, not open";
  ASSERT_EQ(ZxOpen(&info), 0);
  EXPECT_EQ(ZxOpen(&info), ZX_E_IN_USE) << "open twice";
  EXPECT_EQ(ZxGetCurrentSetting(), 15);
  EXPECT_EQ(ZxGetTotalSettings(), 32);
  EXPECT_EQ(ZxGetChipState(), ZX_CHIP_ACTIVE);
  EXPECT_EQ(ZxInitSensorPar(3), 0);
  ASSERT_EQ(ZxSetWindow(0, 0, 128, 128, 1, 1), 0);
  ASSERT_EQ(ZxResetDevice(), 0);
  EXPECT_EQ(ZxGetCurrentSetting(), 15) << "reset";
  EXPECT_EQ(chip->window().x1, 255) << "reset: the full window";
  EXPECT_EQ(chip->reg(0x0D), 255) << "reset: the default program";
  EXPECT_EQ(ZxClose(), 0);
  EXPECT_EQ(ZxClose(), ZX_E_NOT_READY) << "after close";
  EXPECT_EQ(ZxGrab(image.data(), kFrame), ZX_E_NOT_READY) << "after close";
  ASSERT_EQ(ZxOpen(&info), 0) << "open again after close";
  EXPECT_EQ(ZxGetCurrentSetting(), 15);
  EXPECT_EQ(ZxTerminate(), 0);
  EXPECT_EQ(ZxOpen(&info), ZX_E_NOT_READY) << "after terminate";
  // And once more from the start.
  ASSERT_EQ(ZxInitialize(0, 0), 0);
  EXPECT_EQ(ZxTerminate(), 0);
}

TEST_F(Mxi, ArgumentChecks) {
  OpenWithFinger();
  std::vector<uint8_t> image(kFrame + 64);
  struct Case {
    const char* name;
    int32_t result;
    int32_t expected;
  };
  const Case cases[] = {
      {"grab size not a multiple of 64", ZxGrab(image.data(), kFrame + 1), ZX_E_BAD_ARGUMENT},
      {"grab buffer below the window", ZxGrab(image.data(), 64), ZX_E_BUFFER_TOO_SMALL},
      {"setting 32 of 32", ZxGrabSelSett(image.data(), kFrame, 32), ZX_E_BAD_ARGUMENT},
      {"setting -1", ZxInitSensorPar(-1), ZX_E_BAD_ARGUMENT},
      {"setting 32", ZxInitSensorPar(32), ZX_E_BAD_ARGUMENT},
      {"setting 31", ZxInitSensorPar(31), 0},
      {"window not a multiple of 64", ZxSetWindow(0, 0, 100, 100, 1, 1), ZX_E_BAD_ARGUMENT},
      {"columns not divisible by the step", ZxSetWindow(0, 0, 256, 360, 3, 1), ZX_E_BAD_ARGUMENT},
      {"window outside the sensor", ZxSetWindow(200, 0, 64, 64, 1, 1), ZX_E_BAD_ARGUMENT},
      {"huge window", ZxSetWindow(0xFFFFFFF0u, 0, 64, 64, 1, 1), ZX_E_BAD_ARGUMENT},
      {"mosaic of 32767 bytes", ZxGrabMosaic(image.data(), 32767), ZX_E_BAD_ARGUMENT},
      {"mosaic of 32704 bytes", ZxGrabMosaic(image.data(), 32704), ZX_E_BUFFER_TOO_SMALL},
      {"image quality of another size", ZxImageQuality(image.data(), 64), ZX_E_BAD_ARGUMENT},
      {"chip state 3", ZxSetChipState(3), ZX_E_BAD_ARGUMENT},
      {"OEM write selector 2", ZxWriteOEMField(image.data(), 2), ZX_E_BAD_SELECTOR},
      {"OEM read selector 0", ZxReadOEMField(image.data(), 0), ZX_E_BAD_SELECTOR},
      {"latent template too long", (std::copy_n("APR9", 4, image.begin()), ZxCheckLatent(image.data(), 2000)),
       ZX_E_BAD_ARGUMENT},
      {"latent image too small", (image[0] = 0, ZxCheckLatent(image.data(), 1000)), ZX_E_BAD_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;

  // A null pointer is a bad argument, mapped where -5 is not the export's own code.
  uint32_t value = 0;
  char text[32];
  const Case nulls[] = {
      {"grab", ZxGrab(nullptr, kFrame), ZX_E_BAD_ARGUMENT},
      {"latent", ZxCheckLatent(nullptr, kFrame), ZX_E_BAD_ARGUMENT},
      {"revision", ZxGetMXIRevision(nullptr, text, sizeof text), ZX_E_BAD_ARGUMENT},
      {"entropy", ZxGetEntropy(nullptr, &value), ZX_E_BAD_ARGUMENT - 100},
      {"grade", ZxQueryDevice(nullptr), ZX_E_BAD_ARGUMENT - 100},
      {"application register", ZxReadAppReg(nullptr), ZX_E_BAD_ARGUMENT - 100},
      {"OEM field", ZxReadOEMField(nullptr, 1), ZX_E_BAD_ARGUMENT - 100},
      {"device information", (ZxClose(), ZxOpen(nullptr)), ZX_E_BAD_ARGUMENT},
  };
  for (const Case& c : nulls) EXPECT_EQ(c.result, c.expected) << c.name;
  ASSERT_EQ(ZxOpen(&info), 0);

  // A template given for the latent check whose minutiae pass its end.
  std::vector<uint8_t> cut(24, 0);
  std::copy_n("APR9", 4, cut.begin());
  cut[5] = 1;    // packed
  cut[11] = 10;  // ten minutiae in four bytes
  EXPECT_EQ(ZxCheckLatent(cut.data(), static_cast<uint32_t>(cut.size())), ZX_E_BAD_ARGUMENT);

  char name[32];
  uint8_t version[3] = {};
  EXPECT_EQ(ZxGetMXIRevision(version, name, 16), ZX_E_BUFFER_TOO_SMALL);
  ASSERT_EQ(ZxGetMXIRevision(version, name, 17), 0);
  EXPECT_STREQ(name, "Morrel MXI.DLL ");
  EXPECT_EQ(version[0] * 100 + version[1] * 10 + version[2], 840);

  ASSERT_EQ(ZxSetChipState(ZX_CHIP_STANDBY), 0);
  EXPECT_EQ(ZxGetChipState(), ZX_CHIP_STANDBY);
  EXPECT_EQ(ZxGrab(image.data(), kFrame), ZX_E_NOT_ALLOWED) << "standby";
  EXPECT_EQ(ZxGetBestSett(), ZX_E_NOT_ALLOWED) << "standby";
  ASSERT_EQ(ZxSetChipState(ZX_CHIP_ACTIVE), 0);
}

TEST_F(Mxi, OemFieldsAndApplicationRegister) {
  OpenWithFinger();
  uint8_t field[64], back[64];
  for (int i = 0; i < 64; ++i) field[i] = static_cast<uint8_t>(i * 3);
  ASSERT_EQ(ZxWriteOEMField(field, 1), 0);
  ASSERT_EQ(ZxReadOEMField(back, 1), 0);
  EXPECT_TRUE(std::equal(field, field + 64, back));
  EXPECT_EQ(chip->memory(mxichip::kFactoryBlock + 128, 64), std::vector<uint8_t>(field, field + 64));
  chip->setMemory(mxichip::kFactoryBlock + 64, std::vector<uint8_t>(64, 0x5A));
  ASSERT_EQ(ZxReadOEMField(back, 2), 0) << "selector 2 reads the field at offset 64";
  EXPECT_EQ(back[0], 0x5A);

  ASSERT_EQ(ZxWriteAppReg(0x1234), 0);
  EXPECT_EQ(chip->reg(0xF4), 0x34);
  uint32_t value = 0;
  ASSERT_EQ(ZxReadAppReg(&value), 0);
  EXPECT_EQ(value, 0x34u);
}

TEST_F(Mxi, ListsAndSelectsReaders) {
  // A still-image device of the excluded product comes first; it is no reader.
  auto excluded = mxichip::plugChip("\\\\.\\Usbscan1", {.product = 0x2016});
  auto second = mxichip::plugChip("\\\\.\\Usbscan2", {.readerId = 0x77, .string2 = std::string(60, 'S')});
  ZxReaderList list{};
  ASSERT_EQ(ZxListReaders(&list), 0);
  EXPECT_EQ(list.count, 2u);
  EXPECT_EQ(list.readers[0].identifier, 0x42u);
  EXPECT_STREQ(list.readers[0].string1, "Morrel");
  EXPECT_EQ(list.readers[1].identifier, 0x77u);
  EXPECT_EQ(std::string(list.readers[1].string2), std::string(49, 'S')) << "at most 49 characters";
  EXPECT_EQ(list.readers[2].identifier, 0u);
  EXPECT_EQ(ZxSelectReader(3), ZX_E_BAD_ARGUMENT);
  ASSERT_EQ(ZxSelectReader(1), 0);
  ASSERT_EQ(ZxInitialize(0, 0), 0);
  EXPECT_GT(second->packets(0x82), 0u) << "the selected reader was opened";
  EXPECT_EQ(ZxTerminate(), 0);
  plat::SimulatedBus::Unplug("\\\\.\\Usbscan1");
  plat::SimulatedBus::Unplug("\\\\.\\Usbscan2");
}

// A reader of the bridge's own driver ("\\.\Morrel<n>") needs no descriptor
// check and comes before every still-image reader.
TEST_F(Mxi, BridgeDriverReadersComeFirst) {
  constexpr const char* kBridgePath = "\\\\.\\Morrel0";
  auto bridge = mxichip::plugChip(kBridgePath, {.vendor = 0x1111, .product = 0x1111, .readerId = 0x55});
  ASSERT_TRUE(bridge);
  ZxReaderList list{};
  ASSERT_EQ(ZxListReaders(&list), 0);
  EXPECT_EQ(list.count, 2u);
  EXPECT_EQ(list.readers[0].identifier, 0x55u) << "the bridge driver's reader";
  EXPECT_EQ(list.readers[1].identifier, 0x42u);
  ASSERT_EQ(ZxInitialize(0, 0), 0) << "reader 0 opened without a descriptor check";
  EXPECT_GT(bridge->packets(0x82), 0u);
  EXPECT_EQ(ZxTerminate(), 0);
  plat::SimulatedBus::Unplug(kBridgePath);
}

TEST_F(Mxi, NoReaderAndUnknownChip) {
  plat::SimulatedBus::Unplug(kPath);
  EXPECT_EQ(ZxInitialize(0, 0), ZX_E_NOT_READY);
  EXPECT_EQ(ZxInitialize(0, 0), ZX_E_NOT_READY) << "may be called again";
  ASSERT_TRUE(mxichip::plugChip(kPath, {.identifier = 12}));
  EXPECT_EQ(ZxInitialize(0, 0), ZX_E_NO_CHIP_TYPE - 100);
  plat::SimulatedBus::Unplug(kPath);
  ASSERT_TRUE(mxichip::plugChip(kPath, {.revision = 22}));
  EXPECT_EQ(ZxInitialize(0, 0), ZX_E_BAD_CHIP - 100);
  plat::SimulatedBus::Unplug(kPath);
  chip = mxichip::plugChip(kPath, {.revision = 23});
  ASSERT_TRUE(chip);
  chip->placeFinger(SamplePrint());
  ASSERT_EQ(ZxInitialize(0, 0), 0) << "revision 23 starts images by register";
  ASSERT_EQ(ZxOpen(&info), 0);
  std::vector<uint8_t> image(kFrame);
  EXPECT_EQ(ZxGrab(image.data(), kFrame), 0);
  EXPECT_EQ(chip->packets(0x0E), 0u);
}

TEST_F(Mxi, AReplyThatDoesNotMatchItsCommand) {
  chip->garbleReplies(true);
  EXPECT_EQ(ZxInitialize(0, 0), ZX_E_REPLY - 100);
  chip->garbleReplies(false);
  ASSERT_EQ(ZxInitialize(0, 0), 0);
  chip->garbleReplies(true);
  EXPECT_EQ(ZxOpen(&info), ZX_E_REPLY - 100);
  chip->garbleReplies(false);
  EXPECT_EQ(ZxOpen(&info), 0) << "a failed open leaves the state as it was";
}

TEST_F(Mxi, SingleUserAcrossProcesses) {
  ASSERT_EQ(ZxInitialize(0, 0), 0);
  // Another process sees the library in use.
  const pid_t pid = fork();
  if (pid == 0) _exit(ZxInitialize(0, 0) == ZX_E_IN_USE ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(ZxTerminate(), 0);

  // A user that crashes while holding the library never locks out the next.
  const pid_t crashed = fork();
  if (crashed == 0) {
    if (ZxInitialize(0, 0) != 0) _exit(1);
    abort();
  }
  waitpid(crashed, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(ZxInitialize(0, 0), 0);
}

// The lock is one per machine from Windows XP on, one per session before.
TEST_F(Mxi, SingleUserLockNameFollowsTheWindowsVersion) {
  struct Case {
    OsVersionInfo version;
    bool readable;
    const char* held;
    const char* free;
  };
  const Case cases[] = {
      {{OS_PLATFORM_NT, 5, 1}, true, "Global\\mxi", "mxi"},
      {{OS_PLATFORM_NT, 6, 0}, true, "Global\\mxi", "mxi"},
      {{OS_PLATFORM_NT, 5, 0}, true, "mxi", "Global\\mxi"},
      {{OS_PLATFORM_WIN9X, 4, 90}, true, "mxi", "Global\\mxi"},
      {{-1, 0, 0}, false, "mxi", "Global\\mxi"},
  };
  for (const Case& c : cases) {
    osSetVersion(&c.version);
    ASSERT_EQ(ZxInitialize(0, 0), 0);
    EXPECT_TRUE(plat::FileLock::IsHeld(c.held)) << c.held;
    EXPECT_FALSE(plat::FileLock::IsHeld(c.free)) << c.free;
    ASSERT_EQ(ZxTerminate(), 0);
    EXPECT_FALSE(plat::FileLock::IsHeld(c.held)) << "released at terminate";
  }
  osSetVersion(nullptr);
}

TEST_F(Mxi, BestSettingFollowsTheBrightnessResponse) {
  OpenWithFinger();
  struct Case {
    int second, fourth, expected;
  };
  // Table entries: 25 is (33, 38), 15 is (30, 34) and 1 is (42, 40).
  for (const Case c : {Case{33, 38, 25}, Case{30, 34, 15}, Case{42, 40, 1}}) {
    chip->setOptimum(c.second, c.fourth);
    ASSERT_EQ(ZxGetBestSett(), 0);
    EXPECT_EQ(ZxGetCurrentSetting(), c.expected) << c.second << "," << c.fourth;
  }
  // The mosaic itself: 32 tiles, the window and setting restored after it.
  std::vector<uint8_t> mosaic(32 * 1024);
  ASSERT_EQ(ZxGrabMosaic(mosaic.data(), 32768), 0);
  EXPECT_EQ(chip->window().x1 - chip->window().x0, 255);
  EXPECT_EQ(chip->reg(0xFB), 1);
}

TEST_F(Mxi, GrabsWindowsAndFullFrames) {
  OpenWithFinger();
  std::vector<uint8_t> full(kFrame), part(128 * 128);
  ASSERT_EQ(ZxGrabSelSett(full.data(), kFrame, 15), 0);
  ASSERT_EQ(ZxSetWindow(64, 100, 128, 128, 1, 1), 0);
  ASSERT_EQ(ZxGrabSelSett(part.data(), 128 * 128, 15), 0);
  // The window shows the same part of the print (up to the sensor's noise).
  double diff = 0;
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x) diff += std::abs(part[y * 128 + x] - full[(100 + y) * 256 + 64 + x]);
  EXPECT_LT(diff / (128 * 128), 6.0);
  // The chip is left with the caller's window.
  EXPECT_EQ(chip->window().x0, 64);
  EXPECT_EQ(chip->window().y1, 227);
  // A stepped window: every second column.
  ASSERT_EQ(ZxSetWindow(0, 0, 256, 256, 2, 1), 0);
  std::vector<uint8_t> stepped(128 * 256);
  ASSERT_EQ(ZxGrabSelSett(stepped.data(), 128 * 256, 15), 0);
}

TEST_F(Mxi, SyntheticPrintIsAFinger) {
  chip->placeFinger(SimulatedChip::syntheticPrint(7));
  ASSERT_EQ(ZxInitialize(0, 0), 0);
  ASSERT_EQ(ZxOpen(&info), 0);
  std::vector<uint8_t> image(kFrame);
  EXPECT_EQ(ZxGrabBestSett(image.data(), kFrame), 0);
}

TEST_F(Mxi, NoFingerGivesUniformGrey) {
  ASSERT_EQ(ZxInitialize(0, 0), 0);
  ASSERT_EQ(ZxOpen(&info), 0);
  std::vector<uint8_t> image(kFrame, 0);
  EXPECT_EQ(ZxGrab(image.data(), kFrame), ZX_E_NO_FINGER);
  EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](uint8_t p) { return p == 80; }));
}

TEST_F(Mxi, LineDefectsAreFoundRepairedAndSentOnEveryFrame) {
  chip->injectRow(100, 70);
  chip->injectColumn(60, -70);
  OpenWithFinger();
  std::vector<uint8_t> image(kFrame);
  ASSERT_EQ(ZxGrabSelSett(image.data(), kFrame, 15), 0);
  auto blocks = chip->defectBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  // [nc][columns][nr][rows, high byte first]
  const std::vector<uint8_t> expected = {1, 60, 1, 0, 100};
  EXPECT_EQ(blocks[0], expected);
  // The repaired row lies between its neighbours, not 70 above them.
  double rowDiff = 0, columnDiff = 0;
  for (int x = 1; x < 255; ++x) rowDiff += image[100 * 256 + x] - (image[99 * 256 + x] + image[101 * 256 + x]) / 2.0;
  for (int y = 1; y < 359; ++y) columnDiff += image[y * 256 + 60] - (image[y * 256 + 59] + image[y * 256 + 61]) / 2.0;
  EXPECT_LT(std::abs(rowDiff / 254), 8.0);
  EXPECT_LT(std::abs(columnDiff / 358), 8.0);
  // The next frame sends the lists again; the grade counts them.
  ASSERT_EQ(ZxGrabSelSett(image.data(), kFrame, 15), 0);
  EXPECT_EQ(chip->defectBlocks().size(), 2u);
  uint32_t grade = 0;
  ASSERT_EQ(ZxQueryDevice(&grade), 0);
  EXPECT_EQ(grade, 1u);
}

// A defective line is repaired from the whole sensor, wherever the caller's
// window begins: a column on the window's first column reads like its
// neighbours, as it does in a full frame.
TEST_F(Mxi, LineDefectOnTheWindowsFirstColumnIsRepaired) {
  chip->injectColumn(64, 70);
  OpenWithFinger();
  ASSERT_EQ(ZxSetWindow(64, 100, 128, 128, 1, 1), 0);
  std::vector<uint8_t> part(128 * 128);
  ASSERT_EQ(ZxGrabSelSett(part.data(), 128 * 128, 15), 0);
  auto columnMean = [&](int x) {
    double sum = 0;
    for (int y = 0; y < 128; ++y) sum += part[y * 128 + x];
    return sum / 128;
  };
  EXPECT_LT(std::abs(columnMean(0) - columnMean(1)), 20.0) << "column 0 " << columnMean(0) << ", column 1 "
                                                            << columnMean(1);
}

TEST_F(Mxi, StoredDefectsAreAppliedAndBadRecordsRefused) {
  // Columns 10, 11 and row 300 stored on the chip.
  chip->writeRecord(mxichip::kLineDefects, {8, 0, 2, 10, 11, 1, 0x01, 0x2C});
  OpenWithFinger();
  std::vector<uint8_t> image(kFrame);
  ASSERT_EQ(ZxGrabSelSett(image.data(), kFrame, 15), 0);
  ASSERT_FALSE(chip->defectBlocks().empty());
  EXPECT_EQ(chip->defectBlocks()[0], (std::vector<uint8_t>{2, 10, 11, 1, 0x01, 0x2C}));
  uint32_t grade = 0;
  ASSERT_EQ(ZxQueryDevice(&grade), 0);
  EXPECT_EQ(grade, 3u) << "two adjacent columns";
  ZxTerminate();

  // Records that do not hold together are not applied.
  const std::vector<std::vector<uint8_t>> bad = {
      {8, 0, 40, 10, 11, 1, 0x01, 0x2C},  // column count past the record
      {8, 0, 2, 10, 11, 9, 0x01, 0x2C},   // row count past the record
      {6, 0, 1, 10, 1, 0x7F},             // row index cut short
      {8, 0, 2, 10, 11, 1, 0x09, 0x00},   // row 2304 outside the sensor
      {8, 0, 2, 10, 11, 1, 0x01, 0x68},   // row 360, the first past the last
  };
  for (const auto& record : bad) {
    chip->writeRecord(mxichip::kLineDefects, record);
    ASSERT_EQ(ZxInitialize(0, 0), 0);
    ASSERT_EQ(ZxOpen(&info), 0);
    const size_t before = chip->defectBlocks().size();
    ASSERT_EQ(ZxGrabSelSett(image.data(), kFrame, 15), 0);
    EXPECT_EQ(chip->defectBlocks().size(), before) << "nothing to send for record " << int(record[2]);
    ZxTerminate();
  }
}

// The sensor's last column and last row are lines like the others: a record
// that lists them is loaded, and two adjacent lines grade the sensor 3.
TEST_F(Mxi, StoredLinesOnTheSensorsLastColumnAndRow) {
  const std::vector<std::vector<uint8_t>> records = {
      {6, 0, 2, 254, 255, 0},              // columns 254 and 255
      {8, 0, 0, 2, 0x01, 0x66, 0x01, 0x67},  // rows 358 and 359
  };
  for (const auto& record : records) {
    SCOPED_TRACE(record.size());
    chip->writeRecord(mxichip::kLineDefects, record);
    ASSERT_EQ(ZxInitialize(0, 0), 0);
    ASSERT_EQ(ZxOpen(&info), 0);
    uint32_t grade = 0;
    ASSERT_EQ(ZxQueryDevice(&grade), 0);
    EXPECT_EQ(grade, 3u);
    ASSERT_EQ(ZxTerminate(), 0);
  }
}

// The pixel record is read on its own: a damaged line record does not keep
// the listed pixels from being repaired.
TEST_F(Mxi, PixelRecordIsReadWhateverTheLineRecord) {
  chip->injectPixel(100, 150, 254);
  chip->writeRecord(mxichip::kPixelDefects, {8, 0, 1, 100, 150, 1, 1, 0});
  const std::vector<std::vector<uint8_t>> lineRecords = {
      {5, 0, 1, 80, 0},                   // sound
      {8, 0, 40, 10, 11, 1, 0x01, 0x2C},  // column count past the record
      {2, 0},                             // cut short
  };
  std::vector<uint8_t> image(kFrame);
  for (const auto& record : lineRecords) {
    chip->writeRecord(mxichip::kLineDefects, record);
    OpenWithFinger();
    ASSERT_EQ(ZxGrabSelSett(image.data(), kFrame, 15), 0);
    EXPECT_NE(image[150 * 256 + 100], 254) << "line record of " << record.size() << " bytes";
    ZxTerminate();
  }
}

TEST_F(Mxi, LatentPrintIsRecognised) {
  OpenWithFinger();
  std::vector<uint8_t> image(kFrame);
  ASSERT_EQ(ZxGrabSelSett(image.data(), kFrame, 15), 0);
  EXPECT_EQ(ZxCheckLatent(image.data(), kFrame), ZX_E_NO_TEMPLATE) << "first print: stored";
  EXPECT_EQ(chip->memory(mxichip::kLatentTemplate + 1, 1)[0], 0xA5);
  EXPECT_EQ(ZxCheckLatent(image.data(), kFrame), ZX_E_LATENT) << "the same print again";
  chip->placeFinger(SamplePrint(3));
  std::vector<uint8_t> other(kFrame);
  ASSERT_EQ(ZxGrabSelSett(other.data(), kFrame, 15), 0);
  EXPECT_EQ(ZxCheckLatent(other.data(), kFrame), 0) << "a new impression";
  // A record that cannot be verified is reported and left not valid.
  chip->failMemoryWrites(true);
  chip->placeFinger(SamplePrint(5));
  ASSERT_EQ(ZxGrabSelSett(other.data(), kFrame, 15), 0);
  EXPECT_EQ(ZxCheckLatent(other.data(), kFrame), ZX_E_VERIFY - 100);
}

// A template from the caller with more than 70 minutiae is compared and
// stored as one of 70: its count byte is rewritten.
TEST_F(Mxi, LatentTemplateOfMoreThanSeventyMinutiae) {
  OpenWithFinger();
  std::vector<uint8_t> image(kFrame);
  ASSERT_EQ(ZxGrabSelSett(image.data(), kFrame, 15), 0);
  ASSERT_EQ(ZxCheckLatent(image.data(), kFrame), ZX_E_NO_TEMPLATE);
  // The template the chip now keeps: 20 header bytes, 4 bytes a minutia.
  const std::vector<uint8_t> kept = chip->memory(mxichip::kLatentTemplate + 4, 300);
  const int count = kept[11];
  ASSERT_GT(count, 0);
  std::vector<uint8_t> many(kept.begin(), kept.begin() + 20);
  for (int i = 0; i < 90; ++i) {
    const auto record = kept.begin() + 20 + 4 * (i % count);
    many.insert(many.end(), record, record + 4);
  }
  many[11] = 90;
  chip->setMemory(mxichip::kLatentTemplate + 1, {0});  // nothing stored
  ASSERT_EQ(ZxCheckLatent(many.data(), static_cast<uint32_t>(many.size())), ZX_E_NO_TEMPLATE);
  const std::vector<uint8_t> record = chip->memory(mxichip::kLatentTemplate, 4 + 300);
  EXPECT_EQ(record[0], 76);
  EXPECT_EQ(record[1], 0xA5);
  EXPECT_EQ(record[2], (20 + 4 * 70) & 0xFF) << "the size of 70 minutiae";
  EXPECT_EQ(record[3], 70);
  EXPECT_EQ(record[4 + 11], 70) << "the stored template's own count";
  EXPECT_TRUE(std::equal(record.begin() + 4 + 20, record.end(), many.begin() + 20));
}

TEST_F(Mxi, DamagedChipRecordsGiveErrorsNotCrashes) {
  // A stored latent template that is no template: not compared, replaced.
  std::vector<uint8_t> garbage(304, 0xC3);
  garbage[0] = 76;
  std::copy_n("APR9", 4, garbage.begin() + 4);
  chip->writeRecord(mxichip::kLatentTemplate, garbage);
  OpenWithFinger();
  std::vector<uint8_t> image(kFrame);
  ASSERT_EQ(ZxGrabSelSett(image.data(), kFrame, 15), 0);
  EXPECT_EQ(ZxCheckLatent(image.data(), kFrame), 0);
  EXPECT_EQ(ZxCheckLatent(image.data(), kFrame), ZX_E_LATENT) << "the new template was stored";
  // A latent record that claims more than the chip holds.
  chip->writeRecord(mxichip::kLatentTemplate, {200, 0, 0, 0});
  EXPECT_EQ(ZxCheckLatent(image.data(), kFrame), ZX_E_BUFFER_TOO_SMALL - 100);
  // Row offsets with too many segments.
  chip->writeRecord(mxichip::kRowOffsets, {15, 0, 12, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  EXPECT_EQ(ZxImageQuality(image.data(), kFrame), ZX_E_BAD_RECORD - 100);
  ZxTerminate();

  // A factory block that makes the sensor larger than any chip: refused.
  std::vector<uint8_t> block(64, 0);
  block[22] = 0xEE;
  block[28] = 200;  // 400 columns
  block[32] = 1;
  chip->setMemory(mxichip::kFactoryBlock, block);
  EXPECT_EQ(ZxInitialize(0, 0), ZX_E_STATE - 100);
  EXPECT_EQ(ZxOpen(&info), ZX_E_NOT_READY) << "left terminated";
}

TEST_F(Mxi, UnpluggedMidGrab) {
  OpenWithFinger();
  chip->holdFrames(true);
  std::vector<uint8_t> image(kFrame);
  auto grab = std::async(std::launch::async, [&] { return ZxGrab(image.data(), kFrame); });
  for (int i = 0; i < 5000 && chip->frameStarts() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(chip->frameStarts(), 0u);
  plat::SimulatedBus::Unplug(kPath);
  EXPECT_EQ(grab.get(), ZX_E_DEVICE_LOST);
  uint32_t value = 0;
  EXPECT_EQ(ZxReadAppReg(&value), ZX_E_DEVICE_LOST);
  EXPECT_EQ(ZxQueryDevice(&value), ZX_E_DEVICE_LOST) << "the loop-back reports the loss";
  EXPECT_EQ(ZxGrab(image.data(), kFrame), ZX_E_DEVICE_LOST);
  EXPECT_EQ(ZxSetChipState(ZX_CHIP_ACTIVE), ZX_E_DEVICE_LOST);
  EXPECT_EQ(ZxTerminate(), 0);
  // Plugged again, the library starts afresh.
  chip = mxichip::plugChip(kPath);
  EXPECT_EQ(ZxInitialize(0, 0), 0);
}

TEST_F(Mxi, UnpluggedMidMosaicIsADeviceLoss) {
  OpenWithFinger();
  chip->holdFrames(true);
  auto search = std::async(std::launch::async, [] { return ZxGetBestSett(); });
  for (int i = 0; i < 5000 && chip->frameStarts() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(chip->frameStarts(), 0u);
  plat::SimulatedBus::Unplug(kPath);
  EXPECT_EQ(search.get(), ZX_E_DEVICE_LOST);
  std::vector<uint8_t> image(kFrame);
  EXPECT_EQ(ZxGrabBestSett(image.data(), kFrame), ZX_E_DEVICE_LOST);
}

TEST_F(Mxi, MosaicReadTimeOutIsNoDeviceLoss) {
  OpenWithFinger();
  chip->holdFrames(true);
  // The mosaic never comes: the read's own error (mapped once by the export), no latch.
  EXPECT_EQ(ZxGetBestSett(), ZX_E_READ - 100);
  chip->holdFrames(false);
  EXPECT_EQ(ZxGetBestSett(), 0);
}

TEST_F(Mxi, PowerLossIsADeviceLoss) {
  OpenWithFinger();
  chip->losePower();
  EXPECT_EQ(ZxSetChipState(ZX_CHIP_ACTIVE), ZX_E_DEVICE_LOST);
  EXPECT_EQ(ZxGetBestSett(), ZX_E_DEVICE_LOST);
  // A window set while the loss is latched is taken but not sent: a grab of
  // its size reports the loss, not a buffer too small.
  EXPECT_EQ(ZxSetWindow(0, 0, 128, 128, 1, 1), ZX_E_DEVICE_LOST);
  std::vector<uint8_t> image(128 * 128);
  EXPECT_EQ(ZxGrab(image.data(), 128 * 128), ZX_E_DEVICE_LOST);
  EXPECT_EQ(ZxSetWindow(0, 0, 100, 100, 1, 1), ZX_E_BAD_ARGUMENT) << "checked first";
}

// When the registers or the window cannot be restored after the frames
// (the reader went away during them), the failure is returned and nothing is
// delivered: the length stays as the caller gave it.
TEST_F(Mxi, EntropyWhoseRestoreFailsDeliversNothing) {
  OpenWithFinger();
  chip->holdFrames(true);
  std::vector<uint8_t> bytes(100, 0xEE);
  uint32_t length = 100;
  auto entropy = std::async(std::launch::async, [&] { return ZxGetEntropy(bytes.data(), &length); });
  for (int i = 0; i < 5000 && chip->frameStarts() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(chip->frameStarts(), 0u);
  plat::SimulatedBus::Unplug(kPath);
  EXPECT_EQ(entropy.get(), ZX_E_DEVICE_LOST);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(bytes[0], 0xEE);
}

TEST_F(Mxi, EntropyAndImageQuality) {
  OpenWithFinger();
  std::vector<uint8_t> bytes(100, 0xEE);
  uint32_t length = 100;
  ASSERT_EQ(ZxGetEntropy(bytes.data(), &length), 0);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(chip->window().x1, 255) << "window restored";
  // 256 bits, one per pixel of the diagonal, come from one frame.
  size_t frames = chip->frameStarts();
  length = 32;
  ASSERT_EQ(ZxGetEntropy(bytes.data(), &length), 0);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(chip->frameStarts() - frames, 1u);
  frames = chip->frameStarts();
  length = 0;
  ASSERT_EQ(ZxGetEntropy(bytes.data(), &length), 0);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(chip->frameStarts() - frames, 1u);

  // Row offsets: segment values 5, 0, ... lower the first rows.
  chip->writeRecord(mxichip::kRowOffsets, {13, 0, 10, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  std::vector<uint8_t> image(kFrame, 100);
  image[18 * 256 + 5] = 2;
  ASSERT_EQ(ZxImageQuality(image.data(), kFrame), 0);
  EXPECT_EQ(image[18 * 256 + 7], 95) << "row 18 carries the first segment's offset";
  EXPECT_EQ(image[18 * 256 + 5], 0) << "limited to 0";
  EXPECT_EQ(image[200 * 256], 100);
}

TEST_F(Mxi, SelfTestOfAHealthyChip) {
  ASSERT_EQ(ZxInitialize(0, 0), 0);
  ZxSensorTestResult result{};
  ASSERT_EQ(ZxSensorTest(&result), 0);
  EXPECT_EQ(result.badRowCount, 0u);
  EXPECT_EQ(result.badColumnCount, 0u);
  EXPECT_EQ(result.pixelCount, 0u);
  EXPECT_EQ(result.pixelTotal, 0u);
  for (int r = 0; r < 360; ++r) EXPECT_LE(std::abs(result.rowOffsetDrift[r]), 1) << r;
  for (double d : result.settingsDrift) EXPECT_TRUE(std::isfinite(d));
  const double healthy = result.settingsDrift[0];
  // The chip has its setting (15: second 30, fourth 34) and full window back.
  EXPECT_EQ(chip->reg(0xFB), 15);
  EXPECT_EQ(chip->reg(0x00), 30);
  EXPECT_EQ(chip->reg(0x07), 34);
  EXPECT_EQ(chip->window().y1, 359);
  // A chip whose response drifted measures another calibration.
  chip->setResponse(10, 8);
  ASSERT_EQ(ZxSensorTest(&result), 0);
  EXPECT_GT(std::abs(result.settingsDrift[0] - healthy), 0.1);
  ASSERT_EQ(ZxOpen(&info), 0);
  EXPECT_EQ(ZxSensorTest(&result), ZX_E_NOT_ALLOWED) << "not while open";
}

TEST_F(Mxi, SettingsDriftIsAgainstTheCalibrationOfInitialisation) {
  ASSERT_EQ(ZxInitialize(0, 0), 0);
  ZxSensorTestResult before{}, after{};
  ASSERT_EQ(ZxSensorTest(&before), 0);
  // The stored calibration changes on the chip (c3 from 0.12 to 0.52); the
  // library keeps the values it read when it was initialised.
  chip->writeRecord(mxichip::kSettingsCalibration, {6, 0, 0x87, 65, 161, 171});
  ASSERT_EQ(ZxSensorTest(&after), 0);
  EXPECT_NEAR(after.settingsDrift[3], before.settingsDrift[3], 0.05);
  // Initialised again, the library reads the new calibration.
  ASSERT_EQ(ZxTerminate(), 0);
  ASSERT_EQ(ZxInitialize(0, 0), 0);
  ASSERT_EQ(ZxSensorTest(&after), 0);
  EXPECT_NEAR(after.settingsDrift[3], before.settingsDrift[3] + 0.4, 0.05);
}

TEST_F(Mxi, SelfTestFindsDefectsAndDrift) {
  chip->injectColumn(80, 70);
  chip->injectPixel(100, 150, 255);
  chip->injectPixel(30, 300, 0);
  for (int r = 0; r < 36; ++r) chip->setRowOffset(r, 20);
  ASSERT_EQ(ZxInitialize(0, 0), 0);
  ZxSensorTestResult result{};
  ASSERT_EQ(ZxSensorTest(&result), 0);
  ASSERT_EQ(result.badColumnCount, 1u);
  EXPECT_EQ(result.badColumns[0], 80u);
  ASSERT_EQ(result.pixelCount, 2u);
  EXPECT_EQ(result.pixels[0].x, 100);
  EXPECT_EQ(result.pixels[0].y, 150);
  EXPECT_EQ(result.pixels[1].x, 30);
  EXPECT_EQ(result.pixels[1].y, 300);
  EXPECT_LE(result.rowOffsetDrift[5], -15) << "rows 0..35 read 20 brighter than stored";
  EXPECT_LE(std::abs(result.rowOffsetDrift[200]), 1);

  // Stored lists count as known: only what they do not hold is reported.
  chip->writeRecord(mxichip::kLineDefects, {5, 0, 1, 80, 0});
  chip->writeRecord(mxichip::kPixelDefects, {8, 0, 1, 100, 150, 1, 0, 0});
  ASSERT_EQ(ZxSensorTest(&result), 0);
  EXPECT_EQ(result.badColumnCount, 0u);
  ASSERT_EQ(result.pixelCount, 1u);
  EXPECT_EQ(result.pixels[0].x, 30);
}

// The self-test reports in the caller's orientation: sensor column 80, the
// sensor row 36 where the brighter rows 0..35 end, and the stuck pixel
// (100, 150) of a 256 x 360 sensor.
TEST_F(Mxi, SelfTestResultInTheCallersOrientation) {
  chip->injectColumn(80, 70);
  chip->injectPixel(100, 150, 255);
  for (int r = 0; r < 36; ++r) chip->setRowOffset(r, 20);
  struct OrientationCase {
    uint8_t orientation;
    std::vector<uint32_t> rows, columns;
    uint16_t x, y;
  };
  const OrientationCase kCases[] = {
      {0, {36}, {80}, 100, 150},
      {1, {175}, {36}, 150, 155},   // rows W - 1 - column, columns the rows; (y, W - 1 - x)
      {2, {323}, {175}, 155, 209},  // rows H - 1 - row, columns W - 1 - column; (W - 1 - x, H - 1 - y)
      {3, {80}, {323}, 209, 100},   // rows the columns, columns H - 1 - row; (H - 1 - y, x)
  };
  for (const OrientationCase& t : kCases) {
    SetFactoryOrientation(t.orientation);
    ASSERT_EQ(ZxInitialize(0, 0), 0);
    ZxSensorTestResult result{};
    ASSERT_EQ(ZxSensorTest(&result), 0) << int{t.orientation};
    EXPECT_EQ(std::vector<uint32_t>(result.badRows, result.badRows + result.badRowCount), t.rows) << int{t.orientation};
    EXPECT_EQ(std::vector<uint32_t>(result.badColumns, result.badColumns + result.badColumnCount), t.columns)
        << int{t.orientation};
    ASSERT_EQ(result.pixelCount, 1u) << int{t.orientation};
    EXPECT_EQ(result.pixels[0].x, t.x) << int{t.orientation};
    EXPECT_EQ(result.pixels[0].y, t.y) << int{t.orientation};
    ASSERT_EQ(ZxTerminate(), 0);
  }
}

TEST_F(Mxi, SelfTestRestoresTheChipOnAFailure) {
  chip->writeRecord(mxichip::kRowOffsets, {3, 0, 0});  // no segments: not valid
  ASSERT_EQ(ZxInitialize(0, 0), 0);
  ASSERT_EQ(ZxOpen(&info), 0);
  ASSERT_EQ(ZxInitSensorPar(25), 0);
  ASSERT_EQ(ZxClose(), 0);
  ZxSensorTestResult result{};
  EXPECT_EQ(ZxSensorTest(&result), ZX_E_BAD_RECORD - 100);
  // Setting 25 (second 33, fourth 38) from the real table, not a test setting.
  EXPECT_EQ(chip->reg(0xFB), 25);
  EXPECT_EQ(chip->reg(0x00), 33);
  EXPECT_EQ(chip->reg(0x07), 38);
  EXPECT_EQ(chip->window().x1, 255);
}

// Window values near the top of the range, turned by the orientation, are a
// bad argument like any window outside the sensor; so are those from 2^31 on,
// which read as the lowest signed values (the orientations subtract them).
TEST_F(Mxi, HugeWindowValuesInEveryOrientation) {
  struct Case {
    uint8_t orientation;
    uint32_t x, y;
  };
  for (const Case c : {Case{1, 0, 0x7FFFFFF0u}, Case{2, 0x7FFFFFF0u, 0}, Case{3, 0x7FFFFFF0u, 0},
                       Case{2, 0, 0x7FFFFFF0u}, Case{0, 0x7FFFFFF0u, 0x7FFFFFF0u}, Case{1, 0, 0x80000000u},
                       Case{2, 0x80000000u, 0}, Case{2, 0, 0x80000000u}, Case{3, 0x80000000u, 0},
                       Case{0, 0x80000000u, 0xFFFFFFFFu}}) {
    SCOPED_TRACE(int{c.orientation});
    SetFactoryOrientation(c.orientation);
    ASSERT_EQ(ZxInitialize(0, 0), 0);
    ASSERT_EQ(ZxOpen(&info), 0);
    EXPECT_EQ(ZxSetWindow(c.x, c.y, 64, 64, 1, 1), ZX_E_BAD_ARGUMENT);
    ASSERT_EQ(ZxTerminate(), 0);
  }
}

TEST_F(Mxi, FactoryOrientation) {
  SetFactoryOrientation(1);  // a quarter turn
  chip->placeFinger(SamplePrint());
  ASSERT_EQ(ZxInitialize(0, 0), 0);
  ASSERT_EQ(ZxOpen(&info), 0);
  EXPECT_EQ(info.width, 360);
  EXPECT_EQ(info.height, 256);
  ASSERT_EQ(ZxSetWindow(0, 0, 360, 256, 1, 1), 0);
  EXPECT_EQ(chip->window().x1, 255);
  EXPECT_EQ(chip->window().y1, 359);
  std::vector<uint8_t> turned(kFrame), straight(kFrame);
  ASSERT_EQ(ZxGrabSelSett(turned.data(), kFrame, 15), 0);
  // The caller's pixel (x, y) of a 360-wide image is sensor pixel (255 - y, x).
  const std::vector<uint8_t> sensor = chip->frame();
  double diff = 0;
  for (int y = 10; y < 246; y += 7)
    for (int x = 10; x < 350; x += 7) diff += std::abs(turned[y * 360 + x] - sensor[x * 256 + (255 - y)]);
  EXPECT_LT(diff / (34 * 49), 8.0);
  // The latent check works on the caller's 360-wide image.
  EXPECT_EQ(ZxCheckLatent(turned.data(), kFrame), ZX_E_NO_TEMPLATE) << "first print: stored";
  EXPECT_EQ(ZxCheckLatent(turned.data(), kFrame), ZX_E_LATENT) << "the same print again";
}

}  // namespace
