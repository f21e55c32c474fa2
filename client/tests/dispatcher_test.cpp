// The request dispatcher: the action table, client.ini requests, the busy
// guard and the unattended and cancel rules, with real windows and atoms.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "client_test_support.h"
#include "dispatcher.h"
#include "plat/prompt.h"

namespace palvex {
namespace {

using testing::CountAtoms;
using testing::DialogCall;
using testing::MessageSink;
using testing::RecordingDialogs;
using testing::RecordingFrame;
using testing::Requester;
using testing::TempFolder;

// Fixture members are built in declaration order, so dir_ exists before ini_ takes its path and
// state_ exists before server_ binds to its messagesOff field; frame_ is attached in the
// constructor body instead.
class Dispatcher : public ::testing::Test {
 protected:
  // Builds client.ini inside the temporary folder and wires the dispatcher to the shared state,
  // settings, reply channel, server link and recording dialogs; the sixth slot, left null here, is
  // the maintenance view factory that the exception test fills in.
  Dispatcher()
      : ini_((dir_ / "client.ini").string()),
        replies_(ini_),
        server_(ini_, replies_, state_.messagesOff),
        dispatcher_({state_, ini_, replies_, server_, dialogs_, nullptr, nullptr}) {
    state_.replyBroadcastMessage = plat::RegisterWindowMessage("Harbeck Plugin Client");
    // Attaching the recording frame lets every test read back the frame requests the dispatcher
    // sends.
    dispatcher_.SetFrame(&frame_);
  }

  // Sends one request the way the tray window gets it; the atoms must be gone after.
  void Request(const std::string& command, const std::string& id, int32_t window) {
    // With a nonzero window the reply window travels inside the command text after the marker,
    // e.g. "GETLOC" with window 4660 becomes "GETLOC[>REQID<]4660"; window 0 sends the bare
    // command.
    const std::string text = window ? command + "[>REQID<]" + std::to_string(window) : command;
    // An empty string is passed as atom 0 rather than added, so the dispatcher sees a missing
    // command or ID.
    const plat::Atom c = text.empty() ? 0 : plat::atoms::Add(text);
    const plat::Atom i = id.empty() ? 0 : plat::atoms::Add(id);
    dispatcher_.DispatchControlRequest(c, i);
    // A number may be taken again by a new atom, never still hold the request's text.
    if (c) {
      EXPECT_NE(plat::atoms::Name(c), text) << command << ": command atom left behind";
    }
    if (i) {
      EXPECT_NE(plat::atoms::Name(i), id) << command << ": ID atom left behind";
    }
    // Delivers pending window messages so replies posted to requester and sink windows are
    // recorded before the test checks them.
    testing::PumpPending();
  }

  // Temporary folder that holds the client.ini written by settings requests.
  TempFolder dir_;
  // Shared request state the tests preset (running code, reply window, unattended flag) and
  // inspect after each request.
  ClientRequestState state_;
  CIniFile ini_;
  ReplyChannel replies_;
  ServerLink server_;
  RecordingDialogs dialogs_;
  // The dispatcher under test; the exception test builds its own with a throwing view factory.
  ControlDispatcher dispatcher_;
  RecordingFrame frame_;
  // A live window whose Number() is sent as the reply window and which collects the replies posted
  // to it.
  Requester requester_;
};

// Each command here becomes exactly one frame request; the argument is the numeric ID where one is
// given, e.g. "IQ" with "4" gives code 4 and argument 4, while "IS" with "-1" gives code -1 and
// argument 0.
TEST_F(Dispatcher, FrameRequestsByAction) {
  struct Case {
    const char* command;
    const char* id;
    int code;
    plat::LParam argument;
  };
  const Case cases[] = {
      {"A", "3", 1, 3},       {"IS", "-1", -1, 0},  {"IQ", "4", 4, 4},          {"IL", "", 2, 0},
      {"SS", "", 3, 0},       {"SR", "", 5, 0},     {"SC", "", 7, 0},           {"SL", "", 8, 0},
      {"GETIP", "", 10, 0},   {"GETLOC", "", 11, 0}, {"GETNOMATCH", "", 12, 0}, {"CAPTURE", "2", 13, 2},
      {"CFD", "", 14, 0},     {"VFD", "", 15, 0},   {"CAPTUREREG", "1", 17, 1}, {"CAPTUREVERSINGLESHORT", "5", 26, 5},
  };
  for (const Case& c : cases) {
    // Cleared per case so the single-call check sees only this command's request.
    frame_.calls.clear();
    Request(c.command, c.id, requester_.Number());
    ASSERT_EQ(frame_.calls.size(), 1u) << c.command;
    EXPECT_EQ(frame_.calls[0].code, c.code) << c.command;
    EXPECT_EQ(frame_.calls[0].argument, c.argument) << c.command;
    EXPECT_EQ(frame_.calls[0].replyWindow, requester_.Number()) << c.command;
    // A frame request also makes its sender the current reply window.
    EXPECT_EQ(state_.replyWindow, requester_.Number()) << c.command;
  }
  // Frame requests open no dialog and post no reply to the requester.
  EXPECT_TRUE(dialogs_.calls.empty());
  EXPECT_TRUE(requester_.replies.empty());
}

// "VQU" sends frame code 6 with the ID passed as an atom rather than a number.
TEST_F(Dispatcher, QuickVerifyHandsTheIdToTheFrameInAnAtom) {
  Request("VQU", "A-17", 0);
  ASSERT_EQ(frame_.calls.size(), 1u);
  EXPECT_EQ(frame_.calls[0].code, 6);
  const auto atom = static_cast<plat::Atom>(frame_.calls[0].argument);
  EXPECT_EQ(plat::atoms::Name(atom), "A-17");
  // The recording frame does not consume the atom, so the test deletes it itself.
  plat::atoms::Delete(atom);
}

// The first letter of the command picks the action, and later letters set flags: "S" single, "L"
// short capture, a trailing "U" after "ESL" unattended, so "USL" is action 'U' while "ESLU" is
// action 'E'; only "V" commands open the verify dialog.
TEST_F(Dispatcher, DialogsByAction) {
  struct Case {
    const char* command;
    DialogCall want;
  };
  // An unknown command such as "XYZ" still opens the enroll dialog, with its first letter 'X' as
  // the action.
  const Case cases[] = {
      {"V", {"verify", "12", 'V', false, false, false, 0}},
      {"VS", {"verify", "12", 'V', true, false, false, 0}},
      {"E", {"enroll", "12", 'E', false, false, false, 0}},
      {"UL", {"enroll", "12", 'U', false, true, false, 0}},
      {"ES", {"enroll", "12", 'E', true, false, false, 0}},
      {"USL", {"enroll", "12", 'U', true, true, false, 0}},
      {"ESLU", {"enroll", "12", 'E', true, true, true, 0}},
      {"XYZ", {"enroll", "12", 'X', false, false, false, 0}},
  };
  for (const Case& c : cases) {
    dialogs_.calls.clear();
    Request(c.command, "12", requester_.Number());
    ASSERT_EQ(dialogs_.calls.size(), 1u) << c.command;
    const DialogCall& got = dialogs_.calls[0];
    EXPECT_EQ(got.kind, c.want.kind) << c.command;
    EXPECT_EQ(got.id, "12") << c.command;
    EXPECT_EQ(got.action, c.want.action) << c.command;
    EXPECT_EQ(got.single, c.want.single) << c.command;
    EXPECT_EQ(got.shortCapture, c.want.shortCapture) << c.command;
    EXPECT_EQ(got.unattended, c.want.unattended) << c.command;
    EXPECT_EQ(got.replyWindow, requester_.Number()) << c.command;
  }
  // A command text that begins with the marker is taken whole, with no reply window.
  dialogs_.calls.clear();
  Request("[>REQID<]9", "", 0);
  ASSERT_EQ(dialogs_.calls.size(), 1u);
  // The first character of the whole text, here '[', is taken as the action.
  EXPECT_EQ(dialogs_.calls[0].action, '[');
  EXPECT_EQ(dialogs_.calls[0].replyWindow, 0);
}

// Accepted settings are written to client.ini with no reply; refused ones post error 112 and leave
// the earlier value in place.
TEST_F(Dispatcher, SettingsRequestsWriteCheckedValues) {
  struct Case {
    const char* command;
    std::string id;
    const char* section;
    const char* key;
    std::string want;  // the value after the request
    bool refused;
  };
  const Case cases[] = {
      {"SETLOC", "17", "KEY", "LOCATION_ID", "17", false},
      {"SETNOMATCH", "NONE", "App Interface", "ON_NO_FOUND_RETURN_VALUE", "NONE", false},
      {"INIT", "SK", "App Interface", "InterfaceMechanism", "SK", false},
      {"SETDF", "3,7", "GUI", "DEFAULT_LEFTFINGER", "3", false},
      {"IP", "10.0.0.5:7410", "Server", "IP", "10.0.0.5", false},
      {"SETDF", "3", "GUI", "DEFAULT_LEFTFINGER", "3", true},
      {"SETDF", "12,4", "GUI", "DEFAULT_LEFTFINGER", "3", true},
      {"IP", "no-port", "Server", "IP", "10.0.0.5", true},
      {"IP", ":7410", "Server", "IP", "10.0.0.5", true},
      {"IP", std::string(100, 'h') + ":1", "Server", "IP", "10.0.0.5", true},
      {"IP", "h:123456789012", "Server", "IP", "10.0.0.5", true},
      {"SETLOC", "1\r\n[Server]\r\nIP=evil", "KEY", "LOCATION_ID", "17", true},
      // The location id names image files in the program's folder: a plain name only.
      {"SETLOC", "../../x", "KEY", "LOCATION_ID", "17", true},
      {"SETLOC", "/tmp/x", "KEY", "LOCATION_ID", "17", true},
      {"SETLOC", "C:\\x", "KEY", "LOCATION_ID", "17", true},
      {"SETLOC", "..", "KEY", "LOCATION_ID", "17", true},
      {"SETLOC", "4||||2", "KEY", "LOCATION_ID", "17", true},
  };
  for (const Case& c : cases) {
    requester_.replies.clear();
    Request(c.command, c.id, requester_.Number());
    // Read back from the same file to confirm what the request stored.
    EXPECT_EQ(ini_.Read(c.key, c.section), c.want) << c.command << " " << c.id;
    if (c.refused) {
      ASSERT_EQ(requester_.replies.size(), 1u) << c.command << " " << c.id;
      EXPECT_EQ(requester_.replies[0].message, WM_CLIENT_ERROR);
      EXPECT_EQ(requester_.replies[0].code, "112");
    } else {
      EXPECT_TRUE(requester_.replies.empty()) << c.command << " " << c.id;
    }
  }
  // "SETDF" with "3,7" splits into the left finger 3 and the right finger 7.
  EXPECT_EQ(ini_.Read("DEFAULT_RIGHTFINGER", "GUI"), "7");
  EXPECT_EQ(ini_.Read("PORT", "Server"), "7410");
}

// A running code stands for an operation in progress; a second requester either passes or gets
// error 150 with the busy text, e.g. "IQ" running lets "IS" with "-1" through but refuses "IS"
// with "5".
TEST_F(Dispatcher, BusyGuardAnswersEachRequesterAndKeepsTheRunningReplyWindow) {
  Requester second;
  struct Case {
    const char* running;
    const char* command;
    const char* id;
    bool passes;
  };
  const Case cases[] = {
      {"", "GETLOC", "", true},      {"IS", "GETLOC", "", true},    {"IQ", "IS", "-1", true},
      {"IQ", "A", "-1", true},       {"IQ", "IS", "5", false},      {"CAPTURE", "GETLOC", "", false},
      {"VI", "CHKID", "1", false},   {"V", "IS", "-1", false},      {"E", "CE", "", true},
  };
  for (const Case& c : cases) {
    state_.runningCode = c.running;
    // The first requester owns the running operation, so its window must survive any refusal.
    state_.replyWindow = requester_.Number();  // the running operation's requester
    second.replies.clear();
    requester_.replies.clear();
    frame_.calls.clear();
    Request(c.command, c.id, second.Number());
    if (c.passes) {
      EXPECT_TRUE(second.replies.empty()) << c.running << " / " << c.command;
    } else {
      ASSERT_EQ(second.replies.size(), 1u) << c.running << " / " << c.command;
      EXPECT_EQ(second.replies[0].message, WM_CLIENT_ERROR);
      EXPECT_EQ(second.replies[0].code, "150");
      EXPECT_EQ(second.replies[0].text, "Palvex is busy.");
      // The refusal goes to the second requester without taking over the running operation's reply
      // window.
      EXPECT_EQ(state_.replyWindow, requester_.Number()) << "a refused request took over the reply window";
      EXPECT_TRUE(frame_.calls.empty());
    }
    // The running operation's requester is never told about a request that was refused or passed
    // by.
    EXPECT_TRUE(requester_.replies.empty()) << c.running << " / " << c.command;
  }
}

// The server's requests separate their fields by "||||": an ID holding a "|"
// is refused (112) before a dialog opens, the change request "C" keeps its
// one separator between two IDs without one.
TEST_F(Dispatcher, IdsThatWouldShiftTheServersFieldsAreRefused) {
  struct Case {
    const char* command;
    const char* id;
    bool refused;
  };
  // "C" is refused with three IDs, with an extra "|", or with a "|" inside one ID; an empty ID for
  // "I" is accepted and still opens a dialog.
  const Case cases[] = {
      {"E", "12||||34", true},  {"ESU", "12|34", true},       {"U", "||||", true},         {"V", "1||||2", true},
      {"VS", "1|", true},       {"D", "7||||8", true},        {"CHKID", "7||||8", true},   {"VQ", "7||||8", true},
      {"VQU", "|", true},       {"C", "a||||b||||c", true},   {"C", "a|||||b", true},      {"C", "a|b||||c", true},
      {"E", "1234", false},     {"V", "1234", false},         {"I", "", false},
  };
  for (const Case& c : cases) {
    requester_.replies.clear();
    dialogs_.calls.clear();
    frame_.calls.clear();
    Request(c.command, c.id, requester_.Number());
    if (c.refused) {
      ASSERT_EQ(requester_.replies.size(), 1u) << c.command << " " << c.id;
      EXPECT_EQ(requester_.replies[0].message, WM_CLIENT_ERROR);
      EXPECT_EQ(requester_.replies[0].code, "112") << c.command << " " << c.id;
      EXPECT_TRUE(dialogs_.calls.empty()) << c.command << " " << c.id;
      EXPECT_TRUE(frame_.calls.empty()) << c.command << " " << c.id;
    } else {
      EXPECT_TRUE(requester_.replies.empty()) << c.command << " " << c.id;
      // An accepted ID reaches exactly one dialog.
      EXPECT_EQ(dialogs_.calls.size(), 1u) << c.command << " " << c.id;
    }
  }
}

// A 200-digit ID is refused with 112 to the window named in the request, and the stored reply
// window 4242 is left untouched.
TEST_F(Dispatcher, MalformedRequestIsRefusedToItsOwnRequester) {
  state_.replyWindow = 4242;
  Request("CHKID", std::string(200, '7'), requester_.Number());
  ASSERT_EQ(requester_.replies.size(), 1u);
  EXPECT_EQ(requester_.replies[0].code, "112");
  EXPECT_EQ(state_.replyWindow, 4242);
  EXPECT_TRUE(dialogs_.calls.empty());
}

TEST_F(Dispatcher, CancelAndUnattendedRules) {
  MessageSink capture, cancelTarget;
  state_.captureWindow = capture.Window();
  state_.cancelTarget = cancelTarget.Window();
  state_.replyWindow = 77;
  // "CE" closes the capture window and passes the ID 31 to the cancel target as the message's
  // lParam.
  Request("CE", "31", requester_.Number());
  EXPECT_TRUE(state_.cancelSeen);
  EXPECT_EQ(state_.replyWindow, 77) << "CE does not change the reply window";
  ASSERT_FALSE(capture.got.empty());
  EXPECT_EQ(capture.got[0].message, plat::WM_CLOSE);
  bool cancelled = false;
  // Scanned as a whole because the cancel target may receive other messages too.
  for (const auto& m : cancelTarget.got) cancelled |= m.message == WM_CLIENT_CANCEL && m.l == 31;
  EXPECT_TRUE(cancelled) << "the cancel target gets the ID as a number";

  // While an unattended enrolment is open, the next request only cancels it.
  capture.got.clear();
  cancelTarget.got.clear();
  state_.unattended = true;
  // With unattended set, this request is not dispatched; it only clears the flag and sends a
  // cancel.
  Request("GETLOC", "", requester_.Number());
  EXPECT_FALSE(state_.unattended);
  EXPECT_TRUE(frame_.calls.empty()) << "the request itself is dropped";
  ASSERT_FALSE(cancelTarget.got.empty());
  EXPECT_EQ(cancelTarget.got[0].message, WM_CLIENT_CANCEL);
  // This cancel carries 0, not an ID as with "CE".
  EXPECT_EQ(cancelTarget.got[0].l, 0);
  // cancelSeen, set by the "CE" above, is cleared again by this cancel.
  EXPECT_FALSE(state_.cancelSeen);
}

// Around the maintenance dialog any exception is caught and shown in a plain
// box: one from the suspension of the active identification still lets the
// dialog run, one from the dialog still lets the identification resume.
TEST_F(Dispatcher, ExceptionsAroundTheMaintenanceDialogAreShownAndTheRequestGoesOn) {
  // A frame whose suspension (frame request 9) throws.
  class ThrowingFrame : public RecordingFrame {
   public:
    bool throwOnSuspend = false;
    void SendFrameRequest(int code, plat::LParam argument) override {
      RecordingFrame::SendFrameRequest(code, argument);
      // The call is recorded before the throw, so the suspension still shows in frame.calls.
      if (throwOnSuspend && code == 9) throw std::runtime_error("suspension");
    }
  };
  struct Case {
    const char* name;
    bool suspensionThrows;
    std::vector<std::string> boxes;
    bool resumed;  // frame request 1 after the dialog
  };
  // Box texts are compared literally and in order; when suspension throws, no resume is expected
  // afterwards.
  const Case cases[] = {
      {"suspension throws", true,
       {"caugth crashing.......SuspendActiveScanning(true)..", "caugth crashing.......mdlg.DoModal();.."}, false},
      {"dialog throws", false, {"caugth crashing.......mdlg.DoModal();.."}, true},
  };
  for (const Case& c : cases) {
    ThrowingFrame frame;
    frame.throwOnSuspend = c.suspensionThrows;
    int dialogsRun = 0;
    // Its own dispatcher whose view factory counts each run and then throws, so the dialog always
    // fails after starting.
    ControlDispatcher dispatcher({state_, ini_, replies_, server_, dialogs_,
                                  [&dialogsRun]() -> std::unique_ptr<MaintenanceView> {
                                    ++dialogsRun;
                                    throw 7;  // not a standard exception either
                                  },
                                  nullptr});
    dispatcher.SetFrame(&frame);
    // Not suspended with "IS" running makes the "D" request suspend the identification before the
    // dialog.
    state_.suspended = false;
    state_.runningCode = "IS";  // an active identification to suspend
    // Cleared so only this case's message boxes are compared.
    plat::Prompt::ClearRecords();
    // Atoms are built by hand because Request drives the fixture's dispatcher, not this local one.
    const plat::Atom command = plat::atoms::Add("D[>REQID<]" + std::to_string(requester_.Number()));
    const plat::Atom id = plat::atoms::Add("12");
    dispatcher.DispatchControlRequest(command, id);
    std::vector<std::string> boxes;
    for (const plat::PromptRecord& r : plat::Prompt::Records()) boxes.push_back(r.text);
    EXPECT_EQ(boxes, c.boxes) << c.name;
    EXPECT_EQ(dialogsRun, 1) << c.name << ": the dialog runs";
    bool resumed = false;
    // A code-1 call recorded with sent false counts as the resume after the dialog.
    for (const auto& call : frame.calls) resumed |= call.code == 1 && !call.sent;
    EXPECT_EQ(resumed, c.resumed) << c.name;
  }
}

// "MSGOFF" with no ID and no reply window turns messagesOff on; it starts off.
TEST_F(Dispatcher, MessagesOffSwitch) {
  EXPECT_FALSE(state_.messagesOff);
  Request("MSGOFF", "", 0);
  EXPECT_TRUE(state_.messagesOff);
}

}  // namespace
}  // namespace palvex
