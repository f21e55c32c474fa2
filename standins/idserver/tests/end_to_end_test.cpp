// The idserver program in its own process, reached over TCP and the LOCAL
// route with the link library, as the capture client and the broker reach it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "local_server.h"
#include "pattern_bytes.h"
#include "plat/process.h"
#include "plat/profile.h"
#include "serverlink/exchange.h"
#include "serverlink/local_route.h"
#include "serverlink/frames.h"
#include "serverlink/requests.h"
#include "serverlink/socket.h"

namespace idserver {
namespace {

using serverlink::ExchangeKind;
using serverlink::ExchangeRequest;
using serverlink::ExchangeResult;
using serverlink::LinkFailure;
using serverlink::LinkParameters;

// An engine template the client engine reads: no optional blocks, origin 0,
// `n` minutiae spread by `seed` (x and y 11 bits, kind, direction 0..239).
std::vector<uint8_t> EngineTemplate(int n, unsigned seed) {
  std::vector<uint8_t> t = {0, 0, 0x00, 0x08, 0x80, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
  for (int i = 0; i < n; ++i) {
    const uint32_t x = 20 + (i * 37 + seed * 11) % 220, y = 20 + (i * 53 + seed * 29) % 260;
    const uint32_t word = x << 21 | y << 10 | (1 + i % 2) << 8 | (i * 17 + seed * 5) % 240;
    for (int b = 0; b < 4; ++b) t.push_back(static_cast<uint8_t>(word >> (8 * b)));
  }
  return t;
}

using fp_testing::PatternBytes;

class IdServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    suffix_ = std::string("-") + info->name() + "-" + std::to_string(getpid());
    dir_ = std::filesystem::temp_directory_path() / ("idserver-e2e" + suffix_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  void Start(std::vector<std::string> extra = {}) {
    std::filesystem::remove(dir_ / "port");
    std::vector<std::string> args{"--port", "0", "--port-file", (dir_ / "port").string(), "--database",
                                  (dir_ / "persons.db").string(), "--log", (dir_ / "requests.log").string(),
                                  "--name-suffix", suffix_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    server_ = plat::Process::Start({IDSERVER_PROGRAM, args, {}}, &error);
    ASSERT_TRUE(server_.Valid()) << error;
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(dir_ / "port");
    ASSERT_TRUE(in >> port_) << "the server did not become ready";
  }
  void Stop() {
    if (!server_.Valid()) return;
    ::kill(server_.Id(), SIGTERM);
    EXPECT_EQ(server_.Wait(10000), plat::Process::WaitResult::Exited);
    EXPECT_EQ(server_.ExitCode(), 0u);
    server_ = plat::Process();
  }
  std::string Log() const {
    std::ifstream in(dir_ / "requests.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  LinkParameters Client() const {
    LinkParameters p = WithSuffix(LinkParameters::Client(), suffix_);
    p.framePauseMs = 0;
    p.receiveWaitMs = p.freeWaitMs = p.doneWaitMs = 10000;
    return p;
  }
  LinkParameters Broker() const {
    LinkParameters p = WithSuffix(LinkParameters::Broker(), suffix_);
    p.framePauseMs = 0;
    p.receiveWaitMs = p.freeWaitMs = p.doneWaitMs = 10000;
    return p;
  }
  ExchangeResult Tcp(const LinkParameters& p, const ExchangeRequest& r) {
    return serverlink::TcpExchange("127.0.0.1", port_, p, r);
  }

  std::string suffix_;
  std::filesystem::path dir_;
  plat::Process server_;
  uint16_t port_ = 0;
};

// Processor time (user and system) the process has used so far, in seconds.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));  // after the command name
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int ThreadCount(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// A caller that connects, reads the greeting and says nothing more.
serverlink::Socket SilentCaller(uint16_t port) {
  return serverlink::Socket::Connect("127.0.0.1", port, 10000, nullptr);
}

bool GreetingArrives(serverlink::Socket& s, uint32_t waitMs) {
  char greeting[100];
  size_t got = 0;
  return s.ReceiveSome(greeting, sizeof(greeting), &got, waitMs) == serverlink::IoStatus::Ok;
}

struct Step {
  const char* name;
  ExchangeRequest request;
  std::string reply;
};

// The same conversation over a route: enrol, check, duplicate, update,
// identify, verify, change, delete and the cache, each answered per the contract.
std::vector<Step> Conversation(const std::vector<uint8_t>& left, const std::vector<uint8_t>& right) {
  return {
      {"check_unknown", {ExchangeKind::Request, "VI||||1234", {}, {}, 0, ""}, "-1"},
      {"enrol", {ExchangeKind::Templates, "E||||1234||||1L.jpg<>1||||1R.jpg<>3", left, right, 0, ""}, "SUCCESS"},
      {"check_known", {ExchangeKind::Request, "VI||||1234", {}, {}, 0, ""}, "13"},
      {"enrol_taken", {ExchangeKind::Templates, "E||||1234||||1L.jpg<>0||||1R.jpg<>0", left, right, 0, ""}, "-100"},
      {"update", {ExchangeKind::Templates, "U||||1234||||1L.jpg<>2||||1R.jpg<>4", left, right, 0, ""}, "SUCCESS"},
      {"check_updated", {ExchangeKind::Request, "VI||||1234", {}, {}, 0, ""}, "24"},
      {"verify_unknown",
       {ExchangeKind::Templates, "V||||999||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", left, left, 0, ""}, "-1"},
      {"change_taken_target", {ExchangeKind::Request, "C||||1234||||1234", {}, {}, 0, ""}, "CS"},
      {"change", {ExchangeKind::Request, "C||||1234||||4321", {}, {}, 0, ""}, "CS"},
      {"check_old", {ExchangeKind::Request, "VI||||1234", {}, {}, 0, ""}, "-1"},
      {"cache", {ExchangeKind::Request, "CACHE||||CACHE", {}, {}, 0, ""}, "RS"},
      {"delete", {ExchangeKind::Request, "D||||4321", {}, {}, 0, ""}, "DS"},
      {"delete_again", {ExchangeKind::Request, "D||||4321", {}, {}, 0, ""}, "DF"},
  };
}

TEST_F(IdServerProcess, ClientConversationOverTcpAndLocal) {
  Start();
  const auto left = EngineTemplate(40, 1), right = EngineTemplate(30, 2);
  for (int route = 0; route < 2; ++route) {
    SCOPED_TRACE(route == 0 ? "tcp" : "local");
    serverlink::LocalRoute local(Client());
    for (const Step& s : Conversation(left, right)) {
      SCOPED_TRACE(s.name);
      ExchangeResult r = route == 0 ? Tcp(Client(), s.request) : local.Exchange(s.request);
      EXPECT_EQ(r.failure, LinkFailure::None);
      EXPECT_EQ(r.reply, s.reply);
    }
  }
  // One line per request: two conversations of 13 requests.
  std::string log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n') - 3, 26) << log;  // after the matcher and ready lines
  EXPECT_NE(log.find("tcp VI||||1234 -> 13"), std::string::npos);
  EXPECT_NE(log.find("local VI||||1234 -> 13"), std::string::npos);
}

TEST_F(IdServerProcess, EnrolmentWithConfirmationFramesAndIdentificationFrames) {
  Start();
  const auto left = EngineTemplate(40, 1), right = EngineTemplate(30, 2), block = PatternBytes(500, 3);
  ExchangeRequest enrol{ExchangeKind::Confirmed, "E||||55||||1L.jpg<>1||||1R.jpg<>1", left, right, 0, ""};
  EXPECT_EQ(Tcp(Client(), enrol).reply, "SUCCESS");
  // Identification frames of the scan dialog and of the broker: no person's
  // templates are alike, so the honest answer is no match.
  EXPECT_EQ(Tcp(Client(), {ExchangeKind::Identification, "", PatternBytes(300, 9), {}, 0, "7"}).reply, "-1");
  EXPECT_EQ(Tcp(Broker(), {ExchangeKind::Identification, "", block, {}, 27, "1"}).reply, "-1");
  serverlink::LocalRoute broker(Broker());
  EXPECT_EQ(broker.Exchange({ExchangeKind::Identification, "", block, {}, 27, "1"}).reply, "-1");
  EXPECT_EQ(broker.Exchange({ExchangeKind::Templates, "V||||55||||55L.jpg<>2<>3<>500||||55R.jpg<>2<>3<>500", block,
                             block, 27, ""})
                .reply,
            "Verification Failed!!!");
  std::string log = Log();
  EXPECT_NE(log.find("local-broker I||||1L.jpg<>2<>3<>500||||blank [minutia templates 500/500] -> -1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("tcp A||||500||||27||||1 [minutia templates 500/500] -> -1"), std::string::npos) << log;
}

// Callers that connect and say nothing do not hold the server past a stop
// signal: it ends long before their 90-second receive time-out.
TEST_F(IdServerProcess, StopsAtOnceWhileSilentCallersAreConnected) {
  Start();
  std::vector<serverlink::Socket> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(SilentCaller(port_));
    ASSERT_TRUE(silent.back().Valid());
    ASSERT_TRUE(GreetingArrives(silent.back(), 10000));
  }
  ::kill(server_.Id(), SIGTERM);
  EXPECT_EQ(server_.Wait(20000), plat::Process::WaitResult::Exited);
  EXPECT_EQ(server_.ExitCode(), 0u);
  server_ = plat::Process();
}

// With its descriptors used up by silent callers the server waits for one to
// close instead of spinning on the listener, and serves again once they go.
TEST_F(IdServerProcess, OutOfDescriptorsTheServerWaitsWithoutSpinning) {
  Start();
  // One whole exchange first: the sanitizers of a debug build check an object's
  // type once and need a spare descriptor (a pipe) to do it.
  ASSERT_EQ(Tcp(Client(), {ExchangeKind::Request, "VI||||1", {}, {}, 0, ""}).reply, "-1");
  const rlimit limit{64, 64};
  ASSERT_EQ(prlimit(server_.Id(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<serverlink::Socket> silent;
  for (int i = 0; i < 80; ++i) {
    silent.push_back(SilentCaller(port_));
    ASSERT_TRUE(silent.back().Valid()) << i;
  }
  const auto fds = "/proc/" + std::to_string(server_.Id()) + "/fd";
  auto openFiles = [&] {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(fds, ec);
    return ec ? 0L : static_cast<long>(std::distance(it, std::filesystem::directory_iterator()));
  };
  for (int i = 0; i < 2000 && openFiles() < 64; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(openFiles(), 64);
  // An acceptor that retries at once burns a whole core; a waiting one almost nothing.
  const double before = CpuSeconds(server_.Id());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(CpuSeconds(server_.Id()) - before, 0.5);
  EXPECT_NE(Log().find("cannot accept (Too many open files)"), std::string::npos);
  silent.clear();
  EXPECT_EQ(Tcp(Client(), {ExchangeKind::Request, "VI||||1", {}, {}, 0, ""}).reply, "-1");
}

// At most --max-connections callers are served at once, each by a thread of a
// bounded pool; the next caller is greeted when one of them leaves.
TEST_F(IdServerProcess, ConnectionsAreCappedAndServedByABoundedPool) {
  Start({"--max-connections", "4"});
  const int threadsAtRest = ThreadCount(server_.Id());
  std::vector<serverlink::Socket> silent;
  for (int i = 0; i < 12; ++i) {
    silent.push_back(SilentCaller(port_));
    ASSERT_TRUE(silent.back().Valid());
  }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(GreetingArrives(silent[i], 10000)) << i;
  EXPECT_FALSE(GreetingArrives(silent[4], 300));
  EXPECT_LE(ThreadCount(server_.Id()), threadsAtRest + 4);
  silent[0].Close();
  EXPECT_TRUE(GreetingArrives(silent[4], 10000));
  EXPECT_LE(ThreadCount(server_.Id()), threadsAtRest + 4);
}

TEST_F(IdServerProcess, PersonsSurviveARestart) {
  Start();
  const auto left = EngineTemplate(40, 1), right = EngineTemplate(30, 2);
  EXPECT_EQ(Tcp(Client(), {ExchangeKind::Templates, "E||||7||||1L.jpg<>0||||1R.jpg<>4", left, right, 0, ""}).reply,
            "SUCCESS");
  Stop();
  Start();
  EXPECT_EQ(Tcp(Client(), {ExchangeKind::Request, "VI||||7", {}, {}, 0, ""}).reply, "04");
}

TEST_F(IdServerProcess, DatabaseDownAndDelayedAnswers) {
  Start({"--answer-db-down", "--delay-ms", "200"});
  serverlink::LocalRoute local(Client());
  EXPECT_EQ(Tcp(Client(), {ExchangeKind::Request, "VI||||7", {}, {}, 0, ""}).reply, "-0");
  EXPECT_EQ(local.Exchange({ExchangeKind::Request, "VI||||7", {}, {}, 0, ""}).reply, "-0");
}

TEST_F(IdServerProcess, AServerThatNeverAnswersGivesMinus411OnBothRoutes) {
  Start({"--never-answer"});
  LinkParameters p = Client();
  p.receiveWaitMs = p.doneWaitMs = 400;
  ExchangeResult tcp = Tcp(p, {ExchangeKind::Request, "VI||||7", {}, {}, 0, ""});
  EXPECT_EQ(tcp.failure, LinkFailure::Timeout);
  EXPECT_EQ(tcp.reply, "-411");
  serverlink::LocalRoute local(p);
  for (int i = 0; i < 2; ++i) {  // the second finds the free mutex released
    ExchangeResult r = local.Exchange({ExchangeKind::Request, "VI||||7", {}, {}, 0, ""});
    EXPECT_EQ(r.failure, LinkFailure::Timeout);
    EXPECT_EQ(r.reply, "-411");
  }
}

TEST_F(IdServerProcess, TheGreetingKeyIsASetting) {
  std::ofstream(dir_ / "server.ini") << "[Server]\nGreetingKey=1122334455667788990A0B0C\n";
  Start({"--settings", (dir_ / "server.ini").string()});
  LinkParameters p = Client();
  serverlink::LoadLinkKeys(plat::Profile((dir_ / "server.ini").string()), "Server", p);
  EXPECT_EQ(Tcp(p, {ExchangeKind::Request, "VI||||1", {}, {}, 0, ""}).reply, "-1");
  // A caller with the built-in key reads another greeting, so its frames make no sense to the server.
  ExchangeResult wrongKey = Tcp(Client(), {ExchangeKind::Request, "VI||||1", {}, {}, 0, ""});
  EXPECT_NE(wrongKey.reply, "-1");
  EXPECT_NE(Log().find("not a request of the contract"), std::string::npos);
}

TEST_F(IdServerProcess, MalformedFramesDropTheConnectionAndTheServerGoesOn) {
  Start();
  LinkParameters p = Client();
  std::vector<uint8_t> largest(1024);
  EXPECT_EQ(Tcp(p, {ExchangeKind::Templates, "E||||1||||1L.jpg<>1||||1R.jpg<>1", largest, largest, 0, ""}).reply,
            "SUCCESS");

  struct Case {
    const char* name;
    std::string text;  // sent as a frame under the session key; empty: the raw bytes below
    std::string raw;
  } cases[] = {
      {"not_a_length", "", "  12x4"},
      {"template_too_large", "L||||2000||||1", ""},
      {"count_beyond_template", "L||||60||||11||||1", ""},
  };
  // Generous: a loaded machine may take seconds to answer; a server that
  // keeps the connection open still fails the test, only later.
  constexpr uint32_t kWaitMs = 30000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serverlink::Socket s = serverlink::Socket::Connect("127.0.0.1", port_, kWaitMs, nullptr);
    ASSERT_TRUE(s.Valid());
    char buffer[101] = {};
    size_t got = 0;
    ASSERT_EQ(s.ReceiveSome(buffer, 100, &got, kWaitMs), serverlink::IoStatus::Ok);
    serverlink::ARACrypt crypt;
    std::string greeting = serverlink::UnscrambleText(crypt, serverlink::GreetingKey, buffer, got);
    std::string key = serverlink::SessionKey(greeting, serverlink::GreetingKey);
    std::string bytes = c.text.empty() ? c.raw : serverlink::BuildFrame(crypt, key, c.text);
    EXPECT_EQ(s.SendAll(bytes), serverlink::IoStatus::Ok);
    EXPECT_EQ(s.ReceiveSome(buffer, 100, &got, kWaitMs), serverlink::IoStatus::Closed);
  }
  EXPECT_EQ(Tcp(p, {ExchangeKind::Request, "VI||||1", {}, {}, 0, ""}).reply, "11");
  std::string log = Log();
  EXPECT_NE(log.find("tcp connection dropped: malformed frame header"), std::string::npos);
  EXPECT_NE(log.find("tcp connection dropped: malformed header frame"), std::string::npos);
}

}  // namespace
}  // namespace idserver
