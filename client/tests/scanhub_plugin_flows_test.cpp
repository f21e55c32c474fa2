// The scan dialog over the scanner manager loaded with each scanner plug-in:
// usbscanplug against the simulated MBF200, dpscanplug and bspscanplug against
// their vendor stand-ins. Each delivers real prints that end in an enrolment
// template; a sensor unplugged during a capture is said, not a crash.
#include <gtest/gtest.h>

#include <atomic>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "dialog_flow_support.h"
#include "dpsim.h"
#include "mbf200sim.h"
#include "nbiosim.h"
#include "plat/clock.h"
#include "plat/paths.h"

namespace palvex {
namespace {

constexpr uint16_t kFdu01Instance1 = 0x0102;

// One plug-in with its device: how a person places and lifts the finger.
struct PluginCase {
  const char* plugin;
  std::function<void(bool)> finger;
  uint32_t liftedMs;  // bspscanplug takes captures closer than 2 s for the same finger
  // Frames the sensor has read, where the simulator counts them: the finger
  // goes back only once the plug-in has seen it lifted, however slow the machine.
  std::function<int()> framesRead;
};

class ScanHubPluginFlows : public DialogFlows {
 protected:
  void SetUp() override {
    // A settings root of each test's own, as the tests of this program run at once.
    static const std::string shared = plat::paths::SettingsRoot().string();
    const std::string own = shared + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    setenv("FPSUITE_ROOT", own.c_str(), 1);
    DialogFlows::SetUp();
    Script([](ZynSimScript& s) { s.connected = 0; });
    mbf200sim::Reset();
    dpsim::Reset();
    nbiosim::Reset();
    nbiosim::SetReaders({kFdu01Instance1});
    dpsim::Plug({101, dpsim::Identifier(1), 384, 290, 500, 0});
  }
  void TearDown() override {
    hbSimReset();
    dpsim::Unplug(101);
    for (std::thread& t : placers_) t.join();
  }
  static void Configure(const std::string& plugin) {
    const std::filesystem::path file = plat::paths::SettingsRoot() / "standins" / "scanhub.plugins";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << plugin << "\n";
  }
  static std::vector<PluginCase> Cases() {
    return {
        {"usbscanplug",
         [](bool on) { mbf200sim::PlaceFinger(on ? mbf200sim::SamplePrint() : std::vector<uint8_t>{}); }, 300,
         [] { return mbf200sim::FramesRead(); }},
        {"dpscanplug", [](bool on) { dpsim::SetFinger(on); }, 300},
        {"bspscanplug", [](bool on) { nbiosim::SetFinger(on); }, 2500},
    };
  }
  // Lifts the finger when asked to (or when the print was poor), and places
  // it again a little later; gives up after eight tries.
  void LiftWhenAsked(HookedScanView& view, const CScanDlg& dialog, const PluginCase& c) {
    view.onEvent = [this, &c, &dialog](const std::string& e) {
      if (e.find("lift your finger") == std::string::npos && e != std::string("status ") + kPoorEnrolText) return;
      if (++tries_ == 8) plat::PostMessage(dialog.Window(), plat::WM_CLOSE, 0, 0);
      c.finger(false);
      const int framesAtLift = c.framesRead ? c.framesRead() : 0;
      placers_.emplace_back([&c, framesAtLift] {
        plat::Sleep(c.liftedMs);
        const uint32_t start = plat::TickCount();
        while (c.framesRead && c.framesRead() < framesAtLift + 2 && plat::TicksSince(start, plat::TickCount()) < 60000)
          plat::Sleep(5);
        c.finger(true);
      });
    };
  }
  // Ends a capture by unplugging the sensor once it reads frames.
  void UnplugWhenReading() {
    placers_.emplace_back([] {
      const uint32_t start = plat::TickCount();
      while (mbf200sim::FramesRead() < 2 && plat::TicksSince(start, plat::TickCount()) < 20000) plat::Sleep(5);
      mbf200sim::SetPlugged(false);
    });
  }
  int tries_ = 0;
  std::vector<std::thread> placers_;
};

TEST_F(ScanHubPluginFlows, EachPluginsPrintsGiveAnEnrolmentTemplate) {
  for (const PluginCase& c : Cases()) {
    SCOPED_TRACE(c.plugin);
    Configure(c.plugin);
    c.finger(true);
    HookedScanView view;
    CScanDlg dialog(Services(), view, Route());
    LiftWhenAsked(view, dialog, c);
    tries_ = 0;
    dialog.SetMode(SCAN_ENROL);
    int width = 0, height = 0, dpi = 0;
    std::vector<uint8_t> enrolled;
    // A capture that never ends fails the test instead of holding it.
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
      const uint32_t start = plat::TickCount();
      while (!ended && plat::TicksSince(start, plat::TickCount()) < 180000) plat::Sleep(20);
      if (!ended) plat::PostMessage(dialog.Window(), plat::WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(dialog.RunTemplateCapture(&width, &height, &dpi, enrolled), 1) << ::testing::PrintToString(view.events);
    ended = true;
    watchdog.join();
    for (std::thread& t : placers_) t.join();
    placers_.clear();
    EXPECT_EQ(dialog.Family(), FAMILY_SCANHUB);
    EXPECT_GT(width, 0);
    EXPECT_GT(height, 0);
    EXPECT_EQ(dpi, 500);
    EXPECT_FALSE(enrolled.empty());
    HbSimCounters counters;
    hbSimGetCounters(&counters);
    EXPECT_EQ(counters.capturing, 0);
    EXPECT_EQ(counters.references, 0);
    c.finger(false);
  }
}

// A plug-in's sensor unplugged during a capture reaches the dialog as a plug
// event of the manager, which changes nothing in it.
TEST_F(ScanHubPluginFlows, ASensorUnpluggedDuringACaptureChangesNothing) {
  Configure("usbscanplug");
  HookedScanView view;
  CScanDlg dialog(Services(), view, Route());
  dialog.SetMode(SCAN_ACTIVE_IDENTIFY);
  UnplugWhenReading();
  const plat::Hwnd closer = CloseWhen(dialog, [] {
    HbSimCounters counters;
    hbSimGetCounters(&counters);
    return counters.statuses >= 1;
  });
  EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 0);
  plat::DestroyWindow(closer);
  ASSERT_GE(view.events.size(), 2u);
  const std::vector<std::string> said(view.events.end() - 2, view.events.end());
  EXPECT_EQ(said, (std::vector<std::string>{"status Please place your finger on the scanner.", "closed"}));
  EXPECT_EQ(view.previews, 0);
  EXPECT_TRUE(requester_.replies.empty());
  HbSimCounters counters;
  hbSimGetCounters(&counters);
  EXPECT_EQ(counters.capturing, 0);
}

}  // namespace
}  // namespace palvex
