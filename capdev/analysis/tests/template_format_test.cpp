/*
 * Tests the minutia template codec. minuTemplateEncode packs one record into a 32-bit word.
 * minuTemplateDecode reads three layouts: 20-byte records, packed words, and a nested layout whose
 * inner header sits at byte 20. When the header's flag marks a template as byte-swapped, the
 * decoder converts the buffer in place. Other tests cover template sizing, header synthesis,
 * validation and telling a template from an image. The helpers Encode and Packed build words and
 * packed templates from plain field values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "capdev/analysis.h"
#include "template_format.h"

namespace capan {
namespace {

// Builds a record from the fields, encodes it and reassembles the four bytes little-endian. From
// the cases below, x occupies bits 0-8, y bits 9-17, type bits 18-19, the signed angle in units
// bits 20-28 and flags bits 29-30.
uint32_t Encode(int x, int y, int type, float angle, int flags = 0) {
  MinuRecord20 r{};
  r.x = static_cast<int16_t>(x);
  r.y = static_cast<int16_t>(y);
  r.type = static_cast<int8_t>(type);
  r.flags = static_cast<uint8_t>(flags);
  r.angle = angle;
  uint8_t b[4];
  minuTemplateEncode(r, b);
  // b[3] is widened to uint32_t before the shift, because an int promoted from 0x80 or more would
  // overflow when shifted by 24.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// Lays out a 20-byte header followed by each word little-endian. The count is one byte, so at most
// 255 words fit, and order 1 marks the template as swapped.
std::vector<uint8_t> Packed(const std::vector<uint32_t>& words, uint8_t order = 0) {
  std::vector<uint8_t> t(20 + 4 * words.size(), 0);
  std::memcpy(t.data(), "APR9", 4);
  t[kHdrKind] = 7;
  t[kHdrFormat] = kFormatPacked;
  t[kHdrByteOrder] = order;
  t[10] = 0xFF;
  t[kHdrCount] = static_cast<uint8_t>(words.size());
  for (size_t i = 0; i < words.size(); ++i)
    for (int k = 0; k < 4; ++k) t[20 + 4 * i + k] = static_cast<uint8_t>(words[i] >> (8 * k));
  return t;
}

TEST(CapanTemplateFormat, EncodingClampsEveryField) {
  struct Case {
    const char* name;
    int x, y, type;
    float angle;
    uint32_t word;
  };
  // One unit is 0.0122718463 rad (2π/512). An angle of 4.0 is about 326 units and clamps to 255;
  // -4.0 clamps to -255, not -256. For rounding, -0.0061 is -0.497 units and goes to 0, while
  // -0.0062 is -0.505 units and goes to -1. Out of range, x=600 clamps to 511, y=-3 to 0 and type
  // 5 to 3.
  const Case cases[] = {
      {"over range", 600, -3, 5, 4.0f, 511u | (0u << 9) | (3u << 18) | (255u << 20)},
      {"-0.0061 rounds to 0", 10, 20, 1, -0.0061f, 10u | (20u << 9) | (1u << 18)},
      {"-0.0062 rounds to -1", 10, 20, 2, -0.0062f, 10u | (20u << 9) | (2u << 18) | (0x1FFu << 20)},
      {"below -256 units", 0, 0, 0, -4.0f, (static_cast<uint32_t>(-255) & 0x1FF) << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.x, c.y, c.type, c.angle), c.word);
  }
  // Flags 3 fill bits 29-30, and bit 31 stays clear.
  EXPECT_EQ(Encode(1, 1, 1, 0.0f, 3) >> 29, 3u);
  EXPECT_EQ(Encode(1, 1, 1, 0.0f, 3) >> 31, 0u);
}

TEST(CapanTemplateFormat, DecodingSignExtendsTheAngle) {
  // The decoder sign-extends the 9-bit angle: 0x1FF becomes -1 unit and 0x100 becomes -256, a
  // value the encoder never produces because it stops at -255.
  std::vector<uint8_t> t = Packed({0x1FFu << 20 | 5u, 0x100u << 20 | (7u << 9), (2u << 29) | (1u << 18)});
  MinuRecord rec[3];
  uint8_t header[20];
  int format = -1;
  ASSERT_EQ(minuTemplateDecode(t.data(), 3, rec, header, &format), 3);
  EXPECT_EQ(format, 1);
  EXPECT_EQ(rec[0].angleUnits, -1);
  EXPECT_FLOAT_EQ(rec[0].angle, -0.0122718463f);
  EXPECT_EQ(rec[0].x, 5);
  EXPECT_EQ(rec[1].angleUnits, -256);
  EXPECT_EQ(rec[1].y, 7);
  EXPECT_EQ(rec[2].flags, 2);
  EXPECT_EQ(rec[2].type, 1);
}

TEST(CapanTemplateFormat, DecodeCountsByHeaderAndRequest) {
  // The decoded count is the smaller of the request and the stored count.
  std::vector<uint8_t> t = Packed({1, 2, 3, 4});
  MinuRecord rec[256];
  uint8_t header[20];
  EXPECT_EQ(minuTemplateDecode(t.data(), 2, rec, header, nullptr), 2);   // fewer asked
  EXPECT_EQ(minuTemplateDecode(t.data(), 10, rec, header, nullptr), 4);  // stored count wins
}

TEST(CapanTemplateFormat, SizeRule) {
  std::vector<uint8_t> packed(300, 0);
  std::memcpy(packed.data(), "APR9", 4);
  packed[kHdrFormat] = 1;
  packed[kHdrCount] = 70;
  std::vector<uint8_t> records(80, 0);
  std::memcpy(records.data(), "APR9", 4);
  records[kHdrCount] = 3;
  std::vector<uint8_t> longer(72, 0);
  std::memcpy(longer.data(), "APR9", 4);
  longer[kHdrFormat] = 5;
  longer[kHdrCount] = 1;
  struct Case {
    const char* name;
    const uint8_t* t;
    int n;
    int size;
  };
  // For the packed layout, asking for 10 of 70 stored words gives 20+4*70=300 bytes, asking for 80
  // gives 20+320=340, and n=0 gives the header alone. For the record layout, 3 records give
  // 20+3*20=80 bytes.
  const Case cases[] = {{"packed 70", packed.data(), 70, 300}, {"stored count wins", packed.data(), 10, 300},
                        {"more asked", packed.data(), 80, 340}, {"format 0", records.data(), 3, 80},
                        {"format 5 rounds up", longer.data(), 1, 72}, {"n = 0", packed.data(), 0, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(minuTemplateSize(c.t, c.n), c.size);
  }
}

TEST(CapanTemplateFormat, NestedFormatReadsFromByteForty) {
  std::vector<uint8_t> inner = Packed({Encode(11, 22, 1, 0.5f), Encode(33, 44, 2, -0.5f)});
  std::vector<uint8_t> t(20, 0);
  std::memcpy(t.data(), "APR9", 4);
  t[kHdrFormat] = kFormatNested;
  // Only the inner header's count of 2 is in force, so a request for 5 yields 2. The records are
  // read from byte 40, after both headers.
  t[kHdrCount] = 9;  // the outer count is not the one in force
  t.insert(t.end(), inner.begin(), inner.end());
  MinuRecord rec[4];
  uint8_t header[20];
  int format = -1;
  ASSERT_EQ(minuTemplateDecode(t.data(), 5, rec, header, &format), 2);
  EXPECT_EQ(format, 4);
  EXPECT_EQ(rec[0].x, 11);
  EXPECT_EQ(rec[1].y, 44);
  EXPECT_EQ(rec[1].type, 2);
}

// The byte-order flag speaks for the whole template: converting one without
// records still turns it, whichever routine is asked and however it is reached.
TEST(CapanTemplateFormat, EmptySwappedTemplateTurnsItsFlag) {
  struct Case {
    const char* name;
    int format;
    void (*convert)(std::vector<uint8_t>&);
  };
  const Case cases[] = {
      {"words", kFormatPacked, [](std::vector<uint8_t>& t) { minuTemplateSwapWords(t.data(), 0); }},
      {"records", kFormatRecords, [](std::vector<uint8_t>& t) { minuTemplateSwapRecords(t.data(), 0); }},
      {"decoded", kFormatPacked,
       [](std::vector<uint8_t>& t) {
         MinuRecord rec[1];
         uint8_t header[20];
         EXPECT_EQ(minuTemplateDecode(t.data(), 0, rec, header, nullptr), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty template whose byte-order flag is 1, meaning swapped.
    std::vector<uint8_t> t = Packed({}, 1);
    t[kHdrFormat] = static_cast<uint8_t>(c.format);
    c.convert(t);
    EXPECT_EQ(t[kHdrByteOrder], 0);
    c.convert(t);
    // Each swap routine flips the flag on every call, so a second call sets it back to 1. The
    // decoder only converts when the flag reads swapped, so its second call leaves the flag at 0.
    EXPECT_EQ(t[kHdrByteOrder], c.name == std::string("decoded") ? 0 : 1);
  }
}

TEST(CapanTemplateFormat, SwappedTemplateIsConvertedOnce) {
  const uint32_t w = Encode(100, 200, 1, 1.0f);
  std::vector<uint8_t> t = Packed({w}, 1);
  // Store the word big-endian, as the flag says.
  for (int k = 0; k < 4; ++k) t[20 + k] = static_cast<uint8_t>(w >> (8 * (3 - k)));
  MinuRecord rec[1];
  uint8_t header[20];
  ASSERT_EQ(minuTemplateDecode(t.data(), 1, rec, header, nullptr), 1);
  // The decode converted the buffer in place and cleared the flag, so the next decode reads native
  // words and swaps nothing.
  EXPECT_EQ(t[kHdrByteOrder], 0);
  EXPECT_EQ(rec[0].x, 100);
  EXPECT_EQ(rec[0].y, 200);
  ASSERT_EQ(minuTemplateDecode(t.data(), 1, rec, header, nullptr), 1);
  EXPECT_EQ(rec[0].x, 100);  // not swapped back
}

// A byte-swapped template of each layout, its records big-endian as its flag says.
std::vector<uint8_t> SwappedTemplate(int format, const std::vector<MinuRecord20>& records) {
  // Starts from a native-order template and lets the matching swap routine turn it: the swap
  // reverses the records' bytes and sets the flag to 1.
  std::vector<uint8_t> t(20, 0);
  std::memcpy(t.data(), "APR9", 4);
  t[kHdrFormat] = static_cast<uint8_t>(format);
  t[kHdrCount] = static_cast<uint8_t>(records.size());
  if (format == kFormatNested) {
    // For the nested layout the outer count of 99 is ignored. The inner packed header carries the
    // real count, and the word swap is pointed at that header, 20 bytes in.
    t[kHdrCount] = 99;
    std::vector<uint8_t> inner = Packed({});
    inner[kHdrCount] = static_cast<uint8_t>(records.size());
    t.insert(t.end(), inner.begin(), inner.end());
  }
  const size_t body = t.size();
  for (const MinuRecord20& r : records) {
    if (format == kFormatRecords) {
      const size_t at = t.size();
      t.resize(at + 20);
      std::memcpy(t.data() + at, &r, 20);
    } else {
      uint8_t word[4];
      minuTemplateEncode(r, word);
      t.insert(t.end(), word, word + 4);
    }
  }
  if (format == kFormatRecords) minuTemplateSwapRecords(t.data(), static_cast<int>(records.size()));
  else minuTemplateSwapWords(t.data() + (format == kFormatNested ? 20 : 0), static_cast<int>(records.size()));
  // Fails when no record was appended after the headers.
  EXPECT_GT(t.size(), body);
  return t;
}

// Decoding part of a swapped template leaves the rest readable: every later
// decode, of part or of all of it, reads each record as it was written.
TEST(CapanTemplateFormat, PartlyDecodedSwappedTemplateStaysWhole) {
  std::vector<MinuRecord20> written;
  for (int i = 0; i < 6; ++i) {
    MinuRecord20 r{};
    r.x = static_cast<int16_t>(10 + 70 * i);
    r.y = static_cast<int16_t>(300 - 40 * i);
    r.type = static_cast<int8_t>(1 + i % 2);
    // Gives angles of (i-3)*32 units, from -96 to 64. angleUnits is stored from the same
    // conversion, so the decoded units can be compared exactly.
    r.angle = static_cast<float>((i - 3) * 0.5 * kRadiansPerUnit * 64);
    r.angleUnits = static_cast<int16_t>(minuAngleToUnits(r.angle));
    written.push_back(r);
  }
  struct Case {
    const char* name;
    int format;
    std::vector<int> decodes;  // the counts asked for, in turn
  };
  // A request of -1, or any request above 6, means all six records, as the count check below
  // encodes.
  const Case cases[] = {
      {"records: 2, then all", kFormatRecords, {2, 6}},
      {"records: 1, 3, then all", kFormatRecords, {1, 3, -1}},
      {"packed: 2, then all", kFormatPacked, {2, 6}},
      {"packed: 0, 5, 2, then all", kFormatPacked, {0, 5, 2, 6}},
      {"nested: 3, then all", kFormatNested, {3, 6}},
      {"records: all, then 2", kFormatRecords, {6, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> t = SwappedTemplate(c.format, written);
    // Every request decodes the same buffer t, so each later decode starts from whatever state the
    // earlier ones left it in.
    for (int n : c.decodes) {
      MinuRecord rec[kMaxDecoded];
      uint8_t header[20];
      const int count = minuTemplateDecode(t.data(), n, rec, header, nullptr);
      ASSERT_EQ(count, n < 0 || n > 6 ? 6 : n) << "asked " << n;
      for (int i = 0; i < count; ++i) {
        EXPECT_EQ(rec[i].x, written[i].x) << "asked " << n << ", record " << i;
        EXPECT_EQ(rec[i].y, written[i].y) << "asked " << n << ", record " << i;
        EXPECT_EQ(rec[i].type, written[i].type) << "asked " << n << ", record " << i;
        EXPECT_EQ(rec[i].angleUnits, written[i].angleUnits) << "asked " << n << ", record " << i;
      }
    }
    // Once all of it was decoded, the template is in native order for good.
    const uint8_t* inForce = t.data() + (c.format == kFormatNested ? 20 : 0);
    EXPECT_EQ(inForce[kHdrByteOrder], 0);
  }
}

TEST(CapanTemplateFormat, RecordFormatSwapAndRequantise) {
  std::vector<uint8_t> t(40, 0);
  std::memcpy(t.data(), "APR9", 4);
  t[kHdrFormat] = 0;
  t[kHdrCount] = 1;
  MinuRecord20 r{};
  r.x = 0x0102;
  r.y = 7;
  r.type = 2;
  r.angleUnits = 3;
  // 0.0300 rad is about 2.44 units. The decoder yields 2 units, so the angle is requantised from
  // the float and the stored angleUnits of 3 is not used.
  r.angle = 0.0300f;  // between grid points
  std::memcpy(t.data() + 20, &r, sizeof r);
  minuTemplateSwapRecords(t.data(), 1);
  EXPECT_EQ(t[kHdrByteOrder], 1);
  // The swap turned x=0x0102 big-endian, so its high byte now comes first.
  EXPECT_EQ(t[20], 0x01);  // x now big-endian
  MinuRecord rec[1];
  uint8_t header[20];
  ASSERT_EQ(minuTemplateDecode(t.data(), 1, rec, header, nullptr), 1);
  EXPECT_EQ(rec[0].x, 0x0102);
  EXPECT_FLOAT_EQ(rec[0].angle, static_cast<float>(2 * 0.0122718463));
}

TEST(CapanTemplateFormat, HeaderSynthesisedWithoutMagic) {
  // Without the magic, minuTemplateHeader builds a header: "APR9", kind 3, format 0 and fixed
  // rows, cols and origin bytes, leaving byte 16 as it was.
  uint8_t bare[20] = {};  // x = y = 0, angle 0, type 0: a valid first record
  uint8_t header[20];
  std::memset(header, 0xEE, sizeof header);
  EXPECT_EQ(minuTemplateHeader(bare, header), 0);
  EXPECT_EQ(std::memcmp(header, "APR9", 4), 0);
  EXPECT_EQ(header[kHdrKind], 3);
  EXPECT_EQ(header[kHdrFormat], 0);
  EXPECT_EQ(header[kHdrRows], 0x5A);
  EXPECT_EQ(header[kHdrCols], 0x40);
  EXPECT_EQ(header[kHdrOrigin], 0x32);
  EXPECT_EQ(header[16], 0xEE);  // untouched
  EXPECT_EQ(minuTemplateHeader(nullptr, header), -1);
  // The first two bytes read little-endian as x=0x7FFF, and such a buffer is judged the packed
  // layout (1).
  const uint8_t notRecord[20] = {0xFF, 0x7F};
  EXPECT_EQ(minuTemplateFormatOf(notRecord), 1);
}

TEST(CapanTemplateFormat, MalformedTemplatesAreRefused) {
  const std::vector<uint8_t> good = Packed({1, 2, 3});
  struct Case {
    const char* name;
    std::vector<uint8_t> t;
    size_t size;
    int n;
    int expected;
  };
  std::vector<uint8_t> badMagic = good;
  badMagic[3] = '8';
  std::vector<uint8_t> badFormat = good;
  badFormat[kHdrFormat] = 5;
  std::vector<uint8_t> badOrder = good;
  badOrder[kHdrByteOrder] = 7;
  std::vector<uint8_t> nestedNoInner = good;
  nestedNoInner[kHdrFormat] = 4;
  // The good template is 32 bytes: a 20-byte header plus 3 words. 24 bytes is enough for a request
  // of 1, but 31 bytes is not enough for 3. A request of -1 checks against the stored count of 3
  // and so needs 32 bytes, and 28 fall short. A byte-order flag of 7 is refused.
  const Case cases[] = {
      {"sound", good, good.size(), 3, 0},
      {"longer buffer", good, good.size() + 100, 3, 0},
      {"fewer asked than stored", good, 24, 1, 0},
      {"short header", good, 19, 3, CAPAN_BAD_TEMPLATE},
      {"count past the end", good, good.size() - 1, 3, CAPAN_BAD_TEMPLATE},
      {"stored count past the end", good, 28, -1, CAPAN_BAD_TEMPLATE},
      {"wrong magic", badMagic, badMagic.size(), 3, CAPAN_BAD_TEMPLATE},
      {"unknown format", badFormat, badFormat.size(), 3, CAPAN_BAD_TEMPLATE},
      {"bad byte-order flag", badOrder, badOrder.size(), 3, CAPAN_BAD_TEMPLATE},
      {"nested without inner header", nestedNoInner, nestedNoInner.size(), 3, CAPAN_BAD_TEMPLATE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(minuTemplateValidate(c.t.data(), c.size, c.n), c.expected);
  }
  EXPECT_EQ(minuTemplateValidate(nullptr, 100, 1), CAPAN_BAD_TEMPLATE);
}

TEST(CapanTemplateFormat, BufferIsTemplateDecidedBySizeFirst) {
  const std::vector<uint8_t> t = Packed({1, 2, 3});
  // A buffer shorter than the image size and holding a sound template is judged a template.
  EXPECT_EQ(minuBufferIsTemplate(t.data(), t.size(), 256 * 360), 1);
  // An image that happens to start with "APR9" stays an image.
  std::vector<uint8_t> image(256 * 360, 0);
  std::memcpy(image.data(), t.data(), t.size());
  // A buffer whose length equals the image size is judged an image even when it starts with a
  // template. The same data cut to 2000 bytes is not judged a template either.
  EXPECT_EQ(minuBufferIsTemplate(image.data(), image.size(), image.size()), 0);
  EXPECT_EQ(minuBufferIsTemplate(image.data(), 2000, image.size()), 0);
  // A small window the size of a template is an image when its size says so.
  EXPECT_EQ(minuBufferIsTemplate(t.data(), t.size(), t.size()), 0);
}

}  // namespace
}  // namespace capan
