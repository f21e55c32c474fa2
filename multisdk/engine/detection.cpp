// Minutiae from the binary ridges: the skeleton and its cleaned candidates,
// their directions, the border and facing-pair checks and the output buffer.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "direction_tables.h"
#include "matcher.h"
#include "minutia_candidates.h"
#include "pipeline_stages.h"
#include "skeleton.h"
#include "skeleton_cleaning.h"

namespace hollis {
namespace {

// Turns the binary ridges into a minutiae buffer. DetectMinutiae thins the ridges into a skeleton
// and cleans it into candidates, with trace lengths set by each block's class, quality level and
// uncertainty. It keeps candidates in good blocks whose backs lie in usable blocks, gives each a
// direction from the pixel directions around it and drops close pairs that face each other. The
// survivors are written as 8-byte records after a fixed centre entry, with a quality histogram and
// scaled block counts; the helpers convert at 5 degrees per 7 steps.
int ToDegrees(int steps) { return steps * 5 / 7; }
int ToSteps(int degrees) { return degrees * 7 / 5; }
// Smallest gap between two angles in degrees, 0..180, for either sign: 350 and 10 give 20.
int DegreeGap(int a, int b) {
  const int d = ((a - b) % 360 + 360) % 360;
  return std::min(d, 360 - d);
}

// Trace length of a candidate from its block's class, quality level and
// mean uncertainty (the ending's extra step is `extra`).
int TraceLength(int blockClass, int level, int U, int extra, int least) {
  // Class 5, level 9, U 100 and extra 1 give 6 + 2 = 8, then raised to at least `least`.
  int L = blockClass + extra;
  if (level < 5 && U < 80) --L;
  if (((level == 3 || level == 4) && U > 120) || level == 7 || level == 8) ++L;
  if (level == 9 || level == 10) L += 2;
  if (level > 10) L += 3;
  return std::max(L, least);
}

}  // namespace

int DetectMinutiae(Work& w, uint8_t* minutiae, uint8_t histogram[16], BlockCounts& blocks, int maxCount) {
  const int W = w.width, H = w.height;
  const Scale& sc = w.scale;
  const Grid& grid = w.grid;
  const DirectionTables& tables = Tables();
  // Points off the block grid count as unusable, so candidates near the image edge fail the checks
  // below.
  auto quality = [&](int y, int x) {
    const int b = grid.At(y, x);
    return b < 0 ? pp::kUnusableLevel : int(w.blockQuality[b]);
  };
  auto classOf = [&](int y, int x) {
    const int b = grid.At(y, x);
    return b < 0 ? w.imageClass : int(w.blockClass[b]);
  };
  auto uncertaintyOf = [&](int y, int x) {
    const int b = grid.At(y, x);
    return b < 0 ? 255 : int(w.blockUncertainty[b]);
  };

  // Skeleton.
  thread_local Skeleton s;
  s.Reset(W, H);
  const int border = pp::kSkeletonBorder;
  for (int y = border; y < H - border; ++y)
    for (int x = border; x < W - border; ++x) s.on[y * W + x] = w.ridges[y * W + x];
  Thin(s);
  LabelSkeleton(s);
  const TraceLengths lengths{
      [&](int y, int x) {
        const int q = quality(y, x);
        return sc.Of(pp::kSpurLength + (q > 6) + (q > 8) + (q > 10));
      },
      [&](int y, int x) {
        return sc.Of(TraceLength(classOf(y, x), quality(y, x), uncertaintyOf(y, x), 1, pp::kLeastEndingTrace));
      },
      [&](int y, int x) {
        return sc.Of(TraceLength(classOf(y, x), quality(y, x), uncertaintyOf(y, x), 0, pp::kLeastBranchTrace));
      }};
  std::vector<MinutiaCandidate> candidates = CleanSkeleton(s, lengths, pp::kMaxCandidates);

  // Keep candidates in good blocks; measure their directions.
  const int near = sc.Of(5);
  const int radius = sc.Of(pp::kDirectionRadius);
  std::vector<MinutiaCandidate> kept;
  for (MinutiaCandidate& c : candidates) {
    if (c.drop) continue;
    // A candidate is dropped when its own block, or the block of any diagonal point `near` away,
    // is at or above kKeepBlockLevel.
    if (quality(c.y, c.x) >= pp::kKeepBlockLevel || quality(c.y - near, c.x - near) >= pp::kKeepBlockLevel ||
        quality(c.y - near, c.x + near) >= pp::kKeepBlockLevel || quality(c.y + near, c.x - near) >= pp::kKeepBlockLevel ||
        quality(c.y + near, c.x + near) >= pp::kKeepBlockLevel)
      continue;
    // Directions are averaged at doubled angle, so opposite pixel directions reinforce rather than
    // cancel; U 55 weighs (200²) / 64 = 625, and U 0 or above kUsableUncertainty is left out.
    int64_t ss = 0, cc = 0;
    for (int y = std::max(0, c.y - radius); y <= std::min(H - 1, c.y + radius); ++y)
      for (int x = std::max(0, c.x - radius); x <= std::min(W - 1, c.x + radius); ++x) {
        const int d = w.direction[y * W + x];
        if (d == pp::kNoDirection) continue;
        const int U = uncertaintyOf(y, x);
        if (U == 0 || U > pp::kUsableUncertainty) continue;
        const int weight = (255 - U) * (255 - U) / 64;
        ss += weight * tables.sine[2 * d];
        cc += weight * tables.cosine[2 * d];
      }
    int degrees = ToDegrees(c.rough);
    if (ss != 0 || cc != 0) {
      degrees = ToDegrees(Atan2Steps(ss, cc) / 2);
      // The doubled-angle mean gives only an orientation; it is turned by 180 degrees when more
      // than 89 from the rough direction, so the candidate keeps the way it points.
      if (DegreeGap(degrees, ToDegrees(c.rough)) > 89) degrees = (degrees + 180) % 360;
    }
    c.degrees = degrees;
    // Border: the blocks behind the minutia must be usable.
    const int back = WrapTurn(ToSteps(degrees) + pp::kHalfTurn);
    bool inside = true;
    for (int side : {-1, 1}) {
      // sx and sy follow the signs of the backward direction; a zero component checks both sides
      // over the two passes.
      const int sx = tables.cosine[back] > 0 ? 1 : tables.cosine[back] < 0 ? -1 : side;
      const int sy = tables.sine[back] > 0 ? 1 : tables.sine[back] < 0 ? -1 : side;
      if (quality(c.y, c.x + sx * grid.size) >= pp::kUnusableLevel ||
          quality(c.y + sy * grid.size, c.x) >= pp::kUnusableLevel)
        inside = false;
    }
    if (!inside) continue;
    c.quality = quality(c.y, c.x);
    kept.push_back(c);
  }
  // Facing pairs close together are two ends of one broken ridge.
  const int facing = sc.Of(pp::kFacingReach);
  auto ahead = [&](const MinutiaCandidate& m, int dy, int dx, int64_t distance1024) {
    const int d = WrapTurn(ToSteps(m.degrees));
    // The offset's dot product with the direction, both in 1024 units, must exceed 0.94 of the
    // distance, that is, lie within about 20 degrees of straight ahead.
    return 100 * (int64_t(dy) * tables.sine[d] + int64_t(dx) * tables.cosine[d]) > 94 * distance1024;
  };
  // Greedy in list order: each candidate pairs with the nearest later one within reach where each
  // lies ahead of the other, and both are dropped.
  for (size_t a = 0; a < kept.size(); ++a) {
    if (kept[a].drop) continue;
    int best = -1;
    int64_t bestDistance = 0;
    for (size_t b = a + 1; b < kept.size(); ++b) {
      if (kept[b].drop) continue;
      const int dy = kept[b].y - kept[a].y, dx = kept[b].x - kept[a].x;
      const int64_t distance1024 = VectorLength(int64_t(dy) * 1024, int64_t(dx) * 1024);
      if (distance1024 > int64_t(facing) * 1024) continue;
      if (!ahead(kept[a], dy, dx, distance1024) || !ahead(kept[b], -dy, -dx, distance1024)) continue;
      if (best < 0 || distance1024 < bestDistance) {
        best = int(b);
        bestDistance = distance1024;
      }
    }
    if (best >= 0) {
      kept[a].drop = true;
      kept[best].drop = true;
    }
  }

  // Output at 500 dpi.
  std::memset(minutiae, 0, kMinutiaeBufferBytes);
  std::memset(histogram, 0, 16);
  auto put = [&](int index, int row, int col, int dir, int q) {
    // Each record is 8 bytes: row, column and direction as int16 in host byte order, then the
    // quality byte and a zero byte.
    const int16_t v[3] = {static_cast<int16_t>(row), static_cast<int16_t>(col), static_cast<int16_t>(dir)};
    std::memcpy(minutiae + 8 * index, v, 6);
    minutiae[8 * index + 6] = static_cast<uint8_t>(q);
    minutiae[8 * index + 7] = 0;
  };
  // The centre entry stays in the working image's own pixels.
  put(0, H / 2, W / 2, 126, 4);
  int n = 0, table = 0;
  for (const MinutiaCandidate& c : kept) {
    // `table` counts dropped entries too, so dropped candidates still use up the kMaxTable budget;
    // records start at index 1.
    if (table >= pp::kMaxTable || n >= maxCount) break;
    ++table;
    if (c.drop) continue;
    ++n;
    const int steps = ToSteps(c.degrees);
    put(n, sc.ToRef(c.y), sc.ToRef(c.x), steps < pp::kHalfTurn ? steps + pp::kHalfTurn : steps - pp::kHalfTurn,
        c.quality);
    ++histogram[std::min(c.quality, 15)];
  }
  const int16_t count = static_cast<int16_t>(n);
  std::memcpy(minutiae + kMinutiaeCountOffset, &count, 2);
  int good = 0;
  for (auto q : w.blockQuality) good += q < pp::kGoodBlockLevel;
  const int64_t scale = int64_t(sc.B) * sc.B * 250;
  const int64_t divisor = std::max<int64_t>(1, int64_t(sc.r) * sc.r * 144 / 1000);
  blocks.total = static_cast<int32_t>(grid.Count() * scale / divisor);
  blocks.foreground = static_cast<int32_t>(w.foregroundBlocks * scale / divisor);
  blocks.good = static_cast<int32_t>(good * scale / divisor);
  return n;
}

}  // namespace hollis
