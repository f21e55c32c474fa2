// The matcher's working state, one per context (and one per thread for
// comparisons running beside the context's), kept between comparisons. It
// holds every buffer a comparison writes, so that a comparison allocates
// nothing once its state has grown, and a state handed from an ended thread
// to a new one (working_states.h) serves it without a page fault.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "clientengine/engine.h"
#include "feature_set.h"

namespace clientengine {

constexpr int kAngles = 240;
constexpr int kShiftBins = 4096;
constexpr int kShiftOffset = 2048;
// Bounds of one comparison: templates far denser than any print (hundreds of
// minutiae crowded together) would otherwise take minutes and gigabytes. Real
// templates stay two orders of magnitude below both.
constexpr size_t kMaxMatchEntries = size_t(1) << 20;
constexpr int64_t kMaxPairVisits = int64_t(1) << 24;
constexpr int kBucketPad = 16;
constexpr int16_t kNoDistance = INT16_MAX;  // distance of the padding entries

// A couple of minutiae of one template; invariant under rotation and shift.
// Every field fits 16 bits (distances of components capped at 255, indices
// under kMaxMinutiae, angles under kAngles): a search streams a stored
// template's pairs from memory, so half the bytes is half the traffic.
struct Pair {
  int16_t distance;
  int16_t p, q;        // minutia indices
  int16_t line;        // direction P->Q modulo 120
  int16_t firstAngle;  // direction P->Q less the direction of P, modulo 240
  int16_t secondAngle; // direction Q->P less the direction of Q, modulo 240
};
static_assert(kMaxMinutiae <= INT16_MAX && kAngles <= INT16_MAX);

// What making a slot's pairs writes besides the slot: the pairs as made and
// sorted by distance, and the points and candidate marks of one row (with
// room for the vector code to run on past the last minutia).
constexpr int kMarkBlock = 16;
struct PairScratch {
  std::vector<Pair> made, byDistance;
  int32_t xs[kMaxMinutiae + kMarkBlock], ys[kMaxMinutiae + kMarkBlock];
  uint8_t keep[kMaxMinutiae + kMarkBlock];
};

struct TemplateSlot {
  std::unique_ptr<FeatureSet> set = std::make_unique<FeatureSet>();
  // The pairs in bucket order: by first relative angle, by distance within
  // each bucket (equal distances in reverse order of making).
  std::vector<Pair> pairs;
  std::vector<int> bucketStart;  // 241 offsets into pairs, by first relative angle
  // Distance and second relative angle of each pair, side by side, so that
  // the pair search reads them without the pairs themselves;
  // followed by kBucketPad entries that match nothing, so that vector code may
  // read a whole vector at the end.
  std::vector<int16_t> bucketDistance, bucketSecond;
  int longest = 0;  // the longest pair's distance
  int centreX = 0, centreY = 0;
  bool kinds = false, deviation = false, ridge = false, grid = false, header = false;
};

// A template decoded once, with its pairs built as the first side of a
// comparison; read-only afterwards, so any number of threads compare with it.
// `serial` names it for the whole process (never 0, never reused).
struct PreparedSide {
  TemplateSlot slot;
  uint64_t serial = 0;
};

struct MatchEntry {
  int a, b;  // pair indices in the first and second template
  int score;
};

struct MatcherState {
  TemplateSlot slots[3];
  std::vector<MatchEntry> entries, kept, selected;
  std::vector<int> bestPerPair;
  std::vector<std::pair<int, int>> bucketRanges;  // the pair search's B buckets for one A bucket
  std::vector<int> lengthScore, angleScore;  // the pair search's score parts
  // The selection's entries by pair of either template, and its groups.
  std::vector<int> linkStart, linkFill, links, group, keysA, keysB;
  std::vector<uint8_t> grouped;
  int rotation[kAngles] = {};
  std::vector<int> shiftX = std::vector<int>(kShiftBins, 0), shiftY = std::vector<int>(kShiftBins, 0);
  bool rotationMask[kAngles] = {};
  PairScratch pairScratch;
  // The second template as decoded (the comparison works on a copy of it in
  // slots[1]); the second slot's set and the record before a second pass; a
  // scaled copy of the second template; the grid before a turn or shift.
  std::unique_ptr<FeatureSet> decoded = std::make_unique<FeatureSet>();
  std::unique_ptr<FeatureSet> moved, scaled;
  std::unique_ptr<EngineMatchResult> firstRecord;
  std::vector<uint8_t> gridCopy;
  EngineMatchResult record;
  EngineMatchResult bestRecord;  // the best of a verification's comparisons, as far as its size
  uint64_t secondSerial = 0;  // the prepared probe now in slots[1] as given; 0: none
  // What slots[1]'s pairs were last built from, kept while one prepared probe
  // is compared with many stored templates (a comparison moves the second
  // slot's feature set but never its pairs): `pairedSerial` names the probe
  // (0: another set), `pairedRange` the pair range (minimum, maximum, both
  // directions, cap, cap after sort).
  uint64_t pairedSerial = 0;
  int pairedRange[5] = {};
  // The one thread that works in a context's state (a thread-local address of
  // it; null: none yet), alone on its cache line.
  alignas(64) std::atomic<const void*> owner{nullptr};
  char ownerLine[64 - sizeof(std::atomic<const void*>)];
};

}  // namespace clientengine
