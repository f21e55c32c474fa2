// Whole flows of the scan, verify and enrolment dialogs through the scanner
// manager family, headless: real prints delivered by the simulated scanners
// of the scanner manager stand-in, judged by the client engine and sent to the
// identification server stand-in in its own process. No swipe sensor answers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "dialog_flow_support.h"
#include "serverlink/base64.h"

namespace palvex {
namespace {

// A whole DB3 print (300 x 300), as a scanner of the manager delivers it.
struct Print {
  // Size and 8-bit grey pixels of one loaded print.
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};
const Print& HubFinger(int finger, int impression) {
  // Each print is loaded once and cached. The map's elements never move, so the returned
  // references stay valid for the whole run.
  static std::map<std::pair<int, int>, Print> prints;
  Print& p = prints[{finger, impression}];
  if (p.pixels.empty()) {
    const testing::GreyImage g = testing::LoadPrint(finger, impression);
    p = {g.width, g.height, g.pixels};
  }
  return p;
}

HbSimScanner HubScanner(const std::string& id) {
  HbSimScanner s;
  hbSimDefaultScanner(&s);
  // strncpy copies at most HB_MAX_ID characters of the id into the simulated scanner.
  std::strncpy(s.id, id.c_str(), HB_MAX_ID);
  s.firstImageMs = 50;
  s.intervalMs = 150;
  return s;
}

// A snapshot of the simulated manager's counters at the moment of the call.
HbSimCounters HubCounters() {
  HbSimCounters c;
  hbSimGetCounters(&c);
  return c;
}

class ScanHubFlows : public DialogFlows {
 protected:
  void SetUp() override {
    DialogFlows::SetUp();
    // The other scanner family is scripted as not connected, so only the manager's simulated
    // scanners answer.
    Script([](ZynSimScript& s) { s.connected = 0; });
    Attach({HubScanner("2001")});
  }
  // Resets the simulated manager so no scanner, finger or counter carries into the next test.
  void TearDown() override { hbSimReset(); }

  void Attach(const std::vector<HbSimScanner>& scanners) {
    ASSERT_EQ(hbSimSetScanners(scanners.data(), static_cast<int>(scanners.size())), HB_OK);
    // Every attached scanner starts with finger 101, first impression, on it.
    for (size_t i = 0; i < scanners.size(); ++i) Place(static_cast<int>(i), HubFinger(101, 1));
  }
  static void Place(int scanner, const Print& p) {
    ASSERT_EQ(hbSimSetFinger(scanner, p.pixels.data(), p.width, p.height), HB_OK);
  }
  static void PlaceRaw(int scanner, const std::vector<uint8_t>& pixels, int width, int height) {
    ASSERT_EQ(hbSimSetFinger(scanner, pixels.data(), width, height), HB_OK);
  }

};

// A finger enrolled through the manager family is found by quick identification, VQ, VQU and the
// verify dialog, and another finger is not. An unknown ID, a new enrolment and its identification
// follow.
TEST_F(ScanHubFlows, EnrolledFingerIsIdentifiedAndVerified) {
  ASSERT_TRUE(ini_.Write("NOT_FOUND", "ON_NO_FOUND_RETURN_VALUE", "App Interface"));
  const std::vector<uint8_t> enrolled = EnrolFinger(FAMILY_SCANHUB, 300);
  ASSERT_FALSE(enrolled.empty());
  // After enrolment no scanner is capturing and every Initialize was matched by a Finalize.
  EXPECT_EQ(HubCounters().capturing, 0) << "the enrolment stopped its scanner";
  EXPECT_EQ(HubCounters().references, 0) << "every initialisation was finalised";
  StorePerson("4711", enrolled);
  StartServer();
  const std::string number = ScannerNumber("2001");
  ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
  dialogs.SetScanViews([] { return std::make_unique<HookedScanView>(); });
  struct Case {
    const char* name;
    const Print& finger;
    const char* identified;
    const char* verified;
  };
  const Case cases[] = {{"enrolled finger", HubFinger(101, 2), "4711", "4711"},
                        {"other finger", HubFinger(106, 1), "NOT_FOUND", "-1"}};
  for (const Case& c : cases) {
    Place(0, c.finger);
    requester_.replies.clear();
    // {4, 0, ""} is quick identification with no ID.
    dialogs.RunScan({4, 0, ""}, Route());  // quick identification
    EXPECT_EQ(Got(WM_CLIENT_SCAN), std::vector<std::string>{number + "|0"}) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_IDENTIFY), std::vector<std::string>{number + "|" + c.identified}) << c.name;
    requester_.replies.clear();
    dialogs.RunVerify("4711", true, Route());
    // The verify dialog's reply has nothing before the '|', unlike the scan replies, which lead
    // with the scanner number.
    EXPECT_EQ(Got(WM_CLIENT_VERIFY), std::vector<std::string>{std::string("|") + c.verified}) << c.name;
    for (int quickVerify : {0, 6}) {  // "VQ" and "VQU"
      requester_.replies.clear();
      dialogs.RunScan({quickVerify, 0, "4711"}, Route());
      EXPECT_EQ(Got(WM_CLIENT_VERIFY), std::vector<std::string>{number + "|" + c.verified}) << c.name << quickVerify;
    }
    EXPECT_TRUE(Got(WM_CLIENT_ERROR).empty()) << c.name;
    EXPECT_TRUE(state_.runningCode.empty()) << c.name;
    EXPECT_EQ(HubCounters().capturing, 0) << c.name;
  }
  requester_.replies.clear();
  Place(0, HubFinger(101, 2));
  // An unknown ID is answered with -1 and error 113.
  dialogs.RunScan({0, 0, "9999"}, Route());  // "VQ" of an ID the server does not know
  EXPECT_EQ(Got(WM_CLIENT_VERIFY), std::vector<std::string>{number + "|-1"});
  EXPECT_EQ(Got(WM_CLIENT_ERROR), std::vector<std::string>{"113|No record found for this person"});
  requester_.replies.clear();
  Place(0, HubFinger(109, 1));
  dialogs.RunEnroll('E', "5000", {false, true, false}, Route());
  EXPECT_EQ(Got(WM_CLIENT_REGISTER), std::vector<std::string>{"|0"});
  requester_.replies.clear();
  Place(0, HubFinger(109, 2));
  dialogs.RunEnroll('I', "", {false, true, false}, Route());
  EXPECT_EQ(Got(WM_CLIENT_IDENTIFY), std::vector<std::string>{"|5000"});
  // The dialogs list the one attached scanner under its number.
  EXPECT_EQ(dialogs.Scanners().ids, std::vector<std::string>{number});
}

// A scanner of the manager may report another resolution than 500 dpi: the
// capture run hands it on, but the template is extracted at 500 dpi.
TEST_F(ScanHubFlows, TemplateIsExtractedAt500DpiWhateverTheScannerReports) {
  HbSimScanner scanner = HubScanner("2001");
  scanner.resolution = 1000;
  Attach({scanner});
  const Print& print = HubFinger(101, 1);
  // Judging the same print at 500 and at 1000 dpi must give different templates, or the final
  // check could not tell which resolution was used.
  const CaptureVerdict at500 = processor_.Judge(print.width, print.height, print.pixels.data(), 500);
  const CaptureVerdict at1000 = processor_.Judge(print.width, print.height, print.pixels.data(), 1000);
  ASSERT_TRUE(at500.Good());
  ASSERT_NE(at500.templateBytes, at1000.templateBytes) << "the fixture tells the two resolutions apart";
  HookedScanView view;
  CScanDlg dialog(Services(), view, Route());
  dialog.SetMode(SCAN_CAPTURE_DATA);
  int width = 0, height = 0, dpi = 0;
  // A return of 1 is a good capture; the scanner's 1000 dpi is handed out and also stored as the
  // configured resolution.
  EXPECT_EQ(dialog.RunCapture(&width, &height, &dpi), 1);
  EXPECT_EQ(dpi, 1000) << "the scanner's own resolution is handed on";
  EXPECT_EQ(ini_.ReadResolution(), 1000);
  EXPECT_EQ(Got(WM_CLIENT_CAPTURE), std::vector<std::string>{"CAPTURE|0"});
  serverlink::CBase64 coder;
  // The template sent in the shared control data is base64 text; decoded, it must equal the one
  // extracted at 500 dpi.
  coder.Decode(data_->leftData, static_cast<uint32_t>(data_->leftSize));
  const std::vector<uint8_t> sent(coder.DecodedMessage(), coder.DecodedMessage() + coder.DecodedLength());
  EXPECT_EQ(sent, at500.templateBytes);
}

TEST_F(ScanHubFlows, EveryStartedScannerIsTrackedAndStopped) {
  struct Case {
    const char* name;
    int scanners;
    std::vector<int> failing;  // scanners whose start fails
    int started;
    std::vector<std::string> capture;
    std::string status;
  };
  // Twelve attached scanners start only eight. Scanners whose start fails are not counted. When
  // none starts, the capture answers -1 and the status shows the manager's error text.
  const Case cases[] = {
      {"twelve scanners: eight are used", 12, {}, 8, {"CAPTURE|0"}, ""},
      {"only the last starts", 3, {0, 1}, 1, {"CAPTURE|0"}, ""},
      {"all but the last start", 3, {2}, 2, {"CAPTURE|0"}, ""},
      {"none starts", 2, {0, 1}, 0, {"CAPTURE|-1"}, "Could not start capture: Already capturing"},
  };
  for (const Case& c : cases) {
    std::vector<HbSimScanner> scanners;
    for (int i = 0; i < c.scanners; ++i) {
      scanners.push_back(HubScanner(std::to_string(3000 + i)));
      if (std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end())
        scanners.back().startAnswer = HB_ALREADY_CAPTURING;
    }
    // Reset before attaching so the start and stop counters count this case alone.
    hbSimReset();
    Attach(scanners);
    requester_.replies.clear();
    HookedScanView view;
    CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(SCAN_CAPTURE_DATA);
    dialog.RunCapture(nullptr, nullptr, nullptr);
    EXPECT_EQ(HubCounters().starts, c.started) << c.name;
    // Stops equal starts, so a scanner whose start failed is never stopped.
    EXPECT_EQ(HubCounters().stops, c.started) << c.name << ": every started scanner is stopped";
    EXPECT_EQ(HubCounters().capturing, 0) << c.name;
    EXPECT_EQ(HubCounters().references, 0) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_CAPTURE), c.capture) << c.name;
    if (!c.status.empty()) {
      EXPECT_EQ(view.status, c.status) << c.name;
    }
  }
}

// An enrolment that has its template removes the manager's monitor, after
// three matching captures as after the one of a single-capture enrolment;
// OK then stops the scanner.
TEST_F(ScanHubFlows, AnEnrolmentWithItsTemplateRemovesTheMonitor) {
  // Runs an enrolment of three matching captures and one of a single capture; both must end with
  // exactly one monitor removed.
  for (bool single : {false, true}) {
    hbSimReset();
    Attach({HubScanner("2001")});
    HookedScanView view;
    CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(SCAN_ENROL);
    dialog.SetSingleCapture(single);
    std::vector<uint8_t> result;
    EXPECT_EQ(dialog.RunTemplateCapture(nullptr, nullptr, nullptr, result), 1) << single;
    EXPECT_FALSE(result.empty()) << single;
    EXPECT_EQ(HubCounters().removeMonitors, 1) << single;
    EXPECT_EQ(HubCounters().capturing, 0) << single;
    EXPECT_EQ(HubCounters().references, 0) << single;
  }
}

// The dialog counts the manager's scanners between an Initialize and a
// Finalize of its own, and finalises whatever its Initialize answered: when
// that Initialize fails, the Finalize ends the run's own initialisation and
// the scanners cannot start.
TEST_F(ScanHubFlows, TheCountIsFinalisedWhateverItsInitializeAnswered) {
  // The view is opened after the run has initialised the manager. From then on Initialize fails,
  // so the dialog's own scanner count fails to initialise.
  class FailingCountView : public HookedScanView {
   public:
    void Opened(plat::Hwnd dialog) override {
      HookedScanView::Opened(dialog);
      hbSimSetInitializeAnswer(HB_FAILED);  // the run has initialised the manager; the count's fails
    }
  } view;
  CScanDlg dialog(Services(), view, Route());
  dialog.SetMode(SCAN_CAPTURE_DATA);
  // Return 0, a capture answer of -1 and no error reply; no scanner starts, and the reference
  // count still returns to 0.
  EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 0);
  // Restored so later runs can initialise the manager.
  hbSimSetInitializeAnswer(HB_OK);
  EXPECT_EQ(view.status, "Could not start capture: Not initialized");
  EXPECT_EQ(Got(WM_CLIENT_CAPTURE), std::vector<std::string>{"CAPTURE|-1"});
  EXPECT_TRUE(Got(WM_CLIENT_ERROR).empty());
  EXPECT_EQ(HubCounters().starts, 0);
  EXPECT_EQ(HubCounters().references, 0);
}

// OK ends the capture also in a quick verification, whose dialog stays open
// for the server's answer: no scanner captures while the server is asked.
TEST_F(ScanHubFlows, QuickVerificationStopsTheScannerBeforeAskingTheServer) {
  ASSERT_TRUE(ini_.Write("LOCAL", "Request_Handler", "Harbeck"));
  std::atomic<int> capturingWhenAsked{-1};
  // The scripted local server answers SUCCESS and, at the moment it is asked, records how many
  // scanners are capturing.
  ScriptedLocalServer server({"SUCCESS"}, [&] { capturingWhenAsked = HubCounters().capturing; });
  ASSERT_TRUE(server.Valid());
  HookedScanView view;
  CScanDlg dialog(Services(), view, Route());
  dialog.SetMode(SCAN_QUICK_VERIFY);
  dialog.SetVerifyId("4711");
  dialog.RunCapture(nullptr, nullptr, nullptr);
  EXPECT_EQ(server.Operations(), std::vector<std::string>{"V"});
  // 0 scanners capturing when asked: the capture was stopped before the request went out.
  EXPECT_EQ(capturingWhenAsked.load(), 0);
  EXPECT_EQ(Got(WM_CLIENT_VERIFY), std::vector<std::string>{ScannerNumber("2001") + "|4711"});
  EXPECT_EQ(HubCounters().stops, 1);
}

// The manager's plug events (unplugged, plugged in again) change nothing in
// the dialog.
TEST_F(ScanHubFlows, PlugEventsChangeNothingInTheDialog) {
  HbSimScanner s = HubScanner("77");
  // No image ever arrives during the test; the scanner is unplugged 100 ms after starting.
  s.firstImageMs = 60000;
  s.unplugAfterMs = 100;
  Attach({s});
  HookedScanView view;
  CScanDlg dialog(Services(), view, Route());
  dialog.SetMode(SCAN_ACTIVE_IDENTIFY);
  bool replugged = false;
  // The first status event triggers a single replug; the dialog is closed once two status events
  // have been counted.
  const plat::Hwnd closer = CloseWhen(dialog, [&] {
    const int statuses = HubCounters().statuses;
    if (statuses >= 1 && !replugged) {
      replugged = true;
      hbSimPlug(0, 1);
    }
    return statuses >= 2;
  });
  EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 0);
  plat::DestroyWindow(closer);
  // The plug events add nothing to the view: only the first placement, the initial prompt text and
  // the close.
  EXPECT_EQ(view.events, (std::vector<std::string>{"placed 0", "status Please place your finger on the scanner.",
                                                   "closed"}));
  EXPECT_EQ(view.previews, 0);
  EXPECT_TRUE(requester_.replies.empty());
  EXPECT_EQ(HubCounters().capturing, 0);
}

// No scanner of any family: error 106 and the cancel's answer. A manager that
// cannot be initialised is said in a box ("Error") and no dialog opens: the
// request gets no answer.
TEST_F(ScanHubFlows, NoScannerAnswers106AndAManagerThatCannotStartOpensNoDialog) {
  struct Case {
    const char* name;
    int initializeAnswer;
    int scanners;
    std::vector<std::string> boxes, errors, identify;
  };
  // Zero scanners gives a box, error 106 and identify -1. An Initialize that fails with
  // HB_OUT_OF_MEMORY gives only a box captioned "Error", and no dialog opens.
  const Case cases[] = {
      {"no scanner attached", 0, 0, {"Please connect the fingerprint scanner and try again."},
       {"106|Fingerprint Scanner Not Found"}, {"|-1"}},
      {"the manager fails to start", HB_OUT_OF_MEMORY, 1, {"Out of memory"}, {}, {}},
  };
  for (const Case& c : cases) {
    hbSimReset();
    Attach(std::vector<HbSimScanner>(static_cast<size_t>(c.scanners), HubScanner("5")));
    hbSimSetInitializeAnswer(c.initializeAnswer);
    plat::Prompt::ClearRecords();
    requester_.replies.clear();
    HookedScanView view;
    CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(SCAN_QUICK_IDENTIFY);
    EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 0) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_ERROR), c.errors) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_IDENTIFY), c.identify) << c.name;
    std::vector<std::string> boxes;
    for (const auto& r : plat::Prompt::Records()) boxes.push_back(r.text);
    EXPECT_EQ(boxes, c.boxes) << c.name;
    // Only the failing-manager case has a negative Initialize answer.
    if (c.initializeAnswer < 0) {
      EXPECT_TRUE(view.events.empty()) << c.name << ": no dialog opened";
      EXPECT_EQ(plat::Prompt::Records().back().caption, "Error") << c.name;
    }
    EXPECT_EQ(HubCounters().references, 0) << c.name;
  }
  hbSimSetInitializeAnswer(0);
  ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
  hbSimReset();
  Attach({});
  // With no scanners attached the dialogs report no scanner numbers.
  EXPECT_TRUE(dialogs.Scanners().ids.empty());
}

TEST_F(ScanHubFlows, MalformedImagesAreRefusedAndAPoorPrintGetsItsVerdict) {
  struct Case {
    const char* name;
    int fault;
    bool smudge;
  };
  // Five ways a delivered image is malformed, and one well-formed but poor print.
  const Case cases[] = {
      {"no pixels", HBSIM_FAULT_NULL_PIXELS, false}, {"zero size", HBSIM_FAULT_ZERO_SIZE, false},
      {"negative width", HBSIM_FAULT_NEGATIVE, false}, {"larger than the image mapping", HBSIM_FAULT_HUGE, false},
      {"no scanner id", HBSIM_FAULT_NULL_ID, false},   {"a smudge", HBSIM_FAULT_NONE, true},
  };
  for (const Case& c : cases) {
    HbSimScanner s = HubScanner("9");
    s.fault = c.fault;
    s.intervalMs = 20;
    // Three images, 20 ms apart.
    s.images = 3;
    Attach({s});
    if (c.smudge) PlaceRaw(0, testing::Smudge(), 256, 300);
    requester_.replies.clear();
    HookedScanView view;
    CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(SCAN_CAPTURE_DATA);
    const plat::Hwnd closer = CloseWhen(dialog, [&] {
      // Closes once three images are refused or three capture answers have arrived.
      return dialog.Hub().Refused() >= 3 || Got(WM_CLIENT_CAPTURE).size() >= 3;
    });
    // A smudge is a readable image, so the run counts as a capture (1) and each image is answered
    // BADSCAN. A malformed image is refused before it reaches the view or the requester.
    EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), c.smudge ? 1 : 0) << c.name;
    plat::DestroyWindow(closer);
    if (c.smudge) {
      EXPECT_EQ(Got(WM_CLIENT_CAPTURE), std::vector<std::string>(3, "CAPTURE|BADSCAN")) << c.name;
      EXPECT_EQ(view.status, kPoorSingleText) << c.name;
    } else {
      EXPECT_EQ(dialog.Hub().Refused(), 3) << c.name;
      EXPECT_EQ(view.previews, 0) << c.name;
      EXPECT_TRUE(requester_.replies.empty()) << c.name;
    }
  }
}

TEST_F(ScanHubFlows, ClosingWhileImagesStreamLeavesNothingForTheClosedDialog) {
  HbSimScanner s = HubScanner("44");
  // Images arrive every millisecond, so more are still coming when the dialog closes.
  s.firstImageMs = 1;
  s.intervalMs = 1;
  Attach({s});
  PlaceRaw(0, testing::Smudge(), 256, 300);
  HookedScanView view;
  auto dialog = std::make_unique<CScanDlg>(Services(), view, Route());
  dialog->SetMode(SCAN_ENROL);
  view.onEvent = [&](const std::string& e) {
    // The first poor-enrolment status asks the dialog to close while images still stream.
    if (e == std::string("status ") + kPoorEnrolText) plat::PostMessage(dialog->Window(), plat::WM_CLOSE, 0, 0);
  };
  EXPECT_EQ(dialog->RunCapture(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(HubCounters().capturing, 0);
  dialog.reset();
  const size_t seen = view.events.size();
  const int images = HubCounters().images;
  // Pumps for 300 ms with a condition that never holds, giving late callbacks a chance to arrive.
  testing::PumpUntil([] { return false; }, 300);
  EXPECT_EQ(view.events.size(), seen);
  EXPECT_EQ(HubCounters().images, images) << "no callback after the close";
}

TEST(ScannerNumbers, AreStableDecimalTextsOfAtMostElevenCharacters) {
  struct Case {
    const char* id;
    const char* number;
  };
  // A decimal id of up to eleven digits is its own number; an empty id yields the fixed text
  // shown.
  const Case cases[] = {{"2001", "2001"}, {"12345678901", "12345678901"}, {"", "2166136261"}};
  for (const Case& c : cases) EXPECT_EQ(ScannerNumber(c.id), c.number) << c.id;
  // Ids with non-digits or twelve digits become a digit string of at most eleven characters, the
  // same on every call.
  for (const char* id : {"SIM-1", "123456789012", "USB\\VID_1162&PID_0300"}) {
    const std::string n = ScannerNumber(id);
    EXPECT_LE(n.size(), 11u) << id;
    EXPECT_EQ(n.find_first_not_of("0123456789"), std::string::npos) << id;
    EXPECT_EQ(n, ScannerNumber(id)) << id;
  }
  EXPECT_NE(ScannerNumber("SIM-1"), ScannerNumber("SIM-2"));
}

TEST(ScanHubTexts, ErrorAndEventTexts) {
  struct Case {
    int code;
    const char* error;
  };
  // 0 and 7 both read as success; -7 has no text of its own and falls back to "Unknow error: -7".
  const Case cases[] = {{0, "Successfull. No error"}, {7, "Successfull. No error"}, {-1, "Failed"},
                        {-11, "Parameter is read only"}, {-101, "Already capturing"}, {-7, "Unknow error: -7"}};
  for (const Case& c : cases) EXPECT_EQ(ScanHubErrorText(c.code), c.error) << c.code;
  EXPECT_EQ(ScanHubEventText(2), "Unplugged");
  // An event without a text of its own is shown as its number.
  EXPECT_EQ(ScanHubEventText(9), "9");
}

}  // namespace
}  // namespace palvex
