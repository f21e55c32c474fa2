// Minutia templates extracted from real prints, enrolled, identified and
// verified by the idserver program with ridgematch, over TCP and the broker's
// LOCAL route.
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

// Always 500 bytes, zero past the extracted template, with the minutia count kept beside it.
struct Block {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(500);  // the broker's TemplateBlock
  int32_t count = 0;
};

// Extracts a ridge template from an FVC2002 DB1_B print at 500 dpi. Failures are recorded as test
// failures, and the test goes on with whatever was extracted.
Block Extract(const std::string& name) {
  auto engine = fptools::CreateEngine("ridge");
  std::string error;
  fptools::GreyImage image =
      fptools::LoadImage(std::string(FP_SHARED_DATA) + "/fvc2002/DB1_B/" + name + ".tif", 500, &error);
  EXPECT_FALSE(image.Empty()) << error;
  fptools::Template t;
  EXPECT_TRUE(engine->Extract(fptools::PrepareImage(image, *engine), t, error)) << error;
  Block b;
  std::copy(t.begin(), t.end(), b.bytes.begin());
  // Six bytes per minutia, so a 180-byte template gives a count of 30.
  b.count = static_cast<int32_t>(t.size() / 6);
  return b;
}

TEST(RidgeEndToEnd, BrokerTemplatesAreIdentifiedAndVerified) {
  // The process id keeps the folder and the LOCAL names apart from other runs of this binary.
  const std::string suffix = "-ridge-" + std::to_string(getpid());
  auto dir = std::filesystem::temp_directory_path() / ("idserver-ridge" + suffix);
  std::filesystem::create_directories(dir);
  std::string error;
  // Port 0 lets the server pick a free port, which it writes to the port file when ready; the loop
  // below waits up to five seconds for that file.
  plat::Process server = plat::Process::Start(
      {IDSERVER_PROGRAM,
       {"--port", "0", "--port-file", (dir / "port").string(), "--database", (dir / "p.db").string(), "--log",
        (dir / "log").string(), "--name-suffix", suffix},
       {}},
      &error);
  ASSERT_TRUE(server.Valid()) << error;
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  uint16_t port = 0;
  std::ifstream(dir / "port") >> port;
  // A zero port means the server never wrote a usable port file.
  ASSERT_NE(port, 0);

  LinkParameters tcp = LinkParameters::Broker();
  tcp.framePauseMs = 0;
  // Only the LOCAL parameters carry the suffix, so the route reaches this server's names; TCP
  // needs just the port.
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
  // Each print identifies the person it was enrolled under, over TCP and LOCAL alike.
  EXPECT_EQ(identifyTcp(a1), "A");
  EXPECT_EQ(identifyTcp(b1), "B");
  EXPECT_EQ(identifyLocal(a1), "A");
  const std::string verifyA = "V||||A||||AL.jpg<>2<>3<>500||||AR.jpg<>2<>3<>500";
  EXPECT_EQ(route.Exchange({ExchangeKind::Templates, verifyA, a1.bytes, a1.bytes, a1.count, ""}).reply, "A");
  // Verifying A with B's print fails, so the result depends on the templates and not on the id.
  EXPECT_EQ(route.Exchange({ExchangeKind::Templates, verifyA, b1.bytes, b1.bytes, b1.count, ""}).reply,
            "Verification Failed!!!");

  ::kill(server.Id(), SIGTERM);
  // The server, stopped with SIGTERM, must exit within 10 seconds; the folder is removed
  // afterwards.
  EXPECT_EQ(server.Wait(10000), plat::Process::WaitResult::Exited);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace idserver
