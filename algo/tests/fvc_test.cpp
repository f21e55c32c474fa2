// End to end on the FVC 2002 prints: extraction bounds, repeatability, and
// genuine against impostor match rates (reported, not asserted).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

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

}  // namespace
