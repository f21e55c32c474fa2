/*
 * Exercises minuExtract from whole images to finished templates: blank, synthetic and sample
 * prints go in, and the tests check the quality result, the minutia count, the header bytes, the
 * record layout chosen by the format argument and the per-format count limits. Templates are read
 * back with minuTemplateDecode to check positions. Run wraps one call: it zeroes a template
 * buffer, optionally supplies a picture buffer, then keeps the image, which minuExtract alters in
 * place, so tests can inspect it. Images are passed as rows then columns, kHeight before kWidth.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "capdev/analysis.h"
#include "params.h"
#include "template_format.h"
#include "test_support.h"

namespace capan {
namespace {

class CapanExtractTest : public FreshParams {
 protected:

  struct Result {
    int q = 0;
    // -1 lets a test tell a count that minuExtract wrote from one it never touched.
    int count = -1;
    // 20 header bytes plus 256 records of 20 bytes is 5140, which fits in 5200.
    std::vector<uint8_t> tmpl = std::vector<uint8_t>(5200, 0);
    std::vector<uint8_t> image;
    std::vector<uint8_t> picture;
  };

  Result Run(std::vector<uint8_t> image, int format = 1, int maxCount = 70, int flags = 0, bool picture = false) {
    Result r;
    if (picture) r.picture.assign(image.size(), 0);
    r.q = minuExtract(image.data(), kHeight, kWidth, r.tmpl.data(), &r.count, picture ? r.picture.data() : nullptr,
                      flags, format, maxCount);
    // Moved only after the call, so r.image is the buffer as minuExtract left it.
    r.image = std::move(image);
    return r;
  }
};

TEST_F(CapanExtractTest, BlankImageHasNoMinutiae) {
  const Result r = Run(std::vector<uint8_t>(kWidth * kHeight, 180));
  EXPECT_EQ(r.q, 1);
  EXPECT_EQ(r.count, 0);
  // Bytes 13 and 14 hold a quarter of the rows and of the columns rounded up: (360 + 3) / 4 = 90
  // and (256 + 3) / 4 = 64; byte 11 holds the count 0 and byte 7 the quality 1.
  const uint8_t header[16] = {'A', 'P', 'R', '9', 7, 1, 0, 1, 0, 0, 0xFF, 0, 1, 90, 64, 0x33};
  EXPECT_EQ(std::memcmp(r.tmpl.data(), header, 16), 0);
  // The image comes back reduced to the two values 0 and 128.
  for (uint8_t v : r.image) ASSERT_TRUE(v == 0 || v == 128);
}

TEST_F(CapanExtractTest, SamplePrintGivesAPackedTemplate) {
  const std::vector<uint8_t> print = SamplePrint("101_1.tif");
  ASSERT_FALSE(print.empty());
  const Result r = Run(print);
  ASSERT_GT(r.q, 0);
  ASSERT_GT(r.count, 0);
  EXPECT_LE(r.count, 65);
  EXPECT_EQ(r.tmpl[kHdrCount], r.count);
  EXPECT_EQ(r.tmpl[kHdrQuality], r.q);
  EXPECT_EQ(r.tmpl[kHdrFormat], 1);
  // A packed template is the 20-byte header plus 4 bytes per minutia.
  EXPECT_EQ(minuTemplateSize(r.tmpl.data(), r.count), 20 + 4 * r.count);
  EXPECT_EQ(minuTemplateValidate(r.tmpl.data(), 20 + 4 * r.count, r.count), 0);
  std::set<int> values(r.image.begin(), r.image.end());
  EXPECT_EQ(values, (std::set<int>{0, 128}));
  // Every minutia lies inside the image, away from the zero border.
  MinuRecord rec[256];
  uint8_t header[20];
  // Decoded from a copy because minuTemplateDecode may convert the byte order in place.
  std::vector<uint8_t> copy = r.tmpl;
  ASSERT_EQ(minuTemplateDecode(copy.data(), r.count, rec, header, nullptr), r.count);
  for (int i = 0; i < r.count; ++i) {
    EXPECT_GE(rec[i].x, 5);
    EXPECT_LT(rec[i].x, kWidth - 5);
    EXPECT_GE(rec[i].y, 5);
    EXPECT_LT(rec[i].y, kHeight - 5);
    EXPECT_TRUE(rec[i].type == 1 || rec[i].type == 2);
  }
}

TEST_F(CapanExtractTest, FormatsAndLimits) {
  const std::vector<uint8_t> print = SamplePrint("103_2.tif");
  ASSERT_FALSE(print.empty());
  const Result packed = Run(print, 1, 70);
  const Result records = Run(print, 0, 70);
  const Result nested = Run(print, 4, 70);
  ASSERT_GT(packed.count, 6);
  // Format 4 is written exactly as format 1: same format byte and same bytes over header and
  // minutiae.
  EXPECT_EQ(nested.tmpl[kHdrFormat], 1);
  EXPECT_EQ(std::memcmp(nested.tmpl.data(), packed.tmpl.data(), 20 + 4 * packed.count), 0);
  EXPECT_EQ(records.tmpl[kHdrFormat], 0);
  EXPECT_GE(records.count, packed.count);
  // Record output keeps at most the maximum minus 1, here 70 - 1 = 69.
  EXPECT_LE(records.count, 69);
  MinuRecord a[256], b[256];
  uint8_t h[20];
  std::vector<uint8_t> ca = packed.tmpl, cb = records.tmpl;
  minuTemplateDecode(ca.data(), packed.count, a, h, nullptr);
  minuTemplateDecode(cb.data(), records.count, b, h, nullptr);
  // The packed minutiae are the first ones of the record list, in the same order, position and
  // angle units.
  for (int i = 0; i < packed.count; ++i) {
    EXPECT_EQ(a[i].x, b[i].x);
    EXPECT_EQ(a[i].y, b[i].y);
    EXPECT_EQ(a[i].angleUnits, b[i].angleUnits);
  }
  // The writer's limit: maximum minus 5 packed, minus 1 as records.
  const Result few = Run(print, 1, 10);
  // Packed output keeps at most the maximum minus 5: 10 - 5 = 5; as records 4 - 1 = 3.
  EXPECT_EQ(few.count, 5);
  const Result fewRecords = Run(print, 0, 4);
  EXPECT_EQ(fewRecords.count, 3);
}

TEST_F(CapanExtractTest, AtMostSixtyFiveInFormatOne) {
  // Dense ridges broken into short pieces give far more than 65 candidates.
  std::vector<uint8_t> img(kWidth * kHeight, 255);
  for (int y = 20; y < kHeight - 20; ++y)
    for (int x = 20; x < kWidth - 20; ++x) {
      // Ridge bands 5 rows thick alternate with gaps; 20 of every 60 columns are cut out, shifted
      // by 13 every 10 rows, so the ridges break into many short pieces with ends.
      const bool ridge = (y / 5) % 2 == 0;
      const bool gap = ((x + 13 * (y / 10)) % 60) < 20;
      img[y * kWidth + x] = ridge && !gap ? 20 : 230;
    }
  const Result r = Run(img, 1, 70);
  // 70 - 5 = 65 is the packed limit, reached because the candidates far outnumber it.
  EXPECT_EQ(r.count, 65);
}

TEST_F(CapanExtractTest, QualityGateOnBlankImage) {
  // With the quality gate flag, a blank image is rated 0, no minutiae are written and the header
  // records quality 0.
  const Result r = Run(std::vector<uint8_t>(kWidth * kHeight, 180), 1, 70, CAPAN_QUALITY_GATE);
  EXPECT_EQ(r.q, 0);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.tmpl[kHdrQuality], 0);
}

TEST_F(CapanExtractTest, PicturesOfOrientationAndMinutiae) {
  const std::vector<uint8_t> print = SamplePrint("104_4.tif");
  ASSERT_FALSE(print.empty());
  // In the minutiae picture, marks are 0, ridges 127 and background 255.
  const Result marked = Run(print, 1, 70, CAPAN_DRAW_MINUTIAE, true);
  ASSERT_GT(marked.count, 0);
  std::set<int> values(marked.picture.begin(), marked.picture.end());
  EXPECT_TRUE(values.count(0)) << "minutia marks";
  EXPECT_TRUE(values.count(127)) << "ridges";
  EXPECT_TRUE(values.count(255)) << "background";

  const int16_t on = 1;
  // With the direction flag set the picture shows the orientation field instead and no minutiae
  // are counted.
  algSetParam(kIdDirnFlag, &on);
  const Result field = Run(print, 1, 70, 0, true);
  EXPECT_EQ(field.count, 0);
  int strokes = 0;
  for (uint8_t v : field.picture) {
    ASSERT_TRUE(v == 127 || v == 255);
    strokes += v == 127;
  }
  EXPECT_GT(strokes, 0);
  EXPECT_EQ(strokes % 5, 0);  // five pixels per foreground block
}

TEST_F(CapanExtractTest, RefusesImagesTooSmallForItsBlocks) {
  std::vector<uint8_t> small(27 * 27, 100);
  std::vector<uint8_t> tmpl(1044);
  int count = 7;
  // 27 by 27 is refused with -6, and the count is reset to 0 though it was 7.
  EXPECT_EQ(minuExtract(small.data(), 27, 27, tmpl.data(), &count, nullptr, 0, 1, 70), -6);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(minuExtract(small.data(), 10, 10, tmpl.data(), &count, nullptr, 0, 1, 70), -6);
  EXPECT_EQ(minuExtract(nullptr, 360, 256, tmpl.data(), &count, nullptr, 0, 1, 70), -6);
}

// A sensor turned a quarter gives 360-wide images: minutiae right of column 255
// are found where they lie.
TEST_F(CapanExtractTest, QuarterTurnedPrintWiderThan256) {
  const std::vector<uint8_t> print = SamplePrint("101_1.tif");
  ASSERT_FALSE(print.empty());
  std::vector<uint8_t> turned(print.size());
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) turned[x * kHeight + (kHeight - 1 - y)] = print[y * kWidth + x];
  std::vector<uint8_t> tmpl(1044);
  int count = 0;
  ASSERT_GT(minuExtract(turned.data(), kWidth, kHeight, tmpl.data(), &count, nullptr, 0, 1, 70), 0);
  ASSERT_GT(count, 0);
  ASSERT_EQ(minuTemplateValidate(tmpl.data(), tmpl.size(), count), 0);
  MinuRecord rec[256];
  uint8_t header[20];
  ASSERT_EQ(minuTemplateDecode(tmpl.data(), count, rec, header, nullptr), count);
  int right = 0;
  for (int i = 0; i < count; ++i) {
    EXPECT_LT(rec[i].x, kHeight);
    EXPECT_LT(rec[i].y, kWidth);
    right += rec[i].x >= 256;
  }
  EXPECT_GT(right, 0) << "minutiae right of column 255";
  // The header's column byte follows the turned width: (360 + 3) / 4 = 90.
  EXPECT_EQ(header[kHdrCols], (kHeight + 3) / 4);
}

// A template holds what the extraction found or is not written: positions
// and the size bytes of the header are never cut to fit. Packed words hold x
// and y in 9 bits, the header a quarter of the rows and of the columns in one
// byte each; a size beyond them is refused (-6) and the image left as it was.
// Every layout written packed says so in its header.
TEST_F(CapanExtractTest, TemplatesHoldWhatTheImageGivesOrRefuseIt) {
  const std::vector<uint8_t> print = SamplePrint("101_1.tif");
  ASSERT_FALSE(print.empty());
  struct Case {
    int cols, rows;
    bool packed, records;  // whether each layout holds this size
  };
  // Packed words give x and y 9 bits, 0 to 511, so only sizes up to 512 fit; records are limited
  // by the header's one-byte quarter sizes: (1020 + 3) / 4 = 255 fits, (1021 + 3) / 4 = 256 does
  // not.
  const Case cases[] = {{256, 360, true, true},   {512, 512, true, true},    {513, 360, false, true},
                        {640, 360, false, true},  {360, 640, false, true},   {1020, 400, false, true},
                        {1021, 360, false, false}, {1100, 360, false, false}, {300, 1100, false, false}};
  for (const Case& c : cases) {
    // The print at the top left and again at the bottom right, on a light background.
    std::vector<uint8_t> image(static_cast<size_t>(c.cols) * c.rows, 230);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        image[static_cast<size_t>(y) * c.cols + x] = print[y * kWidth + x];
        // The second copy sits against the bottom right corner, so on large images its minutiae
        // lie beyond 511.
        image[static_cast<size_t>(c.rows - kHeight + y) * c.cols + (c.cols - kWidth + x)] = print[y * kWidth + x];
      }
    std::vector<MinuRecord> found[2];
    for (int format : {0, 1, 4, 5, 256}) {
      SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows) + ", format " + std::to_string(format));
      // Every format other than 0, 256 included, must fit the packed limits.
      const bool holds = format == 0 ? c.records : c.packed;
      std::vector<uint8_t> work = image, tmpl(5200, 0);
      int count = -1;
      const int q = minuExtract(work.data(), c.rows, c.cols, tmpl.data(), &count, nullptr, 0, format, 70);
      if (!holds) {
        EXPECT_EQ(q, -6);
        EXPECT_EQ(count, 0);
        // A refused size leaves the caller's image byte for byte unchanged.
        EXPECT_TRUE(work == image) << "the image is left as it was";
        continue;
      }
      ASSERT_GT(q, 0);
      ASSERT_GT(count, 0);
      EXPECT_EQ(tmpl[kHdrFormat], format == 0 ? kFormatRecords : kFormatPacked);
      EXPECT_EQ(tmpl[kHdrRows], (c.rows + 3) / 4);
      EXPECT_EQ(tmpl[kHdrCols], (c.cols + 3) / 4);
      std::vector<MinuRecord> rec(256);
      uint8_t header[20];
      ASSERT_EQ(minuTemplateDecode(tmpl.data(), count, rec.data(), header, nullptr), count);
      rec.resize(count);
      int right = 0;
      for (const MinuRecord& m : rec) {
        EXPECT_LT(m.x, c.cols);
        EXPECT_LT(m.y, c.rows);
        right += m.x >= 512 || m.y >= 512;
      }
      // The first decoded list of each layout is kept so later formats, and the other layout,
      // compare against it.
      std::vector<MinuRecord>& same = found[format == 0 ? 0 : 1];
      if (same.empty()) same = rec;
      // Packed and as records, the first minutiae lie where the extraction found them.
      const std::vector<MinuRecord>& other = found[format == 0 ? 1 : 0];
      // Only the common prefix is compared, since record output may hold more minutiae than
      // packed.
      for (size_t i = 0; i < std::min(rec.size(), other.size()); ++i) {
        EXPECT_EQ(rec[i].x, other[i].x) << i;
        EXPECT_EQ(rec[i].y, other[i].y) << i;
        EXPECT_EQ(rec[i].angleUnits, other[i].angleUnits) << i;
      }
      // Only record templates on images past 640 in either direction are required to show minutiae
      // beyond 511.
      if (format == 0 && (c.cols > 640 || c.rows > 640)) {
        EXPECT_GT(right, 0) << "minutiae past 511";
      }
    }
  }
}

TEST_F(CapanExtractTest, NoTemplateBufferStillRatesTheImage) {
  std::vector<uint8_t> print = SamplePrint("101_2.tif");
  ASSERT_FALSE(print.empty());
  int count = 9;
  // Without a template buffer the image is still rated, and the count is set to 0.
  EXPECT_GT(minuExtract(print.data(), kHeight, kWidth, nullptr, &count, nullptr, 0, 1, 70), 0);
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace capan
