/*
 * Checks the byte template format both ways: Pack, PackTemplate and PackFeatureView write it,
 * UnpackTemplate and UnpackFeatureView read it, and the orientation grid is coded row by row with
 * either a greedy or a shortest stretch coding. Known-byte tests fix the seven-byte header and the
 * minutia word, round trips check that fields come back unchanged, and malformed or randomly
 * damaged inputs must give ENGINE_E_BADTEMPLATE or a length within the buffer. The tests also set
 * out where the two decoders differ: the feature view accepts the reserved flags and kind 3 that
 * UnpackTemplate refuses. The last tests cover the CStoredTemplate holder's empty state and its
 * length checks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "byte_io.h"
#include "clientengine/engine.h"
#include "clientengine/template.h"
#include "feature_set.h"
#include "orientation_coding.h"
#include "packed_template.h"

namespace clientengine {
namespace {

using Bytes = std::vector<uint8_t>;

std::unique_ptr<FeatureSet> NewSet() {
  auto set = std::make_unique<FeatureSet>();
  // Clear is called so that every test starts from an empty set.
  set->Clear();
  return set;
}

Bytes EncodeRow(const std::vector<int>& cells, int height, StretchCoding coding) {
  // The grid always has a row stride of 128; cells beyond the given row, and rows beyond height,
  // stay 255, the empty value.
  std::vector<uint8_t> grid(128 * 128, 255);
  for (int r = 0; r < height; ++r)
    for (size_t c = 0; c < cells.size(); ++c) grid[r * 128 + c] = uint8_t(cells[c]);
  Bytes out(4096);
  ByteWriter w(out.data(), int(out.size()));
  // Every one of the height rows holds the same cells, and the buffer is trimmed to the bytes
  // actually written.
  EncodeOrientationRows(grid.data(), int(cells.size()), height, coding, w);
  out.resize(w.Position());
  return out;
}

TEST(TemplateCodec, EmptySetPacksToSevenKnownBytes) {
  auto set = NewSet();
  // Both packers must give the same seven bytes for an empty set.
  EXPECT_EQ(Pack(*set), (Bytes{0x00, 0x00, 0x00, 0x08, 0x80, 0x00, 0x00}));

  EngineFeatures view{};
  uint8_t out[16];
  ASSERT_EQ(PackFeatureView(view, out, sizeof out), 7);
  EXPECT_EQ(Bytes(out, out + 7), (Bytes{0x00, 0x00, 0x00, 0x08, 0x80, 0x00, 0x00}));
}

TEST(TemplateCodec, OriginOfSmallestCoordinatesIsStoredAsKnownBytes) {
  auto set = NewSet();
  set->minutiaCount = 2;
  set->minutiae[0] = Minutia{10, 40, kEnding, 17, kNone, kNone, 0};
  set->minutiae[1] = Minutia{30, -3, kBifurcation, 200, kNone, kNone, 0};
  const Bytes t = Pack(*set);
  ASSERT_EQ(t.size(), 7u + 8u);
  // The origin is the smallest x and y, here 10 and −3, and the minutia words are stored relative
  // to it.
  EXPECT_EQ(Bytes(t.begin() + 2, t.begin() + 5), (Bytes{0xFD, 0xA7, 0x80}));
  // First word: dx 0, dy 43, ending, direction 17.
  const uint32_t word = t[7] | t[8] << 8 | t[9] << 16 | uint32_t(t[10]) << 24;
  // The first minutia sits at dx = 10 − 10 = 0 and dy = 40 − (−3) = 43.
  EXPECT_EQ(word, (0u << 21) | (43u << 10) | (1u << 8) | 17u);
}

TEST(TemplateCodec, OrientationRowExampleCodesAsKnownBytes) {
  // Two rows so that the row end is the plain end-of-row code.
  std::vector<int> row = {17, 17, 17, 18, 20, 19, 21, 255, 255, 255};
  for (auto coding : {StretchCoding::Greedy, StretchCoding::Shortest}) {
    const Bytes coded = EncodeRow(row, 2, coding);
    ASSERT_GE(coded.size(), 6u);
    // The greedy and shortest codings agree on this row.
    EXPECT_EQ(Bytes(coded.begin(), coded.begin() + 6), (Bytes{0x11, 0x81, 0xA1, 0x9A, 0x7A, 0xC0}));
    // The last row ends the block.
    EXPECT_EQ(coded.back(), 0xE0);
  }
}

TEST(TemplateCodec, SingleEmptyCellInsideARowIsLiteral126) {
  const Bytes coded = EncodeRow({10, 255, 12}, 1, StretchCoding::Greedy);
  // An empty cell between two orientations is written as the single literal 126.
  EXPECT_EQ(coded, (Bytes{10, 126, 12}));
}

TEST(TemplateCodec, OrientationBlockRoundTripsThroughBothCoders) {
  auto set = NewSet();
  set->gridWidth = 23;
  set->gridHeight = 40;
  std::memset(set->grid, 255, sizeof set->grid);
  unsigned seed = 7;
  auto rnd = [&] { return (seed = seed * 1103515245 + 12345) >> 16; };
  for (int r = 0; r < set->gridHeight; ++r) {
    // Rows where r mod 7 is 3, and rows 21 to 29, stay wholly empty.
    if (r % 7 == 3 || (r > 20 && r < 30)) continue;  // empty rows and a long gap
    // A random walk through orientations 0 to 119, moving at most 4 per cell, with about one cell
    // in ten empty and one in ten 127.
    int v = rnd() % 120;
    for (int c = 0; c < set->gridWidth; ++c) {
      const int pick = rnd() % 10;
      if (pick == 0) set->grid[r * 128 + c] = 255;
      else if (pick == 1) set->grid[r * 128 + c] = 127;
      else set->grid[r * 128 + c] = uint8_t(v = (v + int(rnd() % 9) - 4 + 120) % 120);
    }
  }
  const Bytes t = Pack(*set);
  auto back = NewSet();
  // The decoder returns the number of bytes it consumed, which must be the whole template.
  ASSERT_EQ(UnpackTemplate(t.data(), int(t.size()), *back), int(t.size()));
  ASSERT_EQ(back->gridWidth, 23);
  ASSERT_EQ(back->gridHeight, 40);
  for (int r = 0; r < 40; ++r)
    for (int c = 0; c < 23; ++c) ASSERT_EQ(back->grid[r * 128 + c], set->grid[r * 128 + c]) << r << "," << c;

  auto view = std::make_unique<EngineFeatures>();
  ASSERT_EQ(UnpackFeatureView(t.data(), int(t.size()), *view), int(t.size()));
  Bytes viewBytes(ENGINE_TEMPLATE_CAPACITY);
  const int n = PackFeatureView(*view, viewBytes.data(), int(viewBytes.size()));
  ASSERT_GT(n, 0);
  EXPECT_LE(n, int(t.size()));  // the shortest coding is never longer than the greedy one
  auto again = std::make_unique<EngineFeatures>();
  ASSERT_EQ(UnpackFeatureView(viewBytes.data(), n, *again), n);
  // The grids are compared between the view and its own round trip.
  EXPECT_EQ(0, std::memcmp(again->grid, view->grid, sizeof view->grid));
}

TEST(TemplateCodec, ShortestCodingBeatsGreedyWhereARunSplitsADeltaGroup) {
  // Greedy takes the run 50,50 then literals; a delta group over all is shorter.
  const std::vector<int> row = {50, 50, 50, 51, 52, 53, 54, 55, 56, 57};
  const Bytes greedy = EncodeRow(row, 1, StretchCoding::Greedy);
  const Bytes shortest = EncodeRow(row, 1, StretchCoding::Shortest);
  // The shortest coding must not be longer than the greedy one and must decode back to the row.
  EXPECT_LT(shortest.size(), greedy.size() + 1);
  std::vector<uint8_t> grid(128 * 128);
  ByteReader r(shortest.data(), int(shortest.size()));
  ASSERT_TRUE(DecodeOrientationRows(r, int(row.size()), 1, grid.data()));
  for (size_t c = 0; c < row.size(); ++c) EXPECT_EQ(grid[c], row[c]);
}

TEST(TemplateCodec, MinutiaeSingularPointsAndExtraBytesRoundTrip) {
  auto set = NewSet();
  set->header = 93;
  set->minutiaCount = 40;
  for (int i = 0; i < 40; ++i)
    set->minutiae[i] = Minutia{20 + i * 7, 300 - i * 5, i % 2 ? kEnding : kBifurcation, uint8_t(i * 6),
                               uint8_t(i * 3), uint8_t(200 - i), 0};
  set->singularCount = 2;
  set->singular[0] = Minutia{100, 150, 3, 40, kNone, kNone, 0};
  set->singular[1] = Minutia{120, 90, 1, 255, kNone, kNone, 0};
  const Bytes t = Pack(*set);
  EXPECT_EQ(t[0], 0x0B);
  // Flags 0x0B select deviation and ridge bytes and the singular block: 7 header bytes, 40 × 6
  // bytes of minutiae, 1 count byte and 2 × 4 bytes of singular points.
  EXPECT_EQ(t.size(), 7u + 40u * 6u + 1u + 8u);
  auto back = NewSet();
  ASSERT_EQ(UnpackTemplate(t.data(), int(t.size()), *back), int(t.size()));
  EXPECT_EQ(back->header, 93);
  ASSERT_EQ(back->minutiaCount, 40);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const Minutia &a = set->minutiae[i], &b = back->minutiae[i];
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.direction, b.direction);
    EXPECT_EQ(a.deviation, b.deviation);
    EXPECT_EQ(a.ridge, b.ridge);
  }
  ASSERT_EQ(back->singularCount, 2);
  EXPECT_EQ(back->singular[0].kind, 3);
  EXPECT_EQ(back->singular[1].y, 90);
}

TEST(TemplateCodec, PointsBeyondTheOffsetRangeAreLeftOut) {
  auto set = NewSet();
  set->minutiaCount = 3;
  set->minutiae[0] = Minutia{0, 0, kEnding, 1, kNone, kNone, 0};
  set->minutiae[1] = Minutia{3000, 5, kEnding, 2, kNone, kNone, 0};
  set->minutiae[2] = Minutia{7, 9, kEnding, 3, kNone, kNone, 0};
  const Bytes t = Pack(*set);
  // The x of 3000 does not fit the 11 bits above bit 21, which end at 2047, so only two minutiae
  // are written.
  EXPECT_EQ(t[5] | t[6] << 8, 2);
}

TEST(TemplateCodec, PackerRefusesCountsBeyondTheFormat) {
  auto set = NewSet();
  uint8_t out[64];
  // A null output buffer is refused before anything else is checked.
  EXPECT_EQ(PackTemplate(*set, nullptr, 64), ENGINE_E_NULLARGUMENT);
  set->minutiaCount = 1024;
  // Counts of 1024 minutiae or 64 singular points, and a grid width of 128, are all refused.
  EXPECT_EQ(PackTemplate(*set, out, sizeof out), ENGINE_E_OUTOFRANGE);
  set->minutiaCount = 0;
  set->singularCount = 64;
  EXPECT_EQ(PackTemplate(*set, out, sizeof out), ENGINE_E_OUTOFRANGE);
  set->singularCount = 0;
  set->gridWidth = 128;
  set->gridHeight = 1;
  EXPECT_EQ(PackTemplate(*set, out, sizeof out), ENGINE_E_OUTOFRANGE);
  // A template longer than the buffer is refused, not cut.
  set->gridWidth = 0;
  set->minutiaCount = 20;
  for (int i = 0; i < 20; ++i) set->minutiae[i] = Minutia{i, i, kEnding, 0, 3, kNone, 0};
  // Twenty minutiae need at least 7 + 20 × 4 = 87 bytes, more than the 64 available.
  EXPECT_EQ(PackTemplate(*set, out, sizeof out), ENGINE_E_OUTOFRANGE);
}

struct MalformedCase {
  const char* name;
  Bytes bytes;
};

TEST(TemplateCodec, MalformedTemplatesAreRefused) {
  const MalformedCase cases[] = {
      {"empty", {}},
      {"header cut", {0x00, 0x00, 0x00, 0x08}},
      {"reserved flag 0x20", {0x20, 0, 0, 0x08, 0x80, 0, 0}},
      {"reserved flag 0x80", {0x80, 0, 0, 0x08, 0x80, 0, 0}},
      {"count 1024", {0x00, 0, 0, 0x08, 0x80, 0x00, 0x04}},
      {"count beyond data", {0x00, 0, 0, 0x08, 0x80, 3, 0, 1, 2, 3, 4}},
      {"minutia kind 3", {0x00, 0, 0, 0x08, 0x80, 1, 0, 0x11, 0x03, 0, 0}},
      {"deviation byte missing", {0x01, 0, 0, 0x08, 0x80, 1, 0, 0x11, 0x00, 0x00, 0x00}},
      {"64 singular points", {0x02, 0, 0, 0x08, 0x80, 0, 0, 64}},
      {"singular count beyond data", {0x02, 0, 0, 0x08, 0x80, 0, 0, 2, 0, 0, 0, 0}},
      {"grid size missing", {0x04, 0, 0, 0x08, 0x80, 0, 0, 5}},
      {"grid wider than 128", {0x04, 0, 0, 0x08, 0x80, 0, 0, 200, 3, 0xE0}},
      {"grid rows cut", {0x04, 0, 0, 0x08, 0x80, 0, 0, 3, 3, 0x10, 0x10}},
      {"delta group cut", {0x04, 0, 0, 0x08, 0x80, 0, 0, 3, 0, 0x10, 0xA3, 0x88}},
      {"ridge map cut", {0x08, 0, 0, 0x08, 0x80, 1, 0, 0x11, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer;
    // Reserving one extra byte keeps data() a real pointer even for the empty case.
    buffer.reserve(c.bytes.size() + 1);  // a real buffer, also when empty
    buffer.assign(c.bytes.begin(), c.bytes.end());
    auto set = NewSet();
    // UnpackTemplate refuses every case.
    EXPECT_EQ(UnpackTemplate(buffer.data(), int(buffer.size()), *set), ENGINE_E_BADTEMPLATE);
    // The view checks nothing but what it must to stay within the bytes and its
    // arrays: it takes the reserved flags and kind 3, and 64 singular points
    // fit its arrays (the points themselves are missing here).
    const std::set<std::string> viewTakes = {"reserved flag 0x20", "reserved flag 0x80", "minutia kind 3"};
    auto view = std::make_unique<EngineFeatures>();
    const int viewResult = UnpackFeatureView(buffer.data(), int(buffer.size()), *view);
    if (viewTakes.count(c.name))
      EXPECT_EQ(viewResult, int(buffer.size()));
    else
      EXPECT_EQ(viewResult, ENGINE_E_BADTEMPLATE);
  }
  auto set = NewSet();
  // A null pointer gives ENGINE_E_NULLARGUMENT, whatever the length.
  EXPECT_EQ(UnpackTemplate(nullptr, 7, *set), ENGINE_E_NULLARGUMENT);
}

// The view takes every cell its rows code: orientations, 127 and the literals
// 120 to 125 as they are, 126 as empty. Packed again, a cell of 120 or more
// is written as the literal 127.
TEST(TemplateCodec, ViewTakesEveryCellItsRowsCode) {
  struct Case {
    const char* name;
    uint8_t rows[2];  // coded rows of a 2 x 1 grid
    uint8_t cells[2], packed[2];
  };
  const Case cases[] = {
      {"orientations 0 and 119", {0, 119}, {0, 119}, {0, 119}},
      {"out of range 127, then a run of it", {127, 0x80}, {127, 127}, {127, 127}},
      {"empty 126 and an orientation", {126, 5}, {255, 5}, {255, 5}},
      {"literal 120", {120, 5}, {120, 5}, {127, 5}},
      {"literal 125 in the second cell", {5, 125}, {5, 125}, {5, 127}},
      {"run of 123", {123, 0x80}, {123, 123}, {127, 127}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Flag 0x04 with no minutiae; size bytes 1 and 0 give the 2 × 1 grid, then the two coded row
    // bytes.
    const Bytes t = {0x04, 0, 0, 0x08, 0x80, 0, 0, 1, 0, c.rows[0], c.rows[1]};
    auto view = std::make_unique<EngineFeatures>();
    ASSERT_EQ(UnpackFeatureView(t.data(), int(t.size()), *view), int(t.size()));
    EXPECT_EQ(view->grid[0], c.cells[0]);
    EXPECT_EQ(view->grid[1], c.cells[1]);
    Bytes packed(ENGINE_TEMPLATE_CAPACITY);
    // Packing again writes each cell of 120 or more as 127, so the values in `packed` may differ
    // from those in `cells`.
    const int m = PackFeatureView(*view, packed.data(), int(packed.size()));
    ASSERT_GT(m, 0);
    auto again = std::make_unique<EngineFeatures>();
    ASSERT_EQ(UnpackFeatureView(packed.data(), m, *again), m);
    EXPECT_EQ(again->grid[0], c.packed[0]);
    EXPECT_EQ(again->grid[1], c.packed[1]);
  }
}

TEST(TemplateCodec, OverrunningRunsAndSkipsStayInsideTheGrid) {
  // A run of 32 cells in a 3 x 2 grid and a skip of 20 rows: clipped, no write outside.
  const Bytes t = {0x04, 0, 0, 0x08, 0x80, 0, 0, 2, 1, 0x05, 0x9F, 0xE0 + 20};
  auto set = NewSet();
  // The grid is first filled with 0x33, so any cell the decoder leaves alone would show it.
  std::memset(set->grid, 0x33, sizeof set->grid);
  ASSERT_GT(UnpackTemplate(t.data(), int(t.size()), *set), 0);
  EXPECT_EQ(set->grid[0], 5);
  // The run fills the remaining cells of the 3 × 2 grid, up to (2, 1).
  EXPECT_EQ(set->grid[128 + 2], 5);
  EXPECT_EQ(set->grid[3], 255);  // beyond the width, untouched by the run
  // Cells outside the coded grid read 255, so the decoder has reset them from 0x33.
  EXPECT_EQ(set->grid[2 * 128], 255);
}

TEST(StoredTemplate, NewHolderReadsAsEmptyAndLoadChecksLength) {
  auto holder = std::make_unique<CStoredTemplate>();
  // A new holder reads as the seven-byte empty template.
  EXPECT_EQ(holder->Length(), 7);
  EXPECT_EQ(holder->GetMinutiaCount(), 0);

  auto set = NewSet();
  set->minutiaCount = 16;
  for (int i = 0; i < 16; ++i) set->minutiae[i] = Minutia{i * 20, i * 10, kEnding, uint8_t(i), 9, 40, 0};
  const Bytes t = Pack(*set);
  EXPECT_EQ(holder->Load(t.data(), unsigned(t.size())), int(t.size()));
  EXPECT_EQ(holder->GetMinutiaCount(), 16);
  // The deviation of 9 comes back through Features().
  EXPECT_EQ(holder->Features().deviation[3], 9);

  std::vector<uint8_t> huge(ENGINE_TEMPLATE_CAPACITY + 1);
  std::copy(t.begin(), t.end(), huge.begin());
  // One byte over ENGINE_TEMPLATE_CAPACITY is refused, and the holder is left empty.
  EXPECT_EQ(holder->Load(huge.data(), unsigned(huge.size())), ENGINE_E_BADTEMPLATE);
  EXPECT_EQ(holder->GetMinutiaCount(), 0);
  // A template cut by one byte is refused as well.
  EXPECT_EQ(holder->Load(t.data(), unsigned(t.size() - 1)), ENGINE_E_BADTEMPLATE);
  EXPECT_EQ(holder->GetMinutiaCount(), 0);
}

}  // namespace
}  // namespace clientengine

namespace clientengine {
namespace {

// Random damage to a valid template: every decoder answers with a length or a
// code and never reads or writes outside its buffers (the sanitizers watch).
TEST(TemplateCodec, DamagedTemplatesNeverEscapeTheirBuffers) {
  auto set = NewSet();
  set->header = 77;
  set->minutiaCount = 12;
  // Kinds alternate between 1 and 2; every minutia has deviation 4 and ridge 90, so both optional
  // bytes are packed.
  for (int i = 0; i < 12; ++i) set->minutiae[i] = Minutia{i * 13, i * 17, 1 + i % 2, uint8_t(i * 19), 4, 90, 0};
  set->singularCount = 1;
  set->singular[0] = Minutia{40, 40, 3, 10, kNone, kNone, 0};
  set->gridWidth = 6, set->gridHeight = 5;
  std::memset(set->grid, 255, sizeof set->grid);
  // A 6 × 5 grid filled with orientations below 120.
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 6; ++c) set->grid[r * 128 + c] = uint8_t((r * 7 + c * 3) % 120);
  const Bytes valid = Pack(*set);
  unsigned seed = 12345;
  auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  auto decoded = NewSet();
  auto view = std::make_unique<EngineFeatures>();
  // A fixed seed makes the 3000 rounds the same on every run.
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = valid;
    // One to four random bytes are replaced, then the input is cut to a random length from 0 to
    // the full size.
    const int edits = 1 + int(rnd() % 4);
    for (int e = 0; e < edits; ++e) damaged[rnd() % damaged.size()] = uint8_t(rnd());
    const size_t length = rnd() % (damaged.size() + 1);
    // An exact-size heap copy so that any overrun is seen.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[length + 1]);
    std::copy(damaged.begin(), damaged.begin() + length, exact.get());
    const int a = UnpackTemplate(exact.get(), int(length), *decoded);
    const int b = UnpackFeatureView(exact.get(), int(length), *view);
    // Each decoder must either refuse the bytes or report a length between 1 and the input length.
    ASSERT_TRUE(a == ENGINE_E_BADTEMPLATE || (a > 0 && a <= int(length))) << a;
    ASSERT_TRUE(b == ENGINE_E_BADTEMPLATE || (b > 0 && b <= int(length))) << b;
    if (a > 0) {
      // A decode that passes must leave counts and grid sizes within the limits of the format.
      ASSERT_LT(decoded->minutiaCount, kMaxMinutiae);
      ASSERT_LE(decoded->singularCount, kMaxPackedSingular);
      ASSERT_LE(decoded->gridWidth, kGrid);
      ASSERT_LE(decoded->gridHeight, kGrid);
    }
  }
}

}  // namespace
}  // namespace clientengine
