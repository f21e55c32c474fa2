/*
 * Scores the similarity of two minutiae buffers in stages, and each stage can end early with a
 * fixed low score. Fixed-point sine, cosine and ellipse tables, built once over 504 direction
 * steps, drive every rotation and closeness test. A local stage pairs minutiae by how many of a
 * reference minutia's neighbours reappear around a probe minutia. Greedy acceptance of those
 * candidate pairs gates the rest, and the best-supported pair fixes one rotation and translation.
 * Under that transform the reference minutiae are re-paired, each accepted pair is scored by how
 * well its neighbourhood agrees, and the total is mapped through a piecewise curve damped by the
 * number of strong pairs.
 */
#include "matcher.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace hollis {
namespace {

constexpr int kTurn = 504;
constexpr int kFix = 16384;
constexpr int kGridCells = 32;
constexpr int kCellPixels = 16;
constexpr int kCellSlots = 9;
constexpr int kNear = 4900;     // 70 px squared
constexpr int kFar = 8100;      // 90 px squared
constexpr int kLocalAngle = 25; // steps either way for a neighbour's direction
constexpr int kLocalEllipse = 8192;
constexpr int kGlobalAngle = 42;
constexpr int kGlobalShift = 19;
constexpr int kGlobalReach = 2500;  // 50 px squared
constexpr int kPairReach = 900;     // 30 px squared
constexpr int kNeighbourEllipse = 16384;
constexpr int kStrongPair = 3000;
constexpr uint8_t kWeight[33] = {16, 16, 14, 13, 12, 12, 11, 10, 10, 9, 9, 8, 8, 7, 7, 6, 6,
                                 6,  5,  5,  5,  4,  4,  4,  4,  3,  3, 3, 3, 3, 2, 2, 0};

// Per-step fixed-point tables in which kFix stands for 1.0. kc, ka and kb are the coefficients of
// Ellipse's quadratic form, derived from the same rounded sine and cosine.
struct TurnTables {
  std::array<int, kTurn> sin{}, cos{}, kc{}, ka{}, kb{};
  TurnTables() {
    const double pi = 3.14159;
    for (int k = 0; k < kTurn; ++k) {
      sin[k] = static_cast<int>(kFix * std::sin(2 * pi * k / kTurn));
      cos[k] = static_cast<int>(kFix * std::cos(2 * pi * k / kTurn));
    }
    // Truncation toward zero can leave the quarter and half turns one unit short of kFix, so those
    // entries are set exactly.
    sin[126] = kFix;
    sin[378] = -kFix;
    cos[252] = -kFix;
    for (int k = 0; k < kTurn; ++k) {
      const double s = double(sin[k]) / kFix, c = double(cos[k]) / kFix;
      kc[k] = static_cast<int>(4096 * (c * c / 64 + s * s / 100));
      ka[k] = static_cast<int>(4096 * (s * s / 64 + c * c / 100));
      kb[k] = static_cast<int>(-23.04 * sin[(2 * k) % kTurn] / kFix);
    }
  }
};
const TurnTables& T() {
  static const TurnTables tables;
  return tables;
}

int Wrap(int d) {
  d %= kTurn;
  return d < 0 ? d + kTurn : d;
}
// True when d, taken modulo a turn, lies within `steps` of 0 either way: with steps 24, both 20
// and 490 pass.
bool Within(int d, int steps) {
  d = Wrap(d);
  return d <= steps || d >= kTurn - steps;
}

struct Pt {
  int row, col, dir;
};

// Fills `out` from entries 1..n and skips entry 0, with n read from the count field and clamped to
// 0..kMaxMinutiae. Directions are wrapped into 0..503, and the quality and class bytes are not
// read.
int Read(const uint8_t* buffer, Pt* out) {
  int16_t count;
  std::memcpy(&count, buffer + kMinutiaeCountOffset, 2);
  const int n = std::clamp<int>(count, 0, kMaxMinutiae);
  for (int i = 0; i < n; ++i) {
    int16_t v[3];
    std::memcpy(v, buffer + 8 * (i + 1), 6);
    out[i] = Pt{v[0], v[1], Wrap(v[2])};
  }
  return n;
}

// (row, col) turned by d steps in the engine's sense (a direction k points along (sin k, cos k)).
void Rotate(int d, long row, long col, long& outRow, long& outCol) {
  const TurnTables& t = T();
  d = Wrap(d);
  outRow = (row * t.cos[d] + col * t.sin[d]) / kFix;
  outCol = (col * t.cos[d] - row * t.sin[d]) / kFix;
}

// Evaluates the quadratic form (kc u + kb v) u + ka v v, whose coefficients depend on theta.
// Callers compare the result with fixed limits.
long Ellipse(int theta, long u, long v) {
  const TurnTables& t = T();
  theta = Wrap(theta);
  return (t.kc[theta] * u + t.kb[theta] * v) * u + t.ka[theta] * v * v;
}

long SquaredDistance(long r0, long c0, long r1, long c1) { return (r0 - r1) * (r0 - r1) + (c0 - c1) * (c0 - c1); }

// Accepts candidates highest first while neither end is taken; returns the sum.
long AcceptGreedy(Candidate* list, int nP, int nG, std::vector<int>* partnerOfG) {
  SortCandidates(list);
  std::vector<char> takenP(nP, 0), takenG(nG, 0);
  long sum = 0;
  for (int e = 1; e <= list[0].score; ++e) {
    const Candidate& c = list[e];
    if (takenP[c.p] || takenG[c.g]) continue;
    takenP[c.p] = takenG[c.g] = 1;
    sum += c.score;
    if (partnerOfG) (*partnerOfG)[c.g] = c.p;
  }
  return sum;
}

// The best and the second-best partner seen so far (strictly greater replaces).
struct TopTwo {
  // Scores start at 0 and the comparisons are strict, so a score of 0 is never recorded, and an
  // equal later score does not displace an earlier one.
  int best = -1, bestScore = 0, second = -1, secondScore = 0;
  void Offer(int who, int score) {
    if (score > bestScore) {
      second = best;
      secondScore = bestScore;
      best = who;
      bestScore = score;
    } else if (score > secondScore) {
      second = who;
      secondScore = score;
    }
  }
};

// Appends after the count kept in list[0].score. Each caller pushes at most two candidates per
// minutia into arrays of 2 * kMaxMinutiae + 1 entries.
void Push(Candidate* list, int p, int g, int score) {
  const int n = ++list[0].score;
  list[n] = Candidate{static_cast<int16_t>(p), static_cast<int16_t>(g), score};
}

}  // namespace

void SortCandidates(Candidate* list) {
  const int n = list[0].score;
  Candidate* a = list + 1;
  // The gaps halve, rounding up, and end at 1: for 10 entries they run 5, 3, 2, 1. The order is
  // descending by score, and equal scores may swap places.
  for (int gap = (n + 1) / 2; gap >= 1; gap = gap == 1 ? 0 : (gap + 1) / 2) {
    for (int i = gap; i < n; ++i) {
      const Candidate value = a[i];
      int j = i;
      while (j >= gap && a[j - gap].score < value.score) {
        a[j] = a[j - gap];
        j -= gap;
      }
      a[j] = value;
    }
  }
}

int MatchMinutiae(const uint8_t* probe, const uint8_t* reference, const MatchParams& params) {
  if (!probe || !reference) return kScoreNoTransform;
  Pt P[kMaxMinutiae], G[kMaxMinutiae];
  const int nP = Read(probe, P), nG = Read(reference, G);
  if (nP < 3 || nG < 3) return kScoreNoTransform;
  int hi = kTurn, lo = 0;
  // A tolerance outside 1..179 leaves every direction difference allowed. A tolerance of 45 gives
  // hi = 45 * 7 / 5 + 21 = 84 and lo = 420.
  if (params.angleTolerance >= 1 && params.angleTolerance <= 179) {
    hi = params.angleTolerance * 7 / 5 + 21;
    lo = kTurn - hi;
  }
  auto passes = [&](int d) {
    d = Wrap(d);
    return d <= hi || d >= lo;
  };

  // Grid over P: each minutia in the 3 x 3 cells around its own.
  std::vector<std::array<int16_t, kCellSlots + 1>> grid(kGridCells * kGridCells);
  // Slot kCellSlots holds each cell's fill count. A cell takes at most nine indices, and later
  // minutiae beyond that are not entered.
  for (auto& cell : grid) cell[kCellSlots] = 0;
  for (int i = 0; i < nP; ++i) {
    const int cr = P[i].row / kCellPixels, cc = P[i].col / kCellPixels;
    for (int r = cr - 1; r <= cr + 1; ++r)
      for (int c = cc - 1; c <= cc + 1; ++c) {
        if (r < 0 || c < 0 || r >= kGridCells || c >= kGridCells) continue;
        auto& cell = grid[r * kGridCells + c];
        if (cell[kCellSlots] < kCellSlots) cell[cell[kCellSlots]++] = static_cast<int16_t>(i);
      }
  }
  // These counts include the minutia itself at distance 0, so near90 below 2 means no other probe
  // minutia lies within 90 pixels.
  int near70[kMaxMinutiae] = {}, near90[kMaxMinutiae] = {};
  for (int i = 0; i < nP; ++i)
    for (int m = 0; m < nP; ++m) {
      const long e = SquaredDistance(P[i].row, P[i].col, P[m].row, P[m].col);
      if (e <= kNear) ++near70[i];
      if (e <= kFar) ++near90[i];
    }
  // Unlike the probe counts, these lists leave out the minutia itself.
  auto neighbours = [&](long reach) {
    std::vector<std::vector<int>> lists(nG);
    for (int j = 0; j < nG; ++j)
      for (int k = 0; k < nG; ++k)
        if (k != j && SquaredDistance(G[j].row, G[j].col, G[k].row, G[k].col) <= reach) lists[j].push_back(k);
    return lists;
  };
  std::vector<std::vector<int>> gNear = neighbours(kNear);

  // Local stage.
  std::vector<uint8_t> local(kMaxMinutiae * kMaxMinutiae, 0);
  Candidate candidates[2 * kMaxMinutiae + 1];
  candidates[0].score = 0;
  int bestPartner[kMaxMinutiae];
  for (int i = 0; i < nP; ++i) {
    bestPartner[i] = -1;
    if (near90[i] < 2) continue;
    TopTwo top;
    for (int j = 0; j < nG; ++j) {
      if (gNear[j].empty()) continue;
      // d is the turn from the reference direction to the probe direction. Each neighbour k of j
      // is turned by d about j and moved onto P[i], which predicts where its counterpart should
      // appear in the probe.
      const int d = Wrap(P[i].dir - G[j].dir);
      if (!passes(d)) continue;
      int found = 0;
      for (int k : gNear[j]) {
        long pr, pc;
        Rotate(d, G[k].row - G[j].row, G[k].col - G[j].col, pr, pc);
        pr += P[i].row;
        pc += P[i].col;
        // Truncating division: a prediction up to 15 pixels above or left of the grid is looked up in cell 0.
        const long cr = pr / kCellPixels, cc = pc / kCellPixels;
        if (cr < 0 || cc < 0 || cr >= kGridCells || cc >= kGridCells) continue;
        const auto& cell = grid[cr * kGridCells + cc];
        // The predicted cell holds every probe minutia from its 3 x 3 surroundings, so minutiae up
        // to a cell away are checked. One match is enough for each neighbour.
        for (int s = 0; s < cell[kCellSlots]; ++s) {
          const Pt& m = P[cell[s]];
          if (!Within(m.dir - G[k].dir - d, kLocalAngle - 1)) continue;
          if (Ellipse(m.dir, m.row - pr, m.col - pc) <= kLocalEllipse) {
            ++found;
            break;
          }
        }
      }
      local[i * kMaxMinutiae + j] = static_cast<uint8_t>(std::min(found, 255));
      // The count is normalised by both neighbourhood sizes: 4 found, with near70 at 7 and 6
      // reference neighbours, gives 48000 / 14 = 3428. Only the two best reference minutiae for
      // each probe minutia become candidates.
      top.Offer(j, found * 12000 / (near70[i] + int(gNear[j].size()) + 1));
    }
    if (top.best >= 0) {
      Push(candidates, i, top.best, top.bestScore);
      bestPartner[i] = top.best;
    }
    if (top.second >= 0) Push(candidates, i, top.second, top.secondScore);
  }
  Candidate sorted[2 * kMaxMinutiae + 1];
  // The sort works on a copy, which leaves `candidates` in pushed order for the support count
  // below.
  std::copy(candidates, candidates + candidates[0].score + 1, sorted);
  const long s1 = AcceptGreedy(sorted, nP, nG, nullptr);
  // The greedy sum, averaged over all minutiae of both prints, must reach 100.
  if (s1 / (nP + nG) < 100) return kScoreLocalWeak;

  // Global transform: the best-supported rotation and translation. The
  // reference is turned about its partner minutia and moved onto the probe's,
  // so that the partner lands on it exactly.
  int bestSupport = 0, rotation = 0;
  long fromRow = 0, fromCol = 0, toRow = 0, toCol = 0;
  for (int i = 0; i < nP; ++i) {
    const int j = bestPartner[i];
    if (j < 0) continue;
    // r is the turn opposite to d above, so the reference offsets are turned by -r.
    const int r = Wrap(G[j].dir - P[i].dir);
    int support = 0;
    for (int e = 1; e <= candidates[0].score; ++e) {
      const Candidate& c = candidates[e];
      // Candidates of the same probe minutia are skipped. A candidate supports the transform when
      // its direction difference is within 42 steps of r and its reference minutia lands within 19
      // pixels of its probe partner on both axes.
      if (c.p == i) continue;
      if (!Within(G[c.g].dir - P[c.p].dir - r, kGlobalAngle)) continue;
      long tr, tc;
      Rotate(-r, G[c.g].row - G[j].row, G[c.g].col - G[j].col, tr, tc);
      tr += P[i].row;
      tc += P[i].col;
      if (std::labs(tr - P[c.p].row) <= kGlobalShift && std::labs(tc - P[c.p].col) <= kGlobalShift) ++support;
    }
    // Only strictly greater support replaces the transform, so on a tie the earliest probe minutia
    // is kept.
    if (support > bestSupport) {
      bestSupport = support;
      rotation = r;
      fromRow = G[j].row;
      fromCol = G[j].col;
      toRow = P[i].row;
      toCol = P[i].col;
    }
  }
  if (bestSupport == 0) return kScoreNoTransform;
  long tRow[kMaxMinutiae], tCol[kMaxMinutiae];
  for (int k = 0; k < nG; ++k) {
    Rotate(-rotation, G[k].row - fromRow, G[k].col - fromCol, tRow[k], tCol[k]);
    tRow[k] += toRow;
    tCol[k] += toCol;
  }

  // Global stage: re-pair under the transform.
  Candidate global[2 * kMaxMinutiae + 1];
  global[0].score = 0;
  for (int k = 0; k < nG; ++k) {
    TopTwo top;
    for (int m = 0; m < nP; ++m) {
      if (!Within(P[m].dir - (G[k].dir - rotation), kGlobalAngle)) continue;
      const long e = SquaredDistance(tRow[k], tCol[k], P[m].row, P[m].col);
      if (e > kGlobalReach) continue;
      // The position weight falls with squared distance over 32 bands of 2500 / 32, and e = 2500
      // reaches kWeight[32] = 0. Example: e 0 and a local count of 3, with 5 reference neighbours
      // and near70 at 6, give (16 + 30) * 1500 / 12 = 5750.
      top.Offer(m, (kWeight[e * 32 / kGlobalReach] + 10 * local[m * kMaxMinutiae + k]) * 1500 /
                       (int(gNear[k].size()) + 1 + near70[m]));
    }
    if (top.best >= 0) Push(global, top.best, k, top.bestScore);
    if (top.second >= 0) Push(global, top.second, k, top.secondScore);
  }
  std::vector<int> partner(nG, -1);
  const long s2 = AcceptGreedy(global, nP, nG, &partner);
  // The re-paired sum, averaged over both prints, must reach 200.
  if (s2 / (nP + nG) < 200) return kScoreGlobalWeak;

  // Pair scores by neighbourhood agreement.
  std::vector<std::vector<int>> gFar = neighbours(kFar);
  long total = 0;
  int strong = 0;
  for (int k = 0; k < nG; ++k) {
    const int m = partner[k];
    if (m < 0) continue;
    // The mean residual of k's paired neighbours within 90 pixels is subtracted from k's
    // transformed position before the 30-pixel test.
    long offRow = 0, offCol = 0;
    int paired = 0;
    for (int q : gFar[k]) {
      if (partner[q] < 0) continue;
      offRow += tRow[q] - P[partner[q]].row;
      offCol += tCol[q] - P[partner[q]].col;
      ++paired;
    }
    long cRow = tRow[k], cCol = tCol[k];
    if (paired) {
      cRow -= offRow / paired;
      cCol -= offCol / paired;
    }
    const long e = SquaredDistance(cRow, cCol, P[m].row, P[m].col);
    if (e >= kPairReach) continue;
    // The weight falls over 32 bands of 900 / 32 squared pixels, and since e stays below 900 the
    // index is at most 31.
    const long w = kWeight[e * 32 / kPairReach];
    const int turn = Wrap(P[m].dir - G[k].dir);
    long sum = 0;
    for (int q : gFar[k]) {
      const int p = partner[q];
      if (p < 0) continue;
      long pr, pc;
      // Each paired neighbour is predicted with this pair's own turn about P[m], not with the
      // global rotation. It is then scored by the ellipse at its partner's direction: Q up to
      // 16384 maps to kWeight[Q / 512], an index of 0..32.
      Rotate(turn, G[q].row - G[k].row, G[q].col - G[k].col, pr, pc);
      pr += P[m].row;
      pc += P[m].col;
      const long Q = Ellipse(P[p].dir, pr - P[p].row, pc - P[p].col);
      if (Q >= 0 && Q <= kNeighbourEllipse) sum += kWeight[Q / 512];
    }
    long v = (sum + w) * w * 130 / (long(gFar[k].size()) + 1 + near90[m]);
    if (v > kStrongPair) ++strong;
    // Values below 3750 are squashed quadratically and meet the line again at 3750: v 1500 becomes
    // 2 * 1500 * 1500 / 7500 = 600.
    if (v < 3750) v = 2 * v * v / 7500;
    total += v;
  }
  if (strong < 3) return kScoreFewStrong;

  long x = total / (nP + nG);
  // The mean pair score is stretched below 570 (380 becomes 600) and compressed from 570 to 1349
  // (570 becomes 899). From 1350 on it stays as it is.
  if (x < 570)
    x = x * 30 / 19;
  else if (x < 1350)
    x = x * 15 / 26 + 571;
  // Above 800 the excess is scaled by strong squared over 10, capped at 10: three strong pairs
  // give 0 and hold the score at 800, while ten keep it whole. Past 1000 a second factor of strong
  // squared over 13, capped at 13, applies: with ten strong pairs, 1200 becomes 1000 + 200 * 7 /
  // 13 = 1107.
  if (x > 800) {
    const long k = std::min<long>(long(strong) * strong / 10, 10);
    x = 800 + (x - 800) * k / 10;
    if (k == 10 && x > 1000) {
      const long k2 = std::min<long>(long(strong) * strong / 13, 13);
      x = 1000 + (x - 1000) * k2 / 13;
    }
  }
  return static_cast<int>(std::min<long>(x, 1L << 30));
}

}  // namespace hollis
