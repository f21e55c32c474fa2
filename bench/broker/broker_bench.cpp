// The device broker's hot paths: the processing of a best-of-three enrolment
// (three captures rated, the best chosen; the captures themselves are taken
// once from the simulated swipe sensor beforehand and not timed) and one
// identification round trip of the broker's request form against the idserver
// program holding 1,000 enrolled persons (no match: every person compared).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "enrolment.h"
#include "plat/process.h"
#include "ridgext.h"
#include "senctl.h"
#include "serverlink/exchange.h"
#include "store.h"
#include "sim_finger.h"

namespace {

// Captures come from the swipe API's simulated sensor, which serves only where named.
[[maybe_unused]] const bool kSimulatedSensor = setenv("ZYNTANDEM_BACKEND", "simulated", 0) == 0;

using devbroker::EnrolmentSample;

// A swipe of the print captured through sensor control, as the capture worker takes it.
std::vector<uint8_t> Capture(const std::vector<uint8_t>& print) {
  zynSimSetFinger(print.data());
  auto image = std::make_unique<SensorImage>();
  int status = 0;
  if (senctlGetImage(image.get(), &status) != 0) return {};
  return std::vector<uint8_t>(image->pixels, image->pixels + sizeof image->pixels);
}

void OpenSensor() {
  static const bool open = [] {
    devbroker::test::QuickSwipes();
    senctlInit(0x200);
    ridgextInit(0x200);
    return senctlOpenSensor() == 0;
  }();
  (void)open;
}

void BM_EnrolBestOfThree(benchmark::State& state) {
  OpenSensor();
  std::vector<std::vector<uint8_t>> captures;
  for (uint64_t i = 0; i < 3; ++i) captures.push_back(Capture(devbroker::test::Finger(21, i)));
  for (const auto& c : captures)
    if (c.empty()) state.SkipWithError("no capture from the simulated sensor");
  for (auto _ : state) {
    std::array<EnrolmentSample, 3> samples;
    for (size_t i = 0; i < 3; ++i) samples[i] = devbroker::RateSample(captures[i]);
    const int k = devbroker::SelectBest(samples);
    if (k < 0) state.SkipWithError("the three captures were not consistent");
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_EnrolBestOfThree)->Unit(benchmark::kMillisecond);

// The idserver program over a store of `persons` minutia templates (50 synthetic
// fingers taken in turn), for the life of the benchmark.
class Server {
 public:
  explicit Server(int persons) : dir_(std::filesystem::temp_directory_path() / ("broker-bench-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::vector<idserver::Template> fingers;
    for (uint64_t seed = 100; seed < 150; ++seed) {
      const EnrolmentSample s = devbroker::RateSample(devbroker::test::Finger(seed, 0));
      if (s.count >= 10)
        fingers.push_back({idserver::TemplateKind::Minutia, std::vector<uint8_t>(s.block.begin(), s.block.end()), s.count});
    }
    std::vector<idserver::Person> list;
    for (int i = 0; i < persons && !fingers.empty(); ++i) {
      const auto& t = fingers[static_cast<size_t>(i) % fingers.size()];
      std::string id = "P";
      id += std::to_string(i);
      list.push_back({id, 1, 1, t, t});
    }
    idserver::Store((dir_ / "p.db").string()).InsertAll(list);
    std::string error;
    process_ = plat::Process::Start({IDSERVER_PROGRAM,
                                     {"--port", "0", "--port-file", (dir_ / "port").string(), "--database",
                                      (dir_ / "p.db").string(), "--log", "/dev/null", "--no-local"},
                                     {}},
                                    &error);
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(dir_ / "port") >> port_;
  }
  ~Server() {
    ::kill(process_.Id(), SIGTERM);
    process_.Wait(10000);
    std::filesystem::remove_all(dir_);
  }
  uint16_t Port() const { return port_; }

 private:
  std::filesystem::path dir_;
  plat::Process process_;
  uint16_t port_ = 0;
};

// Argument: the pause before each text frame (50 ms in the protocol, 0 for the work alone).
void BM_IdentificationRoundTrip1000(benchmark::State& state) {
  OpenSensor();
  Server server(1000);
  if (server.Port() == 0) state.SkipWithError("the idserver program did not start");
  serverlink::LinkParameters p = serverlink::LinkParameters::Broker();
  p.framePauseMs = static_cast<uint32_t>(state.range(0));
  const EnrolmentSample probe = devbroker::RateSample(devbroker::test::Finger(7, 0));  // never enrolled
  const serverlink::ExchangeRequest request{serverlink::ExchangeKind::Identification, "", probe.block, {}, probe.count,
                                            "1"};
  for (auto _ : state) {
    const auto r = serverlink::TcpExchange("127.0.0.1", server.Port(), p, request);
    if (r.reply != "-1") state.SkipWithError(("unexpected reply " + r.reply).c_str());
  }
}
BENCHMARK(BM_IdentificationRoundTrip1000)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
