// End to end on the FVC 2002 prints: extraction bounds, repeatability,
// genuine against impostor match rates (reported, not asserted), and our
// templates against another maker's ISO records of the same prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/scramble.h"
#include "fvc_images.h"
#include "ridgext.h"
#include "ridgematch.h"

namespace {

using ridge::testing::LoadPrints;
using ridge::testing::Print;

struct Extracted {
  const Print* print;
  std::vector<uint8_t> tmpl;
  int count;
};

class FvcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prints_ = new std::vector<Print>(LoadPrints(4));
  }
  static void TearDownTestSuite() {
    delete prints_;
    prints_ = nullptr;
  }
  static std::vector<Print>* prints_;
};
std::vector<Print>* FvcTest::prints_ = nullptr;

TEST_F(FvcTest, PrintsExtractToFourToSixtyMinutiaeAndRepeat) {
  ASSERT_EQ(prints_->size(), 80u);
  ridgextInit(SENSOR_FLAG_SWIPE_S1);
  int failures = 0, total = 0;
  for (const Print& p : *prints_) {
    SCOPED_TRACE(p.name);
    MinutiaRecord* first = nullptr;
    MinutiaRecord* second = nullptr;
    const int n = xtrtk10(&p.image, &first);
    const int m = xtrtk10(&p.image, &second);
    ASSERT_EQ(n, m);
    if (n < 0) {
      EXPECT_EQ(n, -4);
      ++failures;
      continue;
    }
    total += n;
    std::printf("%s:%d ", p.name.c_str(), n);
    EXPECT_GE(n, 4);
    EXPECT_LE(n, 60);
    EXPECT_EQ(0, std::memcmp(first, second, sizeof(MinutiaRecord) * n));
    for (int i = 0; i < n; ++i) {
      EXPECT_LT(first[i].x, 256);
      EXPECT_GE(first[i].y, 6);
      EXPECT_LT(first[i].y, 294);
    }
    xtrfree(first);
    xtrfree(second);
  }
  std::printf("\nextraction failures: %d of %zu, mean count %.1f\n", failures, prints_->size(),
              prints_->size() > static_cast<size_t>(failures) ? double(total) / (prints_->size() - failures) : 0.0);
  EXPECT_LT(failures, 8);
}

TEST_F(FvcTest, ImpressionsOfOneFingerMatchMoreOftenThanOfDifferentFingers) {
  ridgextInit(SENSOR_FLAG_SWIPE_S1);
  std::vector<Extracted> all;
  for (const Print& p : *prints_) {
    std::vector<uint8_t> tmpl(360);
    const int n = ridgextGetMinutiae(&p.image, tmpl.data(), 60);
    if (n > 0) all.push_back({&p, tmpl, n});
  }
  ridgematchSecurityLevel(3);
  int genuine = 0, genuineMatches = 0, impostor = 0, impostorMatches = 0;
  for (size_t i = 0; i < all.size(); ++i)
    for (size_t j = i + 1; j < all.size(); ++j) {
      const bool same = all[i].print->finger == all[j].print->finger;
      // Impostor pairs: first impressions of different fingers of one set.
      if (!same && (all[i].print->name.back() != '1' || all[j].print->name.back() != '1' ||
                    all[i].print->name[2] != all[j].print->name[2]))
        continue;
      const int r = ridgematchVerifyMinutiae(all[i].tmpl.data(), all[i].count, all[j].tmpl.data(), all[j].count);
      ASSERT_GE(r, 0);
      (same ? genuine : impostor) += 1;
      (same ? genuineMatches : impostorMatches) += r;
    }
  const double g = genuine ? 100.0 * genuineMatches / genuine : 0;
  const double f = impostor ? 100.0 * impostorMatches / impostor : 0;
  std::printf("level 3: genuine %d/%d (%.1f%%), impostor %d/%d (%.1f%%)\n", genuineMatches, genuine, g,
              impostorMatches, impostor, f);
  EXPECT_GT(genuine, 0);
  EXPECT_GT(impostor, 0);
  EXPECT_GT(g, f);
}

// Another maker's records of the DB3 prints (300 x 300 images), imported
// through the conversion, against our extraction of the same prints. That
// maker's records state an image of 300 x 400 and stretch the rows to it; x is
// the image's column, and our image is the middle 256 columns. A record read
// mirrored (rows or angles turned the wrong way) agrees with almost nothing.
struct ForeignView {
  std::vector<MinutiaRecord> minutiae;  // in our image
  std::vector<uint8_t> tmpl;            // scrambled, for the matcher
};

bool ImportForeign(const std::string& name, ForeignView& out) {
  std::ifstream in(std::string(FP_SHARED_DATA) + "/iso-foreign/" + name + ".iso", std::ios::binary);
  const std::vector<uint8_t> record{std::istreambuf_iterator<char>(in), {}};
  void* entries = nullptr;
  int views = 0;
  if (record.size() < 24 || ridgextChangeFormat(&entries, record.data(), 2, &views) <= 0) return false;
  const TemplateEntry& e = static_cast<TemplateEntry*>(entries)[0];
  const int height = (record[16] << 8) | record[17];
  std::vector<MinutiaRecord> plain(e.count);
  ridge::UnscrambleTemplate(e.minutiae, reinterpret_cast<uint8_t*>(plain.data()), 6 * plain.size(),
                            ridge::kDefaultTemplateKey);
  ridgextReleaseChangedData(entries, 2, views);
  out.minutiae.clear();
  for (MinutiaRecord m : plain) {
    const int x = m.x - (300 - SENSOR_IMAGE_WIDTH) / 2, y = m.y * 300 / height;
    if (x < 0 || x >= SENSOR_IMAGE_WIDTH || y >= SENSOR_IMAGE_HEIGHT) continue;
    out.minutiae.push_back({uint16_t(x), uint16_t(y), m.direction, m.quality});
  }
  out.tmpl.assign(6 * out.minutiae.size(), 0);
  ridge::ScrambleTemplate(reinterpret_cast<const uint8_t*>(out.minutiae.data()), out.tmpl.data(), out.tmpl.size(),
                          ridge::kDefaultTemplateKey);
  return true;
}

TEST_F(FvcTest, ForeignRecordsAgreeWithOurExtractionOfTheSamePrints) {
  ridgextInit(SENSOR_FLAG_SWIPE_S1);
  ridgematchSecurityLevel(3);
  std::vector<std::pair<int, ForeignView>> foreign;  // finger, view
  std::vector<Extracted> ours;
  int minutiae = 0, agreeing = 0;
  for (const Print& p : *prints_) {
    if (p.finger < 1000) continue;
    SCOPED_TRACE(p.name);
    MinutiaRecord* plain = nullptr;
    const int n = xtrtk10(&p.image, &plain);
    ForeignView view;
    const bool imported = ImportForeign(p.name.substr(6), view);  // false: over 60 minutiae
    for (int i = 0; imported && i < n; ++i) {
      ++minutiae;
      for (const MinutiaRecord& f : view.minutiae) {
        const int turn = std::abs(int(plain[i].direction) - f.direction);
        if (std::abs(plain[i].x - f.x) <= 6 && std::abs(plain[i].y - f.y) <= 6 && std::min(turn, 256 - turn) <= 16) {
          ++agreeing;
          break;
        }
      }
    }
    xtrfree(plain);
    std::vector<uint8_t> tmpl(360);
    const int count = ridgextGetMinutiae(&p.image, tmpl.data(), 60);
    if (count > 0) ours.push_back({&p, tmpl, count});
    if (imported && view.minutiae.size() >= 4) foreign.push_back({p.finger, view});
  }
  ASSERT_GE(ours.size(), 30u);
  ASSERT_GE(foreign.size(), 30u);
  int genuine = 0, genuineMatches = 0, impostor = 0, impostorMatches = 0;
  for (const Extracted& a : ours)
    for (const auto& [finger, view] : foreign) {
      const bool same = a.print->finger == finger;
      const int r = ridgematchVerifyMinutiae(a.tmpl.data(), a.count, view.tmpl.data(), int(view.minutiae.size()));
      ASSERT_GE(r, 0);
      (same ? genuine : impostor) += 1;
      (same ? genuineMatches : impostorMatches) += r;
    }
  std::printf("ours against foreign records: %d of %d minutiae agree; genuine %d/%d, impostor %d/%d match\n",
              agreeing, minutiae, genuineMatches, genuine, impostorMatches, impostor);
  // Two makers' extractors: over half of the minutiae agree, and the strict
  // level accepts a few genuine pairs (8 of 160 when measured), no impostor.
  EXPECT_GE(agreeing * 2, minutiae) << "at least half of our minutiae have a foreign one at their place";
  EXPECT_GE(genuineMatches * 40, genuine) << "some genuine pairs match";
  EXPECT_LE(impostorMatches * 100, impostor) << "at most 1% of the impostor pairs match";
}

}  // namespace
