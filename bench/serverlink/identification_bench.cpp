// Identification at scale in the identification server stand-in: galleries of
// 1,000 and 10,000 synthetic fingers (one finger per person, enrolled from its
// first impression), client engine templates.
//  - BM_Identify: one identification of a never-enrolled probe (every person
//    compared) with 1, 2, 4 and 8 searching threads.
//  - BM_VerifyBesideIdentifications: a verification while other threads keep
//    identifying.
//  - BM_DecisionRule: mated probes (second impressions of enrolled fingers) and
//    never-enrolled probes searched under the 1:1 decision alone and under the
//    server's search rule; counters give the rates.
// The synthetic templates come from engine_fingers.h.
#include <benchmark/benchmark.h>
#include <clientengine/engine.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "contract.h"
#include "engine_fingers.h"
#include "temp_folder.h"
#include "fpsynth/synth.h"
#include "search_pool.h"

namespace {

constexpr int kLargest = benchfingers::kLargest;  // enrolled fingers of the largest gallery
constexpr int kOutsiders = benchfingers::kOutsiders;  // fingers never enrolled, after the enrolled ones
constexpr int kMatedProbes = 300;

using Bytes = benchfingers::Bytes;
using benchfingers::FingerTemplates;
using benchfingers::Fingers;

idserver::Template EngineTemplate(const Bytes& b) { return idserver::Template{idserver::TemplateKind::Engine, b, 0}; }

// A contract over a store of the first `persons` fingers.
class Server {
 public:
  Server(int persons, size_t searchThreads)
      : dir_(TempFolder("idserver-bench-" + std::to_string(persons))), log_(std::fopen("/dev/null", "w")),
        requestLog_(log_) {
    EngineInitialize();
    const auto& fingers = Fingers();
    std::vector<idserver::Person> people;
    for (int i = 0; i < persons; ++i)
      if (!fingers[i].first.empty())
        people.push_back(idserver::Person{"P" + std::to_string(i), 1, 1, EngineTemplate(fingers[i].first),
                                          EngineTemplate(fingers[i].first)});
    idserver::Store(dir_.string() + "/p.db").InsertAll(people);
    contract_ = std::make_unique<idserver::Contract>(std::make_unique<idserver::Store>(dir_.string() + "/p.db"),
                                                     idserver::MakeEngineMatcher(), idserver::MakeMinutiaMatcher(),
                                                     requestLog_, false, searchThreads);
  }
  ~Server() {
    contract_.reset();
    std::fclose(log_);
    std::filesystem::remove_all(dir_);
    EngineFinalize();
  }
  std::string Identify(const Bytes& probe) {
    return contract_->Handle({"bench", "A||||" + std::to_string(probe.size()) + "||||7", EngineTemplate(probe),
                              EngineTemplate(probe)});
  }
  std::string Verify(const std::string& id, const Bytes& probe) {
    return contract_->Handle({"bench", "V||||" + id + "||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500",
                              EngineTemplate(probe), EngineTemplate(probe)});
  }

 private:
  std::filesystem::path dir_;
  std::FILE* log_;
  idserver::RequestLog requestLog_;
  std::unique_ptr<idserver::Contract> contract_;
};

// The first outsider with a template: never enrolled, so every person is compared.
const Bytes& OutsiderProbe() {
  for (int i = kLargest; i < kLargest + kOutsiders; ++i)
    if (!Fingers()[i].first.empty()) return Fingers()[i].first;
  return Fingers()[kLargest].first;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Arguments: persons, searching threads (the caller and its helpers).
void BM_Identify(benchmark::State& state) {
  const int persons = static_cast<int>(state.range(0));
  Server server(persons, static_cast<size_t>(state.range(1)));
  const Bytes& probe = OutsiderProbe();
  const double cpuBefore = ProcessCpuSeconds();
  for (auto _ : state) benchmark::DoNotOptimize(server.Identify(probe));
  // Processor time of every thread: what the search costs whatever else the machine runs.
  state.counters["cpu_ms/search"] = (ProcessCpuSeconds() - cpuBefore) * 1000 / static_cast<double>(state.iterations());
  state.counters["comparisons/s"] =
      benchmark::Counter(static_cast<double>(persons) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Identify)
    ->ArgsProduct({{1000, 10000}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A verification of an enrolled person while `range(0)` other threads keep
// identifying over 10,000 persons.
void BM_VerifyBesideIdentifications(benchmark::State& state) {
  Server server(kLargest, 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> identifying;
  for (int t = 0; t < state.range(0); ++t)
    identifying.emplace_back([&] {
      while (!stop) server.Identify(OutsiderProbe());
    });
  int person = 0;
  while (Fingers()[person].first.empty() || Fingers()[person].second.empty()) ++person;
  for (auto _ : state)
    if (server.Verify("P" + std::to_string(person), Fingers()[person].first) != "P" + std::to_string(person))
      state.SkipWithError("verification failed");
  stop = true;
  for (auto& t : identifying) t.join();
}
BENCHMARK(BM_VerifyBesideIdentifications)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The best person of one probe over the first `persons` fingers, and how many
// comparisons matched under the 1:1 decision.
struct SearchResult {
  int best = -1, score = 0;
  int matched = 0;
};

struct Scored {
  std::unique_ptr<idserver::TemplateMatcher> matcher = idserver::MakeEngineMatcher();
  std::vector<std::shared_ptr<const idserver::PreparedTemplate>> gallery;
  idserver::SearchPool pool{idserver::SearchPool::DefaultHelpers()};
  std::map<int, long> impostorScores;  // matched impostor comparisons by score (tens)
  long impostorComparisons = 0;

  explicit Scored(int persons) {
    for (int i = 0; i < persons; ++i)
      gallery.push_back(Fingers()[i].first.empty() ? nullptr : matcher->Prepare(EngineTemplate(Fingers()[i].first)));
  }
  SearchResult Search(const Bytes& probeBytes, int mate) {
    auto probe = matcher->Prepare(EngineTemplate(probeBytes));
    std::vector<SearchResult> parts(gallery.size());
    std::vector<std::vector<int>> impostors(gallery.size());
    const size_t chunk = pool.ChunkFor(gallery.size());
    pool.ForEachChunk(gallery.size(), chunk, [&](size_t index, size_t begin, size_t end) {
      SearchResult& r = parts[index];
      for (size_t i = begin; i < end; ++i) {
        if (!gallery[i]) continue;
        const idserver::MatchOutcome m = matcher->Compare(*probe, *gallery[i]);
        if (!m.match) continue;
        ++r.matched;
        if (static_cast<int>(i) != mate) impostors[index].push_back(m.score);
        if (m.score > r.score) r = SearchResult{static_cast<int>(i), m.score, r.matched};
      }
    });
    SearchResult all;
    for (size_t k = 0; k < parts.size(); ++k) {
      all.matched += parts[k].matched;
      if (parts[k].score > all.score) all.best = parts[k].best, all.score = parts[k].score;
      for (int score : impostors[k]) ++impostorScores[score / 10 * 10];
    }
    impostorComparisons += static_cast<long>(gallery.size()) - (mate >= 0 ? 1 : 0);
    return all;
  }
};

// Mated probes (second impressions of enrolled fingers) and never-enrolled
// probes over galleries of 1,000 and 10,000: the rates under the 1:1 decision
// alone and under the server's search rule, and the 1:1 false-match rate.
void BM_DecisionRule(benchmark::State& state) {
  EngineInitialize();
  const int persons = static_cast<int>(state.range(0));
  Scored scored(persons);
  const int required = scored.matcher->SearchThreshold(static_cast<size_t>(persons));
  struct Rate {
    int tried = 0, right = 0, wrong = 0;
  } mated1, matedN, outsiders1, outsidersN;
  for (auto _ : state) {
    for (int n = 0; n < kMatedProbes; ++n) {
      const int finger = static_cast<int>(static_cast<long>(n) * persons / kMatedProbes);
      const FingerTemplates& f = Fingers()[finger];
      if (f.first.empty() || f.second.empty()) continue;
      const SearchResult r = scored.Search(f.second, finger);
      for (Rate* rate : {&mated1, &matedN}) {
        ++rate->tried;
        if (r.best < 0 || (rate == &matedN && r.score < required)) continue;
        ++(r.best == finger ? rate->right : rate->wrong);
      }
    }
    for (int i = kLargest; i < kLargest + kOutsiders; ++i) {
      if (Fingers()[i].first.empty()) continue;
      const SearchResult r = scored.Search(Fingers()[i].first, -1);
      ++outsiders1.tried, ++outsidersN.tried;
      if (r.best >= 0) ++outsiders1.wrong;
      if (r.best >= 0 && r.score >= required) ++outsidersN.wrong;
    }
  }
  auto percent = [](int part, int whole) { return 100.0 * part / std::max(1, whole); };
  long impostorMatches = 0;
  for (const auto& [score, count] : scored.impostorScores) impostorMatches += count;
  state.counters["FMR_1to1_%"] = 100.0 * static_cast<double>(impostorMatches) / std::max(1L, scored.impostorComparisons);
  state.counters["required"] = required;
  state.counters["TPIR_1to1_%"] = percent(mated1.right, mated1.tried);
  state.counters["TPIR_rule_%"] = percent(matedN.right, matedN.tried);
  state.counters["wrong_1to1"] = mated1.wrong;
  state.counters["wrong_rule"] = matedN.wrong;
  state.counters["FPIR_1to1_%"] = percent(outsiders1.wrong, outsiders1.tried);
  state.counters["FPIR_rule_%"] = percent(outsidersN.wrong, outsidersN.tried);
  // The tail of the impostor scores that matched, for the rule's constants.
  std::string tail;
  for (const auto& [score, count] : scored.impostorScores) tail += std::to_string(score) + ":" + std::to_string(count) + " ";
  state.SetLabel("impostor scores by tens " + tail);
  EngineFinalize();
}
BENCHMARK(BM_DecisionRule)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
