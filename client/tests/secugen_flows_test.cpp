// Whole flows of the scan, verify and enrolment dialogs through the SecuGen
// family, headless: fingers placed on the simulated devices of the SecuGen
// library stand-in, captured on the dialog's thread, judged by the client
// engine and sent to the identification server stand-in. No swipe sensor and
// no scanner of the scanner manager answers.
#include <gtest/gtest.h>

#include "dialog_flow_support.h"
#include "plat/clock.h"

namespace palvex {
namespace {

// A DB3 print's middle 260 columns, as a SecuGen device sees the finger.
const std::vector<uint8_t>& SgFinger(int finger, int impression) {
  static std::map<std::pair<int, int>, std::vector<uint8_t>> prints;
  std::vector<uint8_t>& p = prints[{finger, impression}];
  if (p.empty()) {
    const testing::GreyImage g = testing::LoadPrint(finger, impression);
    p.assign(kSecuGenWidth * kSecuGenHeight, 255);
    const int left = (g.width - kSecuGenWidth) / 2;
    for (int r = 0; r < kSecuGenHeight && r < g.height; ++r)
      for (int c = 0; c < kSecuGenWidth; ++c) p[r * kSecuGenWidth + c] = g.pixels[r * g.width + left + c];
  }
  return p;
}

SgSimCounters SgCounters() {
  SgSimCounters c;
  sgSimGetCounters(&c);
  return c;
}

class SecuGenFlows : public DialogFlows {
 protected:
  void SetUp() override {
    DialogFlows::SetUp();
    Script([](ZynSimScript& s) { s.connected = 0; });
    Devices([](SgSimScript&) {});
  }
  void TearDown() override { sgSimReset(); }

  static void Devices(const std::function<void(SgSimScript&)>& change) {
    sgSimReset();
    SgSimScript s;
    sgSimDefaultScript(&s);
    s.firstTouchMs = 50;
    s.intervalMs = 150;
    change(s);
    sgSimSetScript(&s);
    for (int i = 0; i < SGSIM_MAX_DEVICES; ++i) Place(i, SgFinger(101, 1));
  }
  static void Place(int device, const std::vector<uint8_t>& finger) {
    ASSERT_EQ(sgSimSetFinger(device, finger.data()), SG_OK);
  }
};

TEST_F(SecuGenFlows, EnrolledFingerIsIdentifiedVerifiedAndRegistered) {
  ASSERT_TRUE(ini_.Write("NOT_FOUND", "ON_NO_FOUND_RETURN_VALUE", "App Interface"));
  const std::vector<uint8_t> enrolled = EnrolFinger(FAMILY_SECUGEN, kSecuGenWidth);
  ASSERT_FALSE(enrolled.empty());
  EXPECT_EQ(SgCounters().live, 0) << "every sensor object was destroyed";
  StorePerson("4711", enrolled);
  StartServer();
  ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
  dialogs.SetScanViews([] { return std::make_unique<HookedScanView>(); });
  const std::vector<std::string> list = dialogs.Scanners().ids;
  ASSERT_EQ(list.size(), 1u);
  struct Case {
    const char* name;
    const std::vector<uint8_t>& finger;
    const char* identified;
    const char* verified;
  };
  const Case cases[] = {{"enrolled finger", SgFinger(101, 2), "4711", "4711"},
                        {"other finger", SgFinger(106, 1), "NOT_FOUND", "-1"}};
  for (const Case& c : cases) {
    Place(0, c.finger);
    requester_.replies.clear();
    dialogs.RunScan({4, 0, ""}, Route());
    EXPECT_EQ(Got(WM_CLIENT_SCAN), std::vector<std::string>{list[0] + "|0"}) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_IDENTIFY), std::vector<std::string>{list[0] + "|" + c.identified}) << c.name;
    requester_.replies.clear();
    dialogs.RunVerify("4711", false, Route());
    EXPECT_EQ(Got(WM_CLIENT_VERIFY), std::vector<std::string>{std::string("|") + c.verified}) << c.name;
    EXPECT_TRUE(Got(WM_CLIENT_ERROR).empty()) << c.name;
    EXPECT_EQ(SgCounters().live, 0) << c.name;
  }
  requester_.replies.clear();
  Place(0, SgFinger(109, 1));
  dialogs.RunEnroll('E', "5000", {false, true, false}, Route());
  EXPECT_EQ(Got(WM_CLIENT_REGISTER), std::vector<std::string>{"|0"});
}

// At most four devices are used. A library that cannot make its sensor object,
// or a device that does not open, is said in its box and leaves the dialog
// open without a scanner, with no answer, until it is closed; no device at all
// is error 106.
TEST_F(SecuGenFlows, DevicesAreCappedAndFailuresLeaveTheDialogWithoutAScanner) {
  struct Case {
    const char* name;
    std::function<void(SgSimScript&)> script;
    int objectsOpened;  // objects with finger events on
    bool staysOpen;     // without a scanner, until it is closed
    std::vector<std::string> errors, boxes, capture;
  };
  const std::vector<std::string> none{"106|Fingerprint Scanner Not Found"};
  const std::string connect = kConnectScannerText;
  const Case cases[] = {
      {"six devices: four are used", [](SgSimScript& s) { s.devices = 6; }, 4, false, {}, {}, {"CAPTURE|0"}},
      {"no sensor object", [](SgSimScript& s) { s.createAnswer = SG_ERROR_CREATION_FAILED; }, 0, true, {},
       {"Can not load dll or Sensor object"}, {}},
      {"the only device does not open", [](SgSimScript& s) { s.openFailMask = 1; }, 0, true, {},
       {"Hamster Plus Initialization Fail"}, {}},
      {"the second of two does not open", [](SgSimScript& s) { s.devices = 2, s.openFailMask = 2; }, 0, true, {},
       {"Hamster Plus Initialization Fail"}, {}},
      {"no device", [](SgSimScript& s) { s.devices = 0; }, 0, false, none, {connect}, {"CAPTURE|-1"}},
  };
  for (const Case& c : cases) {
    Devices(c.script);
    plat::Prompt::ClearRecords();
    requester_.replies.clear();
    HookedScanView view;
    CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(SCAN_CAPTURE_DATA);
    bool wasOpen = false;
    const plat::Hwnd closer = c.staysOpen ? CloseWhen(dialog, [&] { return wasOpen = dialog.Initialised(); }) : 0;
    dialog.RunCapture(nullptr, nullptr, nullptr);
    if (closer) plat::DestroyWindow(closer);
    EXPECT_EQ(wasOpen, c.staysOpen) << c.name;
    EXPECT_EQ(dialog.Family(), c.objectsOpened > 0 ? FAMILY_SECUGEN : FAMILY_NONE) << c.name;
    EXPECT_EQ(SgCounters().eventsOn, c.objectsOpened) << c.name;
    EXPECT_EQ(SgCounters().live, 0) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_ERROR), c.errors) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_CAPTURE), c.capture) << c.name;
    std::vector<std::string> boxes;
    for (const auto& r : plat::Prompt::Records()) boxes.push_back(r.text);
    EXPECT_EQ(boxes, c.boxes) << c.name;
  }
}

TEST_F(SecuGenFlows, MalformedEventsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(SgSimScript&)> script;
  };
  const Case cases[] = {
      {"a device index outside the list", [](SgSimScript& s) { s.eventDevice = 7; }},
      {"a device index of no open device", [](SgSimScript& s) { s.eventDevice = 3; }},
      {"no event record", [](SgSimScript& s) { s.nullRecord = 1; }},
  };
  for (const Case& c : cases) {
    Devices([&](SgSimScript& s) {
      c.script(s);
      s.intervalMs = 20;
      s.touches = 3;
    });
    requester_.replies.clear();
    HookedScanView view;
    CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(SCAN_CAPTURE_DATA);
    const plat::Hwnd closer = CloseWhen(dialog, [&] { return dialog.SecuGen().Refused() >= 3; });
    EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 0) << c.name;
    plat::DestroyWindow(closer);
    EXPECT_EQ(dialog.SecuGen().Refused(), 3) << c.name;
    EXPECT_EQ(view.previews, 0) << c.name << ": nothing stale was processed";
    EXPECT_TRUE(requester_.replies.empty()) << c.name;
  }
}

// The capture's answer is not examined: a capture that fails, or throws (said
// in the box "crash......"), is processed as the image buffer then holds it.
// That buffer is blank for each capture, never the previous print: each such
// capture is a bad scan.
TEST_F(SecuGenFlows, FailedAndThrowingCapturesAreProcessedAsBlankImages) {
  struct Case {
    const char* name;
    std::function<void(SgSimScript&)> script;
    int crashBoxes;
  };
  const Case cases[] = {
      {"a capture that fails", [](SgSimScript& s) { s.captureAnswer = SG_ERROR_FUNCTION_FAILED; }, 0},
      {"a capture that throws", [](SgSimScript& s) { s.captureThrows = 1; }, 3},
  };
  state_.messagesOff = false;
  for (const Case& c : cases) {
    Devices([&](SgSimScript& s) {
      c.script(s);
      s.intervalMs = 20;
      s.touches = 3;
    });
    plat::Prompt::ClearRecords();
    requester_.replies.clear();
    HookedScanView view;
    CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(SCAN_CAPTURE_DATA);
    const plat::Hwnd closer =
        CloseWhen(dialog, [&] { return Got(WM_CLIENT_CAPTURE).size() >= 3 || dialog.SecuGen().Refused() >= 3; });
    EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 1) << c.name << ": an image was taken";
    plat::DestroyWindow(closer);
    EXPECT_EQ(view.previews, 3) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_CAPTURE), std::vector<std::string>(3, "CAPTURE|BADSCAN")) << c.name;
    int crashes = 0;
    for (const auto& box : plat::Prompt::Records()) crashes += box.text == "crash......";
    EXPECT_EQ(crashes, c.crashBoxes) << c.name;
  }
}

TEST_F(SecuGenFlows, ClosingWhileFingersArePlacedLeavesNothingForTheClosedDialog) {
  Devices([](SgSimScript& s) {
    s.firstTouchMs = 1;
    s.intervalMs = 1;
  });
  Place(0, std::vector<uint8_t>(kSecuGenWidth * kSecuGenHeight, 128));  // no ridges: a poor print
  HookedScanView view;
  auto dialog = std::make_unique<CScanDlg>(Services(), view, Route());
  dialog->SetMode(SCAN_ACTIVE_IDENTIFY);
  view.onEvent = [&](const std::string& e) {
    if (e == std::string("status ") + kPoorSingleText) plat::PostMessage(dialog->Window(), plat::WM_CLOSE, 0, 0);
  };
  dialog->RunCapture(nullptr, nullptr, nullptr);
  dialog.reset();
  EXPECT_EQ(SgCounters().live, 0);
  const size_t seen = view.events.size();
  const int posted = SgCounters().posted;
  testing::PumpUntil([] { return false; }, 300);
  EXPECT_EQ(view.events.size(), seen);
  EXPECT_EQ(SgCounters().posted, posted) << "no finger event after the close";
}

}  // namespace
}  // namespace palvex
