// Verification of two templates in the allowed orientations, the geometry of
// either side kept per thread for the next call, and sample selection.
#include "match/verify.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/quality.h"
#include "common/scramble.h"
#include "match/per_thread.h"
#include "match/support.h"

namespace ridge::match {
namespace {

constexpr int kCountGap = 7;
constexpr int kFineDirectionLimit = 15;
constexpr int kRetryScore = 100;
constexpr int kLevelFiveRaise = 1000;
constexpr int kMinBestSample = 15;
// Orientation 2 turns offsets by +90 degrees, 3 by -90, 4 by 180.
constexpr int kQuarterTurns[5] = {0, 0, 1, -1, 2};

// The last template seen at the fixed side: its list, table and grid.
struct FixedSide {
  bool ready = false;
  WorkingTemplate key;
  int quality = 0;
  MinutiaList list;
  PairTableData table;
  SupportGrid grid;
  int gridTolerance = -1;  // -1: no grid yet
};
// The last template seen at the turned side: its first pass's list and table
// (mirrored or not) and the geometry the later passes take from it.
struct TurnedSide {
  bool ready = false;
  WorkingTemplate key;
  int quality = 0;
  bool mirrored = false;
  MinutiaList list;
  PairTableData table;
  PairBase base;
  std::vector<int> firstIndex;
};
struct SideCache {
  FixedSide fixed;
  TurnedSide turned;
};

int PassesFor(int rotation) {
  if (rotation == 1 || rotation == 2) return 1;
  if (rotation == 3 || rotation == 4) return 3;
  if (rotation == 5) return 4;
  return 0;
}

}  // namespace

bool CountsDiffer(size_t na, size_t nb) {
  return (na > nb ? na - nb : nb - na) > static_cast<size_t>(kCountGap);
}

WorkingTemplate ToWorking(const uint8_t* r, int n) {
  WorkingTemplate t(n);
  for (int i = 0; i < n; ++i, r += 6)
    t[i] = {static_cast<uint16_t>(r[0] | r[1] << 8), static_cast<uint16_t>(r[2] | r[3] << 8), r[4], r[5]};
  return t;
}

MinutiaList BuildMinutiaList(const WorkingTemplate& t, int orientation, int qualityThreshold) {
  MinutiaList list;
  BuildMinutiaList(t, orientation, qualityThreshold, list);
  return list;
}

void BuildMinutiaList(const WorkingTemplate& t, int orientation, int qualityThreshold, MinutiaList& list) {
  list.clear();
  list.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    const WorkingMinutia& m = t[i];
    if (m.quality < qualityThreshold) continue;
    int x = m.x, y = m.y, d = m.direction;
    switch (orientation) {
      case 2:
        if (y < 22 || y > 277) continue;
        x = 277 - m.y, y = m.x + 22, d = (d + 64) & 0xFF;
        break;
      case 3:
        if (y < 22 || y > 277) continue;
        x = m.y - 22, y = 277 - m.x, d = (d - 64) & 0xFF;
        break;
      case 4:
        x = 255 - m.x, y = 299 - m.y, d = (d + 128) & 0xFF;
        break;
      default:
        break;
    }
    int angle = d * 360 / 256;
    if (angle > 180) angle -= 360;
    list.push_back({x, y, angle, m.quality, static_cast<int>(i)});
  }
}

int VerifyWorking(State& state, const WorkingTemplate& a, const WorkingTemplate& b, bool coarse,
                  bool shareAcrossPasses) {
  const int passes = PassesFor(state.rotation);
  for (int i = 0; i < kPairingSlots; ++i) state.pairingA[i] = state.pairingB[i] = 0xFFFF;
  if (!state.directThreshold) state.threshold = ReadLevelThreshold(state.level);
  state.lastScore = 0;
  if (passes == 0) return -2;
  CoreOptions options;
  options.tolerance = coarse ? kCoarseAngleTolerance : state.angleTolerance;
  options.coarse = coarse;
  options.countGap = state.countGap;
  const bool share = shareAcrossPasses && passes > 1 && CanShareAgreements(options);
  // The fixed side's list, table and grid, and the turned side's first list
  // and table, as kept from this thread's last verification when their
  // template (and quality threshold) is the same: a caller comparing one
  // template with many builds its geometry once.
  SideCache& cache = PerThread<SideCache>();
  FixedSide& fixedSide = cache.fixed;
  if (!(fixedSide.ready && fixedSide.quality == state.qualityThreshold && fixedSide.key == a)) {
    fixedSide.ready = false;  // until complete
    fixedSide.key = a;
    fixedSide.quality = state.qualityThreshold;
    fixedSide.list = BuildMinutiaList(a, 1, state.qualityThreshold);
    PairTable(fixedSide.list, fixedSide.table);
    fixedSide.gridTolerance = -1;
    fixedSide.ready = true;
  }
  const MinutiaList& fixed = fixedSide.list;
  const PairTableData& fixedTable = fixedSide.table;
  const SupportGrid& fixedGrid = fixedSide.grid;
  // The fixed side's grid, wide enough for the shared search where it may come.
  auto grid = [&]() -> const SupportGrid& {
    const int tolerance = options.tolerance + (share ? 1 : 0);
    if (fixedSide.gridTolerance != tolerance) {
      fixedSide.gridTolerance = -1;  // until complete
      BuildGrid(fixedTable, static_cast<int>(fixed.size()), tolerance, fixedSide.grid);
      fixedSide.gridTolerance = tolerance;
    }
    return fixedSide.grid;
  };
  // The later passes share the agreements found once: by the first pass's own
  // search where the turned side is its list 1, else before the second pass.
  struct Turned {
    PairTableData table, none;
    TurnedEntries entries;
    SharedAgreements shared;
    std::vector<int> where, position;
    MinutiaList later;  // the turned side's list of a later pass
    CoreResult result;
  };
  Turned& t = PerThread<Turned>();
  TurnedSide& kept = cache.turned;
  for (int pass = 1; pass <= passes; ++pass) {
    // The turned side's list of this pass: the first one as kept.
    const bool firstKept = kept.ready && kept.quality == state.qualityThreshold && kept.key == b;
    MinutiaList& later = t.later;
    if (pass > 1) BuildMinutiaList(b, pass, state.qualityThreshold, later);
    if (pass == 1 && !firstKept) {
      kept.ready = false;  // until complete
      kept.list = BuildMinutiaList(b, 1, state.qualityThreshold);
    }
    const MinutiaList& turned = pass == 1 ? kept.list : later;
    const bool turnedFirst = turned.size() <= fixed.size();
    // From the first pass's table.
    if (pass == 1) t.shared.ready = false;
    if (share && pass == 2 && !t.shared.ready)
      FindLooseAgreements(kept.table, static_cast<int>(kept.firstIndex.size()), grid(), options, t.shared);
    // As list 1 the turned side needs no mirrored entries (a table with them serves as well).
    if (pass == 1) {
      if (!(firstKept && (kept.mirrored || turnedFirst))) {
        kept.ready = false;
        kept.key = b;
        kept.quality = state.qualityThreshold;
        kept.mirrored = !turnedFirst;
        PairTable(turned, kept.table, kept.mirrored, kept.base);
        kept.firstIndex.clear();
        for (const ListMinutia& m : turned) kept.firstIndex.push_back(m.index);
        kept.ready = true;
      }
    } else if (share) {
      // The pass reads only the entries of its shared agreements and of its seed's row.
      t.entries.Reset(turned, kept.base, kQuarterTurns[pass]);
    } else {
      TurnedPairTable(turned, kept.base, kQuarterTurns[pass], t.table, !turnedFirst);
    }
    if (turnedFirst || (share && pass == 1)) grid();
    PassAgreements shared;
    if (share && pass == 1) {
      // The first pass's own search finds the shared agreements too, with their
      // one degree more: through the fixed side's grid whichever list it is.
      shared.found = &t.shared;
      shared.turnedFirst = turnedFirst;
      shared.fixedGrid = &fixedGrid;
    } else if (share && pass > 1) {
      // The pass's place of each minutia of the first table.
      t.where.assign(b.size(), -1);
      for (size_t p = 0; p < turned.size(); ++p) t.where[turned[p].index] = static_cast<int>(p);
      t.position.resize(kept.firstIndex.size());
      for (size_t u = 0; u < kept.firstIndex.size(); ++u) t.position[u] = t.where[kept.firstIndex[u]];
      if (!turnedFirst) GroupByFixed(t.shared, pass - 2);
      shared = {&t.shared, pass - 2, turnedFirst, &t.position, nullptr, &t.entries};
    }
    CoreResult& result = t.result;
    // A pass that finds too few candidates keeps the best score of earlier passes.
    const PairTableData* turnedTable = pass == 1 ? &kept.table : shared.turned ? &t.none : &t.table;
    const PairTableData* first = turnedFirst ? turnedTable : &fixedTable;
    const PairTableData* second = turnedFirst ? &fixedTable : turnedTable;
    if (CoreMatch(turnedFirst ? turned : fixed, turnedFirst ? fixed : turned, options, result, first, second,
                  turnedFirst ? &fixedGrid : nullptr, shared.shared || shared.found ? &shared : nullptr) != kCoreDone)
      continue;
    const int score = static_cast<int>(result.score);
    if (score > state.lastScore) state.lastScore = score;
    if (state.lastScore >= state.threshold) return 1;
  }
  return 0;
}

void PlainRecords(const State& state, const uint8_t* t, int n, uint8_t* plain) {
  if (state.plainInput)
    std::memcpy(plain, t, n * 6);
  else
    UnscrambleTemplate(t, plain, n * 6, state.templateKey.c_str());
}

int VerifyTemplates(State& state, const uint8_t* a, int na, const uint8_t* b, int nb) {
  state.coarseDirections = false;
  state.lastScore = 0;
  if (!a || !b || na < kMinRecords || na > kMaxRecords || nb < kMinRecords || nb > kMaxRecords) return 0;
  uint8_t plainA[kMaxRecords * 6], plainB[kMaxRecords * 6];
  PlainRecords(state, a, na, plainA);
  PlainRecords(state, b, nb, plainB);
  return VerifyPlain(state, plainA, na, plainB, nb);
}

int VerifyPlain(State& state, const uint8_t* plainA, int na, const uint8_t* plainB, int nb) {
  state.coarseDirections = false;
  state.lastScore = 0;
  if (na < kMinRecords || na > kMaxRecords || nb < kMinRecords || nb > kMaxRecords) return 0;
  state.countGap = CountsDiffer(na, nb);
  WorkingTemplate wa = ToWorking(plainA, na), wb = ToWorking(plainB, nb);
  auto fine = [](const WorkingTemplate& t) {
    for (const WorkingMinutia& m : t)
      if (m.direction > kFineDirectionLimit) return true;
    return false;
  };
  const bool fineA = fine(wa), fineB = fine(wb);
  const bool coarse = !(fineA && fineB);
  if (coarse) {
    state.coarseDirections = true;
    for (auto* t : {&wa, &wb}) {
      const bool isFine = t == &wa ? fineA : fineB;
      for (WorkingMinutia& m : *t) m.direction = isFine ? (m.direction & 0xF0) : static_cast<uint8_t>(m.direction * 16);
    }
  }
  const int result = VerifyWorking(state, wa, wb, coarse);
  return result == -1 ? -2 : result;
}

int VerifyWithSecondChance(State& state, const uint8_t* e, int ne, const uint8_t* pA, int nA, const uint8_t* pB,
                           int nB) {
  if (VerifyTemplates(state, pA, nA, e, ne) == 1) return 1;
  if (state.lastScore >= kRetryScore) return VerifyTemplates(state, pB, nB, e, ne);
  const int level = state.level;
  if (level < kLevels - 1)
    SetLevel(state, level + 1);
  else
    SetDirectThreshold(state, ReadLevelThreshold(kLevels - 1) + kLevelFiveRaise);
  const int result = VerifyTemplates(state, pB, nB, e, ne);
  SetLevel(state, level);
  return result;
}

int SelectBestSample(State& state, const std::vector<WorkingTemplate>& samples) {
  const int n = static_cast<int>(samples.size());
  if (n < 2) return -1;
  const int level = state.level;
  const int threshold = state.threshold;
  const bool direct = state.directThreshold;
  auto restore = [&] {
    state.level = level;
    state.threshold = threshold;
    state.directThreshold = direct;
  };
  if (n > 2) SetLevel(state, level < 3 ? 1 : level - 2);
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (state.countGap = CountsDiffer(samples[i].size(), samples[j].size()); VerifyWorking(state, samples[j], samples[i], false) != 1) {
        restore();
        return -1;
      }
  int best = 0, bestScore = -1;
  for (int i = 0; i < n; ++i) {
    std::vector<MinutiaRecord> records(samples[i].size());
    for (size_t k = 0; k < records.size(); ++k)
      records[k] = {samples[i][k].x, samples[i][k].y, samples[i][k].direction, samples[i][k].quality};
    const int score = RateTemplateQuality(records.data(), static_cast<int>(records.size())).value;
    if (score > bestScore || (score == bestScore && samples[i].size() > samples[best].size())) {
      best = i;
      bestScore = score;
    }
  }
  restore();
  return static_cast<int>(samples[best].size()) < kMinBestSample ? -3 : best;
}

}  // namespace ridge::match
