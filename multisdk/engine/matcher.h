// The matcher core: compares two minutiae buffers (the engine's exchange
// format) and returns a similarity score. Corresponding minutiae are found by
// their local neighbourhoods, one global rotation and translation is fixed,
// the minutiae are re-paired under it and every pair is scored by how well
// its neighbourhood agrees.
#pragma once

#include <cstdint>

namespace hollis {

// The engine's minutiae buffer: 128 entries of 8 bytes {i16 row, i16 column,
// i16 direction (504 steps per turn), u8 quality, u8 class}; entry 0 is the
// centre or core, entries 1..n the minutiae; the i16 at byte 1020 holds n.
inline constexpr int kMinutiaeBufferBytes = 1024;
inline constexpr int kMinutiaeCountOffset = 1020;
inline constexpr int kMaxMinutiae = 126;

struct MatchParams {
  int32_t reserved = 0;
  int32_t bufferForm = 0;
  // Degrees; the callers' 45 is 84 of 504 steps. Local pairs whose
  // directions differ by more are not tried, so a probe turned further has no
  // corresponding local pair, but the turn is not thereby refused: chance
  // local pairs of a dense probe pass the local stage, and the transform one
  // of them gives, though off by the excess over the tolerance or more, can
  // still bring true correspondences within the global stage's 42 steps and
  // 50 pixels, which the pair scores then rate by each pair's own rotation.
  // Real prints turned by 62 to 75 degrees may so score as genuine ones.
  int32_t angleTolerance = 45;
};

// Score results below the mapped range.
inline constexpr int kScoreNoTransform = 0;
inline constexpr int kScoreLocalWeak = 100;
inline constexpr int kScoreGlobalWeak = 180;
inline constexpr int kScoreFewStrong = 200;

// `probe` and `reference` point at kMinutiaeBufferBytes each.
int MatchMinutiae(const uint8_t* probe, const uint8_t* reference, const MatchParams& params);

// Candidate pairs, sorted by score, highest first (Shell sort over entries
// 1..count; entry 0 holds the count in `score`).
struct Candidate {
  int16_t p;
  int16_t g;
  int32_t score;
};
void SortCandidates(Candidate* list);

}  // namespace hollis
