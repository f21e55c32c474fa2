// Identification and verification through the broker against the idserver
// program: matches, no matches, "-0", a server that is down or never answers,
// the LOCAL route, and poor captures.
#include <algorithm>
#include <atomic>

#include "plat/shared_memory.h"
#include "plat/sync.h"

#include "broker_fixture.h"

namespace devbroker::test {
namespace {

class ServerTest : public BrokerTest {
 protected:
  // Enrols finger 11 as "A" and finger 12 as "B" through the broker and the server.
  void EnrolTwo() {
    auto a = EnrolOnce(Finger(11));
    auto b = EnrolOnce(Finger(12));
    ASSERT_EQ(EnrolAtServer("A", a.first, a.second), "SUCCESS");
    ASSERT_EQ(EnrolAtServer("B", b.first, b.second), "SUCCESS");
  }
  // The replies of one message kind, as (first atom, second atom).
  std::vector<std::pair<std::string, std::string>> RepliesOf(uint32_t message) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : replies_)
      if (r.message == message) out.emplace_back(r.first, r.second);
    return out;
  }
  // Cancels the running dialog when the prompt or a box says `text`.
  void CancelOn(const std::string& text) {
    view_->onPrompt = [this, text](const std::string& p) {
      if (p == text) plat::PostMessage(view_->window, WM_COMMAND, IDCANCEL, 0);
    };
    plat::Prompt::SetPolicy([this, text](const plat::PromptRecord& r) {
      if (r.text == text) plat::PostMessage(view_->window, WM_COMMAND, IDCANCEL, 0);
      return plat::PromptAnswer::Ok;
    });
  }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST_F(ServerTest, QuickIdentificationOverTcpAndLocal) {
  StartServer();
  for (const char* route : {"SERVER", "local"}) {
    SCOPED_TRACE(route);
    broker_->Release();  // a fresh object registers again (the flag of the process stays set)
    broker_ = new CDevBrokerObj();
    ASSERT_EQ(Register(route, port_), plat::S_OK);
    if (std::string(route) == "SERVER") EnrolTwo();
    replies_.clear();
    struct Case {
      std::vector<uint8_t> finger;
      std::string result;
    } cases[] = {{Finger(11, 1), "A"}, {Finger(12, 1), "B"}, {Finger(13), "000000000"}};
    for (const auto& c : cases) {
      zynSimSetFinger(c.finger.data());
      EXPECT_EQ(broker_->IdentifyQuick(3, static_cast<int32_t>(requestor_)), plat::S_OK);
    }
    EXPECT_EQ(RepliesOf(WM_CLIENT_SCAN), (Pairs{{"", "0"}, {"", "0"}, {"", "0"}}));
    EXPECT_EQ(RepliesOf(WM_CLIENT_IDENTIFY), (Pairs{{"", "A"}, {"", "B"}, {"", "000000000"}}));
    EXPECT_EQ(broker_->GetWindowAlignment(), 3);
    EXPECT_EQ(broker_->GetActiveRequestorID(), static_cast<int32_t>(requestor_));
    EXPECT_EQ(view_->titles.back(), "Identify Fingerprint");
  }
}

TEST_F(ServerTest, VerificationReportsOnlyARealMatch) {
  StartServer();
  ASSERT_EQ(Register("SERVER", port_), plat::S_OK);
  EnrolTwo();
  replies_.clear();
  struct Case {
    const char* id;
    std::vector<uint8_t> finger;
    std::string result;
  } cases[] = {{"A", Finger(11, 2), "A"}, {"A", Finger(12, 2), "-1"}, {"NOBODY", Finger(11, 2), "-1"}};
  for (const auto& c : cases) {
    zynSimSetFinger(c.finger.data());
    plat::BSTR id = plat::SysAllocString8(c.id);
    EXPECT_EQ(broker_->VerifyQuick(id, static_cast<int32_t>(requestor_)), plat::S_OK);
    plat::SysFreeString(id);
  }
  EXPECT_EQ(RepliesOf(WM_CLIENT_VERIFY), (Pairs{{"A", "A"}, {"A", "-1"}, {"NOBODY", "-1"}}));
  EXPECT_EQ(broker_->GetWindowAlignment(), 0);

  // An empty ID is sent as it is: nobody has it.
  plat::BSTR empty = plat::SysAllocString8("");
  zynSimSetFinger(Finger(11, 2).data());
  EXPECT_EQ(broker_->VerifyQuick(empty, static_cast<int32_t>(requestor_)), plat::S_OK);
  plat::SysFreeString(empty);
  EXPECT_EQ(RepliesOf(WM_CLIENT_VERIFY).back(), (std::pair<std::string, std::string>{"", "-1"}));

  // IDs the request cannot carry are refused before any capture.
  for (const auto& bad : {std::string(85, '7'), std::string("A|B")}) {
    plat::BSTR id = plat::SysAllocString8(bad);
    EXPECT_EQ(broker_->VerifyQuick(id, static_cast<int32_t>(requestor_)), plat::S_FALSE) << bad;
    plat::SysFreeString(id);
  }
  plat::BSTR longest = plat::SysAllocString8(std::string(84, '7'));
  zynSimSetFinger(Finger(11, 2).data());
  EXPECT_EQ(broker_->VerifyQuick(longest, static_cast<int32_t>(requestor_)), plat::S_OK);
  plat::SysFreeString(longest);
  EXPECT_EQ(RepliesOf(WM_CLIENT_VERIFY).back().second, "-1");
}

TEST_F(ServerTest, DatabaseDownVerifiesNothing) {
  StartServer({"--answer-db-down"});
  ASSERT_EQ(Register("SERVER", port_), plat::S_OK);
  zynSimSetFinger(Finger(11).data());
  plat::BSTR id = plat::SysAllocString8("A");
  EXPECT_EQ(broker_->VerifyQuick(id, static_cast<int32_t>(requestor_)), plat::S_OK);
  plat::SysFreeString(id);
  EXPECT_EQ(RepliesOf(WM_CLIENT_VERIFY), (Pairs{{"A", "-1"}}));
}

TEST_F(ServerTest, ServerThatNeverAnswersGivesTheTimeoutBox) {
  StartServer({"--never-answer"});
  serverlink::LinkParameters p = BrokerParameters();
  p.receiveWaitMs = 300;
  SetBrokerParameters(p);
  ASSERT_EQ(Register("SERVER", port_), plat::S_OK);
  zynSimSetFinger(Finger(11).data());
  CancelOn("Server did not respond. Please contact administrator");
  EXPECT_EQ(broker_->IdentifyQuick(0, static_cast<int32_t>(requestor_)), plat::S_OK);
  EXPECT_TRUE(RepliesOf(WM_CLIENT_IDENTIFY).empty());
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Server did not respond. Please contact administrator"}));
}

TEST_F(ServerTest, ServerDownAndBadPortsAreReportedNotSent) {
  struct Case {
    const char* name;
    std::string ip;
    int32_t port;
    std::string box;
  } cases[] = {{"nobody listens", "127.0.0.1", 1, "Server connection failed. Make sure server is running."},
               {"port zero", "127.0.0.1", 0, "Server connection failed. Make sure server is running."},
               {"port too large", "127.0.0.1", 70000, "Server connection failed. Make sure server is running."},
               {"bad name", "no-such-host.invalid", 7410, "Invalid server name. Please check client.ini file"}};
  bool registered = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (registered) {
      broker_->Release();
      broker_ = new CDevBrokerObj();
    }
    ASSERT_EQ(Register("SERVER", c.port, c.ip), plat::S_OK);
    registered = true;
    plat::Prompt::ClearRecords();
    zynSimSetFinger(Finger(11).data());
    CancelOn("Error Occurred.");
    EXPECT_EQ(broker_->IdentifyQuick(1, static_cast<int32_t>(requestor_)), plat::S_OK);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{c.box}));
    EXPECT_TRUE(RepliesOf(WM_CLIENT_IDENTIFY).empty());
  }
}

// A failed exchange ends a quick identification or a verification: the call
// returns after one "Error Occurred." instead of capturing again.
TEST_F(ServerTest, AFailedExchangeEndsTheCall) {
  ASSERT_EQ(Register("SERVER", 1), plat::S_OK);  // nobody listens on port 1
  int errors = 0;
  // A dialog that captures again would report the error again: the second one ends it.
  view_->onPrompt = [&](const std::string& p) {
    if (p == "Error Occurred." && ++errors > 1) plat::PostMessage(view_->window, WM_COMMAND, IDCANCEL, 0);
  };
  zynSimSetFinger(Finger(11).data());
  EXPECT_EQ(broker_->IdentifyQuick(0, static_cast<int32_t>(requestor_)), plat::S_OK);
  EXPECT_EQ(errors, 1);
  errors = 0;
  plat::BSTR id = plat::SysAllocString8("A");
  EXPECT_EQ(broker_->VerifyQuick(id, static_cast<int32_t>(requestor_)), plat::S_OK);
  plat::SysFreeString(id);
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(RepliesOf(WM_CLIENT_IDENTIFY).empty());
  EXPECT_TRUE(RepliesOf(WM_CLIENT_VERIFY).empty());
}

// "-0" (database unavailable) and an empty reply name nobody: no match.
TEST_F(ServerTest, UnavailableOrEmptyRepliesAreNoMatch) {
  StartServer({"--answer-db-down"});
  ASSERT_EQ(Register("SERVER", port_), plat::S_OK);
  zynSimSetFinger(Finger(11).data());
  EXPECT_EQ(broker_->IdentifyQuick(0, static_cast<int32_t>(requestor_)), plat::S_OK);
  StopServer();

  // A LOCAL server that answers with an empty text.
  serverlink::LinkParameters p = BrokerParameters();
  for (std::string* name : {&p.mappingName, &p.execName, &p.doneName, &p.freeName})
    *name += "-empty-" + std::to_string(getpid());
  SetBrokerParameters(p);
  plat::SharedMemory block = plat::SharedMemory::Create(p.mappingName, p.blockSize);
  auto* bytes = static_cast<char*>(block.Map(p.blockSize));
  ASSERT_NE(bytes, nullptr);
  plat::Event exec = plat::Event::Create(p.execName, false, false);
  plat::Event done = plat::Event::Create(p.doneName, false, false);
  broker_->Release();
  broker_ = new CDevBrokerObj();
  ASSERT_EQ(Register("LOCAL", 0), plat::S_OK);
  std::thread server([&] {
    if (plat::Wait(exec, 60000) != plat::WaitStatus::Signaled) return;
    bytes[4] = '\0';
    done.Set();
  });
  EXPECT_EQ(broker_->IdentifyQuick(0, static_cast<int32_t>(requestor_)), plat::S_OK);
  server.join();
  EXPECT_EQ(RepliesOf(WM_CLIENT_IDENTIFY), (Pairs{{"", "000000000"}, {"", "000000000"}}));
}

TEST_F(ServerTest, UnknownRouteIsNoMatchWithoutTraffic) {
  ASSERT_EQ(Register("", 7410), plat::S_OK);
  zynSimSetFinger(Finger(11).data());
  EXPECT_EQ(broker_->IdentifyQuick(0, static_cast<int32_t>(requestor_)), plat::S_OK);
  EXPECT_EQ(RepliesOf(WM_CLIENT_IDENTIFY), (Pairs{{"", "000000000"}}));
}

TEST_F(ServerTest, PoorCaptureIsReportedAsBadScanAndTakenAgain) {
  ASSERT_EQ(Register("", 7410), plat::S_OK);
  zynSimSetFinger(BlankFinger().data());
  view_->fingers = {Finger(11)};
  EXPECT_EQ(broker_->IdentifyQuick(0, static_cast<int32_t>(requestor_)), plat::S_OK);
  EXPECT_EQ(RepliesOf(WM_CLIENT_SCAN), (Pairs{{"", "BADSCAN"}, {"", "0"}}));
  EXPECT_EQ(RepliesOf(WM_CLIENT_IDENTIFY), (Pairs{{"", "BADSCAN"}, {"", "000000000"}}));
}

TEST_F(ServerTest, ContinuousIdentificationRunsUntilStopped) {
  ASSERT_EQ(Register("", 7410), plat::S_OK);
  zynSimSetFinger(Finger(11).data());
  onReply = [this](const Reply& r) {
    if (r.message == WM_CLIENT_IDENTIFY && RepliesOf(WM_CLIENT_IDENTIFY).size() == 2)
      broker_->StopActiveIdentification();
  };
  EXPECT_EQ(broker_->StartActiveIdentification(5, static_cast<int32_t>(requestor_)), plat::S_OK);
  EXPECT_GE(RepliesOf(WM_CLIENT_IDENTIFY).size(), 2u);
  ASSERT_FALSE(view_->places.empty());
  EXPECT_EQ(view_->places.back(), (std::array<int, 3>{10, 10, 1}));  // placement 5: hidden
}

// Continuous identification has no Cancel: a Cancel command (Escape) and the
// window's close leave it running; only the stop ends it.
TEST_F(ServerTest, ContinuousIdentificationIgnoresCancelAndClose) {
  ASSERT_EQ(Register("", 7410), plat::S_OK);
  zynSimSetFinger(Finger(11).data());
  view_->onOpened = [](plat::Hwnd dialog) {
    plat::PostMessage(dialog, WM_COMMAND, IDCANCEL, 0);
    plat::PostMessage(dialog, plat::WM_CLOSE, 0, 0);
  };
  onReply = [this](const Reply& r) {
    if (r.message == WM_CLIENT_IDENTIFY) broker_->StopActiveIdentification();
  };
  EXPECT_EQ(broker_->StartActiveIdentification(0, static_cast<int32_t>(requestor_)), plat::S_OK);
  const Pairs replies = RepliesOf(WM_CLIENT_IDENTIFY);
  ASSERT_FALSE(replies.empty()) << "it went on capturing after both";
  EXPECT_EQ(replies.front(), (std::pair<std::string, std::string>{"", "000000000"}));
}

TEST_F(ServerTest, RepliesWithAtomsReachAWindowOfAnotherProcess) {
  ASSERT_EQ(Register("", 7410), plat::S_OK);
  const std::string title = "listener-" + std::to_string(getpid());
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("broker-replies-" + std::to_string(getpid()));
  std::string error;
  plat::Process listener = plat::Process::Start({REPLY_LISTENER, {file.string(), title, "2"}, {}}, &error);
  ASSERT_TRUE(listener.Valid()) << error;
  plat::Hwnd window = 0;
  for (int i = 0; i < 1000 && !window; ++i) {
    window = plat::FindWindow("BrokerReplyListener", title);
    if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(window, 0u);
  zynSimSetFinger(Finger(11).data());
  EXPECT_EQ(broker_->IdentifyQuick(1, static_cast<int32_t>(window)), plat::S_OK);
  EXPECT_EQ(listener.Wait(30000), plat::Process::WaitResult::Exited);
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "8403  0\n83fd  000000000\n");
  std::filesystem::remove(file);
}


// The LOCAL route never hands on an old reply: a done event that never comes
// and a free mutex held elsewhere both end as "-411".
TEST_F(ServerTest, LocalWaitsThatEndAnswerTheTimeout) {
  StartServer({"--never-answer"});
  serverlink::LinkParameters p = BrokerParameters();
  p.doneWaitMs = 300;
  p.freeWaitMs = 300;
  SetBrokerParameters(p);
  ASSERT_EQ(Register("LOCAL", 0), plat::S_OK);
  const std::string noAnswer = "Server did not respond. Please contact administrator";
  struct Case {
    const char* name;
    bool holdFree;
    std::vector<std::string> boxes;
  } cases[] = {{"done never set", false, {"Timeout waiting for server", noAnswer}},
               {"free mutex held", true, {noAnswer}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plat::Prompt::ClearRecords();
    std::thread holder;
    std::atomic<bool> release{false}, taken{false};
    if (c.holdFree) {
      holder = std::thread([&] {
        plat::Mutex m = plat::Mutex::Create(p.freeName);
        m.Lock(plat::kInfinite);
        taken = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        m.Release();
      });
      while (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    zynSimSetFinger(Finger(11).data());
    CancelOn(noAnswer);
    EXPECT_EQ(broker_->IdentifyQuick(0, static_cast<int32_t>(requestor_)), plat::S_OK);
    release = true;
    if (holder.joinable()) holder.join();
    EXPECT_EQ(Boxes(), c.boxes);
    EXPECT_TRUE(RepliesOf(WM_CLIENT_IDENTIFY).empty());
  }
}


// A done event left set (a server's late answer to an exchange that timed out)
// does not end the next exchange: the identification waits for its own answer.
TEST_F(ServerTest, AStaleDoneNeverEndsTheNextLocalExchange) {
  StartServer();
  ASSERT_EQ(Register("SERVER", port_), plat::S_OK);
  EnrolTwo();
  ASSERT_EQ(Register("LOCAL", 0), plat::S_OK);
  replies_.clear();
  const plat::Event done = plat::Event::Open(BrokerParameters().doneName);
  ASSERT_TRUE(done.Valid());
  ASSERT_TRUE(done.Set());
  zynSimSetFinger(Finger(11, 1).data());
  EXPECT_EQ(broker_->IdentifyQuick(3, static_cast<int32_t>(requestor_)), plat::S_OK);
  EXPECT_EQ(RepliesOf(WM_CLIENT_IDENTIFY), (Pairs{{"", "A"}}));
}

// The LOCAL block is mapped when the names are set up (at load); one that could
// not be made then is not looked for again at the exchange.
TEST_F(ServerTest, LocalBlockNotMadeAtLoadIsNotLookedForAgain) {
  serverlink::LinkParameters p = BrokerParameters();
  const std::string suffix = "-unmapped-" + std::to_string(getpid());
  for (std::string* name : {&p.mappingName, &p.execName, &p.doneName, &p.freeName}) *name += suffix;
  p.doneWaitMs = 300;
  {
    // Another kind of object holds the block's name while the route is made.
    plat::Event squatter = plat::Event::Create(p.mappingName, true, false);
    ASSERT_TRUE(squatter.Valid());
    SetBrokerParameters(p);
  }
  ASSERT_FALSE(plat::Event::Open(p.mappingName).Valid()) << "the name is free again";
  ASSERT_EQ(Register("LOCAL", 0), plat::S_OK);
  BrokerExchange x;
  x.action = "IQ";
  x.count = 27;
  x.prefix = "1";
  ServerRequestThread(x, requestor_, 5);
  EXPECT_TRUE(x.error);
  EXPECT_EQ(x.reply, "");
  EXPECT_EQ(Boxes(), (std::vector<std::string>{serverlink::BoxText(serverlink::LinkFailure::MappingMissing, false)}));
  EXPECT_FALSE(plat::SharedMemory::Open(p.mappingName).Valid()) << "no block was made at the exchange";
}

// The broker's TCP receive gives up after 90 seconds of the process clock: on a
// virtual clock the wait passes at once, and the exchange answers "-411".
TEST_F(ServerTest, ServerThatNeverAnswersTimesOutOnTheVirtualClock) {
  StartServer({"--never-answer"});
  serverlink::LinkParameters p = BrokerParameters();
  p.receiveWaitMs = savedParams_.receiveWaitMs;
  SetBrokerParameters(p);
  ASSERT_EQ(p.receiveWaitMs, 90000u);
  ASSERT_EQ(Register("SERVER", port_), plat::S_OK);
  auto enrolled = EnrolOnce(Finger(11));

  plat::VirtualClock clock(5000);
  plat::ScopedClock scoped(clock);
  BrokerExchange x;
  x.action = "IQ";
  std::copy(enrolled.first.begin(), enrolled.first.end(), x.block.begin());
  x.count = enrolled.second;
  x.prefix = "1";
  x.reply = "an earlier reply";
  ServerRequestThread(x, requestor_, 77);
  EXPECT_EQ(x.reply, "-411");
  EXPECT_FALSE(x.error);
  EXPECT_GE(clock.NowMs(), 5000u + 90000u);
  EXPECT_TRUE(Boxes().empty());  // the dialog reports the time-out itself
  plat::Message m;
  bool posted = false;
  while (plat::PeekMessage(&m))
    posted = posted || (m.message == WM_SERVER_RESULT && m.hwnd == requestor_ && m.wParam == 77);
  EXPECT_TRUE(posted);
}

}  // namespace
}  // namespace devbroker::test
