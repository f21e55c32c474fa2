// The stored template: its byte layout, its writers and its bounded readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stored_template.h"

namespace hollis {
namespace {

// Minutia table in the engine's raw layout: entries are TgmEntry records reached by reinterpreting
// the 8-aligned bytes, and the count is a 16-bit value at kTgmCountOffset, copied with memcpy so
// that no aligned int16 access is needed. The helpers here leave entry 0 zero and fill entries
// from 1.
struct Tgm {
  alignas(8) uint8_t bytes[kTgmBytes] = {};
  TgmEntry* Entries() { return reinterpret_cast<TgmEntry*>(bytes); }
  void SetCount(int n) {
    const int16_t c = int16_t(n);
    std::memcpy(bytes + kTgmCountOffset, &c, 2);
  }
  int Count() const {
    int16_t c;
    std::memcpy(&c, bytes + kTgmCountOffset, 2);
    return c;
  }
};

// n minutiae spread over the inside of a width x height image.
Tgm SpreadTgm(int n, int width, int height) {
  Tgm t;
  // Minutia i goes to row 20 + (i x 37) mod (height - 40) and column 20 + (i x 53) mod (width -
  // 40), 20 pixels off every edge; for i = 1 in a 300 x 400 image that is row 57, column 73.
  // Direction runs mod 504, quality mod 12.
  for (int i = 1; i <= n; ++i)
    t.Entries()[i] = TgmEntry{int16_t(20 + (i * 37) % (height - 40)), int16_t(20 + (i * 53) % (width - 40)),
                              int16_t((i * 29) % 504), uint8_t(i % 12), 0};
  t.SetCount(n);
  return t;
}

// Writes a feature record of the given geometry into a 2048-byte buffer, then strips its filler.
// On success `out` shrinks to the stripped length, which is returned; a write failure returns -1
// with the reason in `message`, and a strip result of 0 or less leaves `out` at 2048 bytes.
int Efs(Tgm& t, int width, int height, std::vector<uint8_t>& out, char* message, int resolution = 500) {
  ExFeatureSet set;
  set.Length = kEfsWriteLength;
  set.Line = uint16_t(height);
  set.Column = uint16_t(width);
  set.Resolution = uint16_t(resolution);
  set.Tgm = t.bytes;
  out.assign(2048, 0);
  if (MakeSimpleEFS(&set, out.data(), out.size(), message) < 0) return -1;
  const int n = EfsStripe(out.data(), int(out.size()), message);
  if (n > 0) out.resize(n);
  return n;
}

// True when the low byte of the sum of all bytes but the one at `at` equals that byte; the tests
// apply it at offset 3 for the outer blocks and at 11 for the feature record.
bool SumHolds(const uint8_t* block, int length, int at) {
  unsigned sum = 0;
  for (int i = 0; i < length; ++i)
    if (i != at) sum += block[i];
  return uint8_t(sum) == block[at];
}

// Writes a template of `impressions` records of `minutiae` each into a 4096-byte buffer.
std::vector<uint8_t> Template(int impressions, int minutiae, uint32_t stamp = 0x5F000000) {
  std::vector<std::vector<uint8_t>> efs(impressions);
  std::vector<const uint8_t*> pointers;
  std::vector<int> lengths;
  std::vector<uint8_t> present(impressions, 1);
  std::vector<uint32_t> stamps(impressions, stamp);
  char message[kMessageBytes];
  for (int k = 0; k < impressions; ++k) {
    Tgm t = SpreadTgm(minutiae, 300, 400);
    EXPECT_GT(Efs(t, 300, 400, efs[k], message), 0) << message;
    pointers.push_back(efs[k].data());
    lengths.push_back(int(efs[k].size()));
  }
  // The finger block is written 9 bytes in, leaving room for the person header that PackPersonData
  // then fills in from the finger length.
  std::vector<uint8_t> out(kStoredTemplateBytes, 0);
  const int finger = PackFingerData(out.data() + 9, impressions * kEfsWriteLength - 11, 11, 2, impressions,
                                    present.data(), pointers.data(), lengths.data(), stamps.data(), message);
  EXPECT_GT(finger, 0) << message;
  PackPersonData(out.data(), finger);
  return out;
}

TEST(StoredTemplate, LayoutOfTwoImpressionsOfFortyMinutiae) {
  const std::vector<uint8_t> t = Template(2, 40);
  const int person = t[0] << 8 | t[1];
  // Sizes nest: the feature record is 12 header + 19 area + 10 + 4 x 40 minutiae + 2 closing bytes
  // = 203; an impression adds 20 in front and 2 after, giving 225; the finger block is 9 + 2 x (5
  // + 225) + 2 = 471; and the person block is 9 + 471 + 2 = 482.
  EXPECT_EQ(person, 482);
  EXPECT_EQ(t[2], 1);
  EXPECT_TRUE(SumHolds(t.data(), person, 3));
  EXPECT_EQ(std::vector<uint8_t>(t.begin() + 4, t.begin() + 9), (std::vector<uint8_t>{0x55, 0x71, 0x01, 0xD8, 0x00}));
  EXPECT_EQ(t[person - 2], 0x00);
  EXPECT_EQ(t[person - 1], 0x55);
  const uint8_t* finger = t.data() + 9;
  EXPECT_EQ(finger[0] << 8 | finger[1], 471);
  EXPECT_EQ(finger[2], 2);
  EXPECT_TRUE(SumHolds(finger, 471, 3));
  EXPECT_EQ(std::vector<uint8_t>(finger + 4, finger + 9), (std::vector<uint8_t>{0xAA, 0x03, 0x02, 0x02, 0x01}));
  const uint8_t* impression = finger + 9 + 5;
  EXPECT_EQ(std::vector<uint8_t>(finger + 9, finger + 14), (std::vector<uint8_t>{0xAA, 0x71, 0x00, 0xE2, 0x00}));
  EXPECT_EQ(impression[0] << 8 | impression[1], 225);
  EXPECT_TRUE(SumHolds(impression, 225, 3));
  EXPECT_EQ(std::vector<uint8_t>(impression + 4, impression + 15),
            (std::vector<uint8_t>{0xA5, 0x04, 0x01, 11, 0xA5, 0x10, 0x04, 0x5F, 0x00, 0x00, 0x00}));
  const uint8_t* efs = impression + 20;
  EXPECT_EQ(efs[0] << 8 | efs[1], 203);
  EXPECT_TRUE(SumHolds(efs, 203, 11));
  EXPECT_EQ(std::vector<uint8_t>(efs + 2, efs + 11), (std::vector<uint8_t>{0x01, 0x90, 0x01, 0x2C, 0x01, 0xF4, 0, 0, 1}));
  // Area record then the minutiae record, closed by 0x00 0xFF.
  EXPECT_EQ(std::vector<uint8_t>(efs + 12, efs + 15), (std::vector<uint8_t>{0xFF, 0x11, 16}));
  // 166 is 4 x 40 + 6, the minutiae record's length for forty 4-byte minutiae.
  EXPECT_EQ(std::vector<uint8_t>(efs + 31, efs + 41), (std::vector<uint8_t>{0xFF, 0x61, 0x00, 166, 40, 40, 40, 40, 40, 40}));
  EXPECT_EQ(efs[201], 0x00);
  EXPECT_EQ(efs[202], 0xFF);
}

TEST(StoredTemplate, MinutiaCodePacksHalvedFields) {
  Tgm t;
  t.Entries()[1] = TgmEntry{201, 99, 503, 0x2B, 0};  // quality bits 0-3 = 0xB, bits 4-5 = 2
  t.Entries()[2] = TgmEntry{50, 60, 10, 1, 0};
  t.Entries()[3] = TgmEntry{70, 80, 20, 2, 0};
  t.SetCount(3);
  std::vector<uint8_t> efs;
  char message[kMessageBytes];
  ASSERT_EQ(Efs(t, 256, 300, efs, message), 43 + 12);
  // The code is big-endian. It holds 9 bits of halved row at bit 23, 9 of halved column at bit 14
  // and 8 of halved direction at bit 6, then the quality's low 4 bits at bit 2 and its bits 4-5 in
  // the last 2. Row 201, column 99 and direction 503 give 100, 49 and 251.
  const uint32_t code = uint32_t(efs[41]) << 24 | uint32_t(efs[42]) << 16 | uint32_t(efs[43]) << 8 | efs[44];
  EXPECT_EQ(code, (100u << 23) | (49u << 14) | (251u << 6) | (0xBu << 2) | 2u);

  alignas(8) uint8_t tgm[kTgmBytes];
  ExFeatureSet back;
  back.Length = uint16_t(efs.size());
  back.Tgm = tgm;
  ASSERT_EQ(DecodeEFS_Simple(efs.data(), &back, message), int(efs.size())) << message;
  const TgmEntry* m = reinterpret_cast<const TgmEntry*>(tgm);
  // Reading doubles the halved fields, so odd values come back one lower: 201 as 200, 99 as 98,
  // 503 as 502.
  EXPECT_EQ(m[1].row, 200);
  EXPECT_EQ(m[1].column, 98);
  EXPECT_EQ(m[1].direction, 502);
  EXPECT_EQ(m[1].quality, 0xB);
  EXPECT_EQ(back.minutiaCount, 3);
  // Without a core record, entry 0 is the area centre with a quarter-turn direction.
  EXPECT_EQ(m[0].row, 150);
  EXPECT_EQ(m[0].column, 128);
  EXPECT_EQ(m[0].direction, 126);
  EXPECT_EQ(m[0].quality, 4);
}

// Row, column and direction are halved by integer division (toward zero)
// and then cut to their 9, 9 and 8 bits, also for values the engine never
// gives (outside the image or below 0).
TEST(StoredTemplate, MinutiaCodeHalvesTowardZeroBeforeCutting) {
  struct Case {
    int16_t row, column, direction;
    uint32_t rowField, columnField, directionField;
  };
  // -3 halves to -1, cut to 9 bits as 0x1FF; -5 halves to -2, giving 0x1FE; 1025 halves to 512,
  // whose 9 low bits are 0; 511 halves to 255 = 0xFF; and 1, 2, 3 give 0, 1, 1.
  const Case cases[] = {{-3, -1, -1, 0x1FF, 0, 0},        {-4, -5, -3, 0x1FE, 0x1FE, 0xFF},
                        {1023, 1025, 511, 0x1FF, 0, 0xFF}, {1, 2, 3, 0, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + ", " + std::to_string(c.column) + ", " + std::to_string(c.direction));
    Tgm t;
    t.Entries()[1] = TgmEntry{c.row, c.column, c.direction, 0, 0};
    t.SetCount(1);
    std::vector<uint8_t> efs;
    char message[kMessageBytes];
    // One minutia makes the stripped record 43 + 4 bytes, with its code at bytes 41 to 44.
    ASSERT_EQ(Efs(t, 256, 300, efs, message), 43 + 4) << message;
    const uint32_t code = uint32_t(efs[41]) << 24 | uint32_t(efs[42]) << 16 | uint32_t(efs[43]) << 8 | efs[44];
    EXPECT_EQ(code >> 23, c.rowField);
    EXPECT_EQ((code >> 14) & 0x1FF, c.columnField);
    EXPECT_EQ((code >> 6) & 0xFF, c.directionField);
  }
}

TEST(StoredTemplate, DecodedTemplateRepacksByteForByte) {
  const std::vector<uint8_t> original = Template(4, 126);
  // Four impressions of 126 minutiae: feature record 43 + 4 x 126 = 547, impression 20 + 547 + 2 =
  // 569, finger 9 + 4 x (5 + 569) + 2 = 2307, person 9 + 2307 + 2 = 2318.
  EXPECT_EQ(original[0] << 8 | original[1], 2318);
  char message[kMessageBytes];
  const uint8_t* fingers[1];
  uint32_t fingerLengths[1];
  PerDataInfo person;
  // Length caps the bytes the decoder reads, and count gives the slots in childData and
  // childLength that it fills with each child's start and length.
  person.Length = kStoredTemplateBytes;
  person.count = 1;
  person.childData = fingers;
  person.childLength = fingerLengths;
  ASSERT_EQ(DecodePerData(original.data(), &person, message), 2318) << message;
  const uint8_t* impressions[4];
  uint32_t impressionLengths[4];
  FgDataInfo finger;
  finger.Length = fingerLengths[0];
  finger.count = 4;
  finger.childData = impressions;
  finger.childLength = impressionLengths;
  ASSERT_GT(DecodeFgData(fingers[0], &finger, message), 0) << message;
  ASSERT_EQ(finger.count, 4);
  EXPECT_EQ(finger.securityLevel, 2);
  std::vector<std::vector<uint8_t>> efs;
  std::vector<uint32_t> stamps;
  uint8_t sensorType = 0;
  for (int k = 0; k < 4; ++k) {
    const uint8_t* sets[1];
    uint32_t setLengths[1];
    ImpDataInfo impression;
    impression.Length = impressionLengths[k];
    impression.count = 1;
    impression.childData = sets;
    impression.childLength = setLengths;
    ASSERT_GT(DecodeImpData(impressions[k], &impression, message), 0) << message;
    sensorType = impression.sensorType;
    stamps.push_back(uint32_t(impression.timeStamp));
    // Decode the feature set, write it again, and it must come out the same.
    alignas(8) uint8_t tgm[kTgmBytes];
    ExFeatureSet set;
    set.Length = uint16_t(setLengths[0]);
    set.Tgm = tgm;
    ASSERT_GT(DecodeEFS_Simple(sets[0], &set, message), 0) << message;
    Tgm again;
    std::memcpy(again.bytes, tgm, kTgmBytes);
    std::vector<uint8_t> rewritten;
    ExFeatureSet out;
    out.Length = kEfsWriteLength;
    out.Line = set.Line;
    out.Column = set.Column;
    out.Resolution = set.Resolution;
    out.Tgm = again.bytes;
    rewritten.assign(2048, 0);
    ASSERT_GT(MakeSimpleEFS(&out, rewritten.data(), rewritten.size(), message), 0) << message;
    // Stripping shortens the buffer to the record's own length, so the comparison runs byte for
    // byte against the decoded record.
    rewritten.resize(EfsStripe(rewritten.data(), 2048, message));
    EXPECT_EQ(rewritten, std::vector<uint8_t>(sets[0], sets[0] + setLengths[0]));
    efs.push_back(rewritten);
  }
  std::vector<uint8_t> rebuilt(kStoredTemplateBytes, 0);
  const uint8_t* pointers[4] = {efs[0].data(), efs[1].data(), efs[2].data(), efs[3].data()};
  const int lengths[4] = {int(efs[0].size()), int(efs[1].size()), int(efs[2].size()), int(efs[3].size())};
  const uint8_t present[4] = {1, 1, 1, 1};
  // Rebuilding from the decoded sensor type, security level and stamps, with the writer's
  // capacity, must reproduce the original 2318 bytes.
  const int fingerLength = PackFingerData(rebuilt.data() + 9, 4 * kEfsWriteLength - 11, sensorType,
                                          finger.securityLevel, 4, present, pointers, lengths, stamps.data(), message);
  PackPersonData(rebuilt.data(), fingerLength);
  EXPECT_EQ(rebuilt, original);
}

TEST(StoredTemplate, WriterRefusesFeatureRecordsOutOfRange) {
  struct Case {
    const char* name;
    int line, column, resolution;
    const char* message;
  };
  const Case cases[] = {
      {"resolution 1000", 300, 256, 1000, "Err: MakeSimpleEFS ExFeatureSet->Resolution = 1000"},
      {"line 1001", 1001, 256, 500, "Err: MakeSimpleEFS ExFeatureSet->Line = 1001"},
      {"column 99", 300, 99, 500, "Err: MakeSimpleEFS ExFeatureSet->Column = 99"},
  };
  for (const Case& c : cases) {
    Tgm t = SpreadTgm(10, 256, 300);
    std::vector<uint8_t> efs;
    char message[kMessageBytes] = {};
    EXPECT_EQ(Efs(t, c.column, c.line, efs, message, c.resolution), -1) << c.name;
    EXPECT_STREQ(message, c.message) << c.name;
  }
}

// The filler is cut after the last record, where 0x00 0xFF close it; a record
// whose records fill it to its length is closed just past it when the
// buffer has the room, and refused when the terminator would lie past the
// buffer. The 60 minutiae take 41 + 240 = 281 bytes.
TEST(StoredTemplate, StrippingClosesTheRecordsWithinTheBuffer) {
  struct Case {
    const char* name;
    int length, capacity;
    int result;
  };
  // The writer returns the set's Length, and EfsStripe cuts to 281 record bytes plus the 2-byte
  // terminator, 283, when byte 282 still lies inside the buffer. With a capacity of 281 or 282 the
  // terminator would end past the buffer, so the strip fails and leaves it untouched.
  const Case cases[] = {
      {"filler after the records", 300, 300, 283},
      {"records fill the record", 281, 2048, 283},
      {"one byte after the records", 282, 2048, 283},
      {"records fill the buffer", 281, 281, -1},
      {"one byte left in the buffer", 281, 282, -1},
      {"one byte after the records, filling the buffer", 282, 282, -1},
  };
  for (const Case& c : cases) {
    Tgm t = SpreadTgm(60, 300, 400);
    ExFeatureSet set;
    set.Length = uint16_t(c.length);
    set.Line = 400;
    set.Column = 300;
    set.Resolution = 500;
    set.Tgm = t.bytes;
    // Exactly the capacity, so that the sanitizer sees a write past it.
    std::vector<uint8_t> efs(c.capacity, 0);
    char message[kMessageBytes] = {};
    ASSERT_EQ(MakeSimpleEFS(&set, efs.data(), efs.size(), message), c.length) << c.name << ": " << message;
    const std::vector<uint8_t> written = efs;
    EXPECT_EQ(EfsStripe(efs.data(), c.capacity, message), c.result) << c.name << ": " << message;
    if (c.result < 0) {
      EXPECT_STREQ(message, "Err: EfsStripe Data format is not correct") << c.name;
      EXPECT_EQ(efs, written) << c.name;
      continue;
    }
    // The stripped length is written into the first two bytes and the checksum at 11 is
    // recomputed, so the record decodes with all 60 minutiae.
    EXPECT_EQ(efs[0] << 8 | efs[1], c.result) << c.name;
    EXPECT_EQ(efs[281], 0x00) << c.name;
    EXPECT_EQ(efs[282], 0xFF) << c.name;
    EXPECT_TRUE(SumHolds(efs.data(), c.result, 11)) << c.name;
    Tgm back;
    ExFeatureSet read;
    read.Length = uint16_t(c.result);
    read.Tgm = back.bytes;
    EXPECT_EQ(DecodeEFS_Simple(efs.data(), &read, message), c.result) << c.name << ": " << message;
    EXPECT_EQ(read.minutiaCount, 60) << c.name;
  }
}

// With the flag of minutiae with neighbour data the count is fitted for
// 10-byte entries; the minutiae themselves come from Tgm, which must be given.
TEST(StoredTemplate, NeighbourDataFlagFitsTenBytesAMinutia) {
  Tgm t = SpreadTgm(40, 300, 300);
  std::vector<uint8_t> rc(40 * 32 + 8192, 0);
  ExFeatureSet set;
  // After the 12-byte header and the 19-byte area record, 21 minutiae take 10 + 31 + 10 x 21 = 251
  // of the 256 bytes; a 22nd would need 261.
  set.Length = 256;
  set.Line = set.Column = 300;
  set.Resolution = 500;
  set.mntRcFlag = 1;
  set.MntRc = rc.data();
  set.Tgm = t.bytes;
  std::vector<uint8_t> out(256);
  char message[kMessageBytes] = {};
  ASSERT_EQ(MakeSimpleEFS(&set, out.data(), out.size(), message), 256) << message;
  // After the header (12) and the area record (19): 10 + 31 + 10 x 21 <= 256.
  EXPECT_EQ(out[31], 0xFF);
  EXPECT_EQ(out[32], 0x61);
  // The record's stored length still counts 4 bytes per minutia: 4 x 21 + 6 = 90.
  EXPECT_EQ(out[33] << 8 | out[34], 4 * 21 + 6);
  EXPECT_EQ(out[40], 21);  // b5
  // Neighbour data alone is not enough: without Tgm the writer refuses.
  set.Tgm = nullptr;
  set.Length = 256;
  EXPECT_EQ(MakeSimpleEFS(&set, out.data(), out.size(), message), -1);
  EXPECT_STREQ(message, "Err: MakeSimpleEFS ExFeatureSet->Tgm is NULL");
}

// A capacity below what the block needs is refused with the needed size and
// the capacity, also where the difference would be negative.
TEST(StoredTemplate, PackingRefusesCapacitiesTooSmall) {
  Tgm t = SpreadTgm(40, 300, 300);
  std::vector<uint8_t> efs;
  char message[kMessageBytes] = {};
  ASSERT_GT(Efs(t, 300, 300, efs, message), 0) << message;
  const int e = int(efs.size());
  ASSERT_EQ(e, 203);
  std::vector<uint8_t> out(4096, 0xEE);
  struct Case {
    int capacity;
    uint32_t stamp;
    const char* message;
  };
  // An impression of the 203-byte record needs 203 + 20 + 2 = 225 bytes, and 7 fewer, 218, with a
  // zero stamp. Each refusal names the need and the capacity, and the bytes from the capacity on
  // keep their fill.
  const Case cases[] = {{224, 1, "Err: Template packing buffer size 225 224"},
                        {100, 1, "Err: Template packing buffer size 225 100"},
                        {10, 0, "Err: Template packing buffer size 218 10"}};
  for (const Case& c : cases) {
    EXPECT_EQ(PackImpressionData(out.data(), c.capacity, efs.data(), e, 2, c.stamp, message), -1) << c.capacity;
    EXPECT_STREQ(message, c.message);
    EXPECT_EQ(std::count(out.begin() + c.capacity, out.end(), 0xEE), 4096 - c.capacity) << c.capacity;
  }
  EXPECT_EQ(PackImpressionData(out.data(), 225, efs.data(), e, 2, 1, message), 225) << message;
  const uint8_t present = 1;
  const uint8_t* pointers[1] = {efs.data()};
  const uint32_t stamps[1] = {1};
  EXPECT_EQ(PackFingerData(out.data(), 200, 2, 1, 1, &present, pointers, &e, stamps, message), -1);
  // A finger block of one impression needs 9 + 5 + 225 + 2 = 241 bytes, so 200 is refused and 241
  // is written in full.
  EXPECT_EQ(PackFingerData(out.data(), 9 + 5 + 225 + 2, 2, 1, 1, &present, pointers, &e, stamps, message), 241)
      << message;
}

TEST(StoredTemplate, MinutiaeBeyondTheWindowAreClassedAndOrdered) {
  // 300 minutiae in a 500 x 500 image: the first 126 inner ones are class 0.
  Tgm t;
  // Every third minutia sits on row 2, at the top edge; the others lie on the diagonal from (11,
  // 11) outward.
  for (int i = 1; i <= 254; ++i)
    t.Entries()[i] = TgmEntry{int16_t(i % 3 == 0 ? 2 : 10 + i), int16_t(10 + i), 0, 0, 0};
  t.SetCount(254);
  ExFeatureSet set;
  set.Length = 3040;
  set.Line = set.Column = 500;
  set.Resolution = 500;
  set.Tgm = t.bytes;
  std::vector<uint8_t> out(3040);
  char message[kMessageBytes];
  // The writer reorders and classes the entries of the Tgm it is given, so they are read back from
  // t: the 126 class 0 entries first, then class 1, then the class 2 entries last.
  ASSERT_EQ(MakeSimpleEFS(&set, out.data(), out.size(), message), 3040) << message;
  const TgmEntry* m = t.Entries();
  int edge = 0;
  for (int i = 1; i <= 254; ++i) edge += m[i].classByte == 2;
  for (int i = 1; i <= 254; ++i) {
    const int expected = i <= 126 ? 0 : i <= 254 - edge ? 1 : 2;
    ASSERT_EQ(m[i].classByte, expected) << i;
  }
  // Bounds b0, b1 and the count that fits into 3040 bytes.
  EXPECT_EQ(out[35], 126);
  EXPECT_EQ(out[36], 254 - edge);
}

TEST(StoredTemplate, WindowPlacement) {
  struct Case {
    const char* name;
    int width, height, minutiaColumn, left;
  };
  const Case cases[] = {
      {"505 wide: centred without counting", 505, 300, 400, 2},
      {"600 x 600 near column 100: left edge", 600, 600, 100, 0},
      {"512 x 280 slides to the minutiae", 512, 280, 500, 3},
  };
  for (const Case& c : cases) {
    Tgm t;
    // Twenty minutiae on rows 101 to 120 and columns minutiaColumn to minutiaColumn + 2, so only
    // the column moves the window.
    for (int i = 1; i <= 20; ++i) t.Entries()[i] = TgmEntry{int16_t(100 + i), int16_t(c.minutiaColumn + i % 3), 0, 0, 0};
    t.SetCount(20);
    ExFeatureSet set;
    set.Length = 512;
    set.Line = uint16_t(c.height);
    set.Column = uint16_t(c.width);
    set.Resolution = 500;
    set.Tgm = t.bytes;
    std::vector<uint8_t> out(512);
    char message[kMessageBytes];
    ASSERT_GT(MakeSimpleEFS(&set, out.data(), out.size(), message), 0) << c.name;
    EXPECT_EQ(set.centreColumn, 250 + c.left) << c.name;
  }
}

// Corrupts a valid block and expects the reader's refusal.
TEST(StoredTemplate, ReadersRefuseMalformedBlocks) {
  const std::vector<uint8_t> good = Template(2, 40);
  char message[kMessageBytes];
  // Takes the block by value so each case can change its bytes, and leaves room for four
  // impressions.
  auto decodeFinger = [&](std::vector<uint8_t> bytes) {
    const uint8_t* children[4];
    uint32_t lengths[4];
    FgDataInfo info;
    info.Length = uint32_t(bytes.size());
    info.count = 4;
    info.childData = children;
    info.childLength = lengths;
    return DecodeFgData(bytes.data(), &info, message);
  };
  // The finger block is cut out at offset 9 to its stated big-endian length, 471, so the reader
  // gets no bytes past it.
  const int fingerLength = good[9] << 8 | good[10];
  std::vector<uint8_t> finger(good.begin() + 9, good.begin() + 9 + fingerLength);
  ASSERT_EQ(decodeFinger(finger), 471) << message;

  // Recomputes the checksum at offset 3 so that only each case's own damage can cause the refusal.
  auto reseal = [](std::vector<uint8_t>& b) {
    b[3] = 0;
    unsigned sum = 0;
    for (auto v : b) sum += v;
    b[3] = uint8_t(sum);
  };
  {  // The second impression record carries index 0.
    std::vector<uint8_t> b = finger;
    // Byte 4 of the second impression's 5-byte head, at 9 + 5 + 225 + 4 = 243.
    b[9 + 5 + 225 + 4] = 0;
    reseal(b);
    EXPECT_EQ(decodeFinger(b), -1);
    EXPECT_STREQ(message, "Err: DecodeFgData impression index 0 1");
  }
  {  // Records end exactly at the length, without the terminator.
    // Drops the 2 closing bytes and states the new length, 469.
    std::vector<uint8_t> b(finger.begin(), finger.end() - 2);
    b[0] = uint8_t(b.size() >> 8);
    b[1] = uint8_t(b.size());
    reseal(b);
    EXPECT_EQ(decodeFinger(b), -1);
    EXPECT_STREQ(message, "Err: DecodeFgData Data format is not correct");
  }
  {  // A wrong checksum.
    std::vector<uint8_t> b = finger;
    // Not resealed: only the checksum is wrong.
    b[3] ^= 1;
    EXPECT_EQ(decodeFinger(b), -1);
    EXPECT_STREQ(message, "Err: DecodeFgData Data format is not correct");
  }
  {  // A record whose type and length bytes would lie past the block's end: read no further.
    // A 34-byte block made of the 9-byte header, a skipped 3 + 20-byte record, and then only the
    // first two bytes of another record's head.
    std::vector<uint8_t> b(finger.begin(), finger.begin() + 9);
    b.insert(b.end(), {0xAA, 0x01, 20});  // a record the reader skips, to reach the block's minimum
    b.resize(b.size() + 20, 0);
    b.push_back(0xAA);
    b.push_back(0x71);
    b[0] = uint8_t(b.size() >> 8);
    b[1] = uint8_t(b.size());
    b[2] = 0;
    reseal(b);
    std::vector<uint8_t> exact = b;  // exactly the stated size, so that the sanitizer sees any overrun
    EXPECT_EQ(decodeFinger(exact), -1);
    EXPECT_STREQ(message, "Err: DecodeFgData Data format is not correct");
  }
  {  // A length beyond the bytes given.
    std::vector<uint8_t> b = finger;
    // Cut to 100 bytes while the header still states 471; the message gives both values.
    b.resize(100);
    EXPECT_EQ(decodeFinger(b), -1);
    EXPECT_STREQ(message, "Err: DecodeFgData FgDataInfo->Length = 100 471");
  }
}

TEST(StoredTemplate, FeatureReaderRefusesMalformedRecords) {
  Tgm t = SpreadTgm(10, 256, 300);
  std::vector<uint8_t> efs;
  char message[kMessageBytes];
  // Ten minutiae: 43 + 4 x 10 = 83 bytes.
  ASSERT_EQ(Efs(t, 256, 300, efs, message), 83);
  // Recomputes the checksum at offset 11 before decoding, so each case is refused for its change
  // alone.
  auto decode = [&](std::vector<uint8_t> b) {
    b[11] = 0;
    unsigned sum = 0;
    for (auto v : b) sum += v;
    b[11] = uint8_t(sum);
    alignas(8) uint8_t tgm[kTgmBytes];
    ExFeatureSet set;
    set.Length = uint16_t(b.size());
    set.Tgm = tgm;
    return DecodeEFS_Simple(b.data(), &set, message);
  };
  ASSERT_EQ(decode(efs), 83) << message;
  struct Case {
    const char* name;
    int at;
    uint8_t value;
    const char* message;
  };
  // Byte 40 is the count b5 and bytes 33-34 the minutiae length: a count of 9 expects 4 x 9 + 6 =
  // 42 against the stored 46, and a high length byte of 0x40 gives 0x40 x 256 + 46 = 16430. Byte
  // 13 is the area record's type and byte 14 its length.
  const Case cases[] = {
      {"minutiae length not 4 x b5 + 6", 40, 9, "Err: DecodeEFS_Simple data 0x61 size 46 ERROR ! (42)\n"},
      {"area record of another length", 14, 15, "Err: DecodeEFS_Simple Data 0x11 len 15 is not correct"},
      {"no area record", 13, 0x20, "Err: DecodeEFS_Simple Area is not available"},
      {"record past the end", 33, 0x40, "Err: DecodeEFS_Simple Data type 0x61 len 16430 + 35 > total len 83"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = efs;
    b[c.at] = c.value;
    EXPECT_EQ(decode(b), -1) << c.name;
    EXPECT_STREQ(message, c.message) << c.name;
  }
  {  // b5 = 255 with a length that matches it.
    // A record of 41 + 4 x 255 + 2 = 1063 bytes whose minutiae length of 1026 matches a count of
    // 255: the length check passes, and the count itself is refused.
    std::vector<uint8_t> b(efs.begin(), efs.begin() + 41);
    b[33] = uint8_t((4 * 255 + 6) >> 8);
    b[34] = uint8_t(4 * 255 + 6);
    b[40] = 255;
    b.resize(41 + 4 * 255, 0);
    b.push_back(0x00);
    b.push_back(0xFF);
    b[0] = uint8_t(b.size() >> 8);
    b[1] = uint8_t(b.size());
    EXPECT_EQ(decode(b), -1);
    EXPECT_STREQ(message, "Err: DecodeEFS_Simple Num of Minutia 255 ERROR !\n");
  }
}

// Random damage to a valid template never makes a reader step outside its buffer.
TEST(StoredTemplate, RandomDamageIsRefusedOrReadWithinBounds) {
  const std::vector<uint8_t> good = Template(3, 60);
  std::mt19937 random(7);
  char message[kMessageBytes];
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> b = good;
    // Each round overwrites one to six random bytes among the first 1500; the fixed seed makes the
    // 3000 rounds repeat.
    const int flips = 1 + int(random() % 6);
    for (int k = 0; k < flips; ++k) b[random() % 1500] = uint8_t(random());
    // A copy of exactly the stated size, so that the sanitizer sees any overrun.
    const int stated = std::min<int>(b[0] << 8 | b[1], kStoredTemplateBytes);
    std::vector<uint8_t> exact(b.begin(), b.begin() + std::max(stated, 4));
    DecodedTemplate decoded;
    const int result = DecodeStoredTemplate(exact.data(), uint32_t(exact.size()), decoded, message);
    EXPECT_TRUE(result == 0 || (result <= -74 && result >= -80)) << result;
  }
}

}  // namespace
}  // namespace hollis
