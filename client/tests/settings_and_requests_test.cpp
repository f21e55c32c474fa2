// client.ini rules, request parsing and reply routing.
#include <gtest/gtest.h>

#include "client_test_support.h"
#include "dispatcher.h"
#include "ini_file.h"
#include "replies.h"
#include "single_instance.h"

namespace palvex {
namespace {

using testing::CountAtoms;
using testing::Requester;
using testing::TempFolder;

// Each round first puts "before" back under PORT, so a refused write shows as Read still giving
// "before" and not as a value left by the round before. A carriage return, line feed or NUL would
// let the rest of the value start a line of its own, and the IP check shows no such line became a
// key of [Server].
TEST(CIniFile, WritesRefuseLineBreaksAndNul) {
  TempFolder dir;
  CIniFile ini((dir / "client.ini").string());
  struct Case {
    const char* name;
    std::string value;
    bool written;
  };
  // The NUL case passes its length, 5, so the bytes '1', '2', NUL, '3' and '4' all reach Write.
  // The literal is split in two so that "\0" and "34" are not read as the one octal escape "\034".
  const Case cases[] = {{"plain", "7410", true},
                        {"empty", "", true},
                        {"blanks inside", "a b", true},
                        {"carriage return", "1\r[Server]", false},
                        {"line feed", "1\nIP=evil", false},
                        {"nul", std::string("12\0" "34", 5), false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(ini.Write("before", "PORT", "Server"));
    EXPECT_EQ(ini.Write(c.value, "PORT", "Server"), c.written) << c.name;
    EXPECT_EQ(ini.Read("PORT", "Server"), c.written ? c.value : "before") << c.name;
    EXPECT_EQ(ini.Read("IP", "Server"), "") << c.name << ": no key may be injected";
  }
}

// A value of 300 characters comes back cut to 254, even when key and section are asked for in
// other case, and LastResult reports that 254. A key never written reads as empty, and the
// resolution reads 0 until WriteResolution stores one.
TEST(CIniFile, ReadsWithoutCaseAndCutsLongValues) {
  TempFolder dir;
  CIniFile ini((dir / "client.ini").string());
  ASSERT_TRUE(ini.Write(std::string(300, 'x'), "LOCATION_ID", "KEY"));
  EXPECT_EQ(ini.Read("location_id", "Key"), std::string(254, 'x'));
  EXPECT_EQ(ini.LastResult(), 254);
  EXPECT_EQ(ini.Read("Missing", "KEY"), "");
  EXPECT_EQ(ini.ReadResolution(), 0);
  ASSERT_TRUE(ini.WriteResolution(300));
  EXPECT_EQ(ini.ReadResolution(), 300);
}

// The text before "[>REQID<]" is the command and the number after it is the reply window. A marker
// at the very start is not split on, and a window that is no number gives 0 but the request stays
// valid.
TEST(ControlRequest, ParsesCommandMarkerAndBounds) {
  struct Case {
    const char* name;
    std::string command, id;
    std::string wantCommand;
    int32_t wantWindow;
    bool valid;
  };
  // A command of 49 characters passes and one of 50 fails, and an ID of 199 passes and one of 200
  // fails. 99999999999 is above the int32 maximum of 2147483647, so that request is invalid with
  // window 0. The refused 200-character ID still has its command and window split out.
  const Case cases[] = {
      {"verify with window", "V[>REQID<]1234", "42", "V", 1234, true},
      {"command line", "E[>REQID<]-1", "", "E", -1, true},
      {"no marker", "CHKID", "7", "CHKID", 0, true},
      {"marker first", "[>REQID<]55", "", "[>REQID<]55", 0, true},
      {"window not a number", "D[>REQID<]abc", "1", "D", 0, true},
      {"command of 49", std::string(49, 'E'), "", std::string(49, 'E'), 0, true},
      {"command of 50", std::string(50, 'E'), "", std::string(50, 'E'), 0, false},
      {"ID of 199", "D", std::string(199, '1'), "D", 0, true},
      {"ID of 200", "D[>REQID<]77", std::string(200, '1'), "D", 77, false},
      {"window out of range", "D[>REQID<]99999999999", "1", "D", 0, false},
  };
  for (const Case& c : cases) {
    const ControlRequest r = ParseControlRequest(c.command, c.id);
    EXPECT_EQ(r.command, c.wantCommand) << c.name;
    EXPECT_EQ(r.replyWindow, c.wantWindow) << c.name;
    EXPECT_EQ(r.valid, c.valid) << c.name;
  }
}

TEST(ControlRequest, MalformedAtomsAreReadSafely) {
  struct Case {
    const char* name;
    std::string command;
    bool valid;
    int32_t window;
  };
  // Only the number right after the first marker counts, so "12[>REQID<]34" gives 12. Leading
  // blanks are passed over, a lone sign or no text gives 0, and bytes above 127 before the marker
  // do not stop the split.
  const Case cases[] = {
      {"marker only", "[>REQID<]", true, 0},
      {"marker and nothing after", "V[>REQID<]", true, 0},
      {"two markers", "V[>REQID<]12[>REQID<]34", true, 12},
      {"sign only", "V[>REQID<]-", true, 0},
      {"blank number", "V[>REQID<]  7", true, 7},
      {"high bytes", "\xff\xfe[>REQID<]5", true, 5},
      {"longest atom", std::string(255, 'x'), false, 0},
      {"huge negative window", "V[>REQID<]-99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    const ControlRequest r = ParseControlRequest(c.command, "");
    EXPECT_EQ(r.valid, c.valid) << c.name;
    EXPECT_EQ(r.replyWindow, c.window) << c.name;
  }
  // Every text an atom can hold, from a fixed seed: read without harm.
  uint32_t seed = 12345;
  for (int i = 0; i < 2000; ++i) {
    std::string command, id;
    // n is the new seed modulo 256 and m is its bits 8 to 15, so each text has 0 to 255
    // characters; the characters added below run from 1 to 255 and are never NUL.
    const size_t n = (seed = seed * 1103515245u + 12345u) % 256, m = (seed >> 8) % 256;
    for (size_t k = 0; k < n; ++k) command += static_cast<char>(1 + (seed = seed * 1103515245u + 12345u) % 255);
    for (size_t k = 0; k < m; ++k) id += static_cast<char>(1 + (seed = seed * 1103515245u + 12345u) % 255);
    // Every third command gets the marker in its middle, so the splitting path is reached and not
    // only the path without a marker.
    if (i % 3 == 0) command.insert(command.size() / 2, "[>REQID<]");
    const ControlRequest r = ParseControlRequest(command, id);
    // Only bounds are checked here: the parsed command is never longer than its input, and a valid
    // request never has texts longer than kMaxCommandText or kMaxIdText.
    EXPECT_LE(r.command.size(), command.size());
    if (r.valid) {
      EXPECT_LE(command.size(), kMaxCommandText);
      EXPECT_LE(id.size(), kMaxIdText);
    }
  }
}

// The first argument is the action and the second the ID; later ones are dropped. The action gets
// the marker and window -1, the window ParseControlRequest reads as a command line. An action of
// 40 characters passes and one of 41 fails, and any refusal leaves command and ID empty with the
// error set.
TEST(ForwardedRequest, BuildsCommandAndRefusesLongTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string command, id;
    bool ok;
  };
  const Case cases[] = {
      {"none", {}, "", "", true},
      {"action and ID", {"E", "1234"}, "E[>REQID<]-1", "1234", true},
      {"action only", {"SS"}, "SS[>REQID<]-1", "", true},
      {"extra arguments ignored", {"D", "9", "x"}, "D[>REQID<]-1", "9", true},
      {"action of 40", {std::string(40, 'A')}, std::string(40, 'A') + "[>REQID<]-1", "", true},
      {"action of 41", {std::string(41, 'A')}, "", "", false},
      {"ID of 200", {"D", std::string(200, '1')}, "", "", false},
      {"control character", {"D", "1\n2"}, "", "", false},
  };
  for (const Case& c : cases) {
    std::string error;
    const ForwardedRequest r = BuildForwardedRequest(c.args, &error);
    EXPECT_EQ(error.empty(), c.ok) << c.name << ": " << error;
    EXPECT_EQ(r.command, c.command) << c.name;
    EXPECT_EQ(r.id, c.id) << c.name;
  }
}

// With no window to receive the request the forward fails with an error text, and the unchanged
// atom count shows that any atom made for the message was deleted again.
TEST(ForwardedRequest, NoReceivingWindowLeavesNoAtoms) {
  const int before = CountAtoms();
  std::string error;
  EXPECT_FALSE(ForwardRequest({"E[>REQID<]-1", "77", true}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(CountAtoms(), before);
}

class ReplyRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    ini_ = std::make_unique<CIniFile>((dir_ / "client.ini").string());
    // The typing function is replaced by one that records title, focus key, text and execute key
    // joined by "|" and reports success, so key typing is checked without any keys being sent.
    channel_ = std::make_unique<ReplyChannel>(*ini_, [this](const KeyTarget& t, std::string_view text, KeyDelays&) {
      typed_.push_back(t.appTitle + "|" + t.focusKey + "|" + std::string(text) + "|" + t.executeKey);
      return true;
    });
    // These entries end in "_CHANGE", and the typed row in the routing test shows they are the
    // ones used for a reply passed "CHANGE".
    ASSERT_TRUE(ini_->Write("Ledger", "AppTitle_CHANGE", "App Interface"));
    ASSERT_TRUE(ini_->Write("{TAB}", "FocusKey_CHANGE", "App Interface"));
    ASSERT_TRUE(ini_->Write("{ENTER}", "ExecuteKey_CHANGE", "App Interface"));
  }
  TempFolder dir_;
  std::unique_ptr<CIniFile> ini_;
  std::unique_ptr<ReplyChannel> channel_;
  std::vector<std::string> typed_;
  const uint32_t broadcast_ = plat::RegisterWindowMessage("Harbeck Plugin Client");
};

// A positive window gets WM_CLIENT_CHANGE with no code, and window 0 gets the broadcast with code
// "C". Window -1 follows InterfaceMechanism without regard to case: "wm" broadcasts, "Sk" types
// the text into the application and posts nothing, and any other value does neither.
TEST_F(ReplyRouting, FollowsTheReplyWindowAndInterfaceMechanism) {
  Requester requester(broadcast_);
  struct Case {
    const char* name;
    int32_t window;  // 1: the requester's own window
    const char* mechanism;
    uint32_t wantMessage;  // 0: nothing arrives
    const char* wantCode;
    bool wantTyped;
  };
  const Case cases[] = {
      {"own window", 1, "", WM_CLIENT_CHANGE, "", false},
      {"broadcast", 0, "", broadcast_, "C", false},
      {"command line, WM", -1, "wm", broadcast_, "C", false},
      {"command line, SK", -1, "Sk", 0, "", true},
      {"command line, other", -1, "XX", 0, "", false},
  };
  for (const Case& c : cases) {
    requester.replies.clear();
    typed_.clear();
    ASSERT_TRUE(ini_->Write(c.mechanism, "InterfaceMechanism", "App Interface"));
    const ReplyRoute route{c.window == 1 ? requester.Number() : c.window, broadcast_};
    channel_->Reply(route, WM_CLIENT_CHANGE, route.window > 0 ? "" : "C", "0", "CHANGE");
    // Replies are posted, so they reach the requester only when the queue is served here.
    testing::PumpPending();
    if (c.wantMessage) {
      ASSERT_EQ(requester.replies.size(), 1u) << c.name;
      EXPECT_EQ(requester.replies[0].message, c.wantMessage) << c.name;
      EXPECT_EQ(requester.replies[0].code, c.wantCode) << c.name;
      EXPECT_EQ(requester.replies[0].text, "0") << c.name;
    } else {
      EXPECT_TRUE(requester.replies.empty()) << c.name;
    }
    EXPECT_EQ(typed_.size(), c.wantTyped ? 1u : 0u) << c.name;
    if (c.wantTyped) {
      EXPECT_EQ(typed_[0], "Ledger|{TAB}|0|{ENTER}") << c.name;
    }
  }
}

// Sent to a window, an error carries its number as the code ("150" for CLIENT_E_BUSY) and its
// text. On the broadcast it carries only the marker "ERROR_MSG" and a single blank. Replies arrive
// in the order they were sent.
TEST_F(ReplyRouting, ErrorsCarryCodeToWindowAndMarkerOnBroadcast) {
  Requester requester(broadcast_);
  channel_->Error({requester.Number(), broadcast_}, CLIENT_E_BUSY);
  channel_->Error({0, broadcast_}, CLIENT_E_BUSY);
  testing::PumpPending();
  ASSERT_EQ(requester.replies.size(), 2u);
  EXPECT_EQ(requester.replies[0].message, WM_CLIENT_ERROR);
  EXPECT_EQ(requester.replies[0].code, "150");
  EXPECT_EQ(requester.replies[0].text, "Palvex is busy.");
  EXPECT_EQ(requester.replies[1].message, broadcast_);
  EXPECT_EQ(requester.replies[1].code, "ERROR_MSG");
  EXPECT_EQ(requester.replies[1].text, " ");
}

// The requester's window is destroyed when it leaves the inner scope, so its handle reaches no
// window. Fifty rounds of failing replies and errors to it, and of replies to window -7, must
// leave the atom count as it was: each failed send deletes its atoms, and a leak would build up
// over the rounds.
TEST_F(ReplyRouting, FailedSendsDeleteTheirAtoms) {
  plat::Hwnd gone = 0;
  {
    Requester requester;
    gone = requester.Window();
  }
  const int before = CountAtoms();
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(channel_->Reply({static_cast<int32_t>(gone), broadcast_}, WM_CLIENT_CHANGE, "", "result" + std::to_string(i)));
    EXPECT_FALSE(channel_->Error({static_cast<int32_t>(gone), broadcast_}, CLIENT_E_DATABASE));
    EXPECT_FALSE(channel_->Reply({-7, broadcast_}, WM_CLIENT_CHANGE, "C", "0"));
  }
  EXPECT_EQ(CountAtoms(), before);
}

}  // namespace
}  // namespace palvex
