// Identification requests against the identification server stand-in: the
// round trip over TCP and over the LOCAL route to the idserver program, and
// the identification itself (ridgematch over every enrolled person) against
// stores of 1,000 and 10,000 persons.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "contract.h"
#include "temp_folder.h"
#include "fptools/engine.h"
#include "local_server.h"
#include "plat/process.h"
#include "sample_data.h"
#include "serverlink/exchange.h"
#include "serverlink/local_route.h"

namespace {

using serverlink::ExchangeKind;
using serverlink::ExchangeRequest;
using serverlink::LinkParameters;

struct Sample {
  std::string finger;  // database and finger, e.g. "DB3_B/110"
  idserver::Template block;
};

// Templates of the sample prints: the broker's 500-byte blocks with their
// counts (ridge engine), or the capture client's engine templates.
const std::vector<Sample>& Samples(idserver::TemplateKind kind) {
  static std::vector<Sample> cache[2];
  std::vector<Sample>& out = cache[static_cast<int>(kind)];
  if (!out.empty()) return out;
  const bool minutia = kind == idserver::TemplateKind::Minutia;
  auto engine = fptools::CreateEngine(minutia ? "ridge" : "client");
  for (const char* db : {"DB1_B", "DB3_B"})
    for (int finger = 101; finger <= 110; ++finger)
      for (int impression = 1; impression <= 8; ++impression) {
        std::string error;
        const std::string name = std::string(db) + "/" + std::to_string(finger);
        auto image = fptools::LoadImage(
            bench_data::SampleFolder() + "/" + name + "_" + std::to_string(impression) + ".tif", 500, &error);
        fptools::Template t;
        if (image.Empty() || !engine->Extract(fptools::PrepareImage(image, *engine), t, error)) continue;
        idserver::Template tmpl{kind, t, 0};
        if (minutia) {
          tmpl.bytes.assign(500, 0);
          std::copy(t.begin(), t.end(), tmpl.bytes.begin());
          tmpl.count = static_cast<int32_t>(t.size() / 6);
        }
        out.push_back(Sample{name, std::move(tmpl)});
      }
  return out;
}

// True when the samples hold more than one finger: the probe's and the enrolled ones.
bool SamplesReady(idserver::TemplateKind kind) {
  const auto& samples = Samples(kind);
  return !samples.empty() && samples.front().finger != samples.back().finger;
}

// The probe: the last sample; no impression of its finger is ever enrolled.
const idserver::Template& Probe(idserver::TemplateKind kind) { return Samples(kind).back().block; }

std::vector<idserver::Person> Persons(int n, idserver::TemplateKind kind) {
  const auto& samples = Samples(kind);
  std::vector<const idserver::Template*> usable;
  for (const Sample& s : samples)
    if (s.finger != samples.back().finger) usable.push_back(&s.block);
  std::vector<idserver::Person> persons;
  for (int i = 0; i < n; ++i) {
    const auto& t = *usable[static_cast<size_t>(i) % usable.size()];
    persons.push_back(idserver::Person{"P" + std::to_string(i), 1, 2, t, t});
  }
  return persons;
}

// The idserver program over a store of `persons`, for the life of the benchmark.
class ServerProcess {
 public:
  explicit ServerProcess(int persons) : dir_(TempFolder("idserver-bench")), suffix_("-bench-" + std::to_string(getpid())) {
    idserver::Store(dir_.string() + "/p.db").InsertAll(Persons(persons, idserver::TemplateKind::Minutia));
    std::string error;
    process_ = plat::Process::Start({IDSERVER_PROGRAM,
                                     {"--port", "0", "--port-file", (dir_ / "port").string(), "--database",
                                      (dir_ / "p.db").string(), "--log", "/dev/null", "--name-suffix", suffix_},
                                     {}},
                                    &error);
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(dir_ / "port") >> port_;
  }
  ~ServerProcess() {
    ::kill(process_.Id(), SIGTERM);
    process_.Wait(10000);
    std::filesystem::remove_all(dir_);
  }
  uint16_t Port() const { return port_; }
  const std::string& Suffix() const { return suffix_; }

 private:
  std::filesystem::path dir_;
  std::string suffix_;
  plat::Process process_;
  uint16_t port_ = 0;
};

ExchangeRequest IdentifyRequest() {
  const auto& p = Probe(idserver::TemplateKind::Minutia);
  return ExchangeRequest{ExchangeKind::Identification, "", p.bytes, {}, p.count, "1"};
}

// Argument: the pause before each text frame (50 ms in the protocol, 0 for the transport alone).
void BM_TcpIdentificationRoundTrip(benchmark::State& state) {
  if (!SamplesReady(idserver::TemplateKind::Minutia)) return state.SkipWithError(bench_data::MissingSamples().c_str());
  ServerProcess server(10);
  LinkParameters p = LinkParameters::Broker();
  p.framePauseMs = static_cast<uint32_t>(state.range(0));
  const ExchangeRequest request = IdentifyRequest();
  for (auto _ : state) {
    auto r = serverlink::TcpExchange("127.0.0.1", server.Port(), p, request);
    if (r.reply != "-1") state.SkipWithError(("unexpected reply " + r.reply).c_str());
  }
}
BENCHMARK(BM_TcpIdentificationRoundTrip)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_LocalIdentificationRoundTrip(benchmark::State& state) {
  if (!SamplesReady(idserver::TemplateKind::Minutia)) return state.SkipWithError(bench_data::MissingSamples().c_str());
  ServerProcess server(10);
  serverlink::LocalRoute route(idserver::WithSuffix(LinkParameters::Broker(), server.Suffix()));
  const ExchangeRequest request = IdentifyRequest();
  for (auto _ : state) {
    auto r = route.Exchange(request);
    if (r.reply != "-1") state.SkipWithError(("unexpected reply " + r.reply).c_str());
  }
}
BENCHMARK(BM_LocalIdentificationRoundTrip)->Unit(benchmark::kMillisecond);

// Identification inside the server: every enrolled person compared, no match.
// Arguments: persons, template kind (0 client engine, 1 ridgematch).
void BM_IdentifyAgainstStore(benchmark::State& state) {
  const int persons = static_cast<int>(state.range(0));
  const auto kind = static_cast<idserver::TemplateKind>(state.range(1));
  if (!SamplesReady(kind)) return state.SkipWithError(bench_data::MissingSamples().c_str());
  auto dir = TempFolder("idserver-bench-store");
  idserver::Store(dir.string() + "/p.db").InsertAll(Persons(persons, kind));
  std::FILE* devnull = std::fopen("/dev/null", "w");
  idserver::RequestLog log(devnull);
  idserver::Contract contract(std::make_unique<idserver::Store>(dir.string() + "/p.db"), idserver::MakeEngineMatcher(),
                              idserver::MakeMinutiaMatcher(), log);
  const idserver::ServerRequest request{"bench", "A||||500||||27||||1", Probe(kind), Probe(kind)};
  for (auto _ : state) {
    std::string reply = contract.Handle(request);
    if (reply != "-1") state.SkipWithError(("unexpected reply " + reply).c_str());
  }
  state.SetLabel(kind == idserver::TemplateKind::Engine ? "client engine" : "ridgematch");
  state.counters["persons/s"] = benchmark::Counter(static_cast<double>(persons) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
  std::fclose(devnull);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IdentifyAgainstStore)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
