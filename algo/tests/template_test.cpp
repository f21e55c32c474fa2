// Template scrambling and the small template exports of the extraction library.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "common/scramble.h"
#include "ridgext.h"

namespace {

using ridge::kDefaultTemplateKey;
using ridge::ScrambleTemplate;
using ridge::UnscrambleTemplate;

// The output is filled with 0xEE first, so any byte left unwritten shows up as a mismatch. The
// helper also checks that the call returns 0.
std::vector<uint8_t> Scrambled(const std::vector<uint8_t>& plain, const char* key = kDefaultTemplateKey) {
  std::vector<uint8_t> out(plain.size(), 0xEE);
  EXPECT_EQ(0, ScrambleTemplate(plain.data(), out.data(), plain.size(), key));
  return out;
}

TEST(Scramble, KnownAnswers) {
  struct Case {
    const char* name;
    std::vector<uint8_t> plain;
    const char* key;
    std::vector<uint8_t> expected;
  };
  // Tracing the key-A case: XOR gives {0x41, 0x00}, the nibble swap gives {0x14, 0x00}, and the
  // second XOR gives {0x55, 0x41}.
  const Case cases[] = {
      {"six zero bytes", {0, 0, 0, 0, 0, 0}, kDefaultTemplateKey, {0x15, 0x25, 0x45, 0xD2, 0x25, 0x96}},
      {"empty key copies", {1, 2, 3}, "", {1, 2, 3}},
      // One-character key: XOR, swap, XOR.
      {"key A", {0x00, 0x41}, "A", {0x41 ^ 0x14, 0x41 ^ 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Scrambled(c.plain, c.key), c.expected);
  }
}

TEST(Scramble, IsItsOwnInverseForAnyLength) {
  // Lengths include one record (6), sixty records (360), and values one off either side.
  for (size_t length : {1u, 5u, 6u, 21u, 22u, 23u, 360u, 361u}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> plain(length);
    // The start value wraps modulo 256; for length 360 it is 2520 mod 256 = 216.
    std::iota(plain.begin(), plain.end(), static_cast<uint8_t>(7 * length));
    const std::vector<uint8_t> once = Scrambled(plain);
    EXPECT_NE(once, plain);
    std::vector<uint8_t> back(length);
    UnscrambleTemplate(once.data(), back.data(), length, kDefaultTemplateKey);
    EXPECT_EQ(back, plain);
    // Scrambling the scrambled bytes again returns the plain ones, so the same call both scrambles
    // and undoes it.
    EXPECT_EQ(Scrambled(once), plain);
  }
}

// The transform written out pass by pass.
std::vector<uint8_t> PassByPass(const std::vector<uint8_t>& plain, const std::string& key) {
  std::vector<uint8_t> d = plain;
  auto xorPass = [&] {
    for (size_t i = 0; i < d.size(); ++i) d[i] ^= static_cast<uint8_t>(key[i % key.size()]);
  };
  xorPass();
  for (size_t round = 0; round < key.size(); ++round) {
    // Swaps the high and low four bits, so 0x1F becomes 0xF1.
    for (auto& b : d) b = static_cast<uint8_t>((b >> 4) | ((b << 4) & 0xFF));
    xorPass();
  }
  return d;
}

TEST(Scramble, AgreesWithThePassesForAnyKey) {
  // Key lengths run from 1 to 300, including 255 and 256, and all are shorter than the 361 data
  // bytes, so the key repeats.
  for (size_t keyLength : {1u, 2u, 3u, 4u, 7u, 8u, 22u, 252u, 255u, 256u, 300u}) {
    SCOPED_TRACE(keyLength);
    std::string key;
    // Key characters cycle through the printable range 33 to 122.
    for (size_t i = 0; i < keyLength; ++i) key += static_cast<char>(33 + (i * 37) % 90);
    std::vector<uint8_t> plain(361);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 131 + 7);
    EXPECT_EQ(Scrambled(plain, key.c_str()), PassByPass(plain, key));
  }
}

TEST(Scramble, LengthZeroWritesNothing) {
  uint8_t src[1] = {1}, dst[1] = {9};
  // A zero length still returns 0 and leaves dst as it was.
  EXPECT_EQ(0, ScrambleTemplate(src, dst, 0, kDefaultTemplateKey));
  EXPECT_EQ(dst[0], 9);
}

TEST(RidgextAlloc, Bounds) {
  // Only counts from 20 to 60 are accepted, and the block must hold at least six zeroed bytes per
  // record.
  EXPECT_EQ(ridgextAlloc(19), nullptr);
  EXPECT_EQ(ridgextAlloc(61), nullptr);
  EXPECT_EQ(ridgextAlloc(-1), nullptr);
  for (int n : {20, 60}) {
    SCOPED_TRACE(n);
    auto* block = static_cast<uint8_t*>(ridgextAlloc(n));
    ASSERT_NE(block, nullptr);
    EXPECT_GE(ridgextAllocSize(block), static_cast<size_t>(6 * n));
    for (int i = 0; i < 6 * n; ++i) ASSERT_EQ(block[i], 0);
    ridgextFree(block);
  }
  // A null block has size 0, and freeing it is accepted.
  EXPECT_EQ(ridgextAllocSize(nullptr), 0u);
  ridgextFree(nullptr);
}

std::vector<uint8_t> ScrambledRecords(const std::vector<MinutiaRecord>& records) {
  std::vector<uint8_t> plain(records.size() * 6);
  if (!records.empty()) std::memcpy(plain.data(), records.data(), plain.size());
  return Scrambled(plain);
}

TEST(RidgextGetMinutiaePos, WritesExactlyTwoValuesPerRecord) {
  // Values beyond the image and full 16-bit values come back unchanged.
  const std::vector<MinutiaRecord> records = {{10, 20, 0, 0}, {300, 299, 1, 2}, {0xABCD, 0x1234, 3, 4}};
  const std::vector<uint8_t> tmpl = ScrambledRecords(records);
  std::vector<uint16_t> out(8, 0x5555);
  ridgextGetMinutiaePos(tmpl.data(), 3, out.data());
  // Only 2 * 3 values are written, and the last two keep the 0x5555 fill.
  EXPECT_EQ(out, (std::vector<uint16_t>{10, 20, 300, 299, 0xABCD, 0x1234, 0x5555, 0x5555}));
}

TEST(RidgextGetMinutiaePos, BadInputWritesNothing) {
  const std::vector<uint8_t> tmpl = ScrambledRecords({{1, 2, 3, 4}});
  std::vector<uint16_t> out(2, 0x5555);
  ridgextGetMinutiaePos(nullptr, 1, out.data());
  ridgextGetMinutiaePos(tmpl.data(), 0, out.data());
  ridgextGetMinutiaePos(tmpl.data(), -3, out.data());
  ridgextGetMinutiaePos(tmpl.data(), 1, nullptr);
  // A null template, a zero or negative count, or a null output each leave out untouched.
  EXPECT_EQ(out, (std::vector<uint16_t>{0x5555, 0x5555}));
}

TEST(RidgextQualityLevel, LevelsAndValues) {
  struct Case {
    const char* name;
    int count;
    uint8_t quality;
    int level;
    int value;
    bool noTemplate = false;  // NULL in place of the template
  };
  const Case cases[] = {
      {"30 x 200 is not scaled", 30, 200, 0, 100},
      {"50 x 200 scaled for many", 50, 200, 1, 80},
      {"10 x 200 scaled for few", 10, 200, 2, 66},
      {"all 0: no total", 30, 0, -1, 0},
      {"all at most 48: total equals low", 30, 48, 4, 0},
      {"all 100: nothing high", 30, 100, 4, 0},
      {"no records", 0, 0, -1, 0},
      {"no records and no template: nothing to read", 0, 0, -1, 0, true},
  };
  // Each case starts from the value 80 of another template.
  const std::vector<uint8_t> before = ScrambledRecords(std::vector<MinutiaRecord>(50, MinutiaRecord{1, 2, 3, 200}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ridgextQualityLevel(before.data(), 50), 1);
    std::vector<MinutiaRecord> records(c.count, MinutiaRecord{1, 2, 3, c.quality});
    const std::vector<uint8_t> tmpl = ScrambledRecords(records);
    const uint8_t dummy = 0;
    // A zero count with a template still gets a valid one-byte pointer, so only the noTemplate
    // case passes null.
    const uint8_t* given = c.noTemplate ? nullptr : c.count ? tmpl.data() : &dummy;
    EXPECT_EQ(ridgextQualityLevel(given, c.count), c.level);
    EXPECT_EQ(ridgextQualityLevelValue(), c.value);
  }
}

TEST(RidgextQualityLevel, NegativeCountKeepsTheValue) {
  const std::vector<uint8_t> tmpl = ScrambledRecords(std::vector<MinutiaRecord>(30, MinutiaRecord{1, 2, 3, 200}));
  ASSERT_EQ(ridgextQualityLevel(tmpl.data(), 30), 0);
  // A negative count or a null template returns -1 and keeps the value 100 from the valid call.
  // This differs from the zero-count cases above, which set it to 0.
  EXPECT_EQ(ridgextQualityLevel(tmpl.data(), -1), -1);
  EXPECT_EQ(ridgextQualityLevel(nullptr, 30), -1);
  EXPECT_EQ(ridgextQualityLevelValue(), 100);
}

}  // namespace
