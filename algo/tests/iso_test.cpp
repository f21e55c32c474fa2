// ISO/IEC 19794-2 finger minutiae records: round trips, header bytes per sensor
// mode, foreign records and malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/scramble.h"
#include "ext/iso_record.h"
#include "ridgext.h"
#include "synthetic_templates.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ridge::testing::Scrambled;
using ridge::testing::SpreadMinutiae;

// A file that cannot be opened gives an empty buffer, because the stream iterator starts at its
// end.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads a big-endian 16-bit field with no bounds check; at + 1 must lie inside b.
unsigned Get16(const Bytes& b, size_t at) { return (unsigned(b[at]) << 8) | b[at + 1]; }
void Put16(Bytes& b, size_t at, unsigned v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
// Writes the buffer's whole size as a big-endian 32-bit value into bytes 8 to 11, the record's
// length field. Call it after inserting bytes, or the record states its old length.
void SetLength(Bytes& b) {
  const uint32_t n = uint32_t(b.size());
  for (int i = 0; i < 4; ++i) b[8 + i] = uint8_t(n >> (24 - 8 * i));
}

// Turns an entry's scrambled minutiae back into plain records, treating each record as six bytes.
std::vector<MinutiaRecord> Plain(const TemplateEntry& e) {
  std::vector<MinutiaRecord> out(e.count);
  ridge::UnscrambleTemplate(e.minutiae, reinterpret_cast<uint8_t*>(out.data()), 6 * out.size(),
                            ridge::kDefaultTemplateKey);
  return out;
}

bool Same(const std::vector<MinutiaRecord>& a, const std::vector<MinutiaRecord>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), 6 * a.size()) == 0;
}

// Views of the library's own templates, kept alive for the entries.
struct Views {
  // Plain minutiae per view, in the same order as entries.
  std::vector<std::vector<MinutiaRecord>> plain;
  std::vector<Bytes> scrambled;
  // Each entry points into the matching buffer in scrambled. A copy of Views keeps pointing into
  // the source's buffers, so entries stay valid only while the source lives.
  std::vector<TemplateEntry> entries;

};

// Builds three views: 60 minutiae, 25 minutiae and a single one. a[0] and a[1] carry the extreme
// x, y, direction and quality values the round trip must keep.
Views ThreeViews() {
  Views v;
  std::vector<MinutiaRecord> a = SpreadMinutiae(60, 1), b = SpreadMinutiae(25, 2, 120), c;
  a[0] = {0, 6, 0, 255};
  a[1] = {255, 293, 255, 0};
  c = {{17, 150, 192, 255}};
  // Position 2 appears twice, so the record must number the second view of that finger.
  const uint8_t positions[3] = {2, 2, 7};
  std::vector<MinutiaRecord> all[3] = {a, b, c};
  for (int i = 0; i < 3; ++i) {
    v.plain.push_back(all[i]);
    v.scrambled.push_back(Scrambled(all[i]));
  }
  for (int i = 0; i < 3; ++i)
    v.entries.push_back({v.scrambled[i].data(), int32_t(v.plain[i].size()), positions[i], {}});
  return v;
}

// Mode 1 writes a record from the entries, with n as an in and out count. A negative length gives
// an empty buffer; otherwise the bytes are copied out and the library's buffer is released at
// once.
Bytes Build(const std::vector<TemplateEntry>& entries) {
  void* record = nullptr;
  int n = int(entries.size());
  const int length = ridgextChangeFormat(&record, entries.data(), 1, &n);
  EXPECT_EQ(n, int(entries.size())) << "mode 1 leaves the count alone";
  if (length < 0) return {};
  Bytes out(static_cast<uint8_t*>(record), static_cast<uint8_t*>(record) + length);
  ridgextReleaseChangedData(record, 1, 0);
  return out;
}

// Mode 2 on a buffer of exactly the record's bytes.
struct Parsed {
  // The return code of mode 2, which on success is the byte size of the block it hands out.
  int rc = 0;
  int count = -1;
  TemplateEntry* entries = nullptr;
  // Releases whatever Parse received, with the count the call left behind.
  ~Parsed() { ridgextReleaseChangedData(entries, 2, count); }
};
void Parse(const Bytes& record, Parsed& p) {
  // Seeded with a non-null pointer and a count of 77, so tests can see that a refused call wrote
  // nullptr and 0 over them.
  void* result = reinterpret_cast<void*>(1);
  p.count = 77;
  p.rc = ridgextChangeFormat(&result, record.data(), 2, &p.count);
  p.entries = static_cast<TemplateEntry*>(result);
}

class IsoTest : public ::testing::Test {
 protected:
  void SetUp() override { ridgextInit(SENSOR_FLAG_SWIPE_S1); }
  // Restores the swipe mode because HeaderAndViewBytesFollowTheSensorMode switches sensor modes
  // and later tests expect swipe.
  void TearDown() override { ridgextInit(SENSOR_FLAG_SWIPE_S1); }
};

TEST_F(IsoTest, RoundTripKeepsMinutiaeOrderPositionsAndQualities) {
  const Views v = ThreeViews();
  const Bytes record = Build(v.entries);
  // Each view takes a 4-byte header, 6 bytes per minutia and a 2-byte extended-data length: 60
  // minutiae give 366, 25 give 156 and 1 gives 12, for 558 bytes in all.
  ASSERT_EQ(record.size(), 24u + (6 + 360) + (6 + 150) + (6 + 6));
  EXPECT_EQ(0, std::memcmp(record.data(), "FMR\0 20\0", 8));
  // Bytes 8 to 11 must state the record's full length.
  EXPECT_EQ((Get16(record, 8) << 16) | Get16(record, 10), record.size());
  // Byte 22 holds the number of views.
  EXPECT_EQ(record[22], 3);
  Parsed p;
  Parse(record, p);
  // The handed-out block holds the three entries followed by their minutiae: 86 minutiae at 6
  // bytes each is 516 bytes.
  ASSERT_EQ(p.rc, int(3 * sizeof(TemplateEntry) + 6 * (60 + 25 + 1)));
  ASSERT_EQ(p.count, 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.entries[i].fingerPosition, v.entries[i].fingerPosition);
    EXPECT_TRUE(Same(Plain(p.entries[i]), v.plain[i]));
  }
  // Rows run down the image in both; the record's angle turns the other way.
  struct Written {
    size_t at;
    unsigned x, y, angle;
  };
  // The first two minutiae of view 0 start at 28 and 34; the only minutia of view 2 starts four
  // bytes into that view. The angle is 256 minus the direction, modulo 256: 0 gives 0, 255 gives 1
  // and 192 gives 64.
  const Written written[] = {{24 + 4, 0, 6, 0}, {24 + 4 + 6, 255, 293, 1}, {24 + 366 + 156 + 4, 17, 150, 64}};
  for (const Written& w : written) {
    SCOPED_TRACE(w.at);
    EXPECT_EQ(Get16(record, w.at), w.x);
    EXPECT_EQ(Get16(record, w.at + 2), w.y);
    EXPECT_EQ(record[w.at + 4], w.angle);
  }
  // The sixth byte of the first minutia is its quality.
  EXPECT_EQ(record[24 + 4 + 5], 255) << "quality 255 stays";
}

TEST_F(IsoTest, HeaderAndViewBytesFollowTheSensorMode) {
  struct Case {
    const char* name;
    int flags;
    uint8_t equipment[2];
    unsigned resolution;
    uint8_t impression;
  };
  // Each sensor mode sets the equipment bytes 12 and 13, both resolution fields and the impression
  // type. The SWIPE_S2 case expects zero resolution.
  const Case cases[] = {{"card", SENSOR_FLAG_CARD, {0x00, 0x03}, 197, 0},
                        {"usb", SENSOR_FLAG_USB, {0x00, 0x02}, 197, 0},
                        {"swipe", SENSOR_FLAG_SWIPE_S1, {0x00, 0x01}, 200, 8},
                        {"none", SENSOR_FLAG_SWIPE_S2, {0x08, 0x00}, 0, 0}};
  const Views v = ThreeViews();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ridgextInit(c.flags);
    const Bytes r = Build(v.entries);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[12], c.equipment[0]);
    EXPECT_EQ(r[13], c.equipment[1]);
    // Width and height stay 256 and 300 in every mode.
    EXPECT_EQ(Get16(r, 14), 256u);
    EXPECT_EQ(Get16(r, 16), 300u);
    EXPECT_EQ(Get16(r, 18), c.resolution);
    EXPECT_EQ(Get16(r, 20), c.resolution);
    EXPECT_EQ(r[23], 0);
    // Views at 24, 24 + 366, 24 + 366 + 156: positions 2, 2, 7 give view numbers 0, 1, 0.
    const size_t at[3] = {24, 24 + 366, 24 + 366 + 156};
    const uint8_t viewNumber[3] = {0, 1, 0};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(r[at[i]], v.entries[i].fingerPosition);
      // The high nibble is the view number and the low nibble the impression type, so the second
      // swipe view reads 0x18.
      EXPECT_EQ(r[at[i] + 1], (viewNumber[i] << 4) | c.impression);
      // The view's quality byte is the library's quality value for that template, or 0 when rating
      // fails.
      EXPECT_EQ(r[at[i] + 2], ridgextQualityLevel(v.scrambled[i].data(), v.entries[i].count) >= 0
                                  ? ridgextQualityLevelValue()
                                  : 0);
      // Byte 3 of each view is its minutia count.
      EXPECT_EQ(r[at[i] + 3], v.entries[i].count);
    }
  }
}

TEST_F(IsoTest, NoEntriesGiveTheBareHeaderAndAnEmptyList) {
  void* record = nullptr;
  int n = 0;
  // No entries and a count of zero give only the 24-byte header.
  ASSERT_EQ(ridgextChangeFormat(&record, nullptr, 1, &n), 24);
  const Bytes bytes(static_cast<uint8_t*>(record), static_cast<uint8_t*>(record) + 24);
  ridgextReleaseChangedData(record, 1, 0);
  EXPECT_EQ(bytes[22], 0);
  Parsed p;
  Parse(bytes, p);
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.count, 0);
  // Parsing an empty list still hands out a non-null block.
  EXPECT_NE(p.entries, nullptr);
}

TEST_F(IsoTest, BadEntriesAreRefusedWithNothingHandedOut) {
  const Views v = ThreeViews();
  struct Case {
    const char* name;
    int index;
    int count;
    bool nullTemplate;
    uint8_t position;
    int lastRated;  // the entry whose quality value the library holds afterwards, -1 none
  };
  // Counts are checked before any view is written; a finger position when its
  // view comes, after the views before it have been rated.
  const Case cases[] = {{"count 61", 1, 61, false, 2, -1},  {"count -1", 1, -1, false, 2, -1},
                        {"finger 11", 2, 1, false, 11, 1},  {"NULL template with a count", 0, 3, true, 2, -1},
                        {"finger 255", 0, 60, false, 255, -1}};
  // Each entry's quality value, and one none of them has (66) set before each call.
  int valueOf[3];
  // Records each view's own quality value, so the value left after a refused call shows which
  // views were rated.
  for (int i = 0; i < 3; ++i) {
    ridgextQualityLevel(v.entries[i].minutiae, v.entries[i].count);
    valueOf[i] = ridgextQualityLevelValue();
  }
  std::vector<MinutiaRecord> other = SpreadMinutiae(30, 3);
  // Fifteen qualities of 200 and fifteen of 100; the assert below checks that the library rates
  // this template 66, the marker value.
  for (size_t i = 0; i < other.size(); ++i) other[i].quality = i < 15 ? 200 : 100;
  const Bytes otherScrambled = Scrambled(other);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TemplateEntry> entries = v.entries;
    entries[c.index].count = c.count;
    entries[c.index].fingerPosition = c.position;
    if (c.nullTemplate) entries[c.index].minutiae = nullptr;
    // Resets the marker before each call, so any change comes from that call alone.
    ridgextQualityLevel(otherScrambled.data(), 30);
    ASSERT_EQ(ridgextQualityLevelValue(), 66);
    // Seeded non-null so the refusal's reset to nullptr is visible. In mode 1 a refusal leaves n
    // at 3.
    void* record = reinterpret_cast<void*>(1);
    int n = 3;
    EXPECT_EQ(ridgextChangeFormat(&record, entries.data(), 1, &n), -2);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(ridgextQualityLevelValue(), c.lastRated < 0 ? 66 : valueOf[c.lastRated]);
  }
  // Unless entry 1's value differs from the marker, the "finger 11" case could not show that views
  // 0 and 1 were rated.
  EXPECT_NE(valueOf[1], 66);
  // Empty views (no minutiae, count 0) probe the view-count limit: -1 and 256 are refused, and 255
  // passes at 6 bytes per empty view.
  std::vector<TemplateEntry> many(256, TemplateEntry{nullptr, 0, 0, {}});
  void* record = nullptr;
  for (int n : {-1, 256}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ridgextChangeFormat(&record, many.data(), 1, &n), -2);
  }
  int n = 255;
  const int length = ridgextChangeFormat(&record, many.data(), 1, &n);
  EXPECT_EQ(length, 24 + 255 * 6);
  ridgextReleaseChangedData(record, 1, 0);
  n = 1;
  EXPECT_EQ(ridgextChangeFormat(&record, nullptr, 1, &n), -2) << "NULL entries with a count";
  EXPECT_EQ(ridgextChangeFormat(nullptr, v.entries.data(), 1, &n), -2);
  EXPECT_EQ(ridgextChangeFormat(&record, v.entries.data(), 1, nullptr), -2);
  // Unknown modes are refused and, unlike mode 1 refusals, also reset n to 0.
  for (int mode : {0, 3, -1}) {
    SCOPED_TRACE(mode);
    n = 3;
    EXPECT_EQ(ridgextChangeFormat(&record, v.entries.data(), mode, &n), -2);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(record, nullptr);
  }
}

// Malformed records given to mode 2 in buffers of exactly their size.
TEST_F(IsoTest, MalformedRecordsAreRefusedWithinTheirBytes) {
  const Views v = ThreeViews();
  const Bytes good = Build(v.entries);
  // Offsets of the second and third views in the good record.
  const size_t second = 24 + 366, third = second + 156;
  struct Case {
    const char* name;
    void (*spoil)(Bytes&, size_t second, size_t third);
  };
  // Each case spoils one field but keeps the buffer exactly as long as its bytes, so the parser
  // must stay within them.
  const Case cases[] = {
      {"finger 11 in the last view", [](Bytes& b, size_t, size_t t) { b[t] = 11; }},
      {"61 minutiae", [](Bytes& b, size_t s, size_t) {
         // Sets the count to 61 and inserts 36 * 6 zero bytes, so 25 + 36 = 61 minutiae are
         // present. With the length updated, only the count limit can fail.
         b[s + 3] = 61;
         b.insert(b.begin() + s + 4, 36 * 6, 0);  // the bytes are there
         SetLength(b);
       }},
      {"more views than bytes", [](Bytes& b, size_t, size_t) { b[22] = 4; }},
      {"length field one short", [](Bytes& b, size_t, size_t) { b[11] -= 1; }},
      {"length field below the header", [](Bytes& b, size_t, size_t) { b[8] = b[9] = b[10] = 0, b[11] = 23; }},
      {"count past the record", [](Bytes& b, size_t, size_t t) { b[t + 3] = 2; }},
      {"extended data past the record", [](Bytes& b, size_t, size_t t) { Put16(b, t + 4 + 6, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    c.spoil(bad, second, third);
    Parsed p;
    Parse(bad, p);
    EXPECT_EQ(p.rc, -2);
    EXPECT_EQ(p.count, 0);
    EXPECT_EQ(p.entries, nullptr);
  }
  Parsed p;
  // A null source in mode 2 is refused and the count is reset to 0.
  EXPECT_EQ(ridgextChangeFormat(reinterpret_cast<void**>(&p.entries), nullptr, 2, &p.count), -2);
  EXPECT_EQ(p.count, 0);
  // Keeps the count at zero for the destructor's release.
  p.count = 0;
}

TEST_F(IsoTest, TypeBitsAreIgnoredAndExtendedDataSkipped) {
  const Views v = ThreeViews();
  Bytes r = Build(v.entries);
  const size_t second = 24 + 366;
  // The top two bits of each minutia's first x byte are its type. These set types 01, 10 and 11 on
  // the first three minutiae of view 0.
  r[24 + 4] |= 0x40;   // type 01
  r[24 + 10] |= 0x80;  // type 10
  r[24 + 16] |= 0xC0;  // type 11
  // Seven bytes of extended data after the first view.
  Put16(r, second - 2, 7);
  r.insert(r.begin() + second, {1, 2, 3, 4, 5, 6, 7});
  SetLength(r);
  Parsed p;
  Parse(r, p);
  ASSERT_EQ(p.count, 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.entries[i].fingerPosition, v.entries[i].fingerPosition);
    EXPECT_TRUE(Same(Plain(p.entries[i]), v.plain[i]));
  }
}

std::string Data(const char* folder) { return std::string(FP_SHARED_DATA) + "/" + folder; }

// Each foreign record has one view whose count is byte 27 and whose minutiae start at 28. x and y
// keep their low 14 bits, and the direction is 256 minus the angle byte, truncated to a byte.
TEST_F(IsoTest, ForeignRecordsParseWithRowsAsTheyAreAndAnglesTurned) {
  int files = 0;
  for (const auto& file : std::filesystem::directory_iterator(Data("iso-foreign"))) {
    SCOPED_TRACE(file.path().filename().string());
    const Bytes r = ReadFile(file.path());
    ASSERT_GE(r.size(), 30u);
    Parsed p;
    Parse(r, p);
    ASSERT_EQ(p.count, r[22]);
    ASSERT_EQ(p.count, 1);
    const std::vector<MinutiaRecord> m = Plain(p.entries[0]);
    ASSERT_EQ(int(m.size()), r[27]);
    for (size_t k = 0; k < m.size(); ++k) {
      EXPECT_EQ(m[k].x, Get16(r, 28 + 6 * k) & 0x3FFF);
      EXPECT_EQ(m[k].y, Get16(r, 30 + 6 * k) & 0x3FFF);
      EXPECT_EQ(m[k].direction, uint8_t(256 - r[32 + 6 * k]));
    }
    ++files;
  }
  EXPECT_EQ(files, 80);
}

TEST_F(IsoTest, ForeignRecordOverSixtyMinutiaeAndRowsOutsideItsImage) {
  Bytes r = ReadFile(Data("iso-foreign/104_5.iso"));
  ASSERT_EQ(r[22], 1);
  const int n = r[27];
  // A row beyond the record's image keeps its value; the reserved bits go.
  Bytes outside = r;
  // Offset 30 is the first minutia's y. All ones is masked to 0x3FFF and kept, even though that
  // lies beyond the record's image height.
  Put16(outside, 30, 0xFFFF);
  Parsed p;
  Parse(outside, p);
  ASSERT_EQ(p.count, 1);
  EXPECT_EQ(Plain(p.entries[0])[0].y, 0x3FFF);
  // Grow the view to 61 minutiae.
  r.insert(r.begin() + 28 + 6 * n, (61 - n) * 6, 0x11);
  r[27] = 61;
  SetLength(r);
  Parsed over;
  Parse(r, over);
  EXPECT_EQ(over.rc, -2);
  EXPECT_EQ(over.entries, nullptr);
}

TEST_F(IsoTest, CutRecordsAreRefusedByTheBytesGiven) {
  // Calls the parser directly, where the byte count is passed explicitly rather than taken from
  // the buffer.
  const ridge::ext::IsoContext context{512, 256, 300, ridge::kDefaultTemplateKey};
  int files = 0;
  for (const auto& file : std::filesystem::directory_iterator(Data("iso-invalid"))) {
    SCOPED_TRACE(file.path().filename().string());
    const Bytes r = ReadFile(file.path());
    // Each invalid file states a length greater than the bytes it holds.
    ASSERT_LT(r.size(), ridge::ext::IsoStatedLength(r.data(), r.size()));
    TemplateEntry* entries = reinterpret_cast<TemplateEntry*>(1);
    EXPECT_EQ(ridge::ext::ParseIsoRecord(r.data(), r.size(), context, &entries), -2);
    EXPECT_EQ(entries, nullptr);
    ++files;
  }
  EXPECT_EQ(files, 3);
  // Every prefix of a good record is refused; the whole record parses.
  const Views v = ThreeViews();
  const Bytes good = Build(v.entries);
  // Every prefix from 0 to 557 bytes must be refused.
  for (size_t size = 0; size < good.size(); ++size) {
    TemplateEntry* entries = nullptr;
    ASSERT_EQ(ridge::ext::ParseIsoRecord(good.data(), size, context, &entries), -2) << size;
  }
  TemplateEntry* entries = nullptr;
  // The whole record returns its view count, and its entries are freed with ReleaseEntries.
  ASSERT_EQ(ridge::ext::ParseIsoRecord(good.data(), good.size(), context, &entries), 3);
  ridge::ext::ReleaseEntries(entries, 3);
}

}  // namespace
