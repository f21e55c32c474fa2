// The frame's answers, the tray's request window and menu model, the shared
// mappings and the single-instance guard.
#include <gtest/gtest.h>

#include <cstring>

#include "client_test_support.h"
#include "control_mappings.h"
#include "dispatcher.h"
#include "main_frame.h"
#include "plat/prompt.h"
#include "single_instance.h"
#include "system_tray.h"

namespace palvex {
namespace {

using testing::MessageSink;
using testing::RecordingDialogs;
using testing::RecordingFrame;
using testing::Requester;
using testing::TempFolder;

// Fixture around a real CMainFrame whose settings file lives in a temporary folder. Members are
// built in declaration order, not initializer order. So dir_ exists before ini_ takes a path
// inside it, and state_, ini_, replies_ and dialogs_ all exist before frame_ is given references
// to them.
class Frame : public ::testing::Test {
 protected:
  Frame() : ini_((dir_ / "client.ini").string()), replies_(ini_), frame_(state_, ini_, replies_, dialogs_) {}
  void SetUp() override {
    // Every test needs a created frame. The image folder set here is the base of the IL answers
    // below, e.g. location 42 gives "/opt/palvex/42L.jpg". Setting replyWindow to the requester's
    // number is what routes the frame's answers to requester_.
    ASSERT_TRUE(frame_.Create());
    frame_.SetImageFolder("/opt/palvex");
    state_.replyWindow = requester_.Number();
  }
  // One frame request, answered (or not) to the requester.
  std::vector<testing::ReceivedReply> Ask(int code, plat::LParam argument = 0) {
    // Clearing first makes the returned vector hold only the replies caused by this one request.
    requester_.replies.clear();
    // The request code rides in the WParam and its argument in the LParam. The message is posted,
    // not sent, so nothing happens until the queue is pumped on the next line.
    plat::PostMessage(frame_.Window(), WM_FRAME_REQUEST, static_cast<plat::WParam>(static_cast<int64_t>(code)), argument);
    // Pumping delivers the request to the frame and then the replies the frame posts to the
    // requester window.
    testing::PumpPending();
    return requester_.replies;
  }

  TempFolder dir_;
  ClientRequestState state_;
  CIniFile ini_;
  ReplyChannel replies_;
  RecordingDialogs dialogs_;
  CMainFrame frame_;
  Requester requester_;
};

// A fresh frame reports resolution 500 and the reply message registered from its default text. A
// second frame created after both settings are written reads the written values instead.
TEST_F(Frame, StartsWithResolutionAndReplyMessage) {
  EXPECT_EQ(ini_.ReadResolution(), 500);
  EXPECT_EQ(state_.replyBroadcastMessage, plat::RegisterWindowMessage("harbeck plugin client"));
  ASSERT_TRUE(ini_.WriteResolution(300));
  ASSERT_TRUE(ini_.Write("My Reply", "WINDOW_MESSAGE_STRING", "App Interface"));
  // The second frame shares state_, so its Create overwrites state_.replyBroadcastMessage with the
  // message registered from "My Reply".
  CMainFrame second(state_, ini_, replies_, dialogs_);
  ASSERT_TRUE(second.Create());
  EXPECT_EQ(ini_.ReadResolution(), 300);
  EXPECT_EQ(state_.replyBroadcastMessage, plat::RegisterWindowMessage("My Reply"));
}

// Table of frame codes and the single reply each should produce, checked against recorded dialogs
// that report the listed scanners.
TEST_F(Frame, ConfigurationAndScannerAnswers) {
  ASSERT_TRUE(ini_.Write("10.1.2.3", "IP", "Server"));
  ASSERT_TRUE(ini_.Write("7410", "PORT", "Server"));
  ASSERT_TRUE(ini_.Write("NONE", "ON_NO_FOUND_RETURN_VALUE", "App Interface"));
  struct Case {
    const char* name;
    int code;
    std::vector<std::string> scanners;
    const char* location;
    // Cases with message 0 (SR and CFD here) must produce no reply at all.
    uint32_t message;  // 0: no answer
    const char* wantCode;
    std::string wantText;
  };
  // Two scanners "1" and "2" are joined with '-' in the SL list answer ("1-2") and counted as "2"
  // by SC.
  const std::vector<std::string> none, two{"1", "2"};
  const Case cases[] = {
      {"IL", 2, none, "42", WM_CLIENT_RESULT, "", "/opt/palvex/42L.jpg"},
      {"IL default", 2, none, "", WM_CLIENT_RESULT, "", "/opt/palvex/1L.jpg"},
      // A location id that is no plain file name names no file at all.
      {"IL outside the folder", 2, none, "../../x", WM_CLIENT_ERROR, "112", "Invalid request data."},
      {"IL in a subfolder", 2, none, "sub/x", WM_CLIENT_ERROR, "112", "Invalid request data."},
      {"IL with a backslash", 2, none, "..\\x", WM_CLIENT_ERROR, "112", "Invalid request data."},
      {"SS none", 3, none, "", WM_CLIENT_SCANNER, "SS", "NO_SCANNER_FOUND"},
      {"SS found", 3, two, "", WM_CLIENT_SCANNER, "SS", "SCANNER_FOUND"},
      {"SC none", 7, none, "", WM_CLIENT_SCANNER, "COUNT", "0"},
      {"SC two", 7, two, "", WM_CLIENT_SCANNER, "COUNT", "2"},
      {"SL none", 8, none, "", WM_CLIENT_SCANNER, "LIST", "EMPTY"},
      {"SL two", 8, two, "", WM_CLIENT_SCANNER, "LIST", "1-2"},
      {"GETIP", 10, none, "", WM_CLIENT_CONFIGURATION, "SERVER_INFO", "10.1.2.3:7410"},
      {"GETLOC", 11, none, "77", WM_CLIENT_CONFIGURATION, "LOCATION_ID", "77"},
      {"GETNOMATCH", 12, none, "", WM_CLIENT_CONFIGURATION, "NO_MATCH_FOUND", "NONE"},
      {"SR", 5, none, "", 0, "", ""},
      {"CFD", 14, none, "", 0, "", ""},
  };
  // Each case writes its own location id, an empty one included. So "IL default" really sees an
  // empty value and falls back to 1, giving "/opt/palvex/1L.jpg".
  for (const Case& c : cases) {
    dialogs_.scanners = c.scanners;
    ASSERT_TRUE(ini_.Write(c.location, "LOCATION_ID", "KEY"));
    const auto replies = Ask(c.code);
    // No reply expected: the case passes only if the frame stayed silent.
    if (!c.message) {
      EXPECT_TRUE(replies.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0].message, c.message) << c.name;
    EXPECT_EQ(replies[0].code, c.wantCode) << c.name;
    EXPECT_EQ(replies[0].text, c.wantText) << c.name;
  }
  // None of these configuration and scanner queries may open a dialog.
  EXPECT_TRUE(dialogs_.calls.empty());
}

// Each scan request runs a recorded scan during which OnClose is called. Three scans give three
// "stop monitoring" prompts, and the frame must not be left monitoring once they end.
TEST_F(Frame, ScanRequestsReachTheScanDialogAndCloseWaitsForThem) {
  dialogs_.duringScan = [this] { frame_.OnClose(); };
  plat::Prompt::ClearRecords();
  // The verify ID travels as an atom; the frame reads the ID from it and deletes it, checked by
  // the name no longer reading "ID-9".
  const plat::Atom id = plat::atoms::Add("ID-9");
  Ask(0, id);  // "VQ": the ID comes in an atom, which the frame deletes
  Ask(13, 2);  // "CAPTURE" at position 2
  Ask(17, 1);  // "CAPTUREREG"
  ASSERT_EQ(dialogs_.calls.size(), 3u);
  EXPECT_EQ(dialogs_.calls[0].id, "ID-9");
  EXPECT_NE(plat::atoms::Name(id), "ID-9");
  // CAPTURE carries no ID, so the recorded call has an empty one.
  EXPECT_EQ(dialogs_.calls[1].id, "");
  EXPECT_EQ(dialogs_.calls[2].action, 17);
  ASSERT_EQ(plat::Prompt::Records().size(), 3u);
  EXPECT_EQ(plat::Prompt::Records()[0].text, "Please stop active monitoring before shutdown.");
  EXPECT_FALSE(frame_.Monitoring());
}

// While a scan runs active identification (runningCode "IS"), a verify request from another
// requester arrives. The scan is suspended, the verify runs, and the scan resumes for its own
// requester at saved position 3, after which nothing is left suspended.
TEST_F(Frame, AnotherOperationSuspendsAndResumesActiveIdentification) {
  ServerLink link(ini_, replies_, state_.messagesOff);
  ControlDispatcher dispatcher({state_, ini_, replies_, link, dialogs_, nullptr, nullptr});
  dispatcher.SetFrame(&frame_);
  Requester other;
  dialogs_.stopsActive = true;
  bool once = false;
  // The once flag keeps the resumed scan, which calls this hook again, from dispatching a second
  // verify.
  dialogs_.duringScan = [&] {
    if (once) return;
    once = true;
    state_.runningCode = "IS";  // the scan dialog runs active identification
    // A control request's text is the command, the "[>REQID<]" marker, then the decimal number of
    // the window that must get the answer.
    const plat::Atom c = plat::atoms::Add("V[>REQID<]" + std::to_string(other.Number()));
    dispatcher.DispatchControlRequest(c, plat::atoms::Add("55"));
  };
  Ask(1, 3);  // "IS" at position 3 for the requester
  // A second pump lets the resume, queued after the verify finished, run to its end.
  testing::PumpPending();
  ASSERT_EQ(dialogs_.calls.size(), 3u);
  EXPECT_EQ(dialogs_.calls[0].kind, "scan");
  EXPECT_EQ(dialogs_.calls[0].replyWindow, requester_.Number());
  EXPECT_EQ(dialogs_.calls[1].kind, "verify");
  EXPECT_EQ(dialogs_.calls[1].id, "55");
  EXPECT_EQ(dialogs_.calls[1].replyWindow, other.Number());
  EXPECT_EQ(dialogs_.calls[2].kind, "scan") << "resumed";
  EXPECT_EQ(dialogs_.calls[2].replyWindow, requester_.Number()) << "with its own reply window";
  EXPECT_EQ(state_.savedPosition, 3);
  EXPECT_FALSE(state_.suspended);
}

// Four requests are dispatched before any is handled. Each reply still goes to the window named in
// its own request text, and each requester sees its answers in request order: two LOCATION_IDs for
// requester_, and LOCATION_ID then COUNT for other.
TEST_F(Frame, PostedRequestsAnswerTheirOwnRequesters) {
  ServerLink link(ini_, replies_, state_.messagesOff);
  ControlDispatcher dispatcher({state_, ini_, replies_, link, dialogs_, nullptr, nullptr});
  dispatcher.SetFrame(&frame_);
  ASSERT_TRUE(ini_.Write("42", "LOCATION_ID", "KEY"));
  Requester other;
  // Both requests are read before the frame gets to either.
  for (const Requester* r : {&requester_, &other, &requester_})
    dispatcher.DispatchControlRequest(plat::atoms::Add("GETLOC[>REQID<]" + std::to_string(r->Number())), 0);
  dispatcher.DispatchControlRequest(plat::atoms::Add("SC[>REQID<]" + std::to_string(other.Number())), 0);
  testing::PumpPending();
  ASSERT_EQ(requester_.replies.size(), 2u);
  ASSERT_EQ(other.replies.size(), 2u);
  EXPECT_EQ(requester_.replies[0].code, "LOCATION_ID");
  EXPECT_EQ(requester_.replies[1].code, "LOCATION_ID");
  EXPECT_EQ(other.replies[0].code, "LOCATION_ID");
  EXPECT_EQ(other.replies[1].code, "COUNT");
}

// Fixture around a real tray icon window. Its dispatcher's last argument is the animation hook
// used by SR requests. The hook names tray_, which is built after dispatcher_, but it only runs
// once a request arrives. frame_ is declared after frameWindow_ so the sink's window exists when
// frame_ takes its handle.
class Tray : public ::testing::Test {
 protected:
  Tray()
      : ini_((dir_ / "client.ini").string()),
        replies_(ini_),
        link_(ini_, replies_, state_.messagesOff),
        dispatcher_({state_, ini_, replies_, link_, dialogs_, nullptr, [this] { tray_.Animate(300, 2); }}),
        tray_(dispatcher_) {}
  // Icon id 900 with its own notifications coming back as WM_FRAME_REQUEST. The last argument
  // creates the icon in the area's hidden state, checked in IconActionsAndMenuModel.
  void SetUp() override { ASSERT_TRUE(tray_.Create(WM_FRAME_REQUEST, "Quenda BioMetrics Plugin", 900, true)); }

  void Request(const std::string& command) {
    // SendMessage is synchronous, so the request is handled, and its atom released, before Request
    // returns.
    plat::SendMessage(tray_.Window(), plat::RegisterWindowMessage("Harbeck Plugin"), plat::atoms::Add(command), 0);
  }

  TempFolder dir_;
  ClientRequestState state_;
  CIniFile ini_;
  ReplyChannel replies_;
  ServerLink link_;
  RecordingDialogs dialogs_;
  ControlDispatcher dispatcher_;
  CSystemTray tray_;
  MessageSink frameWindow_;
  RecordingFrame frame_{frameWindow_.Window()};
};

// With no frame the request is dropped, yet the atom count is back where it started. Once a frame
// and target window are set, the same V request reaches the dialogs as a verify, again leaving no
// atom behind.
TEST_F(Tray, RequestsWaitForTheFrameAndLeaveNoAtoms) {
  const int before = testing::CountAtoms();
  Request("V");
  EXPECT_TRUE(dialogs_.calls.empty()) << "no frame yet: the request is dropped";
  EXPECT_EQ(testing::CountAtoms(), before);
  dispatcher_.SetFrame(&frame_);
  tray_.SetTargetWnd(frameWindow_.Window());
  Request("V");
  ASSERT_EQ(dialogs_.calls.size(), 1u);
  EXPECT_EQ(dialogs_.calls[0].kind, "verify");
  EXPECT_EQ(testing::CountAtoms(), before);
}

TEST_F(Tray, IconActionsAndMenuModel) {
  dispatcher_.SetFrame(&frame_);
  tray_.SetTargetWnd(frameWindow_.Window());
  // Item 3 becomes the menu default; the presenter below records the menu instead of displaying
  // it.
  ASSERT_TRUE(tray_.SetMenuDefaultItem(3, true));
  std::vector<TrayMenuItem> shown;
  int shownDefault = -1;
  tray_.SetMenuPresenter([&](const std::vector<TrayMenuItem>& menu, int item) {
    shown = menu;
    shownDefault = item;
  });
  const plat::Hwnd icon = tray_.Window();
  // Notifications carry the icon id in the WParam and the mouse message in the LParam. An id other
  // than 900 is ignored.
  EXPECT_EQ(plat::SendMessage(icon, WM_FRAME_REQUEST, 901, WM_LBUTTONDBLCLK), 0) << "another icon's id";
  // A double-click answers 0 but posts WM_FRAME_REQUEST with WParam 1 and LParam 0 to the target
  // window. It is the only message the sink gets after the pump.
  EXPECT_EQ(plat::SendMessage(icon, WM_FRAME_REQUEST, 900, WM_LBUTTONDBLCLK), 0);
  // A right-button release answers 1 and presents the four-item menu with item 3 as its default.
  EXPECT_EQ(plat::SendMessage(icon, WM_FRAME_REQUEST, 900, WM_RBUTTONUP), 1);
  testing::PumpPending();
  ASSERT_EQ(frameWindow_.got.size(), 1u);
  EXPECT_EQ(frameWindow_.got[0].message, WM_FRAME_REQUEST);
  EXPECT_EQ(frameWindow_.got[0].w, 1u);
  EXPECT_EQ(frameWindow_.got[0].l, 0);
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shownDefault, 3);
  EXPECT_EQ(shown[3].text, "&Quit");
  EXPECT_EQ(shown[2].text, "Register Fingerprint");
  // A menu choice reaches the target window as WM_COMMAND with the command id in the WParam.
  tray_.OnMenuCommand(ID_APP_EXIT);
  testing::PumpPending();
  ASSERT_EQ(frameWindow_.got.size(), 2u);
  EXPECT_EQ(frameWindow_.got[1].message, WM_COMMAND);
  EXPECT_EQ(frameWindow_.got[1].w, ID_APP_EXIT);
  EXPECT_TRUE(tray_.IconData().stateHidden) << "added in the area's hidden state";
  EXPECT_FALSE(tray_.Removed());
  EXPECT_EQ(tray_.Tooltip(), "Quenda BioMetrics Plugin");
}

// Without a target window the menu belongs to the main window: it is shown
// there, and its choices go there.
TEST_F(Tray, MenuWithoutATargetServesTheMainWindow) {
  // With neither target window nor frame, a right click answers 0 and presents nothing. After
  // SetFrame alone, the menu is shown and its commands go to frameWindow_, the frame's window.
  std::vector<TrayMenuItem> shown;
  tray_.SetMenuPresenter([&](const std::vector<TrayMenuItem>& menu, int) { shown = menu; });
  EXPECT_EQ(plat::SendMessage(tray_.Window(), WM_FRAME_REQUEST, 900, WM_RBUTTONUP), 0) << "no window: no menu";
  EXPECT_TRUE(shown.empty());
  dispatcher_.SetFrame(&frame_);
  EXPECT_EQ(plat::SendMessage(tray_.Window(), WM_FRAME_REQUEST, 900, WM_RBUTTONUP), 1);
  EXPECT_EQ(shown.size(), 4u);
  tray_.OnMenuCommand(ID_STOP_SCANNING);
  testing::PumpPending();
  ASSERT_EQ(frameWindow_.got.size(), 1u);
  EXPECT_EQ(frameWindow_.got[0].message, WM_COMMAND);
  EXPECT_EQ(frameWindow_.got[0].w, ID_STOP_SCANNING);
}

// A notification area that answers each add as scripted (true once the script ends).
struct ScriptedShell : TrayShell {
  // Script of answers to successive adds; adds beyond its end are answered true.
  std::vector<bool> answers;
  std::vector<TrayIconData> added;
  int deleted = 0;
  bool AddIcon(const TrayIconData& icon) override {
    added.push_back(icon);
    // Example: answers {true, false} give true for the creation add, false for the first re-add
    // and true for any later add.
    return added.size() <= answers.size() ? answers[added.size() - 1] : true;
  }
  bool ModifyIcon(const TrayIconData&) override { return true; }
  bool DeleteIcon() override {
    ++deleted;
    return true;
  }
};

// The notification area restarting ("TaskbarCreated") or the work area
// changing brings back an icon believed shown, with the flags it was created
// with; an icon the area did not take, or one removed, stays away.
TEST_F(Tray, IconReturnsWhenTheAreaRestartsOrTheWorkAreaChanges) {
  // Flags of an icon created shown; one created hidden uses NIF_STATE alone.
  constexpr uint32_t kShown = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  struct Case {
    const char* name;
    bool hidden;               // created in the area's hidden state
    std::vector<bool> answers; // the area's answers to the adds, in order
    std::string events;        // T area restarted, W work area changed, S another setting, R icon removed
    size_t adds;               // adds the area got, creation included
    bool believedHidden, removed, pending;
  };
  // The refusal rows show that an icon the area refused is believed hidden and is not added again
  // by later restarts. The second row shows that an icon created hidden but accepted returns on
  // each restart (three adds for "TT"). A removed icon ignores a restart and keeps its show
  // pending.
  const Case cases[] = {
      {"shown icon, area restarts", false, {}, "T", 2, false, false, false},
      {"icon in the hidden state, area restarts", true, {}, "TT", 3, false, false, false},
      {"work area changes", false, {}, "W", 2, false, false, false},
      {"another setting changes", false, {}, "S", 1, false, false, false},
      {"area refused the icon at creation", false, {false}, "TW", 1, true, true, false},
      {"area refused it again after a restart", false, {true, false}, "TT", 2, true, false, true},
      {"removed icon", false, {}, "RT", 1, true, true, true},
  };
  // Registering the same name returns the same message number the tray listens for, so sending it
  // here simulates the area restarting.
  const uint32_t taskbarCreated = plat::RegisterWindowMessage("TaskbarCreated");
  for (const Case& c : cases) {
    ScriptedShell shell;
    shell.answers = c.answers;
    CSystemTray tray(dispatcher_);
    tray.SetShell(&shell);
    // Create's result follows the first scripted answer, but the window exists either way so
    // requests still arrive.
    const bool created = tray.Create(WM_FRAME_REQUEST, "Quenda BioMetrics Plugin", 900, c.hidden);
    ASSERT_NE(tray.Window(), 0u) << c.name << ": requests are received whatever the area answers";
    EXPECT_EQ(created, c.answers.empty() || c.answers[0]) << c.name;
    for (char event : c.events) {
      if (event == 'T') plat::SendMessage(tray.Window(), taskbarCreated, 0, 0);
      if (event == 'W') plat::SendMessage(tray.Window(), WM_SETTINGCHANGE, SPI_SETWORKAREA, 0);
      // 97 is just some setting other than SPI_SETWORKAREA, which must not bring the icon back.
      if (event == 'S') plat::SendMessage(tray.Window(), WM_SETTINGCHANGE, 97, 0);
      if (event == 'R') {
        EXPECT_TRUE(tray.RemoveIcon()) << c.name;
      }
    }
    ASSERT_EQ(shell.added.size(), c.adds) << c.name;
    for (const TrayIconData& icon : shell.added) {
      // Every add, re-adds included, repeats the creation flags, hidden state, tooltip and id.
      EXPECT_EQ(icon.flags, c.hidden ? NIF_STATE : kShown) << c.name << ": the creation flags";
      EXPECT_EQ(icon.stateHidden, c.hidden) << c.name;
      EXPECT_EQ(icon.tooltip, "Quenda BioMetrics Plugin") << c.name;
      EXPECT_EQ(icon.iconId, 900u) << c.name;
    }
    EXPECT_EQ(tray.Hidden(), c.believedHidden) << c.name;
    EXPECT_EQ(tray.Removed(), c.removed) << c.name;
    EXPECT_EQ(tray.ShowPending(), c.pending) << c.name;
    // Detaches the scripted shell before this iteration's tray and shell go out of scope.
    tray.SetShell(nullptr);
  }
}

// A virtual clock starting at 1000 ms is installed for the test's scope. The SR request triggers
// Animate(300, 2) through the dispatcher hook. The bounds expect the animation to stop between two
// and three seconds of virtual time after it began.
TEST_F(Tray, RequestAnimationEndsAfterItsPeriodOnTheVirtualClock) {
  plat::VirtualClock clock(1000);
  plat::ScopedClock scoped(clock);
  dispatcher_.SetFrame(&frame_);
  Request("SR");
  EXPECT_TRUE(tray_.Animating());
  const uint64_t start = clock.NowMs();
  ASSERT_TRUE(testing::PumpUntil([&] { return !tray_.Animating(); }));
  const uint64_t elapsed = clock.NowMs() - start;
  EXPECT_GE(elapsed, 2000u);
  EXPECT_LE(elapsed, 3000u);
}

// Whichever side creates a shared mapping, the other opens the same object: bytes written through
// the client's mapping appear in the test's own view.
TEST(SharedObjects, ControlMappingsMeetWhicheverSideComesFirst) {
  // The browser control first: it creates both with the same sizes.
  plat::SharedMemory controlData = plat::SharedMemory::Create(serverlink::kControlDataName, 2584);
  ASSERT_TRUE(controlData.Valid());
  auto* seen = static_cast<serverlink::ControlDataBlock*>(controlData.Map());
  ControlMappings client;
  // The client opens the control data created above and makes the image mapping, whose size is
  // then checked through a separate Open.
  ASSERT_TRUE(client.Ready());
  EXPECT_EQ(plat::SharedMemory::Open(serverlink::kControlImageName).Size(), 421808u);
  std::memcpy(client.Data()->leftData, "QUJD", 4);
  client.Data()->leftSize = 4;
  EXPECT_EQ(std::string(seen->leftData, 4), "QUJD");
  EXPECT_EQ(seen->leftSize, 4);
  // The client first: a second holder (the control) sees its data.
  ControlMappings later;
  ASSERT_TRUE(later.Ready());
  EXPECT_EQ(later.Data()->leftSize, 4);
}

// The first CSingleInstance makes IsClientRunning true. A later one with an overlong command line
// is not first, and records into the shared mapping the current thread, no main window yet, and
// its command line cut to kInstanceCommandLineMax characters.
TEST(SharedObjects, SingleInstanceRecordsTheLaterCommandLine) {
  EXPECT_FALSE(IsClientRunning());
  auto first = std::make_unique<CSingleInstance>("palvexclient");
  ASSERT_TRUE(first->Valid());
  EXPECT_TRUE(first->IsFirstInstance());
  EXPECT_TRUE(IsClientRunning());
  CSingleInstance later("palvexclient CHKID " + std::string(3000, '9'));
  EXPECT_FALSE(later.IsFirstInstance());
  plat::SharedMemory view = plat::SharedMemory::Open(kInstanceMappingName);
  const auto* m = static_cast<const ClientInstanceMapping*>(view.Map());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->threadId, plat::CurrentThreadId());
  EXPECT_EQ(m->mainWindow, 0u);
  // 19 + 3000 characters exceed the limit, so the stored text is cut to exactly the limit and
  // still terminated.
  EXPECT_EQ(std::strlen(m->commandLine), kInstanceCommandLineMax);
  EXPECT_EQ(std::string(m->commandLine, 19), "palvexclient CHKID ");
}

}  // namespace
}  // namespace palvex
