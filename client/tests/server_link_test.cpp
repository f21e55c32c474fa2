// The server threads' failure answers: each failure reaches the requester with
// its error code, marks the record and never leaves an old reply behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "client_test_support.h"
#include "plat/clock.h"
#include "plat/prompt.h"
#include "plat/sync.h"
#include "server_threads.h"
#include "serverlink/local_route.h"

namespace palvex {
namespace {

using testing::BlockHolder;
using testing::IdServer;
using testing::Requester;
using testing::TempFolder;

// A TCP port that accepts a connection and closes it at once (or, with
// `greet`, after a greeting).
class ClosingServer {
 public:
  ClosingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) ::close(c);
    });
  }
  ~ClosingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

class ServerThreads : public ::testing::Test {
 protected:
  ServerThreads() : ini_((dir_ / "client.ini").string()), replies_(ini_) {
    state_.messagesOff = true;
    plat::WindowOptions o;
    o.className = "TestDialog";
    dialog_ = plat::CreateWindow(o, [this](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
      if (m == WM_SERVER_RESULT) ++results_;
      return plat::DefWindowProc(h, m, w, l);
    });
  }
  ~ServerThreads() override { plat::DestroyWindow(dialog_); }

  serverlink::LinkParameters Params(uint32_t waitMs) {
    serverlink::LinkParameters p = serverlink::LinkParameters::Client();
    p.framePauseMs = 0;
    p.receiveWaitMs = p.freeWaitMs = p.scanFreeWaitMs = p.doneWaitMs = waitMs;
    return p;
  }

  // The TCP route to the server on this machine at `port` ([Server] PORT).
  void UseTcpRoute(const std::string& port) {
    ASSERT_TRUE(ini_.Write("SERVER", "Request_Handler", "Harbeck"));
    ASSERT_TRUE(ini_.Write("127.0.0.1", "IP", "Server"));
    ASSERT_TRUE(ini_.Write(port, "PORT", "Server"));
  }

  // Runs one maintenance exchange to its WM_SERVER_RESULT.
  void Exchange(ServerLink& link, const std::string& request) {
    ServerExchange& r = link.Record(ServerKind::Maintenance);
    r.route = ini_.Read("Request_Handler", "Harbeck");
    r.request = request;
    const int before = results_;
    ASSERT_TRUE(link.Start(ServerKind::Maintenance, dialog_, {requester_.Number(), 0}));
    ASSERT_TRUE(testing::PumpUntil([&] { return results_ > before; }, 60000));
  }

  TempFolder dir_;
  ClientRequestState state_;
  CIniFile ini_;
  ReplyChannel replies_;
  Requester requester_;
  plat::Hwnd dialog_ = 0;
  int results_ = 0;
};

TEST_F(ServerThreads, TcpFailuresAnswerTheirCodes) {
  ClosingServer closing;
  IdServer silent(dir_.Path());
  ASSERT_TRUE(silent.Start({"--never-answer", "--no-local"}));
  struct Case {
    const char* name;
    std::string host, port;
    const char* code;
    const char* reply;
  };
  const Case cases[] = {
      {"unknown host", "no-such-host.invalid", "7410", "101", ""},
      {"bad port", "127.0.0.1", "70000", "102", ""},
      {"nobody listening", "127.0.0.1", "1", "102", ""},
      {"closed at once", "127.0.0.1", std::to_string(closing.Port()), "103", ""},
      {"no answer", "127.0.0.1", std::to_string(silent.Port()), "104", "-411"},
  };
  ServerLink link(ini_, replies_, state_.messagesOff, Params(1500));
  ASSERT_TRUE(ini_.Write("server", "Request_Handler", "Harbeck"));
  for (const Case& c : cases) {
    ASSERT_TRUE(ini_.Write(c.host, "IP", "Server"));
    ASSERT_TRUE(ini_.Write(c.port, "PORT", "Server"));
    requester_.replies.clear();
    link.Record(ServerKind::Maintenance).reply = "RS";  // a previous answer
    Exchange(link, "CACHE||||CACHE");
    const ServerExchange& r = link.Record(ServerKind::Maintenance);
    EXPECT_EQ(r.reply, c.reply) << c.name;
    EXPECT_EQ(r.error.load(), 1) << c.name;
    EXPECT_FALSE(r.running.load()) << c.name;
    ASSERT_EQ(requester_.replies.size(), 1u) << c.name;
    EXPECT_EQ(requester_.replies[0].message, WM_CLIENT_ERROR) << c.name;
    EXPECT_EQ(requester_.replies[0].code, c.code) << c.name;
  }
}

TEST_F(ServerThreads, LocalTimeoutsAnswer104AndReleaseTheRoute) {
  // No server on the LOCAL route: the done event never comes.
  ServerLink link(ini_, replies_, state_.messagesOff, Params(300));
  ASSERT_TRUE(ini_.Write("anything", "Request_Handler", "Harbeck"));  // maintenance: LOCAL
  Exchange(link, "VI||||1");
  EXPECT_EQ(link.Record(ServerKind::Maintenance).reply, "-411");
  ASSERT_EQ(requester_.replies.size(), 1u);
  EXPECT_EQ(requester_.replies[0].code, "104");

  // Another holds the free mutex: nothing is asked, and the exchange ends with
  // the reply "-411" for the dialog to answer; the thread itself sends nothing.
  requester_.replies.clear();
  link.Record(ServerKind::Maintenance).reply = "DS";  // a previous answer
  {
    BlockHolder holder;
    Exchange(link, "VI||||1");
  }
  EXPECT_EQ(link.Record(ServerKind::Maintenance).reply, "-411");
  EXPECT_EQ(link.Record(ServerKind::Maintenance).error.load(), 0);
  EXPECT_TRUE(requester_.replies.empty());
}

// The LOCAL route's waits with the program's own settings, on a virtual
// clock: every dialog's exchange gives the server 90 s to answer; the block's
// free mutex is waited for 90 s, by the scan dialog 100 s. A server that does
// not answer is told by a box (the verify dialog's names no core server) and
// 104 to the requester, and leaves the reply "-411" with the error flag clear,
// for the dialog to answer; a block held too long only leaves the reply "-411".
TEST_F(ServerThreads, LocalWaitsAndTimeOutBoxesOfEachDialog) {
  state_.messagesOff = false;
  plat::Prompt::ClearRecords();
  ASSERT_TRUE(ini_.Write("LOCAL", "Request_Handler", "Harbeck"));
  ServerLink link(ini_, replies_, state_.messagesOff, serverlink::LinkParameters::Client());
  struct Case {
    ServerKind kind;
    const char* name;
    uint64_t freeWaitMs;
    const char* box;
  };
  const Case cases[] = {{ServerKind::Enroll, "enrolment", 90000, "Timeout waiting for core server"},
                        {ServerKind::Verify, "verify", 90000, "Timeout waiting for server"},
                        {ServerKind::Scan, "scan", 100000, "Timeout waiting for core server"},
                        {ServerKind::Maintenance, "maintenance", 90000, "Timeout waiting for core server"}};
  // Runs the kind's thread body here, to its end, and says how long it waited.
  auto waited = [&](const Case& c) {
    ServerExchange& r = link.Record(c.kind);
    r.route = "LOCAL";
    r.request = c.kind == ServerKind::Scan ? "" : "VI||||1";
    r.left.assign(c.kind == ServerKind::Scan ? 16 : 0, 7);
    r.location = "1";
    r.skipTemplates = true;
    plat::VirtualClock clock(1000);
    plat::ScopedClock scoped(clock);
    const ReplyRoute route{requester_.Number(), 0};
    switch (c.kind) {
      case ServerKind::Enroll: link.EnrollServerThread(dialog_, route); break;
      case ServerKind::Verify: link.VerifyServerThread(dialog_, route); break;
      case ServerKind::Scan: link.ScanServerThread(dialog_, route); break;
      case ServerKind::Maintenance: link.MaintenanceServerThread(dialog_, route); break;
    }
    return clock.NowMs() - 1000;
  };
  auto answered = [&](const char* name) {
    ASSERT_TRUE(testing::PumpUntil([&] { return !requester_.replies.empty(); }, 60000)) << name;
    ASSERT_EQ(requester_.replies.size(), 1u) << name;
    EXPECT_EQ(requester_.replies[0].code, "104") << name;
    EXPECT_EQ(requester_.replies[0].text, "Timeout waiting for core server") << name;
    requester_.replies.clear();
  };

  // No server answers.
  for (const Case& c : cases) {
    EXPECT_EQ(waited(c), 90000u) << c.name;
    EXPECT_EQ(link.Record(c.kind).reply, "-411") << c.name;
    EXPECT_EQ(link.Record(c.kind).error.load(), 0) << c.name;
    answered(c.name);
  }
  // Another holds the block.
  {
    BlockHolder holder;
    for (const Case& c : cases) {
      link.Record(c.kind).reply = "SUCCESS";  // a previous answer
      link.Record(c.kind).error = 0;
      EXPECT_EQ(waited(c), c.freeWaitMs) << c.name;
      EXPECT_EQ(link.Record(c.kind).reply, "-411") << c.name;
      EXPECT_EQ(link.Record(c.kind).error.load(), 0) << c.name;
    }
  }
  fp_testing::PumpPending();
  EXPECT_TRUE(requester_.replies.empty());

  std::vector<std::string> boxes;
  for (const plat::PromptRecord& box : plat::Prompt::Records()) boxes.push_back(box.text);
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back(c.box);
  EXPECT_EQ(boxes, want);
}

// A thread's box holds its exchange: the error and the result go out only
// once the person has closed it.
TEST_F(ServerThreads, FailureBoxHoldsTheExchangeUntilItIsClosed) {
  state_.messagesOff = false;
  std::atomic<bool> boxOpen{false}, closeBox{false}, heldCaller{false};
  plat::Prompt::SetPolicy([&](const plat::PromptRecord& box) {
    heldCaller = box.holdsCaller;
    boxOpen = true;
    while (!closeBox) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return plat::PromptAnswer::Ok;
  });
  ServerLink link(ini_, replies_, state_.messagesOff, Params(100));
  ASSERT_TRUE(ini_.Write("anything", "Request_Handler", "Harbeck"));  // maintenance: LOCAL, nobody answers
  ServerExchange& r = link.Record(ServerKind::Maintenance);
  r.route = ini_.Read("Request_Handler", "Harbeck");
  r.request = "D||||1";
  ASSERT_TRUE(link.Start(ServerKind::Maintenance, dialog_, {requester_.Number(), 0}));
  ASSERT_TRUE(testing::PumpUntil([&] { return boxOpen.load(); }, 60000));
  fp_testing::PumpPending();
  EXPECT_TRUE(heldCaller) << "the box asks to hold its caller";
  EXPECT_TRUE(requester_.replies.empty()) << "no error while the box is open";
  EXPECT_EQ(results_, 0) << "no result while the box is open";
  EXPECT_TRUE(link.Busy(ServerKind::Maintenance));
  closeBox = true;
  ASSERT_TRUE(testing::PumpUntil([&] { return results_ == 1 && !requester_.replies.empty(); }, 60000));
  EXPECT_EQ(requester_.replies[0].code, "104");
  plat::Prompt::ResetPolicy();
}

// A LOCAL block that cannot be reached: the box says so; the requester gets
// 105, except from the scan exchange, whose dialog answers "-1" alone.
TEST_F(ServerThreads, UnreachableLocalBlockAnswers105ExceptToAScan) {
  state_.messagesOff = false;
  plat::Prompt::ClearRecords();
  serverlink::LinkParameters p = Params(300);
  p.mappingName = "Local\\no\\such\\block";  // a name no mapping can have
  p.openMappingName.clear();
  ServerLink link(ini_, replies_, state_.messagesOff, p);
  ASSERT_TRUE(ini_.Write("LOCAL", "Request_Handler", "Harbeck"));
  Exchange(link, "D||||1");
  ASSERT_EQ(requester_.replies.size(), 1u);
  EXPECT_EQ(requester_.replies[0].code, "105");
  EXPECT_EQ(requester_.replies[0].text, "Server not running or server was not started first.");
  EXPECT_EQ(link.Record(ServerKind::Maintenance).error.load(), 1);

  requester_.replies.clear();
  ServerExchange& scan = link.Record(ServerKind::Scan);
  scan.route = "LOCAL";
  scan.left.assign(16, 7);
  scan.location = "1";
  const int before = results_;
  ASSERT_TRUE(link.Start(ServerKind::Scan, dialog_, {requester_.Number(), 0}));
  ASSERT_TRUE(testing::PumpUntil([&] { return results_ > before; }, 60000));
  EXPECT_TRUE(requester_.replies.empty()) << "no error code from the scan exchange";
  EXPECT_EQ(scan.error.load(), 1) << "its dialog answers -1";
  const auto boxes = plat::Prompt::Records();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[1].text, "m_hMap == NULL");
  EXPECT_EQ(boxes[2].text, serverlink::BoxText(serverlink::LinkFailure::MappingMissing));
}

// A LOCAL object that start-up could not make is named in a box of its own,
// whatever the message-box switch, by the enrolment and scan exchanges (first
// the done event, then the free mutex, then the block); the verify and
// maintenance exchanges show none. Then each exchange fails as for a block it
// cannot reach.
TEST_F(ServerThreads, LocalObjectsStartUpCouldNotMakeAreNamedByTheEnrolmentAndScanExchanges) {
  struct Case {
    const char* name;
    bool done, free, block;
    std::vector<std::string> boxes;  // of the enrolment and scan exchanges
  };
  const Case cases[] = {
      {"done event", true, false, false, {"m_hDone == NULL"}},
      {"free mutex", false, true, false, {"m_hFree == NULL"}},
      {"block", false, false, true, {"m_hMap == NULL"}},
      {"all three", true, true, true, {"m_hDone == NULL", "m_hFree == NULL", "m_hMap == NULL"}},
  };
  state_.messagesOff = true;
  ASSERT_TRUE(ini_.Write("LOCAL", "Request_Handler", "Harbeck"));
  for (const Case& c : cases) {
    serverlink::LinkParameters p = Params(300);
    // Names no object can have.
    if (c.done) p.doneName = "Global\\no\\such\\done";
    if (c.free) p.freeName = "Global\\no\\such\\free";
    if (c.block) {
      p.mappingName = "Local\\no\\such\\block";
      p.openMappingName.clear();
    }
    ServerLink link(ini_, replies_, state_.messagesOff, p);
    for (ServerKind kind : {ServerKind::Enroll, ServerKind::Scan, ServerKind::Verify, ServerKind::Maintenance}) {
      plat::Prompt::ClearRecords();
      requester_.replies.clear();
      ServerExchange& r = link.Record(kind);
      r.route = "LOCAL";
      r.request = "VI||||1";
      r.skipTemplates = true;
      r.location = "1";
      r.left.assign(16, 7);
      const int before = results_;
      ASSERT_TRUE(link.Start(kind, dialog_, {requester_.Number(), 0}));
      ASSERT_TRUE(testing::PumpUntil([&] { return results_ > before; }, 60000));
      std::vector<std::string> shown;
      for (const auto& box : plat::Prompt::Records()) shown.push_back(box.text);
      const bool names = kind == ServerKind::Enroll || kind == ServerKind::Scan;
      EXPECT_EQ(shown, names ? c.boxes : std::vector<std::string>{}) << c.name << " " << static_cast<int>(kind);
      EXPECT_EQ(r.error.load(), 1) << c.name << " " << static_cast<int>(kind);
      if (kind == ServerKind::Scan) {
        EXPECT_TRUE(requester_.replies.empty()) << c.name;
      } else {
        ASSERT_EQ(requester_.replies.size(), 1u) << c.name << " " << static_cast<int>(kind);
        EXPECT_EQ(requester_.replies[0].code, "105") << c.name << " " << static_cast<int>(kind);
      }
    }
  }
}

// On the LOCAL route the enrolment and verify exchanges write their record's
// templates and sizes also for a request that carries no prints (the
// skip-templates flag is the TCP route's).
TEST_F(ServerThreads, LocalRequestsWithoutPrintsStillWriteTheRecordsTemplates) {
  serverlink::LinkParameters p = Params(20000);
  ServerLink link(ini_, replies_, state_.messagesOff, p);
  serverlink::LocalServerEndpoint endpoint(p);
  ASSERT_TRUE(endpoint.Valid());
  std::vector<serverlink::LocalRequest> seen;
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      if (plat::Wait(endpoint.ExecEvent(), 20) != plat::WaitStatus::Signaled) continue;
      seen.push_back(endpoint.Read());
      endpoint.Answer("-1");
    }
  });
  struct Case {
    ServerKind kind;
    size_t left, right;
  };
  for (const Case& c : {Case{ServerKind::Enroll, 40, 30}, Case{ServerKind::Verify, 20, 10}}) {
    ServerExchange& r = link.Record(c.kind);
    r.route = "LOCAL";
    r.request = "VI||||1";
    r.skipTemplates = true;
    r.left.assign(c.left, 1);
    r.right.assign(c.right, 2);
    const int before = results_;
    ASSERT_TRUE(link.Start(c.kind, dialog_, {requester_.Number(), 0}));
    ASSERT_TRUE(testing::PumpUntil([&] { return results_ > before; }, 60000));
  }
  stop = true;
  server.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].left, std::vector<uint8_t>(40, 1));
  EXPECT_EQ(seen[0].right, std::vector<uint8_t>(30, 2));
  EXPECT_EQ(seen[1].left, std::vector<uint8_t>(20, 1));
  EXPECT_EQ(seen[1].right, std::vector<uint8_t>(10, 2));
}

// A block that start-up could not make: the enrolment, verify and maintenance
// exchanges open an existing one by its other name; the scan exchange looks
// for none and fails as for a block it cannot reach (its box, the error flag).
TEST_F(ServerThreads, ABlockStartUpCouldNotMakeIsOpenedByNameExceptByTheScan) {
  serverlink::LinkParameters serverSide = Params(20000);
  serverSide.mappingName = "Local\\PalvexSecondBlock";
  serverlink::LocalServerEndpoint endpoint(serverSide);
  ASSERT_TRUE(endpoint.Valid());
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      if (plat::Wait(endpoint.ExecEvent(), 20) != plat::WaitStatus::Signaled) continue;
      endpoint.Answer("RS");
    }
  });
  serverlink::LinkParameters p = Params(20000);
  p.mappingName = "Local\\no\\such\\block";  // a name no mapping can have
  p.openMappingName = serverSide.mappingName;
  ServerLink link(ini_, replies_, state_.messagesOff, p);
  struct Case {
    ServerKind kind;
    const char* reply;
    int error;
  };
  for (const Case& c : {Case{ServerKind::Enroll, "RS", 0}, Case{ServerKind::Verify, "RS", 0},
                        Case{ServerKind::Maintenance, "RS", 0}, Case{ServerKind::Scan, "", 1}}) {
    ServerExchange& r = link.Record(c.kind);
    r.route = "LOCAL";
    r.request = "VI||||1";
    r.location = "1";
    r.left.assign(16, 7);
    const int before = results_;
    ASSERT_TRUE(link.Start(c.kind, dialog_, {requester_.Number(), 0}));
    ASSERT_TRUE(testing::PumpUntil([&] { return results_ > before; }, 60000));
    EXPECT_EQ(r.reply, c.reply) << static_cast<int>(c.kind);
    EXPECT_EQ(r.error.load(), c.error) << static_cast<int>(c.kind);
  }
  stop = true;
  server.join();
}

TEST(ConfirmationFrames, OnlyForRemoteImageLocation) {
  struct Case {
    const char* ip;
    const char* location;
    bool skip;
    bool want;
  };
  const Case cases[] = {{"10.0.0.1", "274813", false, true},   {"LOCALHOST", "274813", false, true},
                        {"127.0.0.1", "274813", false, true},  {"localhost", "274813", false, false},
                        {"10.0.0.1", " 274813", false, false}, {"10.0.0.1", "", false, false},
                        {"10.0.0.1", "274813", true, false}};
  for (const Case& c : cases)
    EXPECT_EQ(ConfirmationFramesWanted(c.ip, c.location, c.skip), c.want) << c.ip << " [" << c.location << "] " << c.skip;
}

TEST_F(ServerThreads, SuccessfulExchangeAfterAFailureKeepsNoOldReply) {
  IdServer server(dir_.Path());
  ASSERT_TRUE(server.Start());
  ServerLink link(ini_, replies_, state_.messagesOff, Params(20000));
  UseTcpRoute(std::to_string(server.Port()));
  Exchange(link, "CACHE||||CACHE");
  EXPECT_EQ(link.Record(ServerKind::Maintenance).reply, "RS");
  EXPECT_EQ(link.Record(ServerKind::Maintenance).error.load(), 0);
  server.Stop();
  Exchange(link, "CACHE||||CACHE");
  EXPECT_EQ(link.Record(ServerKind::Maintenance).reply, "");
  EXPECT_EQ(link.Record(ServerKind::Maintenance).error.load(), 1);
}

// [Server] PORT is read as atoi reads it: its leading decimal number, whatever
// follows; a number that names no port (0, above 65535, negative) connects nowhere.
TEST_F(ServerThreads, PortIsItsLeadingDecimalNumber) {
  IdServer server(dir_.Path());
  ASSERT_TRUE(server.Start());
  ServerLink link(ini_, replies_, state_.messagesOff, Params(20000));
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string value;
    const char* reply;
    int error;
  };
  const Case cases[] = {{port, "RS", 0},          {port + "x", "RS", 0},       {port + " ;old", "RS", 0},
                        {"+" + port, "RS", 0},    {"x" + port, "", 1},         {"-" + port, "", 1},
                        {port + "0000000", "", 1}, {" \t" + port, "RS", 0},   {"0", "", 1},
                        {"65536", "", 1},         {"-65535", "", 1}};
  for (const Case& c : cases) {
    UseTcpRoute(c.value);
    requester_.replies.clear();
    Exchange(link, "CACHE||||CACHE");
    EXPECT_EQ(link.Record(ServerKind::Maintenance).reply, c.reply) << c.value;
    EXPECT_EQ(link.Record(ServerKind::Maintenance).error.load(), c.error) << c.value;
  }
}

}  // namespace
}  // namespace palvex
