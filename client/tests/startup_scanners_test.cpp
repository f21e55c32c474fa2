// The main frame's scanner count at start-up, headless, over the simulated
// scanners of every family: the scanner manager is asked first, then the swipe
// sensor, then the SecuGen library, whose failure to make a sensor object
// stops the start.
#include <gtest/gtest.h>

#include <cstring>

#include "dialog_flow_support.h"
#include "main_frame.h"
#include "scanhub_family.h"

namespace palvex {
namespace {

// TearDown puts both simulated libraries back to their defaults and the manager's initialise
// answer back to 0, so one test's script does not reach the next.
class StartupScanners : public DialogFlows {
 protected:
  void TearDown() override {
    hbSimReset();
    hbSimSetInitializeAnswer(0);
    sgSimReset();
  }
};

// snprintf is bounded by the id field. The tests compare these ids, in order, with HUB-0, HUB-1
// and so on.
HbSimScanner Hub(int n) {
  HbSimScanner s;
  hbSimDefaultScanner(&s);
  std::snprintf(s.id, sizeof s.id, "HUB-%d", n);
  return s;
}

// The families are tried in order and the first with scanners is counted: the manager up to eight,
// the swipe sensor as one and the last library up to four. A manager whose initialise fails counts
// none and the search goes on. A failed sensor object stops Create with one box when no earlier
// family has a scanner, but not when the manager has one.
TEST_F(StartupScanners, FirstFamilyWithScannersIsCounted) {
  struct Case {
    const char* name;
    int hubScanners;
    int hubInitialize;  // HbInitialize's answer
    bool swipe;
    int secuGenDevices;
    int secuGenCreate;  // CreateISensor's answer
    bool created;
    int count;
  };
  const Case cases[] = {
      {"scanner manager before a connected swipe sensor", 2, 0, true, 3, 0, true, 2},
      {"at most eight of the scanner manager", 12, 0, false, 0, 0, true, 8},
      {"swipe sensor before the SecuGen devices", 0, 0, true, 3, 0, true, 1},
      {"SecuGen devices, at most four", 0, 0, false, 6, 0, true, 4},
      {"a manager that cannot start counts none", 2, HB_FAILED, false, 1, 0, true, 1},
      {"no scanner at all still starts", 0, 0, false, 0, 0, true, 0},
      {"no sensor object stops the start", 0, 0, false, 2, SG_ERROR_FUNCTION_FAILED, false, 0},
      {"a sensor object is not needed while another family has scanners", 1, 0, false, 2,
       SG_ERROR_FUNCTION_FAILED, true, 1},
  };
  for (const Case& c : cases) {
    std::vector<HbSimScanner> hubs;
    // Each case sets all three simulators afresh and then builds new dialogs and a new frame, so
    // nothing carries over from the case before.
    for (int i = 0; i < c.hubScanners; ++i) hubs.push_back(Hub(i));
    ASSERT_EQ(hbSimSetScanners(hubs.data(), static_cast<int>(hubs.size())), HB_OK);
    hbSimSetInitializeAnswer(c.hubInitialize);
    Script([&](ZynSimScript& s) { s.connected = c.swipe ? 1 : 0; });
    SgSimScript sg;
    sgSimDefaultScript(&sg);
    sg.devices = c.secuGenDevices;
    sg.createAnswer = c.secuGenCreate;
    sgSimSetScript(&sg);
    plat::Prompt::ClearRecords();

    ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
    CMainFrame frame(state_, ini_, replies_, dialogs);
    ASSERT_EQ(frame.Create(), c.created) << c.name;
    EXPECT_EQ(frame.Window() != 0, c.created) << c.name;
    EXPECT_EQ(frame.FoundScanners().count, c.count) << c.name;
    // The id list is checked only when the manager started. With 12 scanners it holds HUB-0 to
    // HUB-7, the first eight in order.
    if (c.hubInitialize == 0) {
      std::vector<std::string> ids;
      for (int i = 0; i < std::min(c.hubScanners, 8); ++i) ids.push_back("HUB-" + std::to_string(i));
      EXPECT_EQ(frame.FoundScanners().scanHubIds, ids) << c.name;
    }
    HbSimCounters hub;
    hbSimGetCounters(&hub);
    // After Create, whether it succeeds or not, the manager holds no references and no sensor
    // object is alive, so counting releases what it made.
    EXPECT_EQ(hub.references, 0) << c.name << ": the manager was finalised after counting";
    SgSimCounters sgCounters;
    sgSimGetCounters(&sgCounters);
    EXPECT_EQ(sgCounters.live, 0) << c.name << ": the sensor object was destroyed";
    const auto boxes = plat::Prompt::Records();
    // A refused start shows exactly one box and a successful start shows none.
    if (c.created) {
      EXPECT_TRUE(boxes.empty()) << c.name;
    } else {
      ASSERT_EQ(boxes.size(), 1u) << c.name;
      EXPECT_EQ(boxes[0].text, "Hamster Scanner: Can not load dll or Sensor object");
    }
  }
}

// "SS", "SC" and "SL" ask the SecuGen library only when neither the swipe
// sensor nor the scanner manager has a scanner; a library that then cannot make
// its sensor object is said in a box, and the request gets no answer.
TEST_F(StartupScanners, ScannerRequestsWithoutASensorObjectShowTheBoxAndAnswerNothing) {
  // The frame is built once. Each case then scripts the simulators again, with a sensor object
  // whose creation always fails, before it posts its request code.
  struct Case {
    const char* name;
    int code;
    int hubScanners;
    bool swipe;
    const char* wantCode;  // nullptr: no answer, the box instead
    std::string wantText;
  };
  // The cases pair codes 3, 7 and 8 with SS, SC and SL. When the swipe sensor or the manager has a
  // scanner, the failing sensor object plays no part and the answer comes as WM_CLIENT_SCANNER.
  const Case cases[] = {
      {"SS", 3, 0, false, nullptr, ""},
      {"SC", 7, 0, false, nullptr, ""},
      {"SL", 8, 0, false, nullptr, ""},
      {"SS with the swipe sensor", 3, 0, true, "SS", "SCANNER_FOUND"},
      {"SC with the scanner manager", 7, 2, false, "COUNT", "2"},
      {"SL with the scanner manager", 8, 1, false, "LIST", ScannerNumber("HUB-0")},
  };
  Script([](ZynSimScript& s) { s.connected = 0; });
  ClientDialogs dialogs({state_, ini_, replies_, link_, nullptr});
  CMainFrame frame(state_, ini_, replies_, dialogs);
  ASSERT_TRUE(frame.Create());
  for (const Case& c : cases) {
    std::vector<HbSimScanner> hubs;
    for (int i = 0; i < c.hubScanners; ++i) hubs.push_back(Hub(i));
    ASSERT_EQ(hbSimSetScanners(hubs.data(), static_cast<int>(hubs.size())), HB_OK);
    Script([&](ZynSimScript& s) { s.connected = c.swipe ? 1 : 0; });
    SgSimScript sg;
    sgSimDefaultScript(&sg);
    sg.devices = 2;
    sg.createAnswer = SG_ERROR_FUNCTION_FAILED;
    sgSimSetScript(&sg);
    plat::Prompt::ClearRecords();
    requester_.replies.clear();
    // The answer goes to the window in state_.replyWindow, so the requester is named there before
    // each request.
    state_.replyWindow = requester_.Number();
    // The request is posted, not sent, so nothing happens until PumpPending serves the queue.
    plat::PostMessage(frame.Window(), WM_FRAME_REQUEST, static_cast<plat::WParam>(c.code), 0);
    testing::PumpPending();
    const auto boxes = plat::Prompt::Records();
    if (!c.wantCode) {
      EXPECT_TRUE(requester_.replies.empty()) << c.name;
      ASSERT_EQ(boxes.size(), 1u) << c.name;
      EXPECT_EQ(boxes[0].text, "Can not load dll or Sensor object") << c.name;
      continue;
    }
    EXPECT_TRUE(boxes.empty()) << c.name;
    ASSERT_EQ(requester_.replies.size(), 1u) << c.name;
    EXPECT_EQ(requester_.replies[0].message, WM_CLIENT_SCANNER) << c.name;
    EXPECT_EQ(requester_.replies[0].code, c.wantCode) << c.name;
    EXPECT_EQ(requester_.replies[0].text, c.wantText) << c.name;
  }
}

}  // namespace
}  // namespace palvex
