/*
 * Runs one engine over a print set and fills an EvalResult. Evaluate forwards the set's problems
 * through Run, then gets a template for every print in set order, by extraction or ISO import. It
 * groups consecutive prints of one finger and compares every pair within a finger as genuine.
 * Pairs across fingers are impostors: all of them, or only each finger's first print. Run holds
 * the result by reference and adds counts, timings, scores and per-level decisions as it goes.
 * FinishLevels needs every comparison done, and the rate curve and error rates come last from the
 * finished scores.
 */
#include "fpeval/evaluation.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "fpsynth/synth.h"

namespace fpeval {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// With ok false the print still takes part, and every comparison involving it counts as failed.
struct Extracted {
  const Print* print = nullptr;
  bool ok = false;
  fptools::Template tmpl;
};

class Run {
 public:
  Run(fptools::Engine& engine, const EvalOptions& options, const ProblemSink& sink, EvalResult& result)
      : engine_(engine), options_(options), sink_(sink), r_(result) {}

  void Problem(const std::string& line) {
    r_.problems.push_back(line);
    if (sink_) sink_(line);
  }

  // Extracts one print, or imports its ISO record; false when neither can be
  // read (it is then left out).
  bool Extract(Print& print, Extracted& out) {
    out.print = &print;
    // The record is used when the engine reads records and either records are preferred or there
    // is no image; otherwise the image is used and any record is ignored.
    const bool canRecord = !print.recordPath.empty() && engine_.ReadsIsoRecords();
    if (canRecord && (options_.preferRecords || !print.HasImage())) return Import(print, out);
    if (!print.HasImage()) {
      Problem(fs::path(print.recordPath).filename().string() + ": " + engine_.Name() +
              " does not read ISO records, skipped");
      return false;
    }
    // Counted up front and undone if loading fails, so fromImages counts only images that loaded.
    ++r_.fromImages;
    if (print.image.Empty()) {
      // A print with known truth is at the resolution the truth states.
      std::string error;
      print.image = fptools::LoadImage(print.path, print.truth ? print.truth->dpi : options_.dpi, &error);
      if (print.image.Empty()) {
        --r_.fromImages;
        Problem(error + ", skipped");
        return false;
      }
    }
    // Truth of another size would map minutiae to the wrong places, so it is dropped for this
    // print.
    if (print.truth && (print.truth->width != print.image.width || print.truth->height != print.image.height)) {
      Problem(print.name + ": truth is for another image size, evaluated without truth");
      print.truth.reset();
    }
    const fptools::GreyImage prepared = fptools::PrepareImage(print.image, engine_);
    std::string error;
    const auto start = Clock::now();
    // Only the engine's extraction is timed, not loading or PrepareImage.
    out.ok = engine_.Extract(prepared, out.tmpl, error);
    r_.extractMs.push_back(MsSince(start));
    if (!out.ok) {
      ++r_.failedToExtract;
      Problem(print.name + ": failed to extract: " + error);
    } else if (print.truth) {
      MeasureMinutiae(print, out.tmpl);
    }
    // The caller's PrintSet is changed: afterwards this print no longer holds its image.
    print.image = {};  // the template is all that is needed now
    return true;
  }

  // The template of a print's ISO record; one that cannot be read fails like an extraction.
  bool Import(const Print& print, Extracted& out) {
    std::ifstream in(print.recordPath, std::ios::binary);
    const std::vector<uint8_t> record{std::istreambuf_iterator<char>(in), {}};
    // Only a read error refuses the file; an empty or short file is left for FromIsoRecord to
    // reject. A failed import still returns true, so the print stays with ok false.
    if (!in.good() && !in.eof()) {
      Problem(print.recordPath + ": cannot be read, skipped");
      return false;
    }
    ++r_.fromRecords;
    std::string error;
    out.ok = engine_.FromIsoRecord(record, out.tmpl, error);
    if (!out.ok) {
      ++r_.failedToExtract;
      Problem(print.name + ": failed to import its ISO record: " + error);
    }
    return true;
  }

  // A failed genuine comparison counts in RateCurve as a non-match; a failed impostor comparison
  // counts only in FMR's denominator, as a rejection.
  void Compare(const Extracted& a, const Extracted& b, bool genuine) {
    if (!a.ok || !b.ok) {
      ++(genuine ? r_.scores.genuineFailed : r_.scores.impostorFailed);
      return;
    }
    fptools::Comparison comparison;
    std::string error;
    const auto start = Clock::now();
    const bool ok = engine_.Compare(a.tmpl, b.tmpl, comparison, error);
    r_.compareMs.push_back(MsSince(start));
    if (!ok) {
      ++(genuine ? r_.scores.genuineFailed : r_.scores.impostorFailed);
      Problem(a.print->name + " with " + b.print->name + ": comparison failed: " + error);
      return;
    }
    (genuine ? r_.scores.genuine : r_.scores.impostor).push_back(comparison.score);
    for (const fptools::Decision& d : comparison.decisions) {
      // Levels are kept in the order first seen; levelIndex_ maps a level's name to its counter.
      auto [it, added] = levelIndex_.try_emplace(d.level, levelCounts_.size());
      if (added) levelCounts_.push_back({d.level, 0, 0});
      LevelCount& c = levelCounts_[it->second];
      if (genuine && d.match) ++c.genuineAccepted;
      if (!genuine && d.match) ++c.impostorAccepted;
    }
  }

  // A comparison that failed, or gave no decision at a level, does not match there.
  void FinishLevels() {
    // With 10 genuine comparisons, 2 of them failed and 6 matching at a level, FNMR there is (10 -
    // 6) / 10 = 0.4. A zero total leaves the rate at 0.
    const size_t genuineTotal = r_.scores.genuine.size() + r_.scores.genuineFailed;
    const size_t impostorTotal = r_.scores.impostor.size() + r_.scores.impostorFailed;
    for (const LevelCount& c : levelCounts_) {
      LevelRates rates{c.level, 0, 0};
      if (impostorTotal) rates.fmr = static_cast<double>(c.impostorAccepted) / impostorTotal;
      if (genuineTotal) rates.fnmr = static_cast<double>(genuineTotal - c.genuineAccepted) / genuineTotal;
      r_.levels.push_back(rates);
    }
  }

 private:
  struct LevelCount {
    std::string level;
    size_t impostorAccepted, genuineAccepted;
  };

  void MeasureMinutiae(const Print& print, const fptools::Template& tmpl) {
    std::vector<fptools::Minutia> detected;
    if (!engine_.Minutiae(tmpl, detected)) return;
    const fpsynth::Truth& truth = *print.truth;
    const Placement place = PlacementFor(truth.width, truth.height, truth.dpi, engine_);
    // An engine without a fixed image size sees the truth's size scaled by the placement.
    const int w = engine_.ImageWidth() > 0 ? engine_.ImageWidth() : static_cast<int>(std::lround(truth.width * place.scaleX));
    const int h = engine_.ImageHeight() > 0 ? engine_.ImageHeight() : static_cast<int>(std::lround(truth.height * place.scaleY));
    std::vector<fptools::Minutia> inside, found;
    for (const fptools::Minutia& m : truth.minutiae) {
      const fptools::Minutia e = place.ToEngine(m);
      // Truth minutiae that fall outside the engine's image after centring cannot be found and are
      // not counted.
      if (e.x >= 0 && e.y >= 0 && e.x <= w - 1 && e.y <= h - 1) inside.push_back(e);
    }
    // Detections count only where the truth is complete: inside the finger, a
    // ridge period away from its edge.
    for (const fptools::Minutia& m : detected) {
      const fptools::Minutia back = place.FromEngine(m);
      // The mask check is done in truth coordinates, mapped back through FromEngine.
      if (fpsynth::InsideMask(truth.mask, truth.width, truth.height, back.x, back.y, truth.period)) found.push_back(m);
    }
    const MinutiaCount c = MatchMinutiae(inside, found, options_.matchRadius, options_.matchAngle);
    r_.minutiae.truth += c.truth;
    r_.minutiae.detected += c.detected;
    r_.minutiae.matched += c.matched;
    r_.minutiae.undirected += c.undirected;
    ++r_.minutiaPrints;
  }

  fptools::Engine& engine_;
  const EvalOptions& options_;
  const ProblemSink& sink_;
  EvalResult& r_;
  std::map<std::string, size_t> levelIndex_;
  std::vector<LevelCount> levelCounts_;
};

}  // namespace

EvalResult Evaluate(fptools::Engine& engine, PrintSet& set, const EvalOptions& options, const ProblemSink& report,
                    const ProgressSink& progress) {
  EvalResult r;
  r.engine = engine.Name();
  r.engineWarnings = engine.Warnings();
  r.set = set.description;
  r.allImpostors = options.allImpostors;
  Run run(engine, options, report, r);
  for (const std::string& p : set.problems) run.Problem(p);

  // Extraction, grouped by finger in the set's order.
  std::vector<std::vector<Extracted>> fingers;
  std::string current;
  size_t extracted = 0;
  for (Print& print : set.prints) {
    Extracted e;
    const bool readable = run.Extract(print, e);
    if (progress) progress("extracting prints", ++extracted, set.prints.size());
    if (!readable) {
      ++r.unreadable;
      continue;
    }
    // Grouping needs one finger's prints to be adjacent, as FolderSet's sort gives. An unreadable
    // print is skipped without breaking its finger's group, and a finger with no readable print
    // forms no group.
    if (fingers.empty() || print.finger != current) fingers.emplace_back();
    current = print.finger;
    fingers.back().push_back(std::move(e));
    ++r.prints;
  }
  r.fingers = fingers.size();

  size_t pairs = 0, compared = 0;
  for (size_t f = 0; f < fingers.size(); ++f) {
    // Each group holds at least one print, so size() - 1 cannot wrap. Fingers of 3 and 2 prints
    // give 3 + 1 genuine pairs plus 6 impostor pairs, or 1 without allImpostors.
    pairs += fingers[f].size() * (fingers[f].size() - 1) / 2;
    for (size_t g = f + 1; g < fingers.size(); ++g)
      pairs += options.allImpostors ? fingers[f].size() * fingers[g].size() : 1;
  }
  const auto compare = [&](const Extracted& a, const Extracted& b, bool genuine) {
    run.Compare(a, b, genuine);
    if (progress) progress("comparing pairs", ++compared, pairs);
  };
  for (const auto& finger : fingers)
    for (size_t i = 0; i < finger.size(); ++i)
      for (size_t j = i + 1; j < finger.size(); ++j) compare(finger[i], finger[j], true);
  for (size_t f = 0; f < fingers.size(); ++f)
    for (size_t g = f + 1; g < fingers.size(); ++g) {
      if (!options.allImpostors) {
        // Only the first print of each finger is used, giving one impostor comparison per pair of
        // fingers.
        compare(fingers[f].front(), fingers[g].front(), false);
        continue;
      }
      for (const Extracted& a : fingers[f])
        for (const Extracted& b : fingers[g]) compare(a, b, false);
    }
  run.FinishLevels();
  r.curve = RateCurve(r.scores);
  r.rates = ComputeRates(r.scores);
  return r;
}

}  // namespace fpeval
