/*
 * Tests that an impression of a synthetic finger carries ground truth that follows its image.
 * Rigid moves are checked against a rotation and shift done by hand here. Distorted ones are
 * checked through Transform's inverse. Each recording condition is checked for staying inside the
 * contact mask. One finger is built once for the whole suite and read by every test through F().
 * Positions must match to 1e-6 px where the map is rigid and to 0.01 px where it is inverted.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fpsynth/synth.h"

namespace fpsynth {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Smallest angle between two directions, in [0, π]: the difference is reduced modulo 2π and then
// folded, so a = 0.1 and b = 2π − 0.1 give d = 2π − 0.2 > π and a gap of 0.2.
double AngleGap(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 2 * kPi);
  return d > kPi ? 2 * kPi - d : d;
}

class ImpressionTest : public ::testing::Test {
 protected:
  // The finger is made once before the first test and freed after the last, so every test reads
  // the same minutiae and ridges.
  static void SetUpTestSuite() { finger_ = new Finger(MakeFinger(FingerSeed(5, 2))); }
  static void TearDownTestSuite() { delete finger_; }
  static const Finger& F() { return *finger_; }
  static Finger* finger_;
};
Finger* ImpressionTest::finger_ = nullptr;

struct RigidCase {
  const char* name;
  double rotation, dx, dy;
};
// Each case gives the rotation in degrees, then dx and dy in pixels; the still case also proves
// that no minutia is lost when nothing moves.
const RigidCase kRigid[] = {
    {"still", 0, 0, 0},
    {"shifted", 0, 12, -7.5},
    {"turned left", 20, 0, 0},
    {"turned right and shifted", -35, -10, 15},
    {"quarter turn", 90, 3, 3},
};

// Rotation about the image centre, counter-clockwise as seen (y down), then translation.
TEST_F(ImpressionTest, RigidImpressionMovesTheTruthByHand) {
  const Finger& f = F();
  ASSERT_GT(f.minutiae.size(), 10u);
  // The centre of a grid with indices 0..width−1; for a width of 256 it is 127.5.
  const double cx = (f.width - 1) / 2.0, cy = (f.height - 1) / 2.0;
  for (const auto& c : kRigid) {
    SCOPED_TRACE(c.name);
    ImpressionParams p;
    p.rotation = c.rotation;
    p.dx = c.dx;
    p.dy = c.dy;
    const Impression imp = MakeImpression(f, p);
    const double r = c.rotation * kPi / 180;
    size_t expectedInside = 0;
    for (const Minutia& m : f.minutiae) {
      const double vx = m.x - cx, vy = m.y - cy;
      // With y pointing down this turns counter-clockwise on screen: for r = 90°, a minutia 10 px
      // right of the centre lands 10 px above it, then moves by (dx, dy).
      const double x = vx * std::cos(r) + vy * std::sin(r) + cx + c.dx;
      const double y = vy * std::cos(r) - vx * std::sin(r) + cy + c.dy;
      const Minutia* found = nullptr;
      for (const Minutia& q : imp.minutiae)
        if (std::hypot(q.x - x, q.y - y) < 1e-6) found = &q;
      // Minutiae that fall outside the moved contact area are dropped from the impression, so
      // finding no match is not a failure here.
      if (!found) continue;
      ++expectedInside;
      // A minutia's direction turns by the same angle as its position.
      EXPECT_LT(AngleGap(found->angle, m.angle + r), 1e-6);
      EXPECT_EQ(found->kind, m.kind);
    }
    // Every minutia of the impression is one of the finger's, moved.
    EXPECT_EQ(expectedInside, imp.minutiae.size());
    if (c.rotation == 0 && c.dx == 0 && c.dy == 0) {
      EXPECT_EQ(imp.minutiae.size(), f.minutiae.size());
    }
    // Even the quarter turn must keep more than half of the minutiae.
    EXPECT_GT(imp.minutiae.size(), f.minutiae.size() / 2);
  }
}

TEST_F(ImpressionTest, DistortedImpressionTruthFollowsTheImage) {
  const Finger& f = F();
  ImpressionParams p;
  p.rotation = 12;
  p.dx = -6;
  p.dy = 9;
  p.distortion = 8;
  p.seed = 99;
  const Impression imp = MakeImpression(f, p);
  // Built from the same parameters and seed as the impression, so it reproduces the map the
  // impression was drawn through.
  const Transform t(p, f.width, f.height);
  ASSERT_GT(imp.minutiae.size(), 10u);
  for (const Minutia& q : imp.minutiae) {
    // Each impression minutia, mapped back onto the finger, must lie within 0.01 px of one of the
    // finger's minutiae.
    const Point back = t.Inverse({q.x, q.y});
    double best = 1e9;
    for (const Minutia& m : f.minutiae) best = std::min(best, std::hypot(m.x - back.x, m.y - back.y));
    EXPECT_LT(best, 0.01) << "at " << q.x << "," << q.y;
  }
  // The image is drawn through the same map: dark exactly where the finger has
  // ridge, away from the ridge edges.
  size_t checked = 0, agree = 0;
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) {
      const size_t i = static_cast<size_t>(y) * f.width + x;
      if (!imp.mask[i]) {
        EXPECT_EQ(imp.image.pixels[i], 255);
        continue;
      }
      // Pixel centres are mapped back and rounded to the nearest finger pixel to read the ridge
      // value there.
      const Point s = t.Inverse({static_cast<double>(x), static_cast<double>(y)});
      const int sx = static_cast<int>(std::lround(s.x)), sy = static_cast<int>(std::lround(s.y));
      const float r = f.ridges[static_cast<size_t>(sy) * f.width + sx];
      // Ridge values near zero lie on ridge edges, where rounding can pick the other side, so
      // these pixels are not counted.
      if (std::fabs(r) < 0.3f) continue;
      ++checked;
      agree += (imp.image.pixels[i] < 128) == (r > 0);
    }
  ASSERT_GT(checked, 10000u);
  // At least 99% of the counted pixels must be dark exactly where the ridge value is positive.
  EXPECT_GT(agree, checked * 99 / 100);
}

TEST_F(ImpressionTest, InverseUndoesForward) {
  ImpressionParams p;
  p.rotation = -25;
  p.dx = 14;
  p.distortion = 10;
  p.seed = 4;
  const Transform t(p, 256, 300);
  // The grid samples rows 0, 37, …, 296 and columns 0, 29, …, 232: 81 points over the 256 × 300
  // frame.
  for (double y = 0; y < 300; y += 37)
    for (double x = 0; x < 256; x += 29) {
      const Point back = t.Inverse(t.Forward({x, y}));
      EXPECT_NEAR(back.x, x, 1e-6);
      EXPECT_NEAR(back.y, y, 1e-6);
    }
}

struct ConditionCase {
  const char* name;
  ImpressionParams params;
};

TEST_F(ImpressionTest, ConditionsStayInsideTheContactArea) {
  const Finger& f = F();
  ImpressionParams dry, wet, partial, noisy, faint;
  dry.moisture = -1;
  wet.moisture = 1;
  partial.contact = 0.5;
  partial.contactSide = 30;
  noisy.noise = 25;
  noisy.seed = 3;
  faint.contrast = 0.3;
  const ConditionCase cases[] = {{"dry", dry}, {"wet", wet}, {"partial", partial}, {"noisy", noisy}, {"faint", faint}};
  size_t full = 0;
  // The contact area of an impression made with default parameters, used as the reference for full
  // contact.
  for (uint8_t m : MakeImpression(f, {}).mask) full += m;
  double darkDry = 0, darkWet = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Impression imp = MakeImpression(f, c.params);
    size_t area = 0, dark = 0;
    for (size_t i = 0; i < imp.mask.size(); ++i) {
      if (!imp.mask[i]) {
        ASSERT_EQ(imp.image.pixels[i], 255);
        continue;
      }
      ++area;
      dark += imp.image.pixels[i] < 128;
    }
    // Minutiae must lie inside the mask, with the finger's ridge period passed to InsideMask.
    for (const Minutia& m : imp.minutiae) EXPECT_TRUE(InsideMask(imp.mask, f.width, f.height, m.x, m.y, f.period));
    if (c.params.contact < 1) {
      // Half contact must leave between 30% and 70% of the full area.
      EXPECT_LT(area, full * 7 / 10);
      EXPECT_GT(area, full * 3 / 10);
    } else {
      EXPECT_EQ(area, full);
    }
    if (c.params.moisture < 0) darkDry = static_cast<double>(dark) / area;
    if (c.params.moisture > 0) darkWet = static_cast<double>(dark) / area;
    if (c.params.contrast < 1) {
      // At 30% contrast no pixel may reach the dark threshold of 128.
      EXPECT_EQ(dark, 0u);
    }
  }
  // Wet skin must have a dark fraction at least 0.15 above dry skin: a dry fraction of 0.40 needs
  // a wet one above 0.55.
  EXPECT_LT(darkDry + 0.15, darkWet);
}

}  // namespace
}  // namespace fpsynth
