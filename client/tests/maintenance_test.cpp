// The maintenance dialog against the identification server stand-in, over the
// TCP and the LOCAL route: cache refresh, check ID, delete and change ID.
#include <gtest/gtest.h>

#include <functional>

#include "client_test_support.h"
#include "dispatcher.h"
#include "maintenance_dlg.h"
#include "plat/prompt.h"
#include "store.h"

namespace palvex {
namespace {

using testing::IdServer;
using testing::Requester;
using testing::ShortWaits;
using testing::TempFolder;

// A stored record under the given id, with the same 40-byte template used for both template
// fields.
idserver::Person Person(const std::string& id) {
  idserver::Template t{idserver::TemplateKind::Engine, std::vector<uint8_t>(40, 7), 0};
  return {id, 1, 2, t, t};
}

// Hands everything on to a recording view the test keeps after the dialog.
class ForwardingView : public MaintenanceView {
 public:
  ForwardingView(MaintenanceView& to, std::function<void(plat::Hwnd)> waiting)
      : to_(to), waiting_(std::move(waiting)) {}
  void Opened(plat::Hwnd dialog) override { dialog_ = dialog; }
  void SetStatus(const std::string& text) override { to_.SetStatus(text); }
  void ShowProgress(bool shown) override { to_.ShowProgress(shown); }
  void SetProgress(int position) override { to_.SetProgress(position); }
  void EnableExecute(bool enabled) override { to_.EnableExecute(enabled); }
  void Hide() override { to_.Hide(); }
  void Closed() override { to_.Closed(); }
  // When the dialog waits for Cancel, the hook gets the dialog window and may press Cancel itself.
  void AwaitsCancel() override {
    to_.AwaitsCancel();
    if (waiting_) waiting_(dialog_);
  }

 private:
  MaintenanceView& to_;
  std::function<void(plat::Hwnd)> waiting_;
  plat::Hwnd dialog_ = 0;
};

// Runs every test once per request route named by the parameter (see the instantiation below).
class Maintenance : public ::testing::TestWithParam<const char*> {
 protected:
  Maintenance()
      : server_(dir_.Path()),
        ini_((dir_ / "client.ini").string()),
        replies_(ini_, [this](const KeyTarget& t, std::string_view text, KeyDelays&) {
          // Records each typed reply as title, focus key, text and execute key joined by '|', and
          // reports success.
          typed_.push_back(t.appTitle + "|" + t.focusKey + "|" + std::string(text) + "|" + t.executeKey);
          return true;
        }),
        link_(ini_, replies_, state_.messagesOff, ShortWaits()),
        dispatcher_({state_, ini_, replies_, link_, dialogs_,
                     [this] {
                       // Each opened dialog gets a new recording view kept in views_, so views_[i]
                       // is the view of the i-th dialog and lastView_ the latest.
                       views_.push_back(std::make_unique<RecordingMaintenanceView>());
                       lastView_ = views_.back().get();
                       return std::unique_ptr<MaintenanceView>(std::make_unique<ForwardingView>(
                           *lastView_, [this](plat::Hwnd dialog) {
                             // A person reads the box, then presses Cancel.
                             runningWhileWaiting_ = state_.runningCode;
                             // WM_COMMAND with WParam 2 is the Cancel button press, posted so the
                             // dialog handles it in its own wait.
                             if (pressCancelWhenWaiting_) plat::PostMessage(dialog, WM_COMMAND, 2, 0);
                           }));
                     },
                     nullptr}),
        dialogs_(replies_) {
    // Same message text as requester_ registers, so broadcast replies reach requester_.
    state_.replyBroadcastMessage = plat::RegisterWindowMessage("Harbeck Plugin Client");
  }

  void Start(std::vector<std::string> extra = {}) {
    {
      // The store is closed at the end of this block, before the server process starts on the same
      // database.
      idserver::Store store(server_.Database().string());
      ASSERT_TRUE(store.Insert(Person("1234")));
      ASSERT_TRUE(store.Insert(Person("5678")));
    }
    ASSERT_TRUE(server_.Start(extra));
    // The route under test, then the server's address and port.
    ASSERT_TRUE(ini_.Write(GetParam(), "Request_Handler", "Harbeck"));
    ASSERT_TRUE(ini_.Write("127.0.0.1", "IP", "Server"));
    ASSERT_TRUE(ini_.Write(std::to_string(server_.Port()), "PORT", "Server"));
    plat::Prompt::ClearRecords();
  }

  // One request from `requester`, run to its end (the dialog is modal).
  void Request(const std::string& command, const std::string& id, int32_t window) {
    requester_.replies.clear();
    const std::string text = command + "[>REQID<]" + std::to_string(window);
    // An empty id sends atom 0, meaning no ID argument.
    dispatcher_.DispatchControlRequest(plat::atoms::Add(text), id.empty() ? 0 : plat::atoms::Add(id));
    testing::PumpPending();
  }

  TempFolder dir_;
  IdServer server_;
  ClientRequestState state_;
  CIniFile ini_;
  ReplyChannel replies_;
  ServerLink link_;
  ControlDispatcher dispatcher_;
  UnavailableDialogs dialogs_;
  Requester requester_{plat::RegisterWindowMessage("Harbeck Plugin Client")};
  std::vector<std::string> typed_;
  RecordingMaintenanceView* lastView_ = nullptr;
  bool pressCancelWhenWaiting_ = false;
  std::string runningWhileWaiting_;
  std::vector<std::unique_ptr<RecordingMaintenanceView>> views_;
};

// The cases run in order against one database. Deleting 5678 twice answers 0 then -1. Changing
// 1234 to 4321 makes 4321 found. Changing unknown 777 answers -1.
TEST_P(Maintenance, RequestsAndTheirAnswers) {
  Start();
  struct Case {
    const char* command;
    const char* id;
    uint32_t wantMessage;
    const char* wantText;
    const char* wantError;  // "" for none
  };
  const Case cases[] = {
      {"CACHE", "", WM_CLIENT_CHANGE, "0", ""},
      {"CHKID", "1234", WM_CLIENT_REGISTER, "DUPLICATE_FOUND", ""},
      {"CHKID", "9999", WM_CLIENT_REGISTER, "DUPLICATE_NOTFOUND", ""},
      {"D", "5678", WM_CLIENT_DELETE, "0", ""},
      {"D", "5678", WM_CLIENT_DELETE, "-1", ""},
      {"C", "1234||||4321", WM_CLIENT_CHANGE, "0", ""},
      {"CHKID", "4321", WM_CLIENT_REGISTER, "DUPLICATE_FOUND", ""},
      {"C", "777||||888", WM_CLIENT_CHANGE, "-1", ""},
  };
  for (const Case& c : cases) {
    Request(c.command, c.id, requester_.Number());
    const std::string what = std::string(c.command) + " " + c.id;
    ASSERT_FALSE(requester_.replies.empty()) << what;
    const auto& last = requester_.replies.back();
    EXPECT_EQ(last.message, c.wantMessage) << what;
    // Replies to a window number carry only the result text.
    EXPECT_EQ(last.code, "") << what << ": replies to a window carry no code";
    EXPECT_EQ(last.text, c.wantText) << what;
    // No case here expects an error, so each request gets exactly one reply.
    EXPECT_EQ(requester_.replies.size(), std::string(c.wantError).empty() ? 1u : 2u) << what;
    EXPECT_TRUE(state_.runningCode.empty()) << what;
    ASSERT_NE(lastView_, nullptr);
    EXPECT_TRUE(lastView_->closed) << what;
  }
  // views_[1] belongs to the first CHKID, the second dialog opened.
  EXPECT_TRUE(views_[1]->hidden) << "the check-ID dialog stays out of sight";
  EXPECT_EQ(views_[1]->status, "Checking ID....");
  EXPECT_EQ(views_[0]->status, "Refreshing server cache....");
}

// An exception while the dialog opens is shown in its plain box, and the
// dialog goes on to send its request.
TEST_P(Maintenance, ExceptionWhileOpeningIsShownAndTheRequestIsSent) {
  Start();
  // Throws a non-standard value from the first status update, which happens while the dialog
  // opens.
  class ThrowingView : public RecordingMaintenanceView {
   public:
    void SetStatus(const std::string& text) override {
      RecordingMaintenanceView::SetStatus(text);
      if (!thrown_) {
        thrown_ = true;
        throw 7;  // not a standard exception either
      }
    }

   private:
    bool thrown_ = false;
  };
  ThrowingView view;
  requester_.replies.clear();
  // The dialog is built directly with this view and a D request, and replies to requester_'s
  // window with the broadcast message.
  CMaintenanceDlg({state_, ini_, replies_, link_}, view, "D", "5678",
                  {requester_.Number(), state_.replyBroadcastMessage})
      .DoModal();
  testing::PumpPending();
  std::vector<std::string> boxes;
  for (const plat::PromptRecord& r : plat::Prompt::Records()) boxes.push_back(r.text);
  EXPECT_EQ(boxes, std::vector<std::string>{"caugth crashing.......mdlg.OnInitDialog();.."});
  ASSERT_EQ(requester_.replies.size(), 1u);
  EXPECT_EQ(requester_.replies[0].message, WM_CLIENT_DELETE);
  EXPECT_EQ(requester_.replies[0].text, "0");
  EXPECT_TRUE(view.closed);
}

// The server refuses a change to an existing ID: error 114 comes first, then the change result -1.
TEST_P(Maintenance, ChangeToAnExistingIdIsRefusedWith114) {
  Start();
  Request("C", "1234||||5678", requester_.Number());
  ASSERT_EQ(requester_.replies.size(), 2u);
  EXPECT_EQ(requester_.replies[0].message, WM_CLIENT_ERROR);
  EXPECT_EQ(requester_.replies[0].code, "114");
  EXPECT_EQ(requester_.replies[0].text, "Change Failed!. New ID already exist.");
  EXPECT_EQ(requester_.replies[1].message, WM_CLIENT_CHANGE);
  EXPECT_EQ(requester_.replies[1].text, "-1");
}

TEST_P(Maintenance, DatabaseDownIsError109) {
  // The server option makes the database look down: error 109 and register -1 go to the requester,
  // and the person sees a box.
  Start({"--answer-db-down"});
  Request("CHKID", "1234", requester_.Number());
  ASSERT_EQ(requester_.replies.size(), 2u);
  EXPECT_EQ(requester_.replies[0].code, "109");
  EXPECT_EQ(requester_.replies[0].text, "Database is unavailable");
  EXPECT_EQ(requester_.replies[1].message, WM_CLIENT_REGISTER);
  EXPECT_EQ(requester_.replies[1].text, "-1");
  bool boxed = false;
  for (const auto& r : plat::Prompt::Records())
    boxed |= r.text == "Database is unavailable. Please contact your system administrator";
  EXPECT_TRUE(boxed);
}

// A change text without "||||" after its first character: the person is told
// "Incorrect data format" and the dialog stays open, having sent nothing, until
// its Cancel button is pressed; the requester gets no answer, and the dialog
// has not claimed the running request. Bars that are not the separator make no
// difference.
TEST_P(Maintenance, MalformedChangeSendsNothingAndWaitsForCancel) {
  Start();
  // Only "||||4321" and "|||||4321" contain the separator, and only at the very start; the others
  // have no "||||" at all. Every one is refused.
  for (const char* id : {"||||4321", "1234", "", "12|||34", "||||12|34", "|||||4321"}) {
    plat::Prompt::ClearRecords();
    // Reset per id so lastView_, the prompts and the Cancel press belong to this request only.
    views_.clear();
    lastView_ = nullptr;
    pressCancelWhenWaiting_ = true;
    Request("C", id, requester_.Number());
    EXPECT_TRUE(requester_.replies.empty()) << id;
    ASSERT_NE(lastView_, nullptr) << id;
    EXPECT_EQ(lastView_->events, (std::vector<std::string>{"awaits cancel", "closed"})) << id;
    // At the moment of waiting for Cancel no request was claimed as running.
    EXPECT_TRUE(runningWhileWaiting_.empty()) << id;
    EXPECT_TRUE(state_.runningCode.empty()) << id;
    const auto boxes = plat::Prompt::Records();
    ASSERT_EQ(boxes.size(), 1u) << id;
    EXPECT_EQ(boxes[0].text, "Incorrect data format") << id;
    EXPECT_EQ(boxes[0].caption, "Error") << id;
  }
  // The server log never shows a change request, so the refused texts were never sent.
  EXPECT_EQ(server_.Log().find(" C||||"), std::string::npos) << "nothing reached the server";
}

// Without a desktop the dialog's view presses Cancel where the dialog waits
// for it, so a malformed change never leaves a dialog open.
TEST(HeadlessMaintenance, ViewPressesCancelWhereTheDialogWaits) {
  std::vector<plat::WParam> pressed;
  plat::WindowOptions options;
  options.className = "TestMaintenanceDialog";
  const plat::Hwnd dialog =
      plat::CreateWindow(options, [&](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
        if (m == WM_COMMAND) pressed.push_back(w);
        return plat::DefWindowProc(h, m, w, l);
      });
  ASSERT_NE(dialog, 0u);
  // The view has no desktop, so it presses Cancel itself when the dialog waits, posting to the
  // window given in Opened.
  HeadlessMaintenanceView view;
  view.Opened(dialog);
  view.SetStatus("Changing ID... ");
  testing::PumpPending();
  EXPECT_TRUE(pressed.empty()) << "a dialog under way is left alone";
  view.AwaitsCancel();
  testing::PumpPending();
  // One Cancel press (WParam 2) arrives only after AwaitsCancel.
  EXPECT_EQ(pressed, (std::vector<plat::WParam>{2}));
  plat::DestroyWindow(dialog);
}

// Window number -1 means no requester window. Under "SK" the result is typed into the configured
// application, e.g. the D result "0" between the DELETE focus and execute keys. A cache refresh
// types nothing.
TEST_P(Maintenance, CommandLineRequestsFollowInterfaceMechanism) {
  Start();
  ASSERT_TRUE(ini_.Write("Ledger", "AppTitle_DELETE", "App Interface"));
  ASSERT_TRUE(ini_.Write("%{F2}", "FocusKey_DELETE", "App Interface"));
  ASSERT_TRUE(ini_.Write("{ENTER}", "ExecuteKey_DELETE", "App Interface"));
  ASSERT_TRUE(ini_.Write("SK", "InterfaceMechanism", "App Interface"));
  Request("D", "1234", -1);
  ASSERT_EQ(typed_.size(), 1u);
  EXPECT_EQ(typed_[0], "Ledger|%{F2}|0|{ENTER}");
  Request("CACHE", "", -1);
  EXPECT_EQ(typed_.size(), 1u) << "a cache refresh types nothing";
  EXPECT_TRUE(requester_.replies.empty());

  // Under "WM" the reply is broadcast with the command as its code, and requester_ receives it
  // because it registered the broadcast message.
  ASSERT_TRUE(ini_.Write("WM", "InterfaceMechanism", "App Interface"));
  Request("CHKID", "5678", -1);
  ASSERT_EQ(requester_.replies.size(), 1u);
  EXPECT_EQ(requester_.replies[0].code, "CHKID");
  EXPECT_EQ(requester_.replies[0].text, "DUPLICATE_FOUND");
}

// Both the server route and the local route run every Maintenance test.
INSTANTIATE_TEST_SUITE_P(Routes, Maintenance, ::testing::Values("SERVER", "local"));

}  // namespace
}  // namespace palvex
