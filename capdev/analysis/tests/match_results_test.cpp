// The matcher's results on the sample prints, pinned: every neighbourhood
// comparison of every record pair of a set of template pairs (count, error,
// correspondences, sector bins and run) and the verdict of every template
// pair, each folded into one digest. A faster matcher must give the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capdev/analysis.h"
#include "match_side.h"
#include "matcher.h"
#include "test_support.h"

namespace capan {
namespace {

struct Digest {
  uint64_t value = 1469598103934665603ull;  // FNV-1a
  void Add(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) value = (value ^ p[i]) * 1099511628211ull;
  }
  void Add(int v) { Add(&v, sizeof v); }
};

class CapanMatchResults : public FreshParams {
 protected:
  void SetUp() override {
    FreshParams::SetUp();
    ASSERT_EQ(matchReadConfig(nullptr), 0);
    ASSERT_EQ(matchSetSecurityLevel(3), 3);
    for (int finger = 101; finger <= 106; ++finger)
      for (int impression = 1; impression <= 3; ++impression) {
        std::vector<uint8_t> work = SamplePrint(std::to_string(finger) + "_" + std::to_string(impression) + ".tif");
        ASSERT_FALSE(work.empty()) << "sample prints missing";
        std::vector<uint8_t> t(CAPAN_MAX_TEMPLATE_BYTES);
        int count = 0;
        ASSERT_GE(minuExtract(work.data(), kHeight, kWidth, t.data(), &count, nullptr, 0, CAPAN_FORMAT_PACKED, 70), 0);
        templates_.push_back(t);
        counts_.push_back(count);
      }
  }
  std::vector<std::vector<uint8_t>> templates_;
  std::vector<int> counts_;
};

TEST_F(CapanMatchResults, NeighbourhoodComparisonsAndVerdictsStayAsRecorded) {
  const size_t n = templates_.size();
  Digest neighbourhoods, verdicts;
  int matches = 0, compared = 0;
  auto side = std::make_unique<MatchSide[]>(2);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      std::vector<uint8_t> a = templates_[i], b = templates_[j];
      const int verdict = matchTemplates(a.data(), counts_[i], b.data(), counts_[j]);
      verdicts.Add(verdict);
      matches += verdict > 0;
      if (j > i + 3) continue;  // neighbourhoods of the near pairs (genuine ones among them)
      PrepareSide(a.data(), counts_[i], *algParams(), side[0]);
      PrepareSide(b.data(), counts_[j], *algParams(), side[1]);
      for (int r = 0; r < side[0].count; ++r)
        for (int c = 0; c < side[1].count; ++c) {
          NeighbourMatch nm;
          const int m = matchNeighbourhoods(side[0].list, side[1].list, side[0].list[r], side[1].list[c],
                                            *algParams(), nm);
          neighbourhoods.Add(m);
          neighbourhoods.Add(&nm.error, sizeof nm.error);
          neighbourhoods.Add(nm.corr, sizeof nm.corr);
          neighbourhoods.Add(nm.bins, sizeof nm.bins);
          neighbourhoods.Add(nm.run);
          ++compared;
        }
    }
  EXPECT_EQ(matches, 50);
  EXPECT_EQ(compared, 175143);
  EXPECT_EQ(neighbourhoods.value, 311479628680779651ull);
  EXPECT_EQ(verdicts.value, 16727775722822138435ull);
}

}  // namespace
}  // namespace capan
