// Whole flows, headless, with the swipe sensor and the identification server
// stand-in: the results of service mode written as lines, quick verification
// hidden through the main frame ("VQU"), and the searching dialog of the
// enrolment while the server is asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "client_messages.h"
#include "dialog_flow_support.h"
#include "dispatcher.h"
#include "main_frame.h"
#include "plat/atoms.h"

namespace palvex {
namespace {

std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The same values with repeats in a row taken out: the sensor may deliver one
// more capture of a finger before the next one is placed.
std::vector<std::string> Collapsed(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values)
    if (out.empty() || out.back() != v) out.push_back(v);
  return out;
}

// Every result of active identification in service mode is appended to the
// result file as a line, in the order it was sent: identified, not found
// (the configured value) and a poor print. The dialog runs hidden.
TEST_F(DialogFlows, ServiceModeAppendsEveryResultAsALine) {
  ASSERT_TRUE(ini_.Write("NOT_FOUND", "ON_NO_FOUND_RETURN_VALUE", "App Interface"));
  StorePerson("4711", EnrolFinger());
  StartServer();
  const std::filesystem::path file = dir_ / "results.txt";
  std::ofstream(file) << "earlier run\n";
  state_.serviceMode = true;
  state_.resultFile = file.string();
  state_.messagesOff = true;

  HookedScanView view;
  CScanDlg dialog(Services(), view, Route());
  dialog.SetMode(SCAN_ACTIVE_IDENTIFY);
  // Watches the answers from the dialog's thread: the enrolled finger, then
  // another finger once it was identified, then a smudge, then the stop.
  const std::vector<uint8_t> smudge = testing::Smudge();
  int stage = 0;
  plat::WindowOptions o;
  o.className = "TestWatcher";
  const plat::Hwnd watcher = plat::CreateWindow(o, [&](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
    if (m != plat::WM_TIMER) return plat::DefWindowProc(h, m, w, l);
    const std::vector<std::string> got = Got(WM_CLIENT_IDENTIFY);
    const auto sent = [&](const char* text) { return std::find(got.begin(), got.end(), std::string("1|") + text) != got.end(); };
    if (stage == 0 && sent("4711")) {
      zynSimSetFinger(FingerB().data());
      stage = 1;
    } else if (stage == 1 && sent("NOT_FOUND")) {
      zynSimSetFinger(smudge.data());
      stage = 2;
    } else if (stage == 2 && sent("BADSCAN")) {
      plat::PostMessage(dialog.Window(), WM_CLIENT_STOPSCAN, 0, 0);
      plat::KillTimer(h, 1);
      stage = 3;
    }
    return plat::LResult{0};
  });
  plat::SetTimer(watcher, 1, 20);
  dialog.RunCapture(nullptr, nullptr, nullptr);
  plat::DestroyWindow(watcher);
  EXPECT_EQ(stage, 3);

  std::vector<std::string> sent;
  for (const std::string& r : Got(WM_CLIENT_IDENTIFY)) sent.push_back(r.substr(r.find('|') + 1));
  const std::vector<std::string> lines = Lines(file);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "earlier run") << "the file is appended to";
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), sent) << "one line per result sent";
  EXPECT_EQ(Collapsed(sent), (std::vector<std::string>{"4711", "NOT_FOUND", "BADSCAN"}));
  EXPECT_TRUE(plat::Prompt::Records().empty()) << "no boxes in service mode";
  EXPECT_EQ(view.placed, kHiddenPosition) << "service mode runs out of sight";
}

// A scan view that keeps where each dialog was placed.
class PlacedScanView : public HookedScanView {
 public:
  explicit PlacedScanView(std::vector<int>& placed) : placed_(placed) {}
  std::function<void(plat::Hwnd)> onOpened;
  void Opened(plat::Hwnd dialog) override {
    HookedScanView::Opened(dialog);
    if (onOpened) onOpened(dialog);
  }
  void Place(int position) override {
    HookedScanView::Place(position);
    placed_.push_back(position);
  }

 private:
  std::vector<int>& placed_;
};

// "VQU" runs the quick verification hidden: the dialog is placed at position 5,
// says "READY" when it opens (no scanner has delivered yet) and answers as "VQ" does; "VQ" stays where the
// dialog is laid out (a corner does not apply to verification).
TEST_F(DialogFlows, HiddenQuickVerificationThroughTheFrame) {
  StorePerson("4711", EnrolFinger());
  StartServer();
  ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
  std::vector<int> placed;
  dialogs.SetScanViews([&] { return std::make_unique<PlacedScanView>(placed); });
  CMainFrame frame(state_, ini_, replies_, dialogs);
  ASSERT_TRUE(frame.Create());
  dialogs.SetFrame(&frame);
  struct Case {
    const char* name;
    int code;
    int placed;
    std::vector<std::string> statuses;
  };
  const Case cases[] = {{"VQU", 6, 5, {"|READY", "1|0"}}, {"VQ", 0, 0, {"1|0"}}};
  for (const Case& c : cases) {
    requester_.replies.clear();
    placed.clear();
    frame.OnFrameRequest(c.code, static_cast<plat::LParam>(plat::atoms::Add("4711")), Route());
    EXPECT_EQ(placed, std::vector<int>{c.placed}) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_SCAN), c.statuses) << c.name;
    EXPECT_EQ(Got(WM_CLIENT_VERIFY), std::vector<std::string>{"1|4711"}) << c.name;
    EXPECT_FALSE(frame.Monitoring()) << c.name;
    EXPECT_TRUE(state_.runningCode.empty()) << c.name;
  }
}

// A window of the test's thread that runs `step` when its message comes: after
// every message posted before it.
class StepWindow {
 public:
  explicit StepWindow(std::function<void()> step) : step_(std::move(step)) {
    plat::WindowOptions o;
    o.className = "TestStep";
    hwnd_ = plat::CreateWindow(o, [this](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
      if (m != plat::WM_APP) return plat::DefWindowProc(h, m, w, l);
      step_();
      return plat::LResult{0};
    });
  }
  ~StepWindow() { plat::DestroyWindow(hwnd_); }
  void Post() const { plat::PostMessage(hwnd_, plat::WM_APP, 0, 0); }

 private:
  std::function<void()> step_;
  plat::Hwnd hwnd_ = 0;
};

// The frame, its dialogs and the dispatcher, wired as the client wires them.
struct WiredFrame {
  WiredFrame(ClientRequestState& state, CIniFile& ini, const ReplyChannel& replies, ServerLink& link)
      : dialogs({state, ini, replies, link, nullptr}),
        frame(state, ini, replies, dialogs),
        dispatcher({state, ini, replies, link, dialogs, nullptr, nullptr}) {
    created = frame.Create();
    dialogs.SetFrame(&frame);
    dispatcher.SetFrame(&frame);
  }
  // A request from `from`'s window, with an ID atom unless `id` is empty.
  void Request(const testing::Requester& from, const std::string& command, const std::string& id) {
    dispatcher.DispatchControlRequest(plat::atoms::Add(command + "[>REQID<]" + std::to_string(from.Number())),
                                      id.empty() ? 0 : plat::atoms::Add(id));
  }
  ClientDialogs dialogs;
  CMainFrame frame;
  ControlDispatcher dispatcher;
  bool created = false;
};

// While active identification runs, every other way in to the frame's scan
// dialog (the same requester's "IS", the tray's "Start Finger Scanning", a
// double-click on the icon) only moves the open dialog: no second dialog and
// no second capture on the sensor; the frame still refuses to close, and
// "IS -1" ends the identification.
TEST_F(DialogFlows, AnotherStartWhileIdentifyingOnlyMovesTheOpenDialog) {
  StartServer();
  WiredFrame wired(state_, ini_, replies_, link_);
  ASSERT_TRUE(wired.created);
  ClientDialogs& dialogs = wired.dialogs;
  CMainFrame& frame = wired.frame;
  auto request = [&](const std::string& command, const std::string& id) { wired.Request(requester_, command, id); };
  plat::Prompt::ClearRecords();
  std::vector<int> placed;
  std::vector<plat::Hwnd> dialogWindows;
  bool monitoringMeanwhile = false;
  StepWindow check([&] {
    monitoringMeanwhile = frame.Monitoring();
    frame.OnClose();
    // Should more than one dialog be open, each is closed, so that the test ends.
    if (dialogWindows.size() > 1)
      for (plat::Hwnd h : dialogWindows) plat::PostMessage(h, plat::WM_CLOSE, 0, 0);
    request("IS", "-1");
  });
  dialogs.SetScanViews([&] {
    auto view = std::make_unique<PlacedScanView>(placed);
    view->onEvent = [&, first = dialogWindows.empty()](const std::string& event) {
      if (!first || event != "capturing" || dialogWindows.size() != 1) return;
      request("IS", "2");
      plat::PostMessage(frame.Window(), WM_COMMAND, ID_START_SCANNING, 0);
      plat::PostMessage(frame.Window(), WM_FRAME_REQUEST, 1, 0);  // the icon's double-click
      check.Post();
    };
    view->onOpened = [&](plat::Hwnd h) { dialogWindows.push_back(h); };
    return view;
  });
  frame.OnFrameRequest(1, 3, Route());  // "IS" at the bottom-right
  EXPECT_EQ(dialogWindows.size(), 1u);
  EXPECT_EQ(placed, (std::vector<int>{3, 2, 2, 0}));
  EXPECT_TRUE(monitoringMeanwhile);
  ASSERT_EQ(plat::Prompt::Records().size(), 1u);
  EXPECT_EQ(plat::Prompt::Records()[0].text, "Please stop active monitoring before shutdown.");
  EXPECT_FALSE(frame.Monitoring());
  EXPECT_TRUE(state_.runningCode.empty());
  EXPECT_EQ(state_.captureWindow, 0u);
  for (const auto& r : requester_.replies) EXPECT_NE(r.text, "BADSCAN") << r.message << " " << r.code;
}

// Each operation answers its own requester. While active identification runs
// for one page, another page's request (its location id) is answered to that
// page; the identification's server failure, which comes after it, still goes
// to the page that asked for the identification, and the other page hears
// nothing of it.
TEST_F(DialogFlows, IdentificationFailureAfterAnotherPagesRequestGoesToItsOwnPage) {
  ASSERT_TRUE(ini_.Write("70000", "PORT", "Server"));  // names no port: the connection fails, 102
  ASSERT_TRUE(ini_.Write("42", "LOCATION_ID", "KEY"));
  state_.messagesOff = true;
  WiredFrame wired(state_, ini_, replies_, link_);
  ASSERT_TRUE(wired.created);
  CMainFrame& frame = wired.frame;
  testing::Requester other;
  auto request = [&](const testing::Requester& from, const std::string& command, const std::string& id) {
    wired.Request(from, command, id);
  };
  auto errors = [](const testing::Requester& r) {
    return std::count_if(r.replies.begin(), r.replies.end(), [](const auto& x) { return x.message == WM_CLIENT_ERROR; });
  };
  bool asked = false, stopped = false;
  wired.dialogs.SetScanViews([&] {
    auto view = std::make_unique<HookedScanView>();
    view->onEvent = [&](const std::string& event) {
      if (event != "capturing" || asked) return;
      asked = true;
      request(other, "GETLOC", "");
    };
    return view;
  });
  // Ends the identification once a failure has been answered (or, should none
  // come, after 20 s, so that the test fails instead of hanging).
  int ticks = 0;
  plat::WindowOptions o;
  o.className = "TestWatcher";
  const plat::Hwnd watcher = plat::CreateWindow(o, [&](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
    if (m != plat::WM_TIMER) return plat::DefWindowProc(h, m, w, l);
    if (!stopped && (errors(requester_) + errors(other) > 0 || ++ticks > 400)) {
      stopped = true;
      plat::KillTimer(h, 1);
      request(requester_, "IS", "-1");
    }
    return plat::LResult{0};
  });
  plat::SetTimer(watcher, 1, 50);
  request(requester_, "IS", "0");
  EXPECT_TRUE(testing::PumpUntil([&] { return stopped && !frame.Monitoring(); }, 60000));
  plat::DestroyWindow(watcher);
  ASSERT_TRUE(asked);
  ASSERT_EQ(other.replies.size(), 1u);
  EXPECT_EQ(other.replies[0].message, WM_CLIENT_CONFIGURATION);
  EXPECT_EQ(other.replies[0].code + "|" + other.replies[0].text, "LOCATION_ID|42");
  const std::vector<std::string> failures = Got(WM_CLIENT_ERROR);
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures[0], "102|Server connection failed. Make sure server is running.");
  EXPECT_TRUE(state_.runningCode.empty());
}

// A headless enrolment view that keeps the searching dialog's showing and the
// dialog's end in `log`, and cancels (with `cancel`) as soon as the searching
// dialog shows.
class CancellingEnrollView : public HeadlessEnrollView {
 public:
  CancellingEnrollView(bool single, bool cancel, std::vector<std::string>& log)
      : HeadlessEnrollView(single), cancel_(cancel), log_(log) {}
  void Opened(plat::Hwnd dialog) override {
    HeadlessEnrollView::Opened(dialog);
    dialog_ = dialog;
  }
  void ShowSearching(bool shown) override {
    HeadlessEnrollView::ShowSearching(shown);
    log_.push_back(shown ? "searching shown" : "searching closed");
    if (shown && cancel_) plat::PostMessage(dialog_, WM_CLIENT_CANCEL, 0, 0);
  }
  void Closed() override {
    HeadlessEnrollView::Closed();
    log_.push_back("closed");
  }
  void Hide() override { log_.push_back("hidden"); }

 private:
  bool cancel_;
  std::vector<std::string>& log_;
  plat::Hwnd dialog_ = 0;
};

// The searching dialog shows while the main request is with the server (not
// for the check request, not unattended: that dialog is hidden) and the answer
// closes it; a cancel meanwhile closes it too and the late answer is not sent
// again.
TEST_F(DialogFlows, SearchingDialogWhileTheServerIsAsked) {
  ASSERT_TRUE(server_.Start({"--delay-ms", "700"}));
  ASSERT_TRUE(ini_.Write(std::to_string(server_.Port()), "PORT", "Server"));
  struct Case {
    const char* name;
    const char* id;
    EnrollOptions options;
    bool cancel;
    std::string result;
    std::vector<std::string> log;
  };
  const EnrollOptions single{false, true, false}, unattended{false, true, true};
  const Case cases[] = {
      {"registration", "5000", single, false, "|0", {"searching shown", "searching closed", "closed"}},
      {"unattended registration", "5001", unattended, false, "|0", {"hidden", "closed"}},
      {"cancelled while searching", "5002", single, true, "|-1", {"searching shown", "searching closed", "closed"}},
  };
  const std::vector<uint8_t> third = testing::SensorFinger(testing::LoadPrint(109, 2));
  const std::vector<uint8_t>* fingers[] = {&FingerB(), &FingerA(), &third};
  ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
  dialogs.SetScanViews([] { return std::make_unique<HookedScanView>(); });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    zynSimSetFinger(fingers[i]->data());
    std::vector<std::string> log;
    dialogs.SetEnrollViews(
        [&](bool isSingle) { return std::make_unique<CancellingEnrollView>(isSingle, c.cancel, log); });
    requester_.replies.clear();
    dialogs.RunEnroll('E', c.id, c.options, Route());
    EXPECT_EQ(log, c.log) << c.name;
    // The answer that comes after a cancel has nowhere to go.
    ASSERT_TRUE(testing::PumpUntil([&] { return !link_.Busy(ServerKind::Enroll); }, 60000)) << c.name;
    testing::PumpPending();
    EXPECT_EQ(Got(WM_CLIENT_REGISTER), std::vector<std::string>{c.result}) << c.name;
    EXPECT_TRUE(Got(WM_CLIENT_ERROR).empty()) << c.name;
  }
}

}  // namespace
}  // namespace palvex
