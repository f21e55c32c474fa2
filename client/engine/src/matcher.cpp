#include "matcher.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "geometry.h"
#include "matcher_state.h"
#include "matcher_steps.h"
#include "pairs.h"
#include "working_states.h"

namespace clientengine {
namespace {

// K normalised by the pair counts of both templates.
int64_t Normalise(int64_t k, const EngineContext& c, size_t pairsA, size_t pairsB) {
  const int64_t n = c.pairCountNorm;
  if (c.fixedGeometry) return 2 * n < int64_t(pairsA) ? k * n * 4 / int64_t(pairsA) : 2 * k;
  const int64_t first = 2 * n < int64_t(pairsA) ? k * n * 2 / int64_t(pairsA) : k;
  const int64_t second = n < int64_t(pairsB) ? k * n / int64_t(pairsB) : k;
  return first + second;
}

int64_t Scaled(int64_t v, int scale) { return (int64_t(scale) * v + 500) / 1000; }

// Sum over the first template's pairs of the best score among `entries`.
int64_t BestPerPairSum(const std::vector<MatchEntry>& entries, std::vector<int>& best, size_t pairsA) {
  best.assign(pairsA, 0);
  for (const MatchEntry& e : entries) best[e.a] = std::max(best[e.a], e.score);
  int64_t sum = 0;
  for (int b : best) sum += b;
  return sum;
}

void AddIndexPair(EngineMatchResult& r, int a, int b) {
  for (int i = 0; i < r.pairCount; ++i)
    if (r.indexA[i] == a && r.indexB[i] == b) return;
  if (r.pairCount >= 1024) return;
  r.indexA[r.pairCount] = uint16_t(a);
  r.indexB[r.pairCount++] = uint16_t(b);
}

// `from` into `to` as far as a comparison reads it: the minutiae and singular
// points counted, and the orientation grid when there is one (a grid of no
// width or height is never read).
void CopyFeatures(const FeatureSet& from, FeatureSet& to) {
  to.header = from.header;
  to.minutiaCount = from.minutiaCount;
  std::copy(from.minutiae, from.minutiae + from.minutiaCount, to.minutiae);
  to.singularCount = from.singularCount;
  std::copy(from.singular, from.singular + from.singularCount, to.singular);
  to.gridWidth = from.gridWidth;
  to.gridHeight = from.gridHeight;
  if (from.gridWidth > 0 && from.gridHeight > 0) std::copy(from.grid, from.grid + kGrid * kGrid, to.grid);
}

// B's pairs for `range`. When B holds, as given, the same prepared probe as in
// the comparison that last built them, with the same range, they are kept
// from then: a probe compared with many stored templates is paired once.
void BuildSecondPairs(MatcherState& s, TemplateSlot& B, const PairRange& range) {
  const int key[5] = {range.minimum, range.maximum, range.bothDirections, range.cap, range.capAfterSort};
  const bool cacheable = s.secondSerial != 0 && &B == &s.slots[1];
  if (cacheable && s.pairedSerial == s.secondSerial && std::equal(key, key + 5, s.pairedRange)) return;
  BuildPairs(B, range, s.pairScratch);
  s.pairedSerial = cacheable ? s.secondSerial : 0;
  std::copy(key, key + 5, s.pairedRange);
}

// One comparison of the first template A (pairs built) with B (a slot whose
// feature set is moved onto A). Scores below `threshold` end it with 0.
int Compare(MatcherState& s, const TemplateSlot& A, TemplateSlot& B, const EngineContext& c, int threshold,
            uint32_t recordSize) {
  EngineMatchResult& r = s.record;
  // A short record carries no more than the pair count; the index arrays
  // beyond it are written before they are read, the table only for a full one.
  std::memset(&r, 0, recordSize == ENGINE_MATCH_RESULT_SHORT ? offsetof(EngineMatchResult, indexA) : recordSize);
  r.size = recordSize;
  const bool full = recordSize == ENGINE_MATCH_RESULT_FULL;
  const Tolerances tol = TolerancesOf(c);
  const int maxLength = c.fixedGeometry ? A.longest : std::min(A.longest + c.lengthTolerance, c.maximumPairLength);
  BuildSecondPairs(s, B, c.fixedGeometry ? PairRange{c.minimumPairLength + 1, maxLength - 1, false, c.secondPairCap, false}
                                         : PairRange{c.minimumPairLength, maxLength, false, 0, false});
  int scoreScale = 1000, finalScale = 1000;
  if (c.featureDependentScaling) {
    const int k = c.useKinds && A.kinds && B.kinds, v = c.useDeviation && A.deviation && B.deviation,
              rm = c.useRidgeMap && A.ridge && B.ridge;
    const int g = c.useGrids && A.grid && B.grid, h = c.useHeaders && A.header && B.header;
    scoreScale = c.scoreScales[4 * k + 2 * v + rm];
    finalScale = c.finalScales[2 * g + h];
  }
  const size_t nA = A.pairs.size(), nB = B.pairs.size();

  const int64_t k = MatchPairs(s, A, B, c);
  if (k < 0) return ENGINE_E_NOMEMORY;
  if (Scaled(Normalise(k, c, nA, nB), scoreScale) < threshold) return 0;

  const int rho = EstimateRotation(s, c);
  RotateSlot(B, rho, c.useGrids || full, s.gridCopy);
  r.rotation = rho;

  const Minutia* ma = A.set->minutiae;
  s.kept.clear();
  // The first and last bins voted for: the histograms are empty outside them.
  int loX = kShiftBins, hiX = -1, loY = kShiftBins, hiY = -1;
  for (const MatchEntry& e : s.entries) {
    const Pair &p = A.pairs[e.a], &q = B.pairs[e.b];
    if (FoldOrientation(p.line - (q.line + rho) % 120) > tol.shiftAngle) continue;
    const Minutia* mb = B.set->minutiae;
    const int s1x = ma[p.p].x - mb[q.p].x, s1y = ma[p.p].y - mb[q.p].y;
    const int s2x = ma[p.q].x - mb[q.q].x, s2y = ma[p.q].y - mb[q.q].y;
    const bool agree = std::abs(s1x - s2x) <= tol.shiftLength && std::abs(s1y - s2y) <= tol.shiftLength;
    const bool small = std::max({std::abs(s1x), std::abs(s1y), std::abs(s2x), std::abs(s2y)}) < kShiftOffset;
    if (!c.fixedGeometry && !(agree && small)) continue;
    s.kept.push_back(e);
    const int bx = (s1x + s2x) / 2 + kShiftOffset, by = (s1y + s2y) / 2 + kShiftOffset;
    if (bx >= 0 && bx < kShiftBins && by >= 0 && by < kShiftBins) {
      s.shiftX[bx] += e.score, s.shiftY[by] += e.score;
      loX = std::min(loX, bx), hiX = std::max(hiX, bx), loY = std::min(loY, by), hiY = std::max(hiY, by);
    }
  }
  const bool shiftPasses =
      Scaled(Normalise(BestPerPairSum(s.kept, s.bestPerPair, nA), c, nA, nB), scoreScale) >= threshold;
  const int dx = EstimateShift(s.shiftX, c.fixedGeometry, loX, hiX);
  const int dy = EstimateShift(s.shiftY, c.fixedGeometry, loY, hiY);
  if (!shiftPasses) return 0;
  ShiftSlot(B, dx, dy, s.gridCopy);
  r.shiftX = dx, r.shiftY = dy;

  const Minutia* mb = B.set->minutiae;
  // The kept entries whose both ends lie close after the move, in order.
  const auto far = std::remove_if(s.kept.begin(), s.kept.end(), [&](const MatchEntry& e) {
    const Pair &p = A.pairs[e.a], &q = B.pairs[e.b];
    auto near = [&](int ia, int ib) {
      return std::abs(ma[ia].x - mb[ib].x) <= tol.pairLength && std::abs(ma[ia].y - mb[ib].y) <= tol.pairLength;
    };
    return !(near(p.p, q.p) && near(p.q, q.q));
  });
  s.kept.erase(far, s.kept.end());
  SelectEntries(s, c, nA, nB);

  int64_t sum = 0;
  for (const MatchEntry& e : s.selected) sum += e.score;
  int64_t score = Scaled(Normalise(sum, c, nA, nB), scoreScale);
  const int similarity = (c.useGrids || full) ? GridSimilarity(*A.set, *B.set) : 1000;
  if (c.useGrids) score = score * similarity / 1000;
  const int headerDiff = std::abs(A.set->header - B.set->header);
  if (c.useHeaders) score = score * (headerDiff > 14 ? 255 - headerDiff : 255) / 255;
  score = Scaled(score, finalScale);
  if (score < threshold) return 0;

  for (const MatchEntry& e : s.selected) {
    const Pair &p = A.pairs[e.a], &q = B.pairs[e.b];
    AddIndexPair(r, p.p, q.p);
    AddIndexPair(r, p.q, q.q);
    if (full && r.tableCount < 1000) {
      const Minutia &a1 = ma[p.p], &a2 = ma[p.q], &b1 = mb[q.p], &b2 = mb[q.q];
      EngineMatchPair& t = r.table[r.tableCount++];
      t = EngineMatchPair{uint16_t(p.p), uint16_t(p.q), uint16_t(q.p), uint16_t(q.q), uint8_t(e.score),
                          uint8_t(a1.kind == b1.kind), uint8_t(a2.kind == b2.kind),
                          uint8_t(std::abs(a1.deviation - b1.deviation)), uint8_t(std::abs(a2.deviation - b2.deviation)),
                          uint8_t(std::abs(a1.ridge - b1.ridge)), uint8_t(std::abs(a2.ridge - b2.ridge)), 0};
    }
  }
  if (full) r.orientationSimilarity = similarity, r.headerDifference = headerDiff;
  return int(std::min<int64_t>(score, INT32_MAX));
}

void SetRotationMask(MatcherState& s, int range) {
  for (int b = 0; b < kAngles; ++b) s.rotationMask[b] = b <= range || b >= kAngles - range;
}

// The first template's pairs: both directions, up to the maximum pair length.
void BuildFirstPairs(TemplateSlot& slot, const EngineContext& c, PairScratch& scratch) {
  BuildPairs(slot, PairRange{c.minimumPairLength, c.maximumPairLength, true, c.fixedGeometry ? c.firstPairCap : 0,
                             true},
             scratch);
}

// One comparison of A with the second slot, and the second pass the context asks for.
// `original` is the second template as given (the second slot is moved by the comparison).
int CompareWithSecondPass(MatcherState& s, const TemplateSlot& A, const EngineContext& c, int threshold,
                          uint32_t recordSize, const FeatureSet& original) {
  TemplateSlot &B = s.slots[1], &third = s.slots[2];
  const int first = Compare(s, A, B, c, threshold, recordSize);
  if (first < 0) return first;
  const bool again = c.secondPassMode == 1 ||
                     (c.secondPassMode == 2 && first >= c.secondPassLowerScore && first <= c.secondPassUpperScore);
  if (!again) return first;
  if (!s.moved) s.moved = std::make_unique<FeatureSet>();
  if (!s.firstRecord) s.firstRecord = std::make_unique<EngineMatchResult>();
  EngineMatchResult& kept = *s.firstRecord;
  std::memcpy(&kept, &s.record, recordSize);
  FeatureSet& moved = *s.moved;
  moved = *B.set;
  *third.set = original;
  BuildFirstPairs(third, c, s.pairScratch);
  *B.set = *A.set;
  s.secondSerial = 0;  // the second slot no longer holds the probe
  const int second = Compare(s, third, B, c, threshold, recordSize);
  if (second < 0) return second;
  std::memcpy(&s.record, &kept, recordSize);
  *B.set = moved;
  return (first + second) / 2;
}

// The verification of `second` against the prepared first side, in `s`.
// `secondSerial` names a prepared probe whose pairs this state may keep (0: none).
int VerifyAgainst(MatcherState& s, const EngineContext& c, const TemplateSlot& A, const FeatureSet& second,
                  uint64_t secondSerial, EngineMatchResult* result) {
  const uint32_t size = result ? result->size : uint32_t(ENGINE_MATCH_RESULT_SHORT);
  if (size != ENGINE_MATCH_RESULT_SHORT && size != ENGINE_MATCH_RESULT_PAIRS && size != ENGINE_MATCH_RESULT_FULL)
    return ENGINE_E_OUTOFRANGE;
  SetRotationMask(s, c.verifyRotationRange);

  int best = -1;
  EngineMatchResult& bestRecord = s.bestRecord;
  const int scales[4] = {90, 100, 110, 120};
  const int steps = c.scaleSearch ? 16 : 1;
  for (int k = 0; k < steps; ++k) {
    const FeatureSet* candidate = &second;
    if (c.scaleSearch) {
      const int sx = scales[k / 4], sy = scales[k % 4];
      if (!s.scaled) s.scaled = std::make_unique<FeatureSet>();
      FeatureSet& fs = *s.scaled;
      fs = second;
      candidate = &fs;
      for (int i = 0; i < fs.minutiaCount; ++i) {
        Minutia& m = fs.minutiae[i];
        m.x = int(std::lround(m.x * sx / 100.0)), m.y = int(std::lround(m.y * sy / 100.0));
        if (m.direction < kAngles) {
          const double angle = m.direction * 1.5 * M_PI / 180.0;
          m.direction = uint8_t(Direction(int(std::lround(std::cos(angle) * sx)), int(std::lround(std::sin(angle) * sy))));
        }
      }
    }
    CopyFeatures(*candidate, *s.slots[1].set);
    s.secondSerial = c.scaleSearch ? 0 : secondSerial;  // scaled copies are not the probe as given
    const int score = CompareWithSecondPass(s, A, c, c.verifyThreshold, size, *candidate);
    if (score < 0) return score;
    if (score > best) best = score, std::memcpy(&bestRecord, &s.record, size);
  }
  bestRecord.score = best;
  bestRecord.size = size;
  if (result) std::memcpy(result, &bestRecord, size);
  if (c.returnRawScore) return best;
  return best >= c.verifyThreshold ? 0 : ENGINE_E_NOMATCH;
}

}  // namespace

int VerifyTemplates(EngineContext& c, const uint8_t* a, int lengthA, const uint8_t* b, int lengthB,
                    EngineMatchResult* result) {
  const StateLease lease(c);
  MatcherState& s = *lease;
  if (int decoded = UnpackTemplate(a, lengthA, *s.slots[0].set); decoded < 0) return decoded;
  BuildFirstPairs(s.slots[0], c, s.pairScratch);
  if (int decoded = UnpackTemplate(b, lengthB, *s.decoded); decoded < 0) return decoded;
  return VerifyAgainst(s, c, s.slots[0], *s.decoded, 0, result);
}

int PrepareSide(const EngineContext& c, const uint8_t* data, int length, PreparedSide& out) {
  static std::atomic<uint64_t> serials{0};
  if (int decoded = UnpackTemplate(data, length, *out.slot.set); decoded < 0) return decoded;
  BuildFirstPairs(out.slot, c, ThreadState().pairScratch);
  out.serial = ++serials;
  return 0;
}

int VerifyPreparedSides(const EngineContext& c, const PreparedSide& first, const PreparedSide& second,
                        EngineMatchResult* result) {
  return VerifyAgainst(ThreadState(), c, first.slot, *second.slot.set, second.serial, result);
}

int AlignFeatureSets(EngineContext& c, const FeatureSet& first, const FeatureSet& second, FeatureSet& moved,
                     EngineMatchResult& record) {
  const StateLease lease(c);
  MatcherState& s = *lease;
  s.secondSerial = 0;
  *s.slots[0].set = first;
  SetRotationMask(s, c.mergeRotationRange);
  BuildFirstPairs(s.slots[0], c, s.pairScratch);
  *s.slots[1].set = second;
  const int score = CompareWithSecondPass(s, s.slots[0], c, c.mergeMinimumScore, ENGINE_MATCH_RESULT_PAIRS, second);
  std::memcpy(&record, &s.record, ENGINE_MATCH_RESULT_PAIRS);
  record.score = score;
  moved = *s.slots[1].set;
  return score;
}

}  // namespace clientengine
