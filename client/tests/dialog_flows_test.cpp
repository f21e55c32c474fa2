// Whole flows of the scan and verify dialogs, headless: a print swiped over the
// simulated swipe sensor, captured through sensor control, judged by the client
// engine and sent to the identification server stand-in in its own process.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

#include "client_log.h"
#include "clientparts/key_injection.h"
#include "dialog_flow_support.h"
#include "maintenance_dlg.h"
#include "plat/clock.h"
#include "plat/keyboard.h"
#include "plat/paths.h"
#include "serverlink/base64.h"

namespace palvex {
namespace {

TEST_F(DialogFlows, EnrolledFingerIsIdentifiedAndAnotherIsNot) {
  ASSERT_TRUE(ini_.Write("NOT_FOUND", "ON_NO_FOUND_RETURN_VALUE", "App Interface"));
  const std::vector<uint8_t> enrolled = EnrolFinger();
  ASSERT_FALSE(enrolled.empty());
  ASSERT_LT(enrolled.size(), 500u);
  StorePerson("4711", enrolled);
  StartServer();

  struct Case {
    const char* name;
    const std::vector<uint8_t>& finger;
    const char* result;
  };
  const Case cases[] = {{"enrolled finger", FingerA(), "4711"}, {"other finger", FingerB(), "NOT_FOUND"}};
  ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
  dialogs.SetScanViews([] { return std::make_unique<HookedScanView>(); });
  for (const Case& c : cases) {
    requester_.replies.clear();
    zynSimSetFinger(c.finger.data());
    dialogs.RunScan({4, 0, ""}, Route());  // quick identification
    EXPECT_EQ(Got(WM_CLIENT_SCAN), std::vector<std::string>{"1|0"}) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_IDENTIFY), std::vector<std::string>{std::string("1|") + c.result}) << c.name;
    EXPECT_TRUE(Got(WM_CLIENT_ERROR).empty()) << c.name;
    EXPECT_TRUE(state_.runningCode.empty()) << c.name;
  }
}

// A server whose database is down answers an identification "-0": the
// person is told, the requester gets error 109 and the no-match value (none
// when it is empty), never "-0" as an identified ID.
TEST_F(DialogFlows, IdentificationAnsweredDatabaseDownIsNoMatchWith109) {
  StartServer({"--answer-db-down"});
  state_.messagesOff = false;
  for (const char* noMatch : {"NOT_FOUND", ""}) {
    ASSERT_TRUE(ini_.Write(noMatch, "ON_NO_FOUND_RETURN_VALUE", "App Interface"));
    plat::Prompt::ClearRecords();
    requester_.replies.clear();
    HookedScanView view;
    CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(SCAN_QUICK_IDENTIFY);
    EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 1) << noMatch;
    EXPECT_EQ(Got(WM_CLIENT_ERROR), std::vector<std::string>{"109|Database is unavailable"}) << noMatch;
    EXPECT_EQ(Got(WM_CLIENT_IDENTIFY),
              *noMatch ? std::vector<std::string>{std::string("1|") + noMatch} : std::vector<std::string>{})
        << noMatch;
    const auto boxes = plat::Prompt::Records();
    ASSERT_EQ(boxes.size(), 1u) << noMatch;
    EXPECT_EQ(boxes[0].text, "Database is unavailable. Please contact your system administrator");
  }
}

// A person's first try, with no finger put on the simulated sensor: its
// built-in print is a usable one, enrolled and then identified.
TEST_F(DialogFlows, BuiltInFingerOfTheSimulatedSensorIsEnrolledAndIdentified) {
  std::error_code ec;
  std::filesystem::remove(plat::paths::SettingsRoot() / "standins" / "zynsensor.finger", ec);
  zynSimSetFinger(nullptr);
  const std::vector<uint8_t> enrolled = EnrolFinger();
  ASSERT_FALSE(enrolled.empty()) << "the built-in print was refused";
  StorePerson("4711", enrolled);
  StartServer();
  ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
  dialogs.SetScanViews([] { return std::make_unique<HookedScanView>(); });
  dialogs.RunScan({4, 0, ""}, Route());  // quick identification
  EXPECT_EQ(Got(WM_CLIENT_SCAN), std::vector<std::string>{"1|0"});
  EXPECT_EQ(Got(WM_CLIENT_IDENTIFY), std::vector<std::string>{"1|4711"});
}

TEST_F(DialogFlows, PoorPrintIsRefusedWithItsVerdictAndTheDialogWaitsForAnother) {
  zynSimSetFinger(testing::Smudge().data());
  HookedScanView view;
  CScanDlg dialog(Services(), view, Route());
  dialog.SetMode(SCAN_QUICK_IDENTIFY);
  view.onEvent = [&](const std::string& e) {
    if (e == std::string("status ") + kPoorSingleText) plat::PostMessage(dialog.Window(), plat::WM_CLOSE, 0, 0);
  };
  EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(Got(WM_CLIENT_SCAN), std::vector<std::string>{"1|BADSCAN"});
  EXPECT_EQ(Got(WM_CLIENT_IDENTIFY), std::vector<std::string>{"1|BADSCAN"});
  EXPECT_EQ(view.status, kPoorSingleText);
  EXPECT_EQ(image_->width, 256) << "the image still reaches the control";
}

// The simple beep: once for a poor capture, once when three enrolment
// captures are in, and twice more when they do not match; a poor enrolment
// capture also brings the dialog forward. The enrolment's hidden captures
// (scan flag) tell each good capture "0", also the third of three that do not
// match, before "-1"; one good capture that is enough is told as the first of
// three. The scanner manager's monitor is removed once the template is made,
// whichever family captured.
TEST_F(DialogFlows, PoorCapturesAndTheEndOfAnEnrolmentBeep) {
  const std::vector<uint8_t> fingerC = testing::SensorFinger(testing::LoadPrint(108, 1));
  const std::vector<uint8_t> smudge = testing::Smudge();
  struct Case {
    const char* name;
    ScanMode mode;
    bool singleCapture;
    std::vector<const std::vector<uint8_t>*> fingers;  // one per capture; the last stays
    const char* closeOn;                               // the status that closes the dialog; none: it closes itself
    int beeps;
    int broughtForward;               // a poor enrolment capture brings the dialog forward
    std::vector<std::string> scans;   // WM_CLIENT_SCAN; the enrolment's captures run with the scan flag
    bool firstOfThree;                // "...a second time." was shown
    int removeMonitors;               // the scanner manager's monitor removed once the template is made
  };
  const Case cases[] = {
      {"three matching captures", SCAN_ENROL, false, {&FingerA()}, nullptr, 1, 0,
       {"|READY", "1|0", "1|0", "1|0"}, true, 1},
      {"one capture is enough", SCAN_ENROL, true, {&FingerA()}, nullptr, 0, 0, {"|READY", "1|0"}, true, 1},
      {"a poor enrolment capture", SCAN_ENROL, false, {&smudge}, kPoorEnrolText, 1, 1, {"|READY", "1|BADSCAN"},
       false, 0},
      {"captures that do not match", SCAN_ENROL, false, {&FingerA(), &FingerB(), &fingerC}, kInconsistentText, 3, 0,
       {"|READY", "1|0", "1|0", "1|0", "1|-1"}, true, 0},
      {"a poor capture to identify", SCAN_QUICK_IDENTIFY, false, {&smudge}, kPoorSingleText, 1, 0, {"1|BADSCAN"},
       false, 0},
  };
  for (const Case& c : cases) {
    size_t next = 0;
    zynSimSetFinger(c.fingers[next++]->data());
    requester_.replies.clear();
    HookedScanView view;
    CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(c.mode);
    dialog.SetSingleCapture(c.singleCapture);
    dialog.SetScanFlag(c.mode == SCAN_ENROL);
    view.onEvent = [&](const std::string& e) {
      if (e.rfind("status Scanned print quality: ", 0) == 0 && next < c.fingers.size())
        zynSimSetFinger(c.fingers[next++]->data());
      if (c.closeOn && e == std::string("status ") + c.closeOn)
        plat::PostMessage(dialog.Window(), plat::WM_CLOSE, 0, 0);
    };
    HbSimCounters before{};
    hbSimGetCounters(&before);
    std::vector<uint8_t> result;
    dialog.RunTemplateCapture(nullptr, nullptr, nullptr, result);
    HbSimCounters after{};
    hbSimGetCounters(&after);
    EXPECT_EQ(after.removeMonitors - before.removeMonitors, c.removeMonitors) << c.name;
    EXPECT_EQ(view.beeps, c.beeps) << c.name << " " << ::testing::PrintToString(view.events);
    EXPECT_EQ(view.broughtForward, c.broughtForward) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_SCAN), c.scans) << c.name;
    const bool firstOfThree = std::any_of(view.events.begin(), view.events.end(), [](const std::string& e) {
      return e.find("place it on the scanner a second time.") != std::string::npos;
    });
    EXPECT_EQ(firstOfThree, c.firstOfThree) << c.name;
  }
}

// A stop request while an identification is asked ends the sensor's capture
// at once; the dialog closes when the answer has been handled, and the
// identification asked is the only one.
TEST_F(DialogFlows, StopDuringAnExchangeEndsTheSensorCaptureAtOnce) {
  ASSERT_TRUE(ini_.Write("LOCAL", "Request_Handler", "Harbeck"));
  ScriptedLocalServer server({"4711"});
  ASSERT_TRUE(server.Valid());
  class StoppingView : public HookedScanView {
   public:
    std::function<void()> onExchange;
    void ShowProgress(bool shown) override {
      HookedScanView::ShowProgress(shown);
      if (shown && onExchange) std::exchange(onExchange, nullptr)();
    }
  } view;
  CScanDlg dialog(Services(), view, Route());
  dialog.SetMode(SCAN_ACTIVE_IDENTIFY);
  bool runningAfterStop = true;
  view.onExchange = [&] {
    dialog.OnStopScan();
    runningAfterStop = dialog.Sensor().Running();
  };
  EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 0);
  EXPECT_FALSE(runningAfterStop) << "the capture thread ended with the stop request";
  EXPECT_EQ(server.Operations(), std::vector<std::string>{"I"});
  EXPECT_EQ(Got(WM_CLIENT_IDENTIFY), std::vector<std::string>{"1|4711"});
  EXPECT_TRUE(view.closed);
  EXPECT_FALSE(dialog.Sensor().Running());
}

// The scan dialog's two error boxes carry the stop icon and follow the
// message-box switch: OK pressed before a capture, and a scanner manager that
// cannot be initialised.
TEST_F(DialogFlows, ErrorBoxesCarryTheStopIconWhileBoxesAreOn) {
  Script([](ZynSimScript& s) { s.noFinger = 1; });
  struct Case {
    const char* name;
    int initializeAnswer;
    bool messagesOff;
    std::vector<std::string> boxes;  // caption|text
  };
  const Case cases[] = {
      {"OK before a capture", HB_OK, false, {"Scanner|No fingerprint captured"}},
      {"OK before a capture, boxes off", HB_OK, true, {}},
      {"a manager that cannot start", HB_OUT_OF_MEMORY, false, {"Error|Out of memory"}},
      {"a manager that cannot start, boxes off", HB_OUT_OF_MEMORY, true, {}},
  };
  for (const Case& c : cases) {
    hbSimSetInitializeAnswer(c.initializeAnswer);
    state_.messagesOff = c.messagesOff;
    plat::Prompt::ClearRecords();
    class PressingOkView : public HookedScanView {
     public:
      void Opened(plat::Hwnd dialog) override {
        HookedScanView::Opened(dialog);
        plat::PostMessage(dialog, WM_COMMAND, 1, 0);
        plat::PostMessage(dialog, plat::WM_CLOSE, 0, 0);
      }
    } view;
    CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(SCAN_QUICK_VERIFY);
    EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 0) << c.name;
    std::vector<std::string> boxes;
    for (const plat::PromptRecord& r : plat::Prompt::Records()) {
      boxes.push_back(r.caption + "|" + r.text);
      EXPECT_EQ(r.icon, plat::PromptIcon::Stop) << c.name;
    }
    EXPECT_EQ(boxes, c.boxes) << c.name;
  }
  hbSimSetInitializeAnswer(HB_OK);
  state_.messagesOff = false;
}

TEST_F(DialogFlows, CaptureRequestHandsTheTemplateToTheControl) {
  HookedScanView view;
  CScanDlg dialog(Services(), view, Route());
  dialog.SetMode(SCAN_CAPTURE_DATA);
  EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(Got(WM_CLIENT_CAPTURE), std::vector<std::string>{"CAPTURE|0"});
  ASSERT_GT(data_->leftSize, 0);
  serverlink::CBase64 coder;
  coder.Decode(data_->leftData, static_cast<uint32_t>(data_->leftSize));
  const std::vector<uint8_t> sent(coder.DecodedMessage(), coder.DecodedMessage() + coder.DecodedLength());
  const CaptureVerdict again = processor_.Judge(256, 300, dialog.CapturedImageCopy().pixels.data(), 500);
  EXPECT_EQ(sent, again.templateBytes);
  EXPECT_EQ(image_->byteSize, 256 * 3 * 300);
}

TEST_F(DialogFlows, NoScannerAnswers106AndCloses) {
  Script([](ZynSimScript& s) { s.connected = 0; });
  HookedScanView view;
  CScanDlg dialog(Services(), view, Route());
  dialog.SetMode(SCAN_QUICK_IDENTIFY);
  EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(view.closed);
  EXPECT_EQ(Got(WM_CLIENT_ERROR), std::vector<std::string>{"106|Fingerprint Scanner Not Found"});
  EXPECT_EQ(Got(WM_CLIENT_IDENTIFY), std::vector<std::string>{"|-1"});
  ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
  EXPECT_TRUE(dialogs.Scanners().ids.empty());
}

TEST_F(DialogFlows, ClosingWhileACaptureRunsStopsItAndNothingReachesTheClosedDialog) {
  Script([](ZynSimScript& s) { s.noFinger = 1; });
  HookedScanView view;
  auto dialog = std::make_unique<CScanDlg>(Services(), view, Route());
  dialog->SetMode(SCAN_ACTIVE_IDENTIFY);
  view.onEvent = [&](const std::string& e) {
    if (e == "capturing") plat::PostMessage(dialog->Window(), plat::WM_CLOSE, 0, 0);
  };
  EXPECT_EQ(dialog->RunCapture(nullptr, nullptr, nullptr), 0);
  EXPECT_FALSE(dialog->Sensor().Running()) << "the capture worker has ended";
  dialog.reset();
  const size_t seen = view.events.size();
  ASSERT_EQ(view.events.back(), "closed");
  // A finger that comes now finds no dialog: nothing more is shown.
  Script([](ZynSimScript&) {});
  testing::PumpUntil([] { return false; }, 300);
  EXPECT_EQ(view.events.size(), seen);
  EXPECT_TRUE(requester_.replies.empty());
}

TEST_F(DialogFlows, ActiveIdentificationCapturesAgainAfterATimeOutUntilStopped) {
  Script([](ZynSimScript& s) { s.noFinger = 1; });
  plat::VirtualClock clock(1000);
  plat::ScopedClock scoped(clock);
  HookedScanView view;
  CScanDlg dialog(Services(), view, Route());
  dialog.SetMode(SCAN_ACTIVE_IDENTIFY);
  // Watches the sensor from the dialog's own thread and asks for the stop once a
  // capture has timed out and the next one has begun.
  plat::WindowOptions o;
  o.className = "TestWatcher";
  const plat::Hwnd watcher = plat::CreateWindow(o, [&](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
    if (m != plat::WM_TIMER) return plat::DefWindowProc(h, m, w, l);
    if (dialog.Sensor().CapturesEnded() >= 1) {
      plat::KillTimer(h, 1);
      plat::PostMessage(dialog.Window(), WM_CLIENT_STOPSCAN, 0, 0);
    }
    return plat::LResult{0};
  });
  plat::SetTimer(watcher, 1, 100);
  EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 0);
  plat::DestroyWindow(watcher);
  EXPECT_GE(clock.NowMs(), 1000u + 10000u) << "at least one capture waited its full time-out";
  EXPECT_FALSE(dialog.Sensor().Running());
  EXPECT_TRUE(requester_.replies.empty()) << "a stop request sends no answer";
  EXPECT_TRUE(state_.runningCode.empty());
}

// The scan dialog that the verify and enrolment dialogs run for each capture
// leaves their running request as it was, so the busy guard still refuses
// other requests while they go on.
TEST_F(DialogFlows, CaptureForAnotherDialogKeepsItsRunningRequest) {
  struct Case {
    ScanMode mode;
    const char* running;
  };
  for (const Case& c : {Case{SCAN_SINGLE, "V"}, Case{SCAN_ENROL, "E"}}) {
    state_.runningCode = c.running;
    HookedScanView view;
    CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(c.mode);
    dialog.SetSingleCapture(true);
    std::vector<uint8_t> captured;
    EXPECT_EQ(dialog.RunTemplateCapture(nullptr, nullptr, nullptr, captured), 1) << c.running;
    EXPECT_EQ(state_.runningCode, c.running);
  }
  state_.runningCode.clear();
}

// A result for a second start's command line (reply window -1) is typed when
// InterfaceMechanism is "SK" in any case; the quick verification types it with
// the VERIFY_SINGLE keys only when the value is exactly "SK", else with the
// IDENT_SINGLE keys.
TEST_F(DialogFlows, TypedResultsTakeTheVerifyKeysOnlyForExactlySK) {
  Script([](ZynSimScript& s) { s.noFinger = 1; });
  for (const char* op : {"VERIFY_SINGLE", "IDENT_SINGLE"}) {
    ASSERT_TRUE(ini_.Write(std::string("App-") + op, std::string("AppTitle_") + op, "App Interface"));
    ASSERT_TRUE(ini_.Write(std::string("F-") + op, std::string("FocusKey_") + op, "App Interface"));
  }
  std::vector<std::string> typed;
  replies_.SetKeyDelivery([&](const KeyTarget& t, std::string_view text, KeyDelays&) {
    typed.push_back(t.appTitle + "|" + t.focusKey + "|" + std::string(text));
    return true;
  });
  struct Case {
    const char* mechanism;
    ScanMode mode;
    const char* want;
  };
  const Case cases[] = {
      {"SK", SCAN_QUICK_VERIFY, "App-VERIFY_SINGLE|F-VERIFY_SINGLE|-1"},
      {"sk", SCAN_QUICK_VERIFY, "App-IDENT_SINGLE|F-IDENT_SINGLE|-1"},
      {"Sk", SCAN_QUICK_VERIFY, "App-IDENT_SINGLE|F-IDENT_SINGLE|-1"},
      {"SK", SCAN_QUICK_IDENTIFY, "App-IDENT_SINGLE|F-IDENT_SINGLE|-1"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ini_.Write(c.mechanism, "InterfaceMechanism", "App Interface"));
    typed.clear();
    HookedScanView view;
    CScanDlg dialog(Services(), view, {-1, state_.replyBroadcastMessage});
    dialog.SetMode(c.mode);
    plat::WindowOptions o;
    o.className = "TestCanceller";
    const plat::Hwnd canceller = plat::CreateWindow(o, [&](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
      if (m != plat::WM_TIMER) return plat::DefWindowProc(h, m, w, l);
      if (dialog.Initialised()) {
        plat::KillTimer(h, 1);
        plat::PostMessage(dialog.Window(), WM_COMMAND, 2, 0);  // Cancel: the result "-1"
      }
      return plat::LResult{0};
    });
    plat::SetTimer(canceller, 1, 20);
    EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 0);
    plat::DestroyWindow(canceller);
    EXPECT_EQ(typed, std::vector<std::string>{c.want}) << c.mechanism << " " << c.mode;
  }
  replies_.SetKeyDelivery({});
}

// The results of the frame's scans are typed by one key script: a delay that
// one result's keys leave holds back the first key of the next result. (No
// scanner: each quick identification answers "-1" as it opens.)
TEST_F(DialogFlows, TypedResultsOfTheFramesScansShareTheirDelays) {
  Script([](ZynSimScript& s) { s.connected = 0; });
  ASSERT_TRUE(ini_.Write("SK", "InterfaceMechanism", "App Interface"));
  // Shift goes down at once, without a delay: it marks where each result's keys begin.
  ASSERT_TRUE(ini_.Write("+{HOME}", "FocusKey_IDENT_SINGLE", "App Interface"));
  ASSERT_TRUE(ini_.Write("~{DELAY 300}", "ExecuteKey_IDENT_SINGLE", "App Interface"));
  plat::VirtualClock clock(1000);
  plat::ScopedClock scoped(clock);
  plat::RecordingKeyboard keyboard;
  replies_.SetKeyDelivery([&](const KeyTarget& t, std::string_view text, KeyDelays& delays) {
    return clientparts::DeliverResultByKeys(keyboard, t, text, delays);
  });
  ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
  std::vector<uint64_t> waits;  // before each result's first key
  for (int run = 0; run < 2; ++run) {
    keyboard.Clear();
    dialogs.RunScan({4, 0, ""}, {-1, state_.replyBroadcastMessage});  // quick identification
    const std::vector<plat::KeyboardEvent> events = keyboard.Events();
    ASSERT_GE(events.size(), 2u) << run;
    ASSERT_TRUE(events[0].IsKey(plat::VK_SHIFT, false)) << run;
    ASSERT_TRUE(events[1].IsKey(0x24, false)) << run;
    waits.push_back(events[1].timeMs - events[0].timeMs);
  }
  replies_.SetKeyDelivery({});
  EXPECT_EQ(waits, (std::vector<uint64_t>{0, 300})) << "the second result waits the delay the first one's keys left";
}

TEST_F(DialogFlows, VerifyOneAndTwoFingersAgainstTheServer) {
  const std::vector<uint8_t> enrolled = EnrolFinger();
  StorePerson("4711", enrolled);
  StorePerson("42", enrolled);
  StartServer();
  struct Case {
    const char* name;
    const char* id;
    bool single;
    const std::vector<uint8_t>& finger;
    std::vector<std::string> verify;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"one finger, match", "4711", true, FingerA(), {"|4711"}, {}},
      {"two fingers, match", "4711", false, FingerA(), {"|4711"}, {}},
      {"one finger, no match", "4711", true, FingerB(), {"|-1"}, {}},
      {"unknown ID", "9999", true, FingerA(), {"V|-1"}, {"113|No record found for this person"}},
  };
  ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
  dialogs.SetScanViews([] { return std::make_unique<HookedScanView>(); });
  for (const Case& c : cases) {
    requester_.replies.clear();
    zynSimSetFinger(c.finger.data());
    dialogs.RunVerify(c.id, c.single, Route());
    EXPECT_EQ(Got(WM_CLIENT_VERIFY), c.verify) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_ERROR), c.errors) << c.name;
    EXPECT_TRUE(state_.runningCode.empty()) << c.name;
  }
}

// The verify dialog takes a server answer by its text, whichever request it
// answers: two characters are the registered fingers (the dialog stays open,
// also when they answer the verification), anything else is the final answer
// and closes the dialog. An answer to the check request, which carries no
// print, verifies nobody.
TEST_F(DialogFlows, VerifyTakesEveryTwoCharacterAnswerAsTheRegisteredFingers) {
  // Scans the finger when the fingers are shown and asks for the verification
  // after each capture and each further answer of fingers.
  class PressingView : public RecordingVerifyView {
   public:
    void Opened(plat::Hwnd dialog) override { dialog_ = dialog; }
    void HighlightFingers(int l, int r) override {
      RecordingVerifyView::HighlightFingers(l, r);
      Press(captured_ ? kVerifyButton : kLeftCaptureBox);
    }
    void ShowCapture(bool isLeft, const CapturedImage& image) override {
      RecordingVerifyView::ShowCapture(isLeft, image);
      captured_ = true;
      Press(kVerifyButton);
    }
    void SetStatus(const std::string& text) override {
      RecordingVerifyView::SetStatus(text);
      if (text.find("failed or cancelled") != std::string::npos && ++retries_ < 5) Press(kLeftCaptureBox);
    }

   private:
    void Press(uint32_t id) { plat::PostMessage(dialog_, WM_COMMAND, id, 0); }
    plat::Hwnd dialog_ = 0;
    bool captured_ = false;
    int retries_ = 0;
  };
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::vector<std::string> requests;
    std::vector<std::string> fingers;
    const char* result;
  };
  const Case cases[] = {
      {"fingers, then two characters again, then verified",
       {"21", "42", "SUCCESS"}, {"VI", "V", "V"}, {"fingers 2 1", "fingers 4 2"}, "|4711"},
      {"fingers, then not verified", {"03", "Verification Failed!!!"}, {"VI", "V"}, {"fingers 0 3"}, "|-1"},
      {"one character to the check", {"1"}, {"VI"}, {}, "|-1"},
      {"three characters to the check", {"213"}, {"VI"}, {}, "|-1"},
      {"no record", {"-1"}, {"VI"}, {}, "V|-1"},
  };
  ASSERT_TRUE(ini_.Write("LOCAL", "Request_Handler", "Harbeck"));
  for (const Case& c : cases) {
    ScriptedLocalServer server(c.answers);
    ASSERT_TRUE(server.Valid()) << c.name;
    requester_.replies.clear();
    PressingView view;
    CVerifyDlg dialog({Services(), [] { return std::make_unique<HookedScanView>(); }}, view, "4711", true, Route());
    dialog.DoModal();
    EXPECT_EQ(server.Operations(), c.requests) << c.name;
    std::vector<std::string> fingers;
    for (const std::string& e : view.events)
      if (e.rfind("fingers ", 0) == 0) fingers.push_back(e);
    EXPECT_EQ(fingers, c.fingers) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_VERIFY), std::vector<std::string>{c.result}) << c.name;
    EXPECT_TRUE(view.closed) << c.name;
  }
}

// A server on this machine that does not answer in time is told by the
// exchange itself, with its box and error 104; the reply "-411" it leaves is
// then the dialog's to answer, as when another user held the block too long
// and nothing was asked: each dialog's own box, error and result follow (the
// verify dialog's "101" too), the same in both cases.
TEST_F(DialogFlows, LocalServerTimeOutIsAnsweredByTheDialogAsABlockHeldTooLong) {
  serverlink::LinkParameters waits = testing::ShortWaits();
  waits.freeWaitMs = waits.scanFreeWaitMs = waits.doneWaitMs = 300;
  ServerLink link(ini_, replies_, state_.messagesOff, waits);
  ASSERT_TRUE(ini_.Write("LOCAL", "Request_Handler", "Harbeck"));  // and no server behind the block
  ClientDialogs dialogs({state_, ini_, replies_, link, nullptr});
  dialogs.SetScanViews([] { return std::make_unique<HookedScanView>(); });
  const char* const kTimeout = "error 104|Timeout waiting for core server";
  const char* const kDialogBox = "Server did not respond. Please contact administrator";
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> dialogAnswers;
    const char* exchangeBox;
  };
  const Case cases[] = {
      {"verify", [&] { dialogs.RunVerify("4711", true, Route()); },
       {kTimeout, "verify |-1", "server timeout |101"}, "Timeout waiting for server"},
      {"enrolment", [&] { dialogs.RunEnroll('E', "4711", EnrollOptions{}, Route()); },
       {kTimeout, "register |-1"}, "Timeout waiting for core server"},
      {"quick verification", [&] { dialogs.RunScan({0, 0, "4711"}, Route()); },
       {kTimeout, "verify 1|-1"}, "Timeout waiting for core server"},
      {"delete",
       [&] {
         RecordingMaintenanceView view;
         CMaintenanceDlg({state_, ini_, replies_, link}, view, "D", "4711", Route()).DoModal();
       },
       {kTimeout, "delete |-1"}, "Timeout waiting for core server"},
  };
  // The requester's answers, progress notes of the scan dialog left out.
  auto answers = [&] {
    std::vector<std::string> out;
    for (const auto& r : requester_.replies) {
      if (r.message == WM_CLIENT_SCAN) continue;
      const char* name = r.message == WM_CLIENT_ERROR           ? "error"
                         : r.message == WM_CLIENT_VERIFY        ? "verify"
                         : r.message == WM_CLIENT_REGISTER      ? "register"
                         : r.message == WM_CLIENT_DELETE        ? "delete"
                         : r.message == WM_CLIENT_SERVERTIMEOUT ? "server timeout"
                                                                : nullptr;
      out.push_back(std::string(name ? name : std::to_string(r.message)) + " " + r.code + "|" + r.text);
    }
    return out;
  };
  auto boxes = [] {
    std::vector<std::string> out;
    for (const plat::PromptRecord& box : plat::Prompt::Records()) out.push_back(box.text);
    return out;
  };
  for (const Case& c : cases) {
    for (const bool blockHeld : {true, false}) {
      const std::string name = std::string(c.name) + (blockHeld ? ", block held" : ", no answer");
      requester_.replies.clear();
      plat::Prompt::ClearRecords();
      {
        std::unique_ptr<testing::BlockHolder> holder;
        if (blockHeld) holder = std::make_unique<testing::BlockHolder>();
        c.run();
      }
      testing::PumpPending();
      std::vector<std::string> wantAnswers = c.dialogAnswers;
      std::vector<std::string> wantBoxes = {kDialogBox};
      if (!blockHeld) {
        wantAnswers.insert(wantAnswers.begin(), kTimeout);
        wantBoxes.insert(wantBoxes.begin(), c.exchangeBox);
      }
      EXPECT_EQ(answers(), wantAnswers) << name;
      EXPECT_EQ(boxes(), wantBoxes) << name;
      EXPECT_TRUE(state_.runningCode.empty()) << name;
    }
  }
}

// Active identification and the control's capture run on their own: their
// Cancel button is disabled and hidden. Every other mode, quick
// identification included, has it as laid out. The enrolment's captures show
// the print quality bar from the start; the others never.
TEST_F(DialogFlows, CancelButtonIsDisabledAndHiddenWhereTheDialogRunsOnItsOwn) {
  Script([](ZynSimScript& s) { s.noFinger = 1; });
  struct Case {
    ScanMode mode;
    bool cancel;
    bool quality = false;
  };
  const Case cases[] = {{SCAN_SINGLE, true},          {SCAN_ACTIVE_IDENTIFY, false}, {SCAN_ENROL, true, true},
                        {SCAN_QUICK_VERIFY, true},    {SCAN_QUICK_IDENTIFY, true},   {SCAN_CAPTURE_DATA, false},
                        {SCAN_VERIFY_DATA, true}};
  for (const Case& c : cases) {
    HookedScanView view;
    view.cancelShown = view.cancelEnabled = !c.cancel;  // the opposite of what the dialog must set
    CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(c.mode);
    const plat::Hwnd closer = CloseWhen(dialog, [&] { return dialog.Initialised(); });
    EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 0) << c.mode;
    plat::DestroyWindow(closer);
    EXPECT_EQ(view.cancelShown, c.cancel) << c.mode;
    EXPECT_EQ(view.cancelEnabled, c.cancel) << c.mode;
    EXPECT_EQ(view.qualityShown, c.quality) << c.mode;
  }
}

// A swipe sensor that stops answering mid-capture is polled on; the dialog
// shows nothing of it and still stops.
TEST_F(DialogFlows, ScannerUnpluggedMidCaptureChangesNothingAndTheDialogStillStops) {
  Script([](ZynSimScript& s) { s.noFinger = 1; });
  HookedScanView view;
  CScanDlg dialog(Services(), view, Route());
  dialog.SetMode(SCAN_ACTIVE_IDENTIFY);
  std::atomic<int> endedAtUnplug{-1};
  view.onEvent = [&](const std::string& e) {
    if (e != "capturing" || endedAtUnplug >= 0) return;
    Script([](ZynSimScript& s) { s.connected = 0; });
    endedAtUnplug = dialog.Sensor().CapturesEnded();
  };
  const plat::Hwnd closer = CloseWhen(
      dialog, [&] { return endedAtUnplug >= 0 && dialog.Sensor().CapturesEnded() >= endedAtUnplug + 3; });
  EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 0);
  plat::DestroyWindow(closer);
  EXPECT_EQ(view.status, kPlaceFingerText) << ::testing::PrintToString(view.events);
  EXPECT_FALSE(dialog.Sensor().Running());
  EXPECT_EQ(view.previews, 0);
  EXPECT_TRUE(requester_.replies.empty());
}

TEST_F(DialogFlows, EnrolmentRegistersUpdatesAndIdentifies) {
  ASSERT_TRUE(ini_.Write("NOT_FOUND", "ON_NO_FOUND_RETURN_VALUE", "App Interface"));
  StorePerson("4711", EnrolFinger());
  StartServer();
  struct Case {
    const char* name;
    char action;
    const char* id;
    EnrollOptions options;
    const std::vector<uint8_t>& finger;
    uint32_t message;
    std::string result;
    std::vector<std::string> errors;
  };
  const EnrollOptions single{false, true, false}, singleShort{true, true, false}, two{},
      unattended{false, true, true};
  const Case cases[] = {
      {"register a new ID with one finger", 'E', "5000", single, FingerB(), WM_CLIENT_REGISTER, "|0", {}},
      {"identify it", 'I', "", single, FingerB(), WM_CLIENT_IDENTIFY, "|5000", {}},
      {"register a taken ID", 'E', "4711", two, FingerA(), WM_CLIENT_REGISTER, "|-1",
       {"108|Duplicate record exist for this person"}},
      {"register a finger already registered", 'E', "5001", singleShort, FingerA(), WM_CLIENT_REGISTER, "|-1",
       {"111|Fingerprint is already registered in the system!"}},
      {"update an ID without a record", 'U', "7777", single, FingerA(), WM_CLIENT_REGISTER, "|-1",
       {"107|Can't update a non-existant record"}},
      {"update a record with two fingers", 'U', "4711", two, FingerA(), WM_CLIENT_REGISTER, "|0", {}},
      {"unattended register of a taken ID: no error", 'E', "4711", unattended, FingerA(), WM_CLIENT_REGISTER, "|-1",
       {}},
      {"identify an unknown finger", 'I', "", singleShort, testing::SensorFinger(testing::LoadPrint(109, 2)),
       WM_CLIENT_IDENTIFY, "|NOT_FOUND", {}},
  };
  ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
  dialogs.SetScanViews([] { return std::make_unique<HookedScanView>(); });
  for (const Case& c : cases) {
    requester_.replies.clear();
    zynSimSetFinger(c.finger.data());
    dialogs.RunEnroll(c.action, c.id, c.options, Route());
    EXPECT_EQ(Got(c.message), std::vector<std::string>{c.result}) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_ERROR), c.errors) << c.name;
    EXPECT_TRUE(state_.runningCode.empty()) << c.name;
  }
  idserver::Store store(server_.Database().string());
  const auto registered = store.Find("5000");
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->left.bytes, registered->right.bytes) << "one finger is sent for both hands";
  EXPECT_EQ(registered->leftFinger, registered->rightFinger);
  EXPECT_FALSE(store.Find("5001").has_value());
}

// The update check's answer names the stored fingers by its first two
// characters, "0" to "4"; any other character selects no finger on that hand,
// which keeps its number (the thumb, 0, until the person picks another). The
// update request carries finger numbers only, whatever the check answered.
TEST_F(DialogFlows, UpdateCheckSelectsOnlyTheFingersItsAnswerNames) {
  struct Case {
    const char* check;
    const char* fingers;  // highlighted: -1 none on that hand
    const char* update;   // the update request's finger numbers, left and right
  };
  const Case cases[] = {
      {"31", "fingers 3 1", "3 1"},
      {"x2", "fingers -1 2", "0 2"},
      {"-411", "fingers -1 4", "0 4"},
      {"-0", "fingers -1 0", "0 0"},
      {"4", "fingers 4 -1", "4 0"},
      {"59", "fingers -1 -1", "0 0"},
  };
  ASSERT_TRUE(ini_.Write("LOCAL", "Request_Handler", "Harbeck"));
  ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
  dialogs.SetScanViews([] { return std::make_unique<HookedScanView>(); });
  // The fingers the dialog highlighted, kept past the view.
  class FingerView : public HeadlessEnrollView {
   public:
    FingerView(bool single, std::vector<std::string>& fingers) : HeadlessEnrollView(single), fingers_(fingers) {}
    void HighlightFingers(int l, int r) override {
      HeadlessEnrollView::HighlightFingers(l, r);
      fingers_.push_back("fingers " + std::to_string(l) + " " + std::to_string(r));
    }

   private:
    std::vector<std::string>& fingers_;
  };
  std::vector<std::string> fingers;
  dialogs.SetEnrollViews([&fingers](bool single) { return std::make_unique<FingerView>(single, fingers); });
  for (const Case& c : cases) {
    ScriptedLocalServer server({c.check, "SUCCESS"});
    ASSERT_TRUE(server.Valid()) << c.check;
    requester_.replies.clear();
    fingers.clear();
    dialogs.RunEnroll('U', "4711", EnrollOptions{true, false, false}, Route());  // short: one capture a hand
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u) << c.check;
    EXPECT_EQ(requests[0], "VI||||4711") << c.check;
    int left = -9, right = -9;
    ASSERT_EQ(std::sscanf(requests[1].c_str(), "U||||4711||||1L.jpg<>%d||||1R.jpg<>%d", &left, &right), 2)
        << requests[1];
    EXPECT_EQ(std::to_string(left) + " " + std::to_string(right), c.update) << c.check;
    EXPECT_EQ(fingers, std::vector<std::string>{c.fingers}) << c.check;
    EXPECT_EQ(Got(WM_CLIENT_REGISTER), std::vector<std::string>{"|0"}) << c.check;
  }
}

// A headless enrolment view that keeps its instructions past the dialog.
class KeptStatusEnrollView : public HeadlessEnrollView {
 public:
  KeptStatusEnrollView(bool single, std::vector<std::string>& statuses)
      : HeadlessEnrollView(single), statuses_(statuses) {}
  void SetStatus(const std::string& text) override {
    HeadlessEnrollView::SetStatus(text);
    statuses_.push_back(text);
  }

 private:
  std::vector<std::string>& statuses_;
};

// The request's letter decides the dialog's option and what its button and
// instructions say. A registration that the check turns into an update
// (REGISTER_OVERWRITE "YES" and the ID taken) keeps its Register button, and
// the instruction after the capture names that button, while the request sent
// is the update. A letter that names no operation (the dispatcher hands every
// unlisted command to the enrolment dialog) opens the dialog without an
// option: it asks the server about the ID and captures, but OK only asks for
// an option and sends nothing; the requester gets "-1" when it is cancelled.
TEST_F(DialogFlows, RequestLetterDecidesTheOptionAndItsTexts) {
  struct Case {
    char action;
    const char* overwrite;
    std::vector<std::string> answers;     // the server's, in order
    std::vector<std::string> operations;  // the requests it got
    const char* instruction;              // after the capture
    const char* result;
    const char* box;                      // "" none
  };
  const char* registerText = "Finger scanned successfully.\nPlease click the Register button to complete registration.";
  const Case cases[] = {
      {'E', "YES", {"21", "SUCCESS"}, {"VI", "U"}, registerText, "|0", ""},
      {'X', "", {"-1", "SUCCESS"}, {"VI"}, registerText, "|-1", "Please select an option"},
      {'[', "YES", {"21", "SUCCESS"}, {"VI"}, registerText, "|-1", "Please select an option"},
  };
  ASSERT_TRUE(ini_.Write("LOCAL", "Request_Handler", "Harbeck"));
  ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
  dialogs.SetScanViews([] { return std::make_unique<HookedScanView>(); });
  std::vector<std::string> statuses;
  dialogs.SetEnrollViews([&statuses](bool single) { return std::make_unique<KeptStatusEnrollView>(single, statuses); });
  for (const Case& c : cases) {
    ASSERT_TRUE(ini_.Write(c.overwrite, "REGISTER_OVERWRITE", "Server"));
    ScriptedLocalServer server(c.answers);
    ASSERT_TRUE(server.Valid()) << c.action;
    requester_.replies.clear();
    statuses.clear();
    plat::Prompt::ClearRecords();
    dialogs.RunEnroll(c.action, "4711", EnrollOptions{true, true, false}, Route());
    EXPECT_EQ(server.Operations(), c.operations) << c.action;
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), c.instruction), statuses.end())
        << c.action << ": " << ::testing::PrintToString(statuses);
    EXPECT_EQ(Got(WM_CLIENT_REGISTER), std::vector<std::string>{c.result}) << c.action;
    std::vector<std::string> boxes;
    for (const auto& r : plat::Prompt::Records()) boxes.push_back(r.caption + ": " + r.text);
    EXPECT_EQ(boxes, *c.box ? std::vector<std::string>{std::string("Option not found: ") + c.box}
                            : std::vector<std::string>{})
        << c.action;
    EXPECT_TRUE(state_.runningCode.empty()) << c.action;
  }
}

// A client.ini that names no route to the server ([Harbeck] Request_Handler
// neither SERVER nor LOCAL, empty included): the enrolment dialog cancels at
// once and answers "-1", the verify dialog closes without an answer, the scan
// answers as for no match; each says in the client's log which setting holds
// which value.
TEST_F(DialogFlows, DialogsWithoutARouteToTheServerSayWhichSettingInTheLog) {
  ASSERT_TRUE(ini_.Write("NOT_FOUND", "ON_NO_FOUND_RETURN_VALUE", "App Interface"));
  StartServer();
  struct Case {
    const char* dialog;
    std::function<void(ClientDialogs&)> run;
    uint32_t message;
    std::vector<std::string> answer;
  };
  const Case cases[] = {
      {"enrolment", [this](ClientDialogs& d) { d.RunEnroll('E', "5000", {false, true, false}, Route()); },
       WM_CLIENT_REGISTER, {"|-1"}},
      {"verify", [this](ClientDialogs& d) { d.RunVerify("4711", true, Route()); }, WM_CLIENT_VERIFY, {}},
      {"scan", [this](ClientDialogs& d) { d.RunScan({4, 0, ""}, Route()); }, WM_CLIENT_IDENTIFY, {"1|NOT_FOUND"}},
  };
  ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
  dialogs.SetScanViews([] { return std::make_unique<HookedScanView>(); });
  for (const std::string route : {"", "TCP"}) {
    ASSERT_TRUE(ini_.Write(route, "Request_Handler", "Harbeck"));
    for (const Case& c : cases) {
      requester_.replies.clear();
      std::FILE* log = std::tmpfile();
      ASSERT_NE(log, nullptr);
      ClientLog::SetFile(log);
      c.run(dialogs);
      ClientLog::SetFile(nullptr);
      std::rewind(log);
      std::string lines;
      for (int ch; (ch = std::fgetc(log)) != EOF;) lines += static_cast<char>(ch);
      std::fclose(log);
      const std::string which = std::string(c.dialog) + ", Request_Handler \"" + route + "\"";
      EXPECT_EQ(Got(c.message), c.answer) << which;
      EXPECT_NE(lines.find(std::string(c.dialog) + ": client.ini [Harbeck] Request_Handler \"" + route +
                           "\" names no route to the server (SERVER or LOCAL)"),
                std::string::npos)
          << which << "\n" << lines;
      EXPECT_TRUE(state_.runningCode.empty()) << which;
    }
  }
}

TEST_F(DialogFlows, VerifyDataReadsTheControlsTemplateWithinItsArea) {
  // The control's stored template: this finger's capture, in Base64.
  {
    HookedScanView view;
    CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(SCAN_CAPTURE_DATA);
    ASSERT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 1);
  }
  const std::string text(data_->leftData, strnlen(data_->leftData, sizeof data_->leftData));
  struct Case {
    const char* name;
    int32_t size;
    const std::vector<uint8_t>& finger;
    const char* result;
  };
  const Case cases[] = {
      {"the stated size", static_cast<int32_t>(text.size()), FingerA(), "0"},
      {"a size far beyond the area", 1 << 30, FingerA(), "0"},
      {"another finger", static_cast<int32_t>(text.size()), FingerB(), "-1"},
      {"a negative size", -5, FingerA(), "-1"},
  };
  for (const Case& c : cases) {
    requester_.replies.clear();
    std::fill(std::begin(data_->leftData), std::end(data_->leftData), '\0');
    std::copy(text.begin(), text.end(), data_->leftData);
    data_->leftSize = c.size;
    zynSimSetFinger(c.finger.data());
    HookedScanView view;
    CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(SCAN_VERIFY_DATA);
    EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 1) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_VERIFY), std::vector<std::string>{std::string("V|") + c.result}) << c.name;
  }
}

// The control's capture-only requests: the enrolment dialog captures, hands the
// templates over in Base64 in the control's mapping and answers "5", without
// the server (none is running here).
TEST_F(DialogFlows, CaptureOnlyRequestsHandTheTemplatesToTheControl) {
  struct Case {
    const char* name;
    int code;
    bool rightEqualsLeft;
    int fingers;        // the finger numbers in the mapping (a verify capture's are the thumb's, 0)
  };
  const Case cases[] = {
      {"CAPTUREREG", 17, false, 2},
      {"CAPTUREREGSINGLESHORT", 20, true, 2},
      {"CAPTUREUPDATESINGLE", 23, true, 2},
      {"CAPTUREVERSHORT", 25, false, 0},
  };
  ControlMappings mappings;
  ASSERT_TRUE(mappings.Ready());
  serverlink::ControlDataBlock* data = mappings.Data();
  ClientDialogs dialogs({state_, ini_, replies_, link_, &mappings});
  // Each hand's capture is kept as <location id>L.jpg / R.jpg, replacing an older file.
  ASSERT_TRUE(ini_.Write("42", "LOCATION_ID", "KEY"));
  dialogs.SetImageFolder(dir_.Path());
  const auto imageSize = [&](const char* name) {
    const cv::Mat image = cv::imread((dir_ / name).string(), cv::IMREAD_GRAYSCALE);
    return std::to_string(image.cols) + "x" + std::to_string(image.rows);
  };
  // The left hand's finger is A, the right hand's B.
  int scans = 0;
  dialogs.SetScanViews([&] {
    zynSimSetFinger(scans++ % 2 == 0 ? FingerA().data() : FingerB().data());
    return std::make_unique<HookedScanView>();
  });
  for (const Case& c : cases) {
    requester_.replies.clear();
    *data = {};
    scans = 0;
    for (const char* name : {"42L.jpg", "42R.jpg"}) std::ofstream(dir_ / name) << "an older file";
    dialogs.RunScan({c.code, 0, ""}, Route());
    EXPECT_EQ(imageSize("42L.jpg"), "256x300") << c.name;
    EXPECT_EQ(imageSize("42R.jpg"), c.rightEqualsLeft ? "0x0" : "256x300") << c.name << ": only captured hands";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
      files += entry.path().extension() == ".jpg";
    EXPECT_EQ(files, 2) << c.name << ": nothing else is left behind";
    EXPECT_EQ(requester_.replies.size(), 1u) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_CAPTURE), std::vector<std::string>{"CAPTURE|5"}) << c.name;
    ASSERT_GT(data->leftSize, 0) << c.name;
    ASSERT_GT(data->rightSize, 0) << c.name;
    const std::string left(data->leftData, data->leftSize), right(data->rightData, data->rightSize);
    EXPECT_EQ(left == right, c.rightEqualsLeft) << c.name;
    serverlink::CBase64 coder;
    coder.Decode(left.data(), static_cast<uint32_t>(left.size()));
    const std::vector<uint8_t> decoded(coder.DecodedMessage(), coder.DecodedMessage() + coder.DecodedLength());
    EXPECT_GE(processor_.Verify(decoded, decoded), 0) << c.name << ": an engine template";
    EXPECT_EQ(data->leftFinger, c.fingers) << c.name;
    EXPECT_EQ(data->rightFinger, c.fingers) << c.name;
    EXPECT_TRUE(state_.runningCode.empty()) << c.name;
  }
}

// The capture modes open with their title, OK text and instruction: an update
// capture asks for the fingers as a registration capture does. A registration
// capture preselects the middle fingers for the control, the others write no
// finger at opening. A click on a finger picture selects that finger, except
// in the verify captures, whose selection is locked: there it only beeps.
TEST_F(DialogFlows, CaptureModesOpenWithTheirTextsAndFingerSelection) {
  struct Case {
    int mode;
    const char* title;
    const char* ok;
    const char* status;
    int leftFinger;   // in the control's mapping after a click on the left little finger (4)
    int rightFinger;  // in the control's mapping; -7 not written
    const char* highlighted;  // after the click: left and right, -1 none
    int beeps;
  };
  const char* one = "Please select the finger you wish to scan.\nThen, click the box below to begin scanning your finger.";
  const char* two =
      "Please select the fingers you wish to scan.\nThen, click the boxes below to begin scanning your fingers.";
  const Case cases[] = {
      {17, "", "Register", two, 4, 2, "4 2", 0},
      {20, "", "Register", one, 4, 2, "4 2", 0},
      {21, "Update Fingerprint", "Update", two, 4, -7, "4 -1", 0},
      {23, "Update Fingerprint", "Update", one, 4, -7, "4 -1", 0},
      {24, "Update Fingerprint", "Update", one, 4, -7, "4 -1", 0},
      {25, "Verify Fingerprint", "Verify", "Click the boxes below to begin scanning your fingers.", -7, -7, "", 1},
      {26, "Verify Fingerprint", "Verify", "Click the box below to begin scanning your finger.", -7, -7, "", 1},
  };
  // Records the dialog as it opens, clicks the left little finger, then cancels it.
  struct Opening {
    std::string title, ok, status, highlighted;
    int beeps = 0;
  };
  class OpeningView : public RecordingEnrollView {
   public:
    explicit OpeningView(Opening& seen) : seen_(seen) {}
    void Opened(plat::Hwnd dialog) override { dialog_ = dialog; }
    void SetTitle(const std::string& t) override { seen_.title = t; }
    void SetOkText(const std::string& t) override { seen_.ok = t; }
    void SetStatus(const std::string& t) override { seen_.status = t; }
    void Beep() override { ++seen_.beeps; }
    void HighlightFingers(int l, int r) override { seen_.highlighted = std::to_string(l) + " " + std::to_string(r); }
    void EnableCapture(bool enabled) override {
      if (!enabled) return;
      plat::PostMessage(dialog_, WM_COMMAND, kFirstFingerPicture, 0);
      plat::PostMessage(dialog_, WM_COMMAND, kEnrollCancel, 0);
    }

   private:
    Opening& seen_;
    plat::Hwnd dialog_ = 0;
  };
  ControlMappings mappings;
  ASSERT_TRUE(mappings.Ready());
  ClientDialogs dialogs({state_, ini_, replies_, link_, &mappings});
  Opening seen;
  dialogs.SetEnrollViews([&seen](bool) { return std::make_unique<OpeningView>(seen); });
  for (const Case& c : cases) {
    seen = {};
    mappings.Data()->leftFinger = mappings.Data()->rightFinger = -7;
    dialogs.RunScan({c.mode, 0, ""}, Route());
    EXPECT_EQ(seen.title, c.title) << c.mode;
    EXPECT_EQ(seen.ok, c.ok) << c.mode;
    EXPECT_EQ(seen.status, c.status) << c.mode;
    EXPECT_EQ(mappings.Data()->leftFinger, c.leftFinger) << c.mode;
    EXPECT_EQ(mappings.Data()->rightFinger, c.rightFinger) << c.mode;
    EXPECT_EQ(seen.highlighted, c.highlighted) << c.mode;
    EXPECT_EQ(seen.beeps, c.beeps) << c.mode;
  }
}

// The enrolment's progress text (the dialog's hidden progress field) says what
// the exchange does and how it ended; the instruction keeps the capture's text.
// The main request's answer resets the progress bar, which stays in view while
// the dialog stays open (a failed exchange: "Error Occurred.").
TEST_F(DialogFlows, EnrolmentProgressIsApartFromTheInstruction) {
  struct Case {
    char action;
    const char* id;
    const char* route;
    std::vector<std::string> answers;  // the check's (registration), then the main request's
    std::vector<std::string> after;    // progress texts after "Praparing data..." and "Processing ..."
  };
  const Case cases[] = {
      {'E', "5000", "LOCAL", {"-1", "SUCCESS"}, {}},
      {'E', "5000", "LOCAL", {"-1", "-411"}, {"Server did not respond."}},
      {'I', "", "LOCAL", {"-1"}, {"No Match found."}},
      {'I', "", "LOCAL", {"4711"}, {"Done."}},
      {'I', "", "SERVER", {}, {"Error Occurred."}},  // nobody listens on port 1
  };
  ASSERT_TRUE(ini_.Write("1", "PORT", "Server"));
  ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
  dialogs.SetScanViews([] { return std::make_unique<HookedScanView>(); });
  std::vector<std::string> progress;
  std::string status;
  bool barShown = false;
  int bar = -1;
  class ProgressView : public HeadlessEnrollView {
   public:
    ProgressView(bool single, std::vector<std::string>& progress, std::string& status, bool& shown, int& bar)
        : HeadlessEnrollView(single), progress_(progress), status_(status), shown_(shown), bar_(bar) {}
    void ShowProgress(bool shown) override { shown_ = shown; }
    void SetProgress(int position) override { bar_ = position; }
    void SetProgressText(const std::string& text) override {
      HeadlessEnrollView::SetProgressText(text);
      progress_.push_back(text);
    }
    void SetStatus(const std::string& text) override {
      HeadlessEnrollView::SetStatus(text);
      status_ = text;
    }

   private:
    std::vector<std::string>& progress_;
    std::string& status_;
    bool& shown_;
    int& bar_;
  };
  dialogs.SetEnrollViews(
      [&](bool single) { return std::make_unique<ProgressView>(single, progress, status, barShown, bar); });
  for (const Case& c : cases) {
    ASSERT_TRUE(ini_.Write(c.route, "Request_Handler", "Harbeck"));
    ScriptedLocalServer server(c.answers);
    ASSERT_TRUE(server.Valid());
    progress.clear();
    dialogs.RunEnroll(c.action, c.id, EnrollOptions{true, true, false}, Route());
    const std::string which = std::string(1, c.action) + " " + c.route + " " + ::testing::PrintToString(c.answers);
    std::vector<std::string> expected{"Praparing data...", "Processing ..."};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(progress, expected) << which;
    const char* button = c.action == 'I' ? "Search" : "Register";
    const char* completes = c.action == 'I' ? "identification" : "registration";
    EXPECT_EQ(status, std::string("Finger scanned successfully.\nPlease click the ") + button + " button to complete " +
                          completes + ".")
        << which;
    EXPECT_TRUE(barShown) << which;
    EXPECT_EQ(bar, 0) << which;
  }
}

// The scan dialog starts the next capture while handling the image of the last
// one, when that capture's worker may not have ended yet.
TEST_F(DialogFlows, NextCaptureStartsWhileTheLastWorkerIsEnding) {
  SenctlScanner sensor;
  ASSERT_TRUE(SenctlScanner::Connected());
  ASSERT_TRUE(sensor.Open());
  int images = 0;
  bool startedAgain = true;
  plat::WindowOptions o;
  o.className = "TestCaptureSink";
  const plat::Hwnd sink = plat::CreateWindow(o, [&](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
    if (m != WM_SCANNER_IMAGE) return plat::DefWindowProc(h, m, w, l);
    CapturedImage image;
    if (sensor.TakeImage(image) && ++images < 4) startedAgain = startedAgain && sensor.Start(h, false);
    return plat::LResult{0};
  });
  ASSERT_TRUE(sensor.Start(sink, false));
  EXPECT_TRUE(testing::PumpUntil([&] { return images == 4 || !startedAgain; }, 120000));
  EXPECT_TRUE(startedAgain);
  EXPECT_EQ(images, 4);
  EXPECT_EQ(sensor.Starts(), 4);
  EXPECT_TRUE(sensor.Stop());
  plat::DestroyWindow(sink);
}

// The dialog's filter looks at wParam whatever the message: Enter (13) and
// the O key's key-down always, Escape (27), Space (32) and the C key's
// key-down when hidden. A swipe progress of 13 is dropped like a key.
TEST(ScanKeys, MessagesAreFilteredByTheirWParam) {
  constexpr uint32_t kKeyDown = 0x100, kChar = 0x102, kTimer = 0x113, kCommand = 0x111;
  struct Case {
    uint32_t message;
    plat::WParam key;
    bool hidden;
    bool swallowed;
  };
  const Case cases[] = {
      {kKeyDown, 13, false, true},  {kChar, 13, false, true},     {kKeyDown, 79, false, true},
      {kChar, 79, false, false},    {kKeyDown, 27, false, false}, {kKeyDown, 27, true, true},
      {kChar, 32, true, true},      {kKeyDown, 67, true, true},   {kKeyDown, 67, false, false},
      {kTimer, 13, true, true},     {kCommand, 13, false, true},  {WM_SERVER_RESULT, 27, true, true},
      {WM_SCANNER_EVENT, 13, false, true}, {WM_SCANNER_EVENT, 27, false, false},
      {WM_SCANNER_EVENT, 32, true, true},  {WM_SCANNER_EVENT, 14, true, false},
      {kTimer, 10, true, false},           {kCommand, 1, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SwallowsMessage(c.message, c.key, c.hidden), c.swallowed)
        << std::hex << c.message << " key " << std::dec << c.key << (c.hidden ? " hidden" : "");
}

// Driven through the dialog: the swipe bar takes a progress of 4242, not one of 13.
TEST_F(DialogFlows, SwipeProgressOf13IsDroppedByTheKeyFilter) {
  Script([](ZynSimScript& s) { s.noFinger = 1; });
  class ProgressView : public HookedScanView {
   public:
    std::vector<int> shown;
    void SetSwipeProgress(int position) override {
      HookedScanView::SetSwipeProgress(position);
      shown.push_back(position);
    }
    void Opened(plat::Hwnd dialog) override {
      HookedScanView::Opened(dialog);
      for (plat::WParam p : {13, 4242}) plat::PostMessage(dialog, WM_SCANNER_EVENT, p, kScannerProgress);
      plat::PostMessage(dialog, plat::WM_CLOSE, 0, 0);
    }
  } view;
  CScanDlg dialog(Services(), view, Route());
  dialog.SetMode(SCAN_QUICK_IDENTIFY);
  dialog.RunCapture(nullptr, nullptr, nullptr);
  EXPECT_EQ(std::count(view.shown.begin(), view.shown.end(), 13), 0);
  EXPECT_EQ(std::count(view.shown.begin(), view.shown.end(), 4242), 1);
}

}  // namespace
}  // namespace palvex
