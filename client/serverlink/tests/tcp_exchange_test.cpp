/*
 * Drives TcpExchange against a scripted FakeServer on the loopback address and checks the reply,
 * the failure kind and every byte the server received. Each script starts with a greeting
 * scrambled with GreetingKey; the link then frames its output with a session key shaped by that
 * greeting. Expected bytes are rebuilt here with the local Frame helper, so a fault in the link's
 * own framing cannot hide itself. Further cases cover how the greeting shapes the key, reply
 * capacity, transport failures and their codes, receive waits on the process clock, SIGPIPE and
 * requests refused before connecting.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "fake_server.h"
#include "pattern_bytes.h"
#include "plat/clock.h"
#include "serverlink/exchange.h"
#include "serverlink/requests.h"

namespace serverlink {
namespace {

using testing::CloseNow;
using testing::FakeServer;
using testing::HoldUntilPeerCloses;
using testing::ReadBytes;
using testing::SendBytes;
using testing::Step;

// Frames built by hand from the protocol's rules, independently of the link code.
std::string Frame(const std::string& key, const std::string& text) {
  // The header is the decimal length right-aligned in six characters, followed by the scrambled
  // text.
  std::string len = std::to_string(text.size());
  return std::string(6 - len.size(), ' ') + len + Scramble(key, text);
}

using fp_testing::PatternBytes;
std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

const std::string kGreet = "ABCDE";
// The session key the link is expected to use after the greeting kGreet.
const std::string kSessionKey = kGreet + std::string(GreetingKey) + kGreet;

// No pause between frames, and a bounded wait so that a stalled case fails instead of hanging.
LinkParameters Fast(LinkParameters p) {
  p.framePauseMs = 0;
  p.receiveWaitMs = 3000;
  return p;
}

struct ExchangeCase {
  const char* name;
  LinkParameters params;
  ExchangeRequest request;
  std::vector<Step> script;  // after the greeting
  std::string expectedReply;
  std::string expectedBytes;  // everything the server receives
};

std::vector<ExchangeCase> Cases() {
  // Static, so every call to Cases sees the same pattern bytes.
  static const auto left = PatternBytes(300, 1), right = PatternBytes(250, 7), block = PatternBytes(500, 3);
  const std::string vi = "VI||||1234";
  const std::string enrol = "E||||77||||1L.jpg<>1||||1R.jpg<>3";
  const std::string verify = "V||||1234||||1234L.jpg<>2<>3<>500||||1234R.jpg<>2<>3<>500";
  // For templates, each side is a header frame followed by its raw bytes unscrambled; the request
  // text frame comes last.
  std::string templates = Frame(kSessionKey, "L||||300||||1") + Str(left) + Frame(kSessionKey, "R||||250||||1") +
                          Str(right) + Frame(kSessionKey, enrol);
  // The broker uses the longer header form, which carries 27, and 500-byte templates.
  std::string brokerVerify = Frame(kSessionKey, "L||||500||||27||||1") + Str(block) +
                             Frame(kSessionKey, "R||||500||||27||||1") + Str(block) + Frame(kSessionKey, verify);
  // Identification sends only one header and one template, with no request text frame.
  std::string clientIdent = Frame(kSessionKey, "A||||300||||7") + Str(left);
  std::string brokerIdent = Frame(kSessionKey, "A||||500||||27||||1") + Str(block);
  std::string confirm = Frame(kSessionKey, "");
  EXPECT_EQ(confirm, "     0");
  // Replies come back scrambled, with no length header.
  auto reply = [](const std::string& t) { return SendBytes(Scramble(kSessionKey, t)); };
  // In client_confirmed, the client first sends an empty frame and waits for an answer, then sends
  // a second empty frame and waits again, before it sends the templates.
  return {
      {"client_request_only", Fast(LinkParameters::Client()), {ExchangeKind::Request, vi, {}, {}, 0, ""},
       {ReadBytes(Frame(kSessionKey, vi).size()), reply("13")}, "13", Frame(kSessionKey, vi)},
      {"client_templates", Fast(LinkParameters::Client()), {ExchangeKind::Templates, enrol, left, right, 0, ""},
       {ReadBytes(templates.size()), reply("SUCCESS")}, "SUCCESS", templates},
      {"client_confirmed",
       Fast(LinkParameters::Client()),
       {ExchangeKind::Confirmed, enrol, left, right, 0, ""},
       {ReadBytes(6), reply("ok"), ReadBytes(6), SendBytes("x"), ReadBytes(templates.size()), reply("-100")},
       "-100", confirm + confirm + templates},
      {"client_identification", Fast(LinkParameters::Client()),
       {ExchangeKind::Identification, "", left, {}, 0, "7"},
       {ReadBytes(clientIdent.size()), reply("4711")}, "4711", clientIdent},
      {"broker_identification", Fast(LinkParameters::Broker()),
       {ExchangeKind::Identification, "", block, {}, 27, "1"},
       {ReadBytes(brokerIdent.size()), reply("-1")}, "-1", brokerIdent},
      {"broker_verification", Fast(LinkParameters::Broker()),
       {ExchangeKind::Templates, verify, block, block, 27, ""},
       {ReadBytes(brokerVerify.size()), reply("Verification Failed!!!")}, "Verification Failed!!!",
       brokerVerify},
  };
}

TEST(TcpExchange, EveryKindIsByteExact) {
  for (auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Each case's script runs after the same greeting.
    std::vector<Step> script{SendBytes(Scramble(GreetingKey, kGreet))};
    script.insert(script.end(), c.script.begin(), c.script.end());
    FakeServer server(script);
    ExchangeResult r = TcpExchange("127.0.0.1", server.Port(), c.params, c.request);
    EXPECT_EQ(r.failure, LinkFailure::None);
    EXPECT_EQ(r.reply, c.expectedReply);
    // Completed means the server got through its whole script, so no expected read was left
    // waiting.
    EXPECT_TRUE(server.Completed());
    EXPECT_EQ(server.Received(), c.expectedBytes);
  }
}

TEST(TcpExchange, GreetingShapesTheSessionKey) {
  // The cases show the rule: a greeting of twelve or more characters gives its first twelve;
  // "hello" gives the greeting plus the first seven characters of GreetingKey; an empty one leaves
  // GreetingKey unchanged.
  struct GreetingCase {
    const char* name;
    std::string greeting;  // plain
    std::string effectiveKey;
  } cases[] = {
      {"five_chars", "hello", "hello" + std::string(GreetingKey).substr(0, 7)},
      {"twelve_or_more", "0123456789abcdef", "0123456789ab"},
      {"empty_text", "", std::string(GreetingKey)},
      {"hundred_bytes_without_nul", std::string(100, 'g'), std::string(12, 'g')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty greeting goes on the wire as a single NUL byte.
    std::string wire = c.greeting.empty() ? std::string(1, '\0') : Scramble(GreetingKey, c.greeting);
    std::string frame = Frame(c.effectiveKey, "CACHE||||CACHE");
    FakeServer server({SendBytes(wire), ReadBytes(frame.size()), SendBytes(Scramble(c.effectiveKey, "RS"))});
    // The loopback address by number: the name "localhost" needs /etc/hosts, which a minimal machine may lack.
    ExchangeResult r = TcpExchange("127.0.0.1", server.Port(), Fast(LinkParameters::Client()),
                                   {ExchangeKind::Request, "CACHE||||CACHE", {}, {}, 0, ""});
    EXPECT_EQ(r.failure, LinkFailure::None);
    EXPECT_EQ(r.reply, "RS");
    EXPECT_EQ(server.Received(), frame);
  }
}

// A reply longer than params.replyCapacity is cut to that capacity, not refused.
TEST(TcpExchange, RepliesOfHundredBytesAndTheCallersCapacity) {
  const std::string text(100, 'r');
  const std::string frame = Frame(kSessionKey, "D||||9");
  for (auto params : {LinkParameters::Client(), LinkParameters::Broker()}) {
    FakeServer server({SendBytes(Scramble(GreetingKey, kGreet)), ReadBytes(frame.size()),
                       SendBytes(Scramble(kSessionKey, text))});
    ExchangeResult r = TcpExchange("127.0.0.1", server.Port(), Fast(params),
                                   {ExchangeKind::Request, "D||||9", {}, {}, 0, ""});
    EXPECT_EQ(r.failure, LinkFailure::None);
    EXPECT_EQ(r.reply, text.substr(0, params.replyCapacity));  // 100 for the client, 59 for the broker
  }
}

// A closed connection gives a receive failure with an empty reply. Silence until the receive wait
// ends gives Timeout with the reply "-411".
TEST(TcpExchange, TransportFailuresAreNeverAnEmptySuccess) {
  const std::string frame = Frame(kSessionKey, "D||||9");
  struct FailureCase {
    const char* name;
    std::vector<Step> script;
    LinkFailure expected;
    std::string reply;
  } cases[] = {
      {"closed_before_greeting", {CloseNow()}, LinkFailure::GreetingReceive, ""},
      {"closed_before_reply", {SendBytes(Scramble(GreetingKey, kGreet)), ReadBytes(frame.size()), CloseNow()},
       LinkFailure::ReplyReceive, ""},
      {"never_greets", {HoldUntilPeerCloses()}, LinkFailure::Timeout, "-411"},
      {"never_answers", {SendBytes(Scramble(GreetingKey, kGreet)), HoldUntilPeerCloses()}, LinkFailure::Timeout,
       "-411"},
  };
  LinkParameters p = Fast(LinkParameters::Client());
  // A short wait keeps the two silent cases quick.
  p.receiveWaitMs = 300;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script);
    ExchangeResult r = TcpExchange("127.0.0.1", server.Port(), p, {ExchangeKind::Request, "D||||9", {}, {}, 0, ""});
    EXPECT_EQ(r.failure, c.expected);
    EXPECT_EQ(r.reply, c.reply);
  }
  EXPECT_EQ(ErrorCode(LinkFailure::Timeout), 104);
  EXPECT_EQ(ErrorCode(LinkFailure::ReplyReceive), 103);
}

TEST(TcpExchange, ReceiveWaitsRunOnTheProcessClock) {
  // Under a virtual clock the broker's 40-second wait passes at once and moves the clock on.
  plat::VirtualClock clock(1000);
  // While scoped is alive, the link's waits read the virtual clock that starts at 1000.
  plat::ScopedClock scoped(clock);
  FakeServer server({SendBytes(Scramble(GreetingKey, kGreet)), HoldUntilPeerCloses()});
  LinkParameters p = LinkParameters::Broker();
  p.framePauseMs = 0;
  ExchangeResult r = TcpExchange("127.0.0.1", server.Port(), p, {ExchangeKind::Request, "D||||9", {}, {}, 0, ""});
  EXPECT_EQ(r.failure, LinkFailure::Timeout);
  EXPECT_EQ(r.reply, "-411");
  // The broker's default receive wait is kept here, so the clock must have moved on by at least
  // that much.
  EXPECT_GE(clock.NowMs(), 1000u + 40000u);
}

TEST(TcpExchange, APeerThatClosesWhileWeSendDoesNotKillTheProcess) {
  // Default SIGPIPE disposition: a send on a closed socket would end the process.
  auto old = std::signal(SIGPIPE, SIG_DFL);
  static const auto big = PatternBytes(1000, 5);
  FakeServer server({SendBytes(Scramble(GreetingKey, kGreet)), CloseNow()});
  LinkParameters p = Fast(LinkParameters::Client());
  p.framePauseMs = 100;  // let the close arrive between frames
  ExchangeResult r = TcpExchange("127.0.0.1", server.Port(), p,
                                 {ExchangeKind::Templates, "I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", big, big, 0, ""});
  // Any failure kind is accepted; the test only checks that the process survives and no reply is
  // reported.
  EXPECT_NE(r.failure, LinkFailure::None);
  EXPECT_TRUE(r.reply.empty());
  std::signal(SIGPIPE, old);
}

TEST(TcpExchange, ConnectionFailuresAndBadRequestsMapToTheirCodes) {
  LinkParameters p = Fast(LinkParameters::Client());
  ExchangeRequest req{ExchangeKind::Request, "CACHE||||CACHE", {}, {}, 0, ""};
  // Names under .invalid are reserved and never resolve.
  ExchangeResult r = TcpExchange("no-such-host.invalid", 1, p, req);
  EXPECT_EQ(r.failure, LinkFailure::ServerName);
  EXPECT_EQ(ErrorCode(r.failure), 101);

  uint16_t closedPort;
  {
    FakeServer s({CloseNow()});
    closedPort = s.Port();
    // A connection lets the fake run its script and finish, so its port is closed once s goes out
    // of scope.
    TcpExchange("127.0.0.1", closedPort, p, req);  // lets the fake finish
  }
  r = TcpExchange("127.0.0.1", closedPort, p, req);
  EXPECT_EQ(r.failure, LinkFailure::Connect);
  EXPECT_EQ(ErrorCode(r.failure), 102);

  // These requests are refused before any connection: even on the closed port, the failure is
  // BadRequest, not Connect.
  ExchangeRequest tooLong{ExchangeKind::Request, std::string(304, 'x'), {}, {}, 0, ""};
  EXPECT_EQ(TcpExchange("127.0.0.1", closedPort, p, tooLong).failure, LinkFailure::BadRequest);
  std::vector<uint8_t> huge(1025);
  ExchangeRequest hugeTemplate{ExchangeKind::Templates, "x", huge, huge, 0, ""};
  EXPECT_EQ(TcpExchange("127.0.0.1", closedPort, p, hugeTemplate).failure, LinkFailure::BadRequest);
}

}  // namespace
}  // namespace serverlink
