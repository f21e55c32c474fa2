// The scanner manager over the scanner plug-in libraries it is configured
// with: usbscanplug against the simulated MBF200, dpscanplug and bspscanplug
// against their vendor stand-ins; every slot of a plug-in's scanner object
// through the manager's own calling code; unplugging during a capture.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "dpsim.h"
#include "mbf200sim.h"
#include "nbiosim.h"
#include "plat/clock.h"
#include "plat/com_types.h"
#include "plat/paths.h"
#include "plugin_source.h"
#include "received.h"
#include "scanhubsim.h"

namespace {

using namespace scanplug;

constexpr uint16_t kFdu01Instance1 = 0x0102;

using namespace scanhubtest;

std::vector<std::string> ScannerIds() {
  std::vector<std::string> ids;
  const int count = HbGetScannerCount();
  for (int i = 0; i < count; ++i) {
    char id[HB_MAX_ID + 1];
    if (HbGetScannerId(i, id, sizeof id) == HB_OK) ids.push_back(id);
  }
  return ids;
}

// The id dpscanplug gives reader 1.
std::string DpId() {
  const std::u16string braced = dpsim::Identifier(1);
  return "UareU\\" + std::string(braced.begin() + 1, braced.begin() + 37);
}

class ScanHubPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    // A settings root of each test's own, as the tests of this program run at once.
    static const std::string shared = plat::paths::SettingsRoot().string();
    const std::string own = shared + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    setenv("FPSUITE_ROOT", own.c_str(), 1);
    hbSimReset();
    mbf200sim::Reset();
    dpsim::Reset();
    nbiosim::Reset();
    nbiosim::SetReaders({kFdu01Instance1});
    // The Nitgen plug-in stays loaded, and with it the time of its last
    // capture: a capture of the previous test would make this test's first
    // captures too soon, and a finger that stays would then never deliver.
    nbiosim::WaitSinceLastCapture(2010);
  }
  void TearDown() override {
    hbSimReset();
    for (uint64_t key : dpReaders_) dpsim::Unplug(key);
    std::filesystem::remove(ConfigFile());
  }
  static std::filesystem::path ConfigFile() { return plat::paths::SettingsRoot() / "standins" / "scanhub.plugins"; }
  static void Configure(const std::string& text) {
    std::filesystem::create_directories(ConfigFile().parent_path());
    std::ofstream(ConfigFile()) << text;
  }
  void PlugDpReader() {
    dpsim::Plug({101, dpsim::Identifier(1), 384, 290, 500, 0});
    dpReaders_.push_back(101);
  }
  std::vector<uint64_t> dpReaders_;
};

TEST_F(ScanHubPlugins, TheConfigurationListsPluginNamesOnly) {
  Configure("# scanner plug-ins\nusbscanplug\n\n  dpscanplug \n../evil\nusbscanplug\nbsp/scanplug\nbspscanplug\n");
  EXPECT_EQ(scanhub::ConfiguredPlugins(), (std::vector<std::string>{"usbscanplug", "dpscanplug", "bspscanplug"}));
  std::filesystem::remove(ConfigFile());
  EXPECT_TRUE(scanhub::ConfiguredPlugins().empty());
}

TEST_F(ScanHubPlugins, WithoutConfiguredPluginsTheSimulationServes) {
  ASSERT_EQ(HbInitialize(), HB_OK);
  EXPECT_EQ(ScannerIds(), std::vector<std::string>{"SIM-1"});
  EXPECT_EQ(HbFinalize(), HB_OK);
  Configure("noscanplug\n");  // configured but missing: no scanner, and no simulation either
  ASSERT_EQ(HbInitialize(), HB_OK);
  EXPECT_TRUE(ScannerIds().empty());
  EXPECT_EQ(HbFinalize(), HB_OK);
}

TEST_F(ScanHubPlugins, EachPluginsScannerIsListedAndDeliversThroughTheManagersCallbacks) {
  mbf200sim::PlaceFinger(mbf200sim::SamplePrint());
  dpsim::SetFinger(true);
  nbiosim::SetFinger(true);
  PlugDpReader();
  // A finger that stays gives one image per placement; the next needs a new one.
  struct Case {
    const char* plugin;
    std::string id;
    std::function<void(bool)> finger;
    uint32_t liftedMs;  // bspscanplug takes captures closer than 2 s for the same finger
  };
  const Case cases[] = {
      {"usbscanplug", "Fujitsu",
       [](bool on) { mbf200sim::PlaceFinger(on ? mbf200sim::SamplePrint() : std::vector<uint8_t>{}); }, 200},
      {"dpscanplug", DpId(), [](bool on) { dpsim::SetFinger(on); }, 200},
      {"bspscanplug", "Nitgen FDU01 (ID:01)", [](bool on) { nbiosim::SetFinger(on); }, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    Configure(std::string(c.plugin) + "\n");
    ASSERT_EQ(HbInitialize(), HB_OK);
    // The dp plug-in lists a reader once its watch has seen it.
    EXPECT_TRUE(WaitFor([&] { return ScannerIds() == std::vector<std::string>{c.id}; })) << ScannerIds().size();
    Received r;
    ASSERT_EQ(HbStartCapturing(c.id.c_str(), &OnImage, &OnStatus, &r), HB_OK);
    EXPECT_EQ(HbStartCapturing(c.id.c_str(), &OnImage, &OnStatus, &r), HB_ALREADY_CAPTURING);
    EXPECT_TRUE(WaitFor([&] { return r.images >= 1; }));
    EXPECT_EQ(HbStopCapturing(c.id.c_str()), HB_OK);
    c.finger(false);
    const int seen = r.images;
    {
      std::lock_guard lock(r.mutex);
      EXPECT_EQ(r.ids.front(), c.id);
      EXPECT_GT(r.width, 0);
      EXPECT_GT(r.height, 0);
      EXPECT_EQ(r.resolution, 500);
    }
    plat::Sleep(c.liftedMs);
    EXPECT_EQ(r.images, seen) << "no image after the stop";
    // Started again after a stop, for a finger placed again.
    c.finger(true);
    ASSERT_EQ(HbStartCapturing(c.id.c_str(), &OnImage, &OnStatus, &r), HB_OK);
    EXPECT_TRUE(WaitFor([&] { return r.images > seen; }));
    EXPECT_EQ(HbFinalize(), HB_OK);  // the last one stops the capture and unloads the plug-in
    HbSimCounters counters;
    hbSimGetCounters(&counters);
    EXPECT_EQ(counters.capturing, 0);
  }
  EXPECT_FALSE(mbf200sim::DeviceOpen());
  EXPECT_EQ(nbiosim::OpenDevices(), 0);
  EXPECT_EQ(dpsim::OpenContexts(), 0);
}

TEST_F(ScanHubPlugins, ScannersOfSeveralPluginsAtOnce) {
  mbf200sim::PlaceFinger(mbf200sim::SamplePrint());
  nbiosim::SetFinger(true);
  Configure("usbscanplug\nbspscanplug\n");
  ASSERT_EQ(HbInitialize(), HB_OK);
  ASSERT_EQ(ScannerIds(), (std::vector<std::string>{"Fujitsu", "Nitgen FDU01 (ID:01)"}));
  Received usb, bsp;
  ASSERT_EQ(HbStartCapturing("Fujitsu", &OnImage, nullptr, &usb), HB_OK);
  ASSERT_EQ(HbStartCapturing("Nitgen FDU01 (ID:01)", &OnImage, nullptr, &bsp), HB_OK);
  EXPECT_TRUE(WaitFor([&] { return usb.images >= 1 && bsp.images >= 1; }));
  EXPECT_EQ(HbRemoveMonitor(), HB_OK);
  EXPECT_EQ(HbFinalize(), HB_OK);
}

// dpscanplug follows its readers: a reader unplugged during a capture is
// reported and leaves the list, and plugged in again it captures again.
// usbscanplug lets go of a sensor that vanished: reported, and it stays gone.
TEST_F(ScanHubPlugins, UnpluggedDuringACaptureIsReported) {
  struct Case {
    const char* plugin;
    std::string id;
    std::function<void()> unplug, replug;
  };
  mbf200sim::PlaceFinger(mbf200sim::SamplePrint());
  dpsim::SetFinger(true);
  PlugDpReader();
  const Case cases[] = {
      {"usbscanplug", "Fujitsu", [] { mbf200sim::SetPlugged(false); }, nullptr},
      {"dpscanplug", DpId(), [this] { dpsim::Unplug(101); dpReaders_.clear(); }, [this] { PlugDpReader(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    Configure(std::string(c.plugin) + "\n");
    ASSERT_EQ(HbInitialize(), HB_OK);
    ASSERT_TRUE(WaitFor([&] { return ScannerIds().size() == 1; }));
    Received r;
    ASSERT_EQ(HbStartCapturing(c.id.c_str(), &OnImage, &OnStatus, &r), HB_OK);
    ASSERT_TRUE(WaitFor([&] { return r.images >= 1; }));
    c.unplug();
    EXPECT_TRUE(WaitFor([&] { return r.Statuses() == std::vector<int>{HB_EVENT_UNPLUGGED}; }));
    EXPECT_TRUE(WaitFor([&] { return ScannerIds().empty(); }));
    if (c.replug) {
      const int seen = r.images;
      c.replug();
      EXPECT_TRUE(WaitFor([&] {
        return r.Statuses() == std::vector<int>{HB_EVENT_UNPLUGGED, HB_EVENT_PLUGGED} && r.images > seen;
      }));
      EXPECT_EQ(ScannerIds(), std::vector<std::string>{c.id});
    }
    EXPECT_EQ(HbStopCapturing(c.id.c_str()), HB_OK);
    EXPECT_EQ(HbFinalize(), HB_OK);
  }
}

// The manager's own calling code reaches every slot of the shared table.
TEST_F(ScanHubPlugins, EverySlotThroughTheManagersPluginObject) {
  mbf200sim::PlaceFinger(mbf200sim::SamplePrint());
  scanhub::PluginSource source("usbscanplug", reinterpret_cast<const void*>(&hbSimReset));
  ASSERT_TRUE(source.Loaded());
  ASSERT_EQ(source.Devices().size(), 1u);
  IFPScanner* raw = nullptr;
  ASSERT_EQ(source.Exports().createScannerImpl(&raw), plat::S_OK);
  auto object = std::make_unique<scanhub::PluginObject>(raw);
  EXPECT_EQ(object->GetID(), "Fujitsu");                      // 8
  EXPECT_EQ(object->StartCapturing(), plat::E_FAIL) << "no device id yet";  // 3
  EXPECT_EQ(object->SetDeviceID(u"Fujitsu"), plat::S_OK);      // 9
  int32_t mode = -1;
  EXPECT_EQ(object->GetMode(&mode), plat::S_OK);  // 6
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(object->SetMode(0), plat::S_OK);  // 7
  EXPECT_EQ(object->GetMode(&mode), plat::S_OK);
  EXPECT_EQ(mode, 0);
  plat::Variant value;
  plat::VariantInit(&value);
  EXPECT_EQ(object->GetParameter(kParamVersionHigh, &value), plat::S_OK);  // 12
  EXPECT_EQ(value.lVal, 1000000);
  EXPECT_EQ(object->SetParameter(kParamVersionHigh, &value), plat::E_FAIL);  // 13
  plat::VariantClear(&value);

  std::vector<uint8_t> buffer(mbf200sim::kWidth * mbf200sim::kHeight);
  int32_t width = 0, height = 0;
  ASSERT_EQ(object->WaitForImage(20000, &width, &height, buffer.data(), int32_t(buffer.size())), plat::S_OK);  // 1
  EXPECT_EQ(width * height, int32_t(buffer.size()));
  const std::filesystem::path bmp = plat::paths::TempFolder() / "slots.bmp";
  EXPECT_EQ(object->SaveImage(u"C:\\Windows\\Temp\\slots.bmp"), 0);  // 5
  EXPECT_EQ(std::filesystem::file_size(bmp), 1078u + buffer.size());

  std::atomic<int> images{0};
  struct Monitor {
    static void Image(void* c, int32_t, int32_t, uint8_t*) { ++*static_cast<std::atomic<int>*>(c); }
  };
  EXPECT_EQ(object->SetSyncCallbacks(true), plat::S_OK);                         // 11
  EXPECT_EQ(object->SetMonitor({&images, &Monitor::Image, nullptr, nullptr}), plat::S_OK);  // 10
  ASSERT_EQ(object->StartCapturing(20000), plat::S_OK);  // 2: the first image ends it
  EXPECT_TRUE(WaitFor([&] { return images >= 1; }));
  EXPECT_EQ(object->StopCapturing(), plat::S_OK);  // 4
  EXPECT_EQ(images, 1);
  // The vendor hooks called directly: the stop event of the ended capture is
  // still set, so the loop returns at once.
  ASSERT_EQ(object->OnStart(), plat::S_OK);  // 14
  EXPECT_EQ(object->CaptureLoop(), 0);      // 16
  EXPECT_EQ(object->OnStop(), plat::S_OK);  // 15
  EXPECT_EQ(images, 1);
  object.reset();  // 0
}

}  // namespace
