// Templates extracted from real prints, enrolled, identified and verified by the
// idserver program: minutia templates with ridgematch over the broker's forms,
// engine templates with the client matching engine over the client's forms.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fptools/engine.h"
#include "local_server.h"
#include "plat/process.h"
#include "serverlink/exchange.h"
#include "serverlink/local_route.h"

namespace idserver {
namespace {

using serverlink::ExchangeKind;
using serverlink::LinkParameters;

// Loads the named print from the FVC2002 DB1_B set at 500 dpi, prepares it for the engine named by
// `engineName` and extracts its template. A load or extraction failure is recorded as a test
// failure, but the possibly empty template is still returned, so the calling test goes on.
fptools::Template ExtractWith(const std::string& engineName, const std::string& print) {
  auto engine = fptools::CreateEngine(engineName);
  std::string error;
  fptools::GreyImage image =
      fptools::LoadImage(std::string(FP_SHARED_DATA) + "/fvc2002/DB1_B/" + print + ".tif", 500, &error);
  EXPECT_FALSE(image.Empty()) << error;
  fptools::Template t;
  EXPECT_TRUE(engine->Extract(fptools::PrepareImage(image, *engine), t, error)) << error;
  return t;
}

struct Block {
  // Always 500 bytes: the extracted template is copied to the front and the rest stays zero.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(500);  // the broker's TemplateBlock
  int32_t count = 0;
};

Block Extract(const std::string& print) {
  fptools::Template t = ExtractWith("ridge", print);
  Block b;
  std::copy(t.begin(), t.end(), b.bytes.begin());
  // Six bytes per minutia, so a 150-byte template gives a count of 25; any remainder is dropped by
  // the integer division.
  b.count = static_cast<int32_t>(t.size() / 6);
  return b;
}

// The idserver program on a fresh store, its LOCAL names made private.
class Server : public ::testing::Test {
 protected:
  // The test name and process id in `suffix_` keep both the temporary folder and the server's
  // LOCAL names apart from other tests and from parallel runs of this binary.
  void SetUp() override {
    suffix_ = std::string("-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
              std::to_string(getpid());
    dir_ = std::filesystem::temp_directory_path() / ("idserver-engines" + suffix_);
    std::filesystem::create_directories(dir_);
    std::string error;
    // Port 0 lets the server choose a free port, which it writes to the port file once it is ready
    // to serve.
    server_ = plat::Process::Start(
        {IDSERVER_PROGRAM,
         {"--port", "0", "--port-file", (dir_ / "port").string(), "--database", (dir_ / "p.db").string(), "--log",
          (dir_ / "log").string(), "--name-suffix", suffix_},
         {}},
        &error);
    ASSERT_TRUE(server_.Valid()) << error;
    // Polls up to 500 times at 10 ms, about five seconds, for the port file to appear.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(dir_ / "port") >> port_;
    // A port still at 0 means the file never appeared or held no number, so the server did not
    // become ready.
    ASSERT_NE(port_, 0);
  }
  // SIGTERM asks for an orderly stop, and the folder is removed only after the wait of up to 10
  // seconds.
  void TearDown() override {
    ::kill(server_.Id(), SIGTERM);
    EXPECT_EQ(server_.Wait(10000), plat::Process::WaitResult::Exited);
    std::filesystem::remove_all(dir_);
  }
  std::string suffix_;
  std::filesystem::path dir_;
  plat::Process server_;
  uint16_t port_ = 0;
};

#ifdef IDSERVER_HAS_RIDGEMATCH
TEST_F(Server, BrokerTemplatesAreIdentifiedAndVerifiedWithRidgematch) {
  const uint16_t port = port_;
  const std::string suffix = suffix_;
  // The TCP route takes the broker's parameters without the suffix; only the LOCAL route needs it
  // to reach this test's server.
  LinkParameters tcp = LinkParameters::Broker();
  tcp.framePauseMs = 0;
  LinkParameters local = WithSuffix(LinkParameters::Broker(), suffix);
  serverlink::LocalRoute route(local);

  const Block a1 = Extract("101_1"), b1 = Extract("105_1");
  auto enrol = [&](const std::string& id, const Block& b) {
    return serverlink::TcpExchange("127.0.0.1", port, tcp,
                                   {ExchangeKind::Templates, "E||||" + id + "||||1L.jpg<>1||||1R.jpg<>1", b.bytes,
                                    b.bytes, b.count, ""})
        .reply;
  };
  EXPECT_EQ(enrol("A", a1), "SUCCESS");
  EXPECT_EQ(enrol("B", b1), "SUCCESS");
  EXPECT_EQ(enrol("A2", a1), "-1000");  // the same print is registered already

  auto identifyTcp = [&](const Block& b) {
    return serverlink::TcpExchange("127.0.0.1", port, tcp, {ExchangeKind::Identification, "", b.bytes, {}, b.count, "1"})
        .reply;
  };
  auto identifyLocal = [&](const Block& b) {
    return route.Exchange({ExchangeKind::Identification, "", b.bytes, {}, b.count, "1"}).reply;
  };
  // Identification answers with the id of the enrolled person whose template matches, over TCP and
  // LOCAL alike.
  EXPECT_EQ(identifyTcp(a1), "A");
  EXPECT_EQ(identifyTcp(b1), "B");
  EXPECT_EQ(identifyLocal(a1), "A");
  const std::string verifyA = "V||||A||||AL.jpg<>2<>3<>500||||AR.jpg<>2<>3<>500";
  EXPECT_EQ(route.Exchange({ExchangeKind::Templates, verifyA, a1.bytes, a1.bytes, a1.count, ""}).reply, "A");
  // Verifying person A with B's print fails, so the answer depends on the templates and not only
  // on the id.
  EXPECT_EQ(route.Exchange({ExchangeKind::Templates, verifyA, b1.bytes, b1.bytes, b1.count, ""}).reply,
            "Verification Failed!!!");
}
#endif

#ifdef IDSERVER_HAS_CLIENTENGINE
TEST_F(Server, EngineTemplatesAreIdentifiedAndVerifiedWithTheClientEngine) {
  LinkParameters tcp = LinkParameters::Client();
  tcp.framePauseMs = 0;
  serverlink::LocalRoute route(WithSuffix(LinkParameters::Client(), suffix_));
  const fptools::Template a1 = ExtractWith("client", "101_1"), a2 = ExtractWith("client", "102_1"),
                          b1 = ExtractWith("client", "105_1"), c1 = ExtractWith("client", "108_1");
  // Each template must fit within 1024 bytes, the largest size a template header frame may state.
  for (const auto* t : {&a1, &a2, &b1, &c1}) ASSERT_LE(t->size(), 1024u);
  auto ask = [&](ExchangeKind kind, const std::string& text, const fptools::Template& l, const fptools::Template& r) {
    return serverlink::TcpExchange("127.0.0.1", port_, tcp, {kind, text, l, r, 0, "7"}).reply;
  };
  EXPECT_EQ(ask(ExchangeKind::Templates, "E||||1001||||1L.jpg<>1||||1R.jpg<>2", a1, a2), "SUCCESS");
  EXPECT_EQ(ask(ExchangeKind::Confirmed, "E||||1002||||1L.jpg<>0||||1R.jpg<>0", b1, b1), "SUCCESS");
  // c1 is new, but a2 is already enrolled as the right print of 1001, so the whole enrolment is
  // refused with -1000.
  EXPECT_EQ(ask(ExchangeKind::Templates, "E||||1003||||1L.jpg<>0||||1R.jpg<>0", c1, a2), "-1000");
  const std::string identify = "I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500";
  EXPECT_EQ(ask(ExchangeKind::Templates, identify, a2, a2), "1001");
  // c1 was never enrolled, so identification answers -1.
  EXPECT_EQ(ask(ExchangeKind::Templates, identify, c1, c1), "-1");
  EXPECT_EQ(ask(ExchangeKind::Identification, "", b1, {}), "1002");  // the scan dialog's identification frame
  // An identification frame over LOCAL finds 1001 from a1, its enrolled left print.
  EXPECT_EQ(route.Exchange({ExchangeKind::Identification, "", a1, {}, 0, "7"}).reply, "1001");
  const std::string verify = "V||||1002||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500";
  EXPECT_EQ(route.Exchange({ExchangeKind::Templates, verify, b1, b1, 0, ""}).reply, "1002");
  EXPECT_EQ(route.Exchange({ExchangeKind::Templates, verify, c1, c1, 0, ""}).reply, "Verification Failed!!!");
}
#endif

}  // namespace
}  // namespace idserver
