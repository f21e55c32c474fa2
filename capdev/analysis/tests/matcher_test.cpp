/*
 * Builds synthetic templates from seeded pseudo-random minutiae and checks the public matching
 * calls on them. Template writes a 20-byte header and one 4-byte record per minutia through
 * minuTemplateEncode, and Match reads both counts back from the header. The fixture resets the
 * parameters, reads the default configuration and sets security level 3 before each test. The
 * tests cover copies, moved copies and unrelated lists, empty, cut and random input, the decision
 * rules, latent comparison and the printed result line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "capdev/analysis.h"
#include "matcher.h"
#include "params.h"
#include "template_format.h"
#include "test_support.h"

namespace capan {
namespace {

// Angle is in radians; type is 1 or 2.
struct Minutia {
  double x, y, angle;
  int type;
};

// Deterministic scattered minutiae, at least 12 pixels apart.
std::vector<Minutia> Scatter(unsigned seed, int n) {
  std::vector<Minutia> out;
  unsigned s = seed;
  // A linear congruential generator; each draw keeps bits 8 to 23 of the state, giving 0 to 65535.
  auto next = [&] {
    s = s * 1103515245u + 12345u;
    return (s >> 8) & 0xFFFF;
  };
  while (static_cast<int>(out.size()) < n) {
    // x falls in 40 to 215, y in 50 to 309 and the angle in about -pi to 3.1404. A draw that lies
    // within 12 pixels of an earlier one is rejected and drawn again.
    Minutia m{40.0 + next() % 176, 50.0 + next() % 260, (next() % 6283) / 1000.0 - M_PI, 1 + static_cast<int>(next() % 2)};
    bool close = false;
    for (const auto& o : out) close |= std::hypot(o.x - m.x, o.y - m.y) < 12;
    if (!close) out.push_back(m);
  }
  return out;
}

// Rotated by t about (128, 180), then shifted.
std::vector<Minutia> Move(const std::vector<Minutia>& in, double t, double dx, double dy) {
  std::vector<Minutia> out;
  for (const auto& m : in) {
    // Rotates about (128, 180), then shifts; the angle turns by the same t and is wrapped back
    // into range.
    const double x = m.x - 128, y = m.y - 180;
    out.push_back({128 + x * std::cos(t) - y * std::sin(t) + dx, 180 + x * std::sin(t) + y * std::cos(t) + dy,
                   minuAngleWrap(m.angle + t), m.type});
  }
  return out;
}

// The count is stored in one byte, so only lists of up to 255 minutiae fit, and coordinates are
// rounded to the nearest pixel.
std::vector<uint8_t> Template(const std::vector<Minutia>& ms, uint8_t quality = 60) {
  std::vector<uint8_t> t(20 + 4 * ms.size(), 0);
  std::memcpy(t.data(), "APR9", 4);
  t[kHdrKind] = 7;
  t[kHdrFormat] = 1;
  t[kHdrQuality] = quality;
  t[10] = 0xFF;
  t[kHdrCount] = static_cast<uint8_t>(ms.size());
  t[12] = 1;
  for (size_t i = 0; i < ms.size(); ++i) {
    MinuRecord20 r{};
    r.x = static_cast<int16_t>(std::lround(ms[i].x));
    r.y = static_cast<int16_t>(std::lround(ms[i].y));
    r.type = static_cast<int8_t>(ms[i].type);
    r.angle = static_cast<float>(ms[i].angle);
    minuTemplateEncode(r, t.data() + 20 + 4 * i);
  }
  return t;
}

// Takes both templates by value, so the matcher works on copies and the caller's vectors stay
// unchanged.
int Match(std::vector<uint8_t> a, std::vector<uint8_t> b) {
  return matchTemplates(a.data(), a[kHdrCount], b.data(), b[kHdrCount]);
}

class CapanMatcherTest : public FreshParams {
 protected:
  void SetUp() override {
    FreshParams::SetUp();
    ASSERT_EQ(matchReadConfig(nullptr), 0);
    ASSERT_EQ(matchSetSecurityLevel(3), 3);
  }
};

TEST_F(CapanMatcherTest, IdenticalListsMatch) {
  const auto t = Template(Scatter(1, 40));
  const int r = Match(t, t);
  EXPECT_GE(r, 20);
  EXPECT_LE(r, 25);  // the pair loop stops at maximumScore + 5 candidates
}

TEST_F(CapanMatcherTest, ShiftedAndRotatedCopyMatches) {
  const auto base = Scatter(2, 36);
  struct Case {
    const char* name;
    double t, dx, dy;
  };
  const Case cases[] = {{"shift", 0, 12, -9}, {"rotation", 0.25, 0, 0}, {"both", -0.2, -15, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(Match(Template(base), Template(Move(base, c.t, c.dx, c.dy))), 0);
  }
}

// Seeds 10 to 13 are each matched against seeds 110 to 113.
TEST_F(CapanMatcherTest, DifferentFingersDoNotMatch) {
  for (unsigned seed = 10; seed < 14; ++seed) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(Match(Template(Scatter(seed, 35)), Template(Scatter(seed + 100, 35))), 0);
  }
}

// A zero count or a null template gives 0.
TEST_F(CapanMatcherTest, EmptyTemplatesGiveZero) {
  auto t = Template(Scatter(3, 20));
  EXPECT_EQ(matchTemplates(t.data(), 0, t.data(), 20), 0);
  EXPECT_EQ(matchTemplates(nullptr, 5, t.data(), 20), 0);
  // With nB = 0 template B is not decoded: its byte-order flag stays.
  auto b = Template(Scatter(4, 20));
  b[kHdrByteOrder] = 1;
  EXPECT_EQ(matchTemplates(t.data(), 20, b.data(), 0), 0);
  EXPECT_EQ(b[kHdrByteOrder], 1);
}

// 30 records make 140 bytes: cutting off 4 bytes leaves room for 29, a 20-byte size holds the
// header alone and 10 bytes do not hold even the header. Each of these must give
// CAPAN_BAD_TEMPLATE.
TEST_F(CapanMatcherTest, MalformedTemplatesGetTheirCode) {
  auto good = Template(Scatter(5, 30));
  auto cut = good;
  struct Case {
    const char* name;
    size_t sizeA;
    int nA;
    size_t sizeB;
    int expected;
  };
  const Case cases[] = {{"cut short", good.size() - 4, 30, good.size(), CAPAN_BAD_TEMPLATE},
                        {"header only", 20, 30, good.size(), CAPAN_BAD_TEMPLATE},
                        {"second cut", good.size(), 30, 10, CAPAN_BAD_TEMPLATE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matchTemplatesChecked(good.data(), c.sizeA, c.nA, cut.data(), c.sizeB, 30), c.expected);
  }
  auto wrong = good;
  wrong[0] = 'X';
  EXPECT_EQ(matchTemplatesChecked(wrong.data(), wrong.size(), 30, good.data(), good.size(), 30), CAPAN_BAD_TEMPLATE);
  EXPECT_GT(matchTemplatesChecked(good.data(), good.size(), 30, cut.data(), cut.size(), 30), 0);
}

// 400 rounds of 0 to 199 random bytes with counts from -20 to 279; on odd rounds with at least 20
// bytes the magic, format and byte-order bytes are also set. Either argument order must give
// CAPAN_BAD_TEMPLATE or a result of zero or more.
TEST_F(CapanMatcherTest, RandomBytesNeverReachPastTheBuffer) {
  auto good = Template(Scatter(6, 25));
  unsigned s = 77;
  auto next = [&] {
    s = s * 1103515245u + 12345u;
    return (s >> 8) & 0xFFFF;
  };
  for (int round = 0; round < 400; ++round) {
    const size_t size = next() % 200;
    std::vector<uint8_t> junk(size);
    for (auto& b : junk) b = static_cast<uint8_t>(next());
    if (size >= 20 && round % 2) {
      std::memcpy(junk.data(), "APR9", 4);
      junk[kHdrFormat] = static_cast<uint8_t>(next() % 6);
      junk[kHdrByteOrder] = static_cast<uint8_t>(next() % 2);
    }
    const int n = static_cast<int>(next() % 300) - 20;
    const int r = matchTemplatesChecked(junk.data(), junk.size(), n, good.data(), good.size(), 25);
    EXPECT_TRUE(r == CAPAN_BAD_TEMPLATE || r >= 0) << r;
    const int back = matchTemplatesChecked(good.data(), good.size(), 25, junk.data(), junk.size(), n);
    EXPECT_TRUE(back == CAPAN_BAD_TEMPLATE || back >= 0) << back;
  }
}

// At level 3, 20 correspondences pass whatever the other statistics are and 19 do not. With n = 3
// and accepted = 3 the result is -222, and with n = 1 it is -2. After the level is raised to 5, 21
// fails and 22 passes.
TEST_F(CapanMatcherTest, DecisionRules) {
  const AlgParams& p = *algParams();
  MatchStats s;
  s.wa = -1;
  s.wd = -1;
  s.avgError = 0.9f;
  s.sigAng = 1;
  s.rotation = 3;
  s.accepted = 200;
  s.n = 20;  // unconditionalPassMinu at level 3: the rest does not matter
  EXPECT_EQ(matchDecide(p, s), 1);
  s.n = 19;
  EXPECT_NE(matchDecide(p, s), 1);
  s.n = 3;
  s.accepted = 3;
  EXPECT_EQ(matchDecide(p, s), -222);
  s.n = 1;
  EXPECT_EQ(matchDecide(p, s), -2);
  matchSetSecurityLevel(5);
  s.n = 21;
  EXPECT_NE(matchDecide(p, s), 1);
  s.n = 22;
  EXPECT_EQ(matchDecide(p, s), 1);
}

TEST_F(CapanMatcherTest, LatentCompare) {
  const std::vector<Minutia> b = {{50, 50, 0.3, 1}, {100, 80, -1.0, 2}, {150, 200, 2.0, 1}, {30, 300, 0.0, 1},
                                  {200, 40, 1.0, 1}, {220, 90, 1.5, 2}, {60, 150, -2.0, 1}, {120, 250, 0.7, 2}};
  // A holds two of B's minutiae, moved by a few pixels and units.
  const std::vector<Minutia> a = {{53, 47, 0.35, 1}, {104, 83, -1.05, 2}, {10, 10, 0, 1}};
  const auto ta = Template(a);
  const auto tb4 = Template({b.begin(), b.begin() + 4});
  const auto tb8 = Template(b);
  EXPECT_EQ(matchLatentCompare(ta.data(), 3, tb4.data(), 4), 1);  // 2 > 4 / 4
  EXPECT_EQ(matchLatentCompare(ta.data(), 3, tb8.data(), 8), 0);  // 2 > 8 / 4 fails
  EXPECT_EQ(matchLatentCompare(ta.data(), 3, tb8.data(), 0), 0);
  EXPECT_EQ(matchLatentCompare(ta.data(), 3, tb8.data(), -4), 0) << "no minutiae compared, no latent print";
  // A partner lies less than 7 pixels away in x and in y and less than 10 angle
  // units off, without turning the angle round the circle.
  auto word = [](int x, int y, int units) {
    std::vector<uint8_t> t = Template({});
    t[kHdrCount] = 1;
    // Packs one record by hand: x in bits 0 to 8, y from bit 9 and the angle units masked to 9
    // bits from bit 20.
    const uint32_t w = static_cast<uint32_t>(x) | static_cast<uint32_t>(y) << 9 | (static_cast<uint32_t>(units) & 0x1FF) << 20;
    for (int k = 0; k < 4; ++k) t.push_back(static_cast<uint8_t>(w >> (8 * k)));
    return t;
  };
  struct Case {
    int x, y, units;
    int expected;
  };
  const auto at = word(100, 100, 250);
  // (106, 94, 241) is 6, 6 and 9 off and pairs up, while 7 pixels or 10 units is too far. The last
  // case stores -253, whose 9-bit pattern equals that of 259, nine units from 250, yet no partner
  // is found.
  for (const Case c : {Case{106, 94, 241, 1}, Case{107, 100, 250, 0}, Case{100, 93, 250, 0}, Case{100, 100, 240, 0},
                       Case{100, 100, 259 - 512, 0}}) {
    SCOPED_TRACE(c.x * 1000000 + c.y * 1000 + c.units);
    EXPECT_EQ(matchLatentCompare(at.data(), 1, word(c.x, c.y, c.units).data(), 1), c.expected);
  }
  const auto far = Template({{60, 57, 0.3, 1}});  // 10 pixels off in x: no partner
  EXPECT_EQ(matchLatentCompare(far.data(), 1, tb4.data(), 1), 0);
}

// Output style 2 makes the match print one line to stdout, which is captured here.
TEST_F(CapanMatcherTest, TrwOutputLine) {
  const int32_t style = 2;
  algSetParam(kIdOutputStyle, &style);
  ::testing::internal::CaptureStdout();
  Match(Template(Scatter(20, 30)), Template(Scatter(120, 30)));
  const std::string line = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_NE(line.find('-'), std::string::npos) << line;  // a negative verdict
}

}  // namespace
}  // namespace capan
