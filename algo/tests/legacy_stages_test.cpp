// Stages of the legacy extractor on small drawn fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "legacy/binarisation.h"
#include "legacy/candidates.h"
#include "legacy/extractor.h"
#include "legacy/graph.h"
#include "legacy/parameters.h"
#include "legacy/prefilter.h"
#include "legacy/probes.h"
#include "legacy/smoothing.h"
#include "legacy/thinning.h"
#include "sensorimage.h"

namespace ridge::legacy {
namespace {

using Image = std::vector<uint8_t>;

const GraphSettings kGraph12{12, 60, 144};

// A plane with every pixel neutral and the given dark or bright pixels.
struct Drawing {
  PixelPlane plane;
  void Set(int x, int y, uint8_t label) { plane.label[PixelPlane::Cell(x, y)] = label; }
  void HLine(int x0, int x1, int y, uint8_t label = kDark) {
    for (int x = x0; x <= x1; ++x) Set(x, y, label);
  }
  uint8_t At(int x, int y) const { return plane.label[PixelPlane::Cell(x, y)]; }
  int Count(uint8_t label) const {
    int n = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) n += At(x, y) == label;
    return n;
  }
  std::vector<NodePosition> Graph() {
    std::vector<NodePosition> nodes;
    EXPECT_EQ(BuildAndCleanGraph(plane, kGraph12, nodes), 0);
    return nodes;
  }
};

bool HasNodeAt(const std::vector<NodePosition>& nodes, int x, int y) {
  for (const NodePosition& n : nodes)
    if (n.x == x && n.y == y) return true;
  return false;
}

TEST(LegacyPrefilter, OffsetsFollowTheFamilyAndNoFamilyCopies) {
  Image in(kImagePixels);
  for (int i = 0; i < kImagePixels; ++i) in[i] = static_cast<uint8_t>((i * 7) % 200 + 30 + (i % 97 == 0 ? 25 : 0));
  in[5] = 240;
  Image out(kImagePixels);
  Prefilter(in.data(), out.data(), 0x10);
  EXPECT_EQ(out, in) << "no family bit";
  // The dark mean from x, y 3 .. size - 5.
  int64_t sum = 0, n = 0;
  for (int y = 3; y <= kHeight - 5; ++y)
    for (int x = 3; x <= kWidth - 5; ++x) sum += in[y * kStride + x], ++n;
  const int mean = int(sum / n);
  int64_t dsum = 0, dn = 0;
  for (int y = 3; y <= kHeight - 5; ++y)
    for (int x = 3; x <= kWidth - 5; ++x)
      if (in[y * kStride + x] < mean) dsum += in[y * kStride + x], ++dn;
  const int dark = int(dsum / dn);
  struct Case {
    int flags;
    int offset;
  };
  for (const Case& c : {Case{SENSOR_FLAG_FPS110, dark / 3 * 2}, Case{SENSOR_FLAG_CARD, dark / 4 * 3},
                        Case{SENSOR_FLAG_SWIPE_S1, dark / 4 * 3}}) {
    SCOPED_TRACE(c.flags);
    Prefilter(in.data(), out.data(), c.flags);
    for (int i = 0; i < kImagePixels; ++i)
      ASSERT_EQ(out[i], in[i] >= 224 ? 255 : std::max(in[i] - c.offset, 0)) << i;
  }
}

TEST(LegacySmoothing, A298PixelBlockBecomesUniformAndFlatBlocksStay) {
  Image image(kImagePixels);
  for (int i = 0; i < kImagePixels; ++i) image[i] = static_cast<uint8_t>((i * 37) % 251);
  // The block at (2, 6): 298 of its 324 pixels 90 (the last 26 differ).
  for (int k = 0; k < 324; ++k) image[(6 + k / 18) * kStride + 2 + k % 18] = k < 298 ? 90 : uint8_t(k);
  Image flat(kImagePixels, 200);
  const Image flatBefore = flat;
  SmoothAlongRidges(flat.data());
  EXPECT_EQ(flat, flatBefore);
  const BlockCodes codes = SmoothAlongRidges(image.data());
  EXPECT_EQ(codes.columns, 14);
  EXPECT_EQ(codes.rows, 16);
  EXPECT_EQ(codes.code[0], kCodeFlat);
  for (int k = 0; k < 324; ++k) ASSERT_EQ(image[(6 + k / 18) * kStride + 2 + k % 18], 90) << k;
}

TEST(LegacyBinarisation, VarianceExactlyAtTheLimitIsNeutral) {
  Image image(kImagePixels);
  for (int i = 0; i < kImagePixels; ++i) image[i] = static_cast<uint8_t>(60 + (i * 31 + i / 256 * 17) % 41);
  // The 9 x 9 window at (100, 150), integer mean and variance.
  int64_t sum = 0, sq = 0;
  for (int y = 146; y <= 154; ++y)
    for (int x = 96; x <= 104; ++x) sum += image[y * kStride + x], sq += image[y * kStride + x] * image[y * kStride + x];
  const int64_t mean = sum / 81, variance = sq / 81 - mean * mean;
  ASSERT_GT(variance, 10);
  const int c = PixelPlane::Cell(100, 150);
  PixelPlane plane;
  EXPECT_EQ(Binarise(image.data(), {12, int(variance), -8, 8, 0}, plane), 0);
  EXPECT_EQ(plane.flag[c], 0);
  EXPECT_EQ(plane.label[c], kNeutral);
  EXPECT_EQ(Binarise(image.data(), {12, int(variance) - 1, -8, 8, 0}, plane), 0);
  EXPECT_EQ(plane.flag[c], 1);
  Image grey(kImagePixels, 128);
  EXPECT_EQ(Binarise(grey.data(), {12, 64, -8, 8, 24696}, plane), kErrFewLabelled);
}

TEST(LegacyBinarisation, LabelsAgainstTheMeanWithTheOffsets) {
  // Stripes of 40 and 200, four pixels wide: every window varies.
  Image image(kImagePixels);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) image[y * kStride + x] = (x / 4) % 2 ? 200 : 40;
  PixelPlane plane;
  EXPECT_EQ(Binarise(image.data(), {12, 64, -8, 8, 24696}, plane), 0);
  for (int x = 8; x < 248; ++x) {
    SCOPED_TRACE(x);
    ASSERT_EQ(plane.label[PixelPlane::Cell(x, 150)], (x / 4) % 2 ? kBright : kDark);
  }
}

TEST(LegacyThinning, ALineKeepsBothEndsAndABarThinsToOnePixel) {
  Drawing d;
  d.HLine(50, 69, 100);
  for (int y = 150; y < 155; ++y) d.HLine(40, 80, y, kBright);
  ThinLabels(d.plane);
  EXPECT_EQ(d.At(50, 100), kDark);
  EXPECT_EQ(d.At(69, 100), kDark);
  EXPECT_EQ(d.Count(kDark), 20);
  // The five-pixel bar keeps one pixel per column in its middle stretch.
  for (int x = 45; x <= 75; ++x) {
    int n = 0;
    for (int y = 148; y < 157; ++y) n += d.At(x, y) == kBright;
    ASSERT_EQ(n, 1) << x;
  }
}

TEST(LegacyGraph, ARingWithoutBranchesOpensAndGivesNoNode) {
  Drawing d;
  // A square ring of one-pixel lines, 20 x 20.
  d.HLine(100, 119, 100);
  d.HLine(100, 119, 119);
  for (int y = 101; y < 119; ++y) d.Set(100, y, kDark), d.Set(119, y, kDark);
  const int before = d.Count(kDark);
  EXPECT_TRUE(d.Graph().empty());
  EXPECT_EQ(d.Count(kDark), before - 1);
}

TEST(LegacyGraph, FacingEndsAreBridgedOnlyWhenTheirLinesAreLongEnough) {
  struct Case {
    const char* name;
    int length;  // pixels of each line
    bool joined;
  };
  for (const Case& c : {Case{"lines of 14", 14, true}, Case{"lines of 5", 5, false}}) {
    SCOPED_TRACE(c.name);
    Drawing d;
    d.HLine(100 - c.length, 99, 150);   // ends at x = 99
    d.HLine(110, 109 + c.length, 150);  // ends at x = 110: 11 pixels apart
    const std::vector<NodePosition> nodes = d.Graph();
    if (c.joined) {
      EXPECT_FALSE(HasNodeAt(nodes, 99, 150));
      EXPECT_FALSE(HasNodeAt(nodes, 110, 150));
      EXPECT_EQ(nodes.size(), 2u) << "the far ends";
    }
    // Short lines pair their own two ends first, which removes them.
    for (int x = 100; x < 110; ++x) EXPECT_EQ(d.At(x, 150), c.joined ? kDark : kNeutral) << x;
  }
}

TEST(LegacyGraph, ABridgeStopsWhereItFirstTouchesTheOtherLineEvenBesideItsOwn) {
  Drawing d;
  // Two lines side by side with one empty row between them: A ends at
  // (100, 150) running left, B at (98, 152) running right. The bridge's
  // first step, (99, 151), touches both lines; the bridge is that one pixel.
  d.HLine(80, 100, 150);
  d.HLine(98, 118, 152);
  const std::vector<NodePosition> nodes = d.Graph();
  EXPECT_EQ(d.At(99, 151), kDark);
  EXPECT_EQ(d.At(100, 150), kNeutral) << "A's line is cut back to the bridge";
  EXPECT_EQ(d.At(98, 152), kNeutral) << "B's line is cut back to the bridge";
  for (int x = 80; x <= 99; ++x) EXPECT_EQ(d.At(x, 150), kDark) << x;
  for (int x = 99; x <= 118; ++x) EXPECT_EQ(d.At(x, 152), kDark) << x;
  EXPECT_EQ(nodes.size(), 2u) << "the far ends";
  EXPECT_TRUE(HasNodeAt(nodes, 80, 150));
  EXPECT_TRUE(HasNodeAt(nodes, 118, 152));
}

TEST(LegacyGraph, ADarkEndAndABrightEndNeverPair) {
  Drawing d;
  d.HLine(80, 99, 150, kDark);
  d.HLine(106, 125, 150, kBright);
  const std::vector<NodePosition> nodes = d.Graph();
  EXPECT_TRUE(HasNodeAt(nodes, 99, 150));
  EXPECT_TRUE(HasNodeAt(nodes, 106, 150));
  for (int x = 100; x < 106; ++x) EXPECT_EQ(d.At(x, 150), kNeutral);
}

TEST(LegacyGraph, AShortLinkBetweenTwoBranchPointsGoes) {
  Drawing d;
  // Two staggered horizontal lines joined by a vertical link of 5 pixels at
  // x = 120; their ends lie too far apart to pair.
  d.HLine(40, 180, 100);
  d.HLine(60, 200, 106);
  for (int y = 101; y < 106; ++y) d.Set(120, y, kDark);
  const std::vector<NodePosition> nodes = d.Graph();
  for (int y = 101; y < 106; ++y) EXPECT_EQ(d.At(120, y), kNeutral) << y;
  EXPECT_EQ(d.At(120, 100), kDark) << "now a plain line pixel";
  EXPECT_EQ(nodes.size(), 4u) << "the four line ends";
  for (auto [x, y] : {std::pair{40, 100}, {180, 100}, {60, 106}, {200, 106}}) EXPECT_TRUE(HasNodeAt(nodes, x, y));
}

TEST(LegacyProbes, CircleAndSquaresAtRadiusTwelveAndThirteen) {
  Probes p;
  ASSERT_TRUE(BuildProbes(12.0, p));
  EXPECT_EQ(p.n, 18);
  EXPECT_EQ(p.m, 16);
  ASSERT_EQ(p.circle.size(), 72u);
  EXPECT_EQ(p.circle[0].x, 12);
  EXPECT_EQ(p.circle[0].y, 0);
  EXPECT_EQ(p.circle[18].x, 0);
  EXPECT_EQ(p.circle[18].y, 12);
  EXPECT_EQ(p.circle[36].x, -12);
  EXPECT_EQ(p.circle[54].y, -12);
  for (const ProbePoint& q : p.circle) {
    const double r = std::sqrt(double(q.x * q.x + q.y * q.y));
    EXPECT_NEAR(r, 12.0, 0.75);
  }
  EXPECT_EQ(p.squares.size(), 36u);
  EXPECT_EQ(p.squares[0].size(), 64u);
  ASSERT_TRUE(BuildProbes(13.0, p));
  EXPECT_EQ(p.n, 20);
  EXPECT_FALSE(BuildProbes(0.6, p));
  EXPECT_DOUBLE_EQ(DistanceTable(3, 4), 5.0);
  EXPECT_DOUBLE_EQ(DistanceTable(1, 1), 1.414214);
}

TEST(LegacyProbes, NoDirectionOnANeutralCircleOrWhenOneHalfIsQuiet) {
  Probes p;
  ASSERT_TRUE(BuildProbes(12.0, p));
  Drawing d;
  const Direction none = CandidateDirection(d.plane, p, 128, 150);
  EXPECT_EQ(none.weight, 12);
  EXPECT_EQ(none.vx, 0);
  // Stripes only on the right half of the circle: the left half carries no change.
  for (int y = 130; y < 170; ++y)
    for (int x = 129; x < 150; ++x) d.Set(x, y, (y / 2) % 2 ? kDark : kBright);
  EXPECT_EQ(CandidateDirection(d.plane, p, 128, 150).weight, 12);
}

// Horizontal dark and bright stripes, two rows each, inside the disk; the
// dark stripe of rows 148-149 ends where `ends` says.
template <class Ends>
Drawing Stripes(int cx, int cy, int radius, Ends ends) {
  Drawing d;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > radius * radius) continue;
      const bool dark = (y / 2) % 2 == 0 && !((y == 148 || y == 149) && ends(x));
      d.Set(x, y, dark ? kDark : kBright);
    }
  return d;
}

TEST(LegacyCandidates, OnlyCandidatesWithinTheRadiusAverageTogether) {
  Probes p;
  ASSERT_TRUE(BuildProbes(12.0, p));
  // A ridge ending at A in a striped disk of radius 13: A gets a direction; B,
  // 12 or 13 pixels to the right, sees changes on one side only and gets none.
  const Drawing d = Stripes(100, 149, 13, [](int x) { return x > 100; });
  const Direction a = CandidateDirection(d.plane, p, 100, 149);
  ASSERT_EQ(a.weight, 0);
  const float alone = float(a.vx) * a.vx + float(a.vy) * a.vy;
  ASSERT_GT(alone, 50.0f);
  for (int gap : {12, 13}) {
    SCOPED_TRACE(gap);
    ASSERT_EQ(CandidateDirection(d.plane, p, 100 + gap, 149).weight, 12);
    const std::vector<Candidate> out = SelectCandidates(d.plane, p, {{100, 149}, {int16_t(100 + gap), 149}});
    const bool aloneSurvives = out.size() == 1 && out[0].x == 100 && out[0].strength == alone;
    EXPECT_EQ(aloneSurvives, gap == 13) << "at 12 A averages with B's weight";
  }
}

TEST(LegacyCandidates, EqualStrengthsKeepTheOneNearestTheirCentroid) {
  Probes p;
  ASSERT_TRUE(BuildProbes(12.0, p));
  // Dashes of period 5: every x = 2 mod 5 on row 149 sees the same picture.
  const Drawing d = Stripes(100, 149, 400, [](int x) { return x % 5 >= 3; });
  ASSERT_EQ(CandidateDirection(d.plane, p, 97, 149).weight, 0);
  struct Case {
    const char* name;
    std::vector<NodePosition> nodes;
    int16_t survivor;
  };
  const Case cases[] = {{"three in a row: the middle", {{92, 149}, {97, 149}, {102, 149}}, 97},
                        {"two equally near: the earlier in grid order", {{102, 149}, {92, 149}}, 92}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Candidate> out = SelectCandidates(d.plane, p, c.nodes);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].x, c.survivor);
    EXPECT_GT(out[0].strength, 0.0f);
  }
}

TEST(LegacyDriver, DirectionBytesTurnTowardsGrowingY) {
  struct Case {
    double vx, vy;
    uint8_t byte;
  };
  for (const Case& c : {Case{1, 0, 0}, Case{0, 1, 64}, Case{-1, 0, 128}, Case{0, -1, 192}, Case{1, -1, 224},
                        Case{-1, -0.0001, 128}}) {
    SCOPED_TRACE(c.byte);
    EXPECT_EQ(DirectionByte(c.vx, c.vy), c.byte);
  }
}

TEST(LegacyDriver, WeakResultsRetryOnceAtAGreaterRadiusAndFlatImagesDoNot) {
  Image stripes(kImagePixels);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) stripes[y * kStride + x] = ((x + y / 3) / 4) % 2 ? 200 : 40;
  ext::LegacyParameters p;
  p.minQualitySum = 1 << 30;
  std::vector<MinutiaRecord> out;
  Image image = stripes;
  LegacyRun run = ExtractLegacy(image.data(), p, false, out);
  EXPECT_EQ(run.result, kErrWeak);
  EXPECT_EQ(run.radii, (std::vector<double>{12.0, 13.0}));
  EXPECT_TRUE(out.empty());

  Image flat(kImagePixels, 128);
  run = ExtractLegacy(flat.data(), ext::LegacyParameters{}, false, out);
  EXPECT_EQ(run.result, kErrFewLabelled);
  EXPECT_EQ(run.radii, (std::vector<double>{12.0}));

  // With a minimum of 0 or below an empty result is a success.
  p.minQualitySum = 0;
  p.minLabelled = 0;
  Image grey(kImagePixels, 128);
  run = ExtractLegacy(grey.data(), p, false, out);
  EXPECT_EQ(run.result, 0);
}

}  // namespace
}  // namespace ridge::legacy
