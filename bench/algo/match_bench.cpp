// Verification at 20, 40 and 60 minutiae with rotation settings 1 and 5 (the
// same pair again and again, and templates in turn), of real prints' templates
// in turn (extracted here, and another vendor's ISO records), and the
// selection of the best of three samples.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fvc_images.h"
#include "ridgematch.h"
#include "ridgext.h"
#include "sample_data.h"
#include "synthetic_templates.h"

namespace {

using ridge::testing::Impression;
using ridge::testing::Plain;
using ridge::testing::Scrambled;
using ridge::testing::SpreadMinutiae;

// The same pair at every call (each side's geometry kept from the first).
// range(0): minutiae, range(1): rotation setting, range(2): 1 genuine, 0 impostor.
void BM_VerifyMinutiae(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ridgematchAllowableRotate(static_cast<int>(state.range(1)));
  ridgematchSecurityLevel(3);
  const auto a = SpreadMinutiae(n, 1);
  const auto b = state.range(2) ? Impression(a, 2, 6, -4) : SpreadMinutiae(n, 3);
  const auto sa = Scrambled(a), sb = Scrambled(b);
  for (auto _ : state) benchmark::DoNotOptimize(ridgematchVerifyMinutiae(sa.data(), n, sb.data(), n));
  ridgematchAllowableRotate(5);
}
BENCHMARK(BM_VerifyMinutiae)
    ->ArgsProduct({{20, 40, 60}, {1, 5}, {0, 1}})
    ->ArgNames({"minutiae", "rotation", "genuine"})
    ->Unit(benchmark::kMicrosecond);

// Sixteen templates of each side, compared so that no call meets the template
// of the previous one at either side: a matcher thread keeps the geometry of
// the last template it saw at each side, which this leaves unused.
// range(0): minutiae, range(1): rotation setting, range(2): 1 genuine, 0 impostor;
// range(3): 0 every pair new, 1 the fixed side the same (one probe against many
// references, as a 1:N search through the library compares them), 2 the turned
// side the same (as the identification server compares them).
void BM_VerifyMinutiaeInTurn(benchmark::State& state) {
  constexpr int kTemplates = 16;
  const int n = static_cast<int>(state.range(0));
  const int kept = static_cast<int>(state.range(3));
  ridgematchAllowableRotate(static_cast<int>(state.range(1)));
  ridgematchSecurityLevel(3);
  // Genuine: impressions of one finger where a side is kept, else each pair its own finger.
  const bool genuine = state.range(2) != 0;
  std::vector<std::vector<uint8_t>> fixed, turned;
  for (int k = 0; k < kTemplates; ++k) {
    const auto a = SpreadMinutiae(n, 1 + 10 * (genuine && kept ? 0 : k));
    fixed.push_back(Scrambled(genuine && kept == 2 ? Impression(a, 40 + k, -3, 2) : a));
    turned.push_back(Scrambled(genuine ? Impression(a, 2 + k, 6, -4) : SpreadMinutiae(n, 3 + 10 * k)));
  }
  int call = 0;
  for (auto _ : state) {
    const int f = kept == 1 ? 0 : call % kTemplates;
    const int t = kept == 2 ? 0 : (genuine ? call : call * 7 + 3) % kTemplates;
    benchmark::DoNotOptimize(ridgematchVerifyMinutiae(fixed[f].data(), n, turned[t].data(), n));
    ++call;
  }
  ridgematchAllowableRotate(5);
}
BENCHMARK(BM_VerifyMinutiaeInTurn)
    ->ArgsProduct({{40, 60}, {5}, {0, 1}, {0, 1, 2}})
    ->ArgNames({"minutiae", "rotation", "genuine", "kept"})
    ->Unit(benchmark::kMicrosecond);

// One template of a real print: its finger and its scrambled records.
struct PrintTemplate {
  int finger = 0;
  std::vector<uint8_t> bytes;
  int n = 0;
};

// Templates of the 80 prints of FVC 2002 DB1_B and the 80 of DB3_B, up to
// `most` minutiae each, as the export extracts them.
std::vector<PrintTemplate> ExtractedTemplates(int most) {
  ridgextInit(SENSOR_FLAG_SWIPE_S1);
  std::vector<PrintTemplate> templates;
  for (const auto& print : ridge::testing::LoadPrints(8)) {
    PrintTemplate t{print.finger, std::vector<uint8_t>(6 * most), 0};
    t.n = ridgextGetMinutiae(&print.image, t.bytes.data(), most);
    if (t.n >= 4) templates.push_back(std::move(t));
  }
  return templates;
}

// The templates of another vendor's ISO records of the DB3_B prints, read
// through the export's conversion.
std::vector<PrintTemplate> IsoTemplates() {
  ridgextInit(SENSOR_FLAG_SWIPE_S1);
  std::vector<PrintTemplate> templates;
  for (int finger = 101; finger <= 110; ++finger)
    for (int impression = 1; impression <= 8; ++impression) {
      std::ifstream in(bench_data::SampleFolder("iso-foreign") + "/" + std::to_string(finger) + "_" +
                           std::to_string(impression) + ".iso",
                       std::ios::binary);
      const std::vector<char> record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      void* entries = nullptr;
      int count = 0;
      if (record.empty() || ridgextChangeFormat(&entries, record.data(), 2, &count) < 0) continue;
      const auto* views = static_cast<const TemplateEntry*>(entries);
      if (count > 0 && views[0].count >= 4)
        templates.push_back({finger, std::vector<uint8_t>(views[0].minutiae, views[0].minutiae + 6 * views[0].count),
                             views[0].count});
      ridgextReleaseChangedData(entries, 2, count);
    }
  return templates;
}

using Pairs = std::vector<std::pair<int, int>>;

// A fixed shuffle (the same order on every run), so that consecutive calls
// share neither side.
void Shuffle(Pairs& pairs, size_t& r) {
  for (size_t k = pairs.size() - 1; k > 0; --k) {
    r = r * 6364136223846793005u + 1442695040888963407u;
    std::swap(pairs[k], pairs[(r >> 33) % (k + 1)]);
  }
}

// Times the pairs in turn at rotation setting 5 and level 3.
void VerifyInTurn(benchmark::State& state, const std::vector<PrintTemplate>& templates, const Pairs& pairs) {
  ridgematchAllowableRotate(5);
  ridgematchSecurityLevel(3);
  size_t call = 0, matches = 0;
  for (auto _ : state) {
    const auto [a, b] = pairs[call++ % pairs.size()];
    matches += ridgematchVerifyMinutiae(templates[a].bytes.data(), templates[a].n, templates[b].bytes.data(),
                                        templates[b].n) == 1;
  }
  double minutiae = 0;
  for (const PrintTemplate& t : templates) minutiae += t.n;
  state.counters["matched"] = static_cast<double>(matches) / static_cast<double>(call);
  state.counters["minutiae"] = minutiae / static_cast<double>(templates.size());
}

// Every genuine (two impressions of one finger) or impostor pair of the
// templates, compared in a fixed shuffled order.
// `folder`: the sample data they come from.
void VerifyPairsInTurn(benchmark::State& state, const std::vector<PrintTemplate>& templates, bool genuine,
                       const char* folder) {
  Pairs pairs;
  for (size_t a = 0; a < templates.size(); ++a)
    for (size_t b = 0; b < templates.size(); ++b)
      if (a != b && (templates[a].finger == templates[b].finger) == genuine)
        pairs.emplace_back(static_cast<int>(a), static_cast<int>(b));
  if (pairs.empty()) return state.SkipWithError(bench_data::MissingSamples(folder).c_str());
  size_t r = 12345;
  Shuffle(pairs, r);
  VerifyInTurn(state, templates, pairs);
}

// range(0): most minutiae per template; range(1): 1 genuine pairs, 0 impostor pairs.
void BM_VerifyRealPrints(benchmark::State& state) {
  VerifyPairsInTurn(state, ExtractedTemplates(static_cast<int>(state.range(0))), state.range(1) != 0, "fvc2002");
}
BENCHMARK(BM_VerifyRealPrints)
    ->ArgsProduct({{40, 60}, {0, 1}})
    ->ArgNames({"minutiae", "genuine"})
    ->Unit(benchmark::kMicrosecond);

// Every genuine pair of the templates holding 35 to 40 minutiae (extracted
// with room for 40: 19 of the 160 prints) and as many impostor pairs, taken
// alternately in a fixed shuffled order, at rotation setting 5 and level 3.
void BM_VerifyRealPrints35To40(benchmark::State& state) {
  std::vector<PrintTemplate> templates;
  for (PrintTemplate& t : ExtractedTemplates(40))
    if (t.n >= 35) templates.push_back(std::move(t));
  Pairs genuine, impostor, pairs;
  for (size_t a = 0; a < templates.size(); ++a)
    for (size_t b = 0; b < templates.size(); ++b)
      if (a != b)
        (templates[a].finger == templates[b].finger ? genuine : impostor)
            .emplace_back(static_cast<int>(a), static_cast<int>(b));
  if (genuine.empty()) return state.SkipWithError(bench_data::MissingSamples().c_str());
  size_t r = 12345;
  Shuffle(genuine, r);
  Shuffle(impostor, r);
  for (size_t k = 0; k < genuine.size() && k < impostor.size(); ++k) {
    pairs.push_back(genuine[k]);
    pairs.push_back(impostor[k]);
  }
  VerifyInTurn(state, templates, pairs);
  state.counters["templates"] = static_cast<double>(templates.size());
  state.counters["pairs"] = static_cast<double>(pairs.size());
}
BENCHMARK(BM_VerifyRealPrints35To40)->Unit(benchmark::kMicrosecond);

// range(0): 1 genuine pairs, 0 impostor pairs.
void BM_VerifyIsoRecords(benchmark::State& state) {
  VerifyPairsInTurn(state, IsoTemplates(), state.range(0) != 0, "iso-foreign");
}
BENCHMARK(BM_VerifyIsoRecords)->ArgName("genuine")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same pair while another thread adds and removes a file in the current
// folder every 200 us (as a program writing its work files where it runs):
// the settings file, read at every verification, is looked for again only
// when the folder may have changed since the last look.
void BM_VerifyMinutiaeInABusyFolder(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path home = fs::current_path();
  const fs::path folder = fs::temp_directory_path() / ("ridgematch-busy-" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::current_path(folder);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int k = 0; !stop.load(); ++k) {
      const fs::path file = folder / ("work" + std::to_string(k % 8));
      std::ofstream(file) << k;
      fs::remove(file);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ridgematchAllowableRotate(5);
  ridgematchSecurityLevel(3);
  const auto a = Scrambled(SpreadMinutiae(40, 1)), b = Scrambled(SpreadMinutiae(40, 3));
  for (auto _ : state) benchmark::DoNotOptimize(ridgematchVerifyMinutiae(a.data(), 40, b.data(), 40));
  stop = true;
  churn.join();
  fs::current_path(home);
  fs::remove_all(folder);
}
BENCHMARK(BM_VerifyMinutiaeInABusyFolder)->Unit(benchmark::kMicrosecond);

void BM_sho511low(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ridgematchAllowableRotate(static_cast<int>(state.range(1)));
  const auto a = Plain(SpreadMinutiae(n, 1)), b = Plain(SpreadMinutiae(n, 3));
  for (auto _ : state) benchmark::DoNotOptimize(sho511low(a.data(), n, b.data(), n));
  ridgematchAllowableRotate(5);
}
BENCHMARK(BM_sho511low)
    ->ArgsProduct({{20, 40, 60}, {1, 5}})
    ->ArgNames({"minutiae", "rotation"})
    ->Unit(benchmark::kMicrosecond);

void BM_SelectMinutiae(benchmark::State& state) {
  const auto base = SpreadMinutiae(40, 4);
  std::vector<uint8_t> t[3] = {Scrambled(base), Scrambled(Impression(base, 5, 3, 2)),
                               Scrambled(Impression(base, 6, -2, 4))};
  SampleEntry entries[3] = {{t[0].data(), 40}, {t[1].data(), 40}, {t[2].data(), 40}};
  for (auto _ : state) benchmark::DoNotOptimize(ridgematchSelectMinutiae(entries, 3));
}
BENCHMARK(BM_SelectMinutiae)->Unit(benchmark::kMicrosecond);

}  // namespace
