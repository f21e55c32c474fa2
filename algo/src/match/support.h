// Pair tables and the support of candidate pairs by their neighbours' geometry.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "match/core.h"

namespace ridge::match {

inline constexpr int kDistanceSlack = 12;
inline constexpr int kBins = 6;
inline constexpr int kSupportBins = 5;
inline constexpr int kCandidateAngle = 45;

// Entry (i, k): distance, line direction and the two minutiae's directions
// relative to the line (whole degrees).
struct PairEntry {
  int16_t d, t, r1, r2;
  bool operator==(const PairEntry&) const = default;
};

std::vector<PairEntry> PairTable(const MinutiaList& list);
// Without mirrored entries only those (i, j) with i < j are filled.
void PairTable(const MinutiaList& list, std::vector<PairEntry>& table, bool mirrored = true);
// Distances and signed approximate directions of a list's pairs (i < k, at
// i * n + k; the other places hold anything), kept so that turned copies of
// the list need no square roots and arctangents.
inline constexpr int kTurns = 3;
// The quarter turns of the orientations after the first (2: +90, 3: -90, 4: 180 degrees).
inline constexpr int kQuarterTurnsOf[kTurns] = {1, -1, 2};
struct PairBase {
  int n = 0;
  std::vector<int> positionOf;  // list position by template index, -1 where left out
  std::vector<int> d;
  std::vector<float> degrees;
  std::vector<int16_t> turned[kTurns];  // line direction after each turn (kQuarterTurnsOf)
};
void PairTable(const MinutiaList& list, std::vector<PairEntry>& table, bool mirrored, PairBase& base,
               Path path = Path::kFast);
// The table of a list whose minutiae are base's (a subset, in the same order)
// turned by quarterTurns (-1, 1 or 2) quarter turns about any point.
void TurnedPairTable(const MinutiaList& list, const PairBase& base, int quarterTurns, std::vector<PairEntry>& table,
                     bool mirrored);
// The table of a turned list as TurnedPairTable gives it, each entry computed
// when read: for passes that read only a few of them.
class TurnedEntries {
 public:
  void Reset(const MinutiaList& list, const PairBase& base, int quarterTurns);
  // Entry (i, k), any two positions of the list.
  PairEntry At(int i, int k) const;
  // Entries (i, k) of pairs[c] >> shift = i << 8 | k (the low 16 bits) into out[c], c < count.
  void At(const uint32_t* pairs, size_t count, int shift, PairEntry* out) const;

 private:
  const PairBase* base_ = nullptr;
  const int16_t* turned_ = nullptr;  // the base's directions after this list's turn
  int n_ = 0;
  std::vector<int> position_;     // place in the base list
  std::vector<int> angles_;       // the list's directions
  std::vector<PairEntry> table_;  // the list's own table, where it is not the base's
};
// Entry (j, i) from entry (i, j) and the two minutiae's directions.
PairEntry Mirrored(const PairEntry& e, int angleI, int angleJ);
// |a| folded into 0..180.
inline int Fold180(int d) {
  d = std::abs(d) % 360;
  return d > 180 ? 360 - d : d;
}
// Entries (i, k) of list 1 and (j, l) of list 2 describe the same local geometry.
bool Agree(const PairEntry& a, const PairEntry& b, const CoreOptions& o);
// Primary and secondary rotation bin of a line-direction difference of -45..45.
constexpr void Bins(int r, int& primary, int& secondary) {
  if (r < -15) {
    primary = 0;
    secondary = r >= -30 ? 1 : 0;
  } else if (r < 15) {
    primary = 2;
    secondary = r >= 0 ? 3 : 1;
  } else {
    primary = 4;
    secondary = r >= 30 ? 5 : 3;
  }
}

// The grids' distance keys: every distance above the last shares its key.
inline constexpr int kLastDistance = 511;
inline int DistanceKey(int distance) { return std::clamp(distance, 0, kLastDistance); }
// Angles from -179 (as the tables hold them, -179..180) as 0..359, counted round.
inline int AnglePosition(int angle) {
  const int v = angle + 179;
  return static_cast<unsigned>(v) < 360u ? v : (v % 360 + 360) % 360;
}

// List-2 pair entries (j != l) ordered by distance, with bit sets over them
// per direction cell: the entries whose first (second) relative direction can
// lie within the tolerance of an angle of that cell. Or, where it has buckets,
// the table as it is with its entries (j != l) by bucket.
struct SupportGrid {
  int tolerance = 0;
  int n = 0;  // minutiae of list 2
  // By distance, or with buckets the table itself (entry (j, l) at j * n + l).
  std::vector<PairEntry> entries;
  std::vector<uint8_t> js, ls;  // the minutiae of each entry, apart so that their test stays in cache
  std::vector<uint16_t> from;  // first entry of each distance; the last distance holds every larger one (no buckets)
  int words = 0;               // 64-bit words of one bit set (0: no entries)
  std::vector<uint64_t> nearFirst, nearSecond;
  // The entries' numbers (table places j * n + l) by bucket: window of
  // first direction cells (a cell and the next, counted round), second
  // direction cell, distance bucket (the fastest); each entry in the two
  // windows that hold its first cell. A cell spans at least twice the
  // tolerance, a distance bucket the slack, so that the entries that can
  // agree with a list-1 entry lie in one window, two cells of the second
  // direction and three adjacent distance buckets.
  int cells = 0;   // cells round the circle; 0 where the bit sets are built instead
  int stride = 0;  // buckets of one cell pair: the distance buckets and two always empty
  std::vector<uint16_t> bucketFrom;  // first place of each bucket, past the last the count
  // Then the entries (j, j) (with one cell, every entry again); room for sixteen read past the end.
  std::vector<uint32_t> bucketed;
};
// kFast builds the buckets for lists of at least kBucketEntries entries
// (about 32 minutiae; the bit sets cost less below), else, as kPlain and
// kSse2 always, the bit sets.
inline constexpr int kBucketEntries = 1000;
void BuildGrid(const std::vector<PairEntry>& table, int n, int tolerance, SupportGrid& grid, Path path = Path::kFast);
// BuildGrid's fast form: the table and its entries' buckets. The buckets'
// starts are summed eight at a time with SSE2, one by one with kPlain.
void BuildBucketGrid(const std::vector<PairEntry>& table, int n, int tolerance, SupportGrid& grid,
                     Path path = Path::kFast);
// The hits q << 16 | e of the grid entries e in the buckets that can hold
// those agreeing with a[q] (q < count <= 65536): two runs of three buckets
// per query, a query's hits in bucket order rather than entry order. Returns
// their count; hits grows as needed and holds room past them. A run's first
// eight entries are copied at once with SSE2, the rest one by one (kPlain: all).
size_t BucketHits(const SupportGrid& grid, const PairEntry* a, int count, std::vector<uint32_t>& hits,
                  Path path = Path::kFast);

// Entry (i, k) of list 1 agrees with entry (j, l) of list 2 and both (i, j) and
// (k, l) are candidates: recorded for row i with partner k, and mirrored.
struct Agreement {
  uint8_t row, partner, j, l;
  uint8_t distance;  // |difference of the distances|, 0..11
  uint8_t primary, secondary;  // rotation bins
};
// The outcome of testing entries a[q] against grid entries b[e] for hits
// q << 16 | e: bit 0 (kExact) exact agreement (distances within the slack,
// relative directions within the tolerance and, unless coarse, their
// difference too, line directions within the candidate angle), bit 1 (kLoose)
// loose agreement for the later passes (one degree more, two more between the
// directions, line directions at least 44 degrees apart); with the
// line-direction and distance differences. Eight hits at a time where SSE2 is
// there, sixteen with AVX2 (directions -179..180, as the tables hold them).
struct HitTests {
  std::vector<uint8_t> pass;
  std::vector<int16_t> rho, dd;
};
inline constexpr uint8_t kExact = 1, kLoose = 2;
void TestHits(const uint32_t* hits, size_t h, const PairEntry* a, const PairEntry* b, int tolerance, bool coarse,
              HitTests& out, Path path = Path::kFast);
// One hit's test, as TestHits gives it: its pass bits, line-direction and distance differences.
void TestHit(const PairEntry& a, const PairEntry& b, int tolerance, bool coarse, uint8_t& pass, int16_t& rho,
             int16_t& dd);

// The hits tag | e of the grid entries e of lo..hi-1 (lo < hi) whose bits are
// set in both bit sets n1 and n2, in increasing e, after out; returns their end.
// The fast form reads max(span, the window's words) words from lo's (those
// past the window as empty) and writes one hit's room past the end it returns.
uint32_t* GatherWindow(const uint64_t* n1, const uint64_t* n2, int lo, int hi, int span, uint32_t tag, uint32_t* out,
                       Path path = Path::kFast);
// The hits q << 16 | e of the grid entries e (bit sets, no buckets) in the
// distance window of a[q] whose directions can lie within the tolerance of
// its own (q < count <= 65536), in increasing q, then e. Returns their
// count; hits grows as needed and holds one more past them.
size_t WindowHits(const SupportGrid& grid, const PairEntry* a, int count, std::vector<uint32_t>& hits);

// Every agreement of the list-1 entries against the grid (built for a
// tolerance of at least o.tolerance) under the current candidates, rows in
// list-1 order and, within a row, one partner after another, a partner's in
// grid order, or in bucket order where the grid has buckets (the support of
// a row does not depend on the order within a partner). kPlain tests every
// entry of each distance window one at a time, the reference of the bit sets'
// and buckets' narrowing; kSse2 tests the hits left without their AVX2 form.
void FindAgreements(const std::vector<PairEntry>& t1, int nF, const SupportGrid& grid, int nS,
                    const CoreOptions& o, const std::vector<uint8_t>& candidate, std::vector<Agreement>& out,
                    Path path = Path::kFast);

// Agreements shared by the later passes of one verification. The passes turn
// one side by quarter turns, which keep its distances, move each of its
// relative directions by at most one degree and its line directions by the
// turn and at most one degree; so the entries of the turned side's first table
// (u < v, positions in that table) that agree with the fixed side's entries
// (f, g) within one degree more, and two more between the two directions, hold
// every agreement of every later pass, and each pass only tests these again
// exactly. A pass keeps line-direction differences up to the candidate angle:
// an agreement goes only to the passes whose turn brings its difference within
// one degree more of that.
struct LooseAgreement {
  uint8_t u, v, f, g;
};
inline constexpr int kLaterPasses = 3;  // orientations 2, 3 and 4
struct SharedAgreements {
  std::vector<LooseAgreement> byTurned[kLaterPasses];  // runs of one (u, v)
  std::vector<LooseAgreement> byFixed[kLaterPasses];   // runs of one unordered {f, g}, once GroupByFixed made them
  bool ready = false;                                  // found for the verification in hand
  bool byFixedReady[kLaterPasses] = {};
  int nFixed = 0;  // above every fixed position in them
};
// The runs by fixed pair of one later pass (0 for orientation 2), made once,
// for the passes whose list 1 is the fixed side; in increasing order of the
// pair's smaller, then larger position, each run in the order of byTurned.
// kPlain sorts by both at once, the reference of kFast's two passes.
void GroupByFixed(SharedAgreements& shared, int later, Path path = Path::kFast);
// Whether the tolerance leaves room for the shared search (one degree more
// stays far from the half turn).
bool CanShareAgreements(const CoreOptions& o);
// turnedBase: the turned side's first table (entries u < v filled), nT minutiae;
// fixedGrid: the fixed side's grid, built for a tolerance of at least o.tolerance + 1.
// With firstPass, the same search also gives the agreements of a first pass
// whose list 1 is the turned side (nS: the fixed side's count), under its
// candidates, as FindAgreements does; path as there. With fixedFirst, those of
// a first pass whose list 1 is the fixed side instead (its candidates rows of
// the fixed side): an agreement tested the other way round is the same, its
// line-direction difference negated.
void FindLooseAgreements(const std::vector<PairEntry>& turnedBase, int nT, const SupportGrid& fixedGrid,
                         const CoreOptions& o, SharedAgreements& out, const std::vector<uint8_t>* candidate = nullptr,
                         int nS = 0, std::vector<Agreement>* firstPass = nullptr, Path path = Path::kFast,
                         bool fixedFirst = false);
// One pass's use of the shared agreements: which list is the turned one, and
// each first-table position's place in the pass's turned list (-1 when left
// out). A first pass may instead find them (into `found`, with its own
// agreements): through list 2's grid where list 1 is the turned side, else
// through the fixed side's grid (fixedGrid).
struct PassAgreements {
  const SharedAgreements* shared = nullptr;
  int later = 0;  // 0 for orientation 2, 1 for 3, 2 for 4
  bool turnedFirst = false;
  const std::vector<int>* position = nullptr;
  SharedAgreements* found = nullptr;
  // The turned list's entries, read through this where its table is not given.
  const TurnedEntries* turned = nullptr;
  // The fixed side's grid, for `found` where list 1 is the fixed side.
  const SupportGrid* fixedGrid = nullptr;
};
// The agreements of one pass from the shared ones, as FindAgreements gives them.
// kPlain gathers the pairs one by one and reads each turned entry through
// TurnedEntries::At, the reference of kFast's branch-free gathering and its
// turned entries read in blocks.
void PassAgreementsFor(const PassAgreements& pass, const std::vector<PairEntry>& t1, int nF,
                       const std::vector<PairEntry>& t2, int nS, const CoreOptions& o,
                       const std::vector<uint8_t>& candidate, std::vector<Agreement>& out, Path path = Path::kFast);

// Support of every candidate (i, j) per bin into support (nF x nS x kBins),
// candidates in list-1 order; a candidate without 3 supporters in one bin
// stops being a candidate, which the later list-1 rows see. Returns the
// candidates left; only their records are meaningful (the records of pairs
// that are none are left as they were or cleared).
// With `pass`, its agreements come from the shared ones instead of a search.
int ComputeSupport(const std::vector<PairEntry>& t1, int nF, const std::vector<PairEntry>& t2, int nS,
                   const CoreOptions& o, std::vector<uint8_t>& candidate, std::vector<int>& support,
                   const SupportGrid* grid2 = nullptr, const PassAgreements* pass = nullptr);
// The same from agreements as FindAgreements gives them (rows in list-1
// order); kPlain takes each row partner by partner, the reference of the
// forms without a branch per partner: kRows keeps the row loops (for rows of
// many agreements), kWalk takes the agreements of every row in one walk (for
// rows of few, whose loops would end unforeseeably), passing over those of
// pairs that are no candidates (any longer), kChoose picks one by the
// agreements per row.
enum class SupportForm { kChoose, kRows, kWalk };
int SupportFromAgreements(const std::vector<Agreement>& agreements, int nF, int nS, std::vector<uint8_t>& candidate,
                          std::vector<int>& support, Path path = Path::kFast, SupportForm form = SupportForm::kChoose);

}  // namespace ridge::match
