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

// Folds bytes into a 64-bit FNV-1a hash, one byte at a time, so the result depends on the order of
// the calls as well as on the bytes; reordering the loops below changes the digest even when every
// single result is the same.
struct Digest {
  uint64_t value = 1469598103934665603ull;  // FNV-1a
  void Add(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) value = (value ^ p[i]) * 1099511628211ull;
  }
  // Hashes the int's object bytes in host order, so the pinned digests assume the same int size
  // and byte order.
  void Add(int v) { Add(&v, sizeof v); }
};

// Builds eighteen templates from the sample prints 101_1.tif to 106_3.tif, with the default
// configuration and security level 3, so that template index is (finger - 101) x 3 + impression -
// 1; 105_2 lands at index 13. The three impressions of one finger always sit at consecutive
// indices.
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
        // Each buffer is sized for the largest template rather than for its own count; only the
        // first count records are read when matching.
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
  // The two sides are reused for every pair, and each PrepareSide call rebuilds its side from one
  // template.
  auto side = std::make_unique<MatchSide[]>(2);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      // Fresh copies go in because the matcher gets writable pointers, so whatever it may write
      // stays out of templates_ and out of later pairs.
      std::vector<uint8_t> a = templates_[i], b = templates_[j];
      const int verdict = matchTemplates(a.data(), counts_[i], b.data(), counts_[j]);
      verdicts.Add(verdict);
      matches += verdict > 0;
      // Verdicts are digested for all 324 ordered pairs, but neighbourhoods only while j is at
      // most i + 3. This takes in every pair with j below i, the pair of a template with itself
      // and up to three templates after it.
      if (j > i + 3) continue;  // neighbourhoods of the near pairs (genuine ones among them)
      PrepareSide(a.data(), counts_[i], *algParams(), side[0]);
      PrepareSide(b.data(), counts_[j], *algParams(), side[1]);
      for (int r = 0; r < side[0].count; ++r)
        for (int c = 0; c < side[1].count; ++c) {
          NeighbourMatch nm;
          const int m = matchNeighbourhoods(side[0].list, side[1].list, side[0].list[r], side[1].list[c],
                                            *algParams(), nm);
          neighbourhoods.Add(m);
          // The error is hashed by its raw bytes, so it must match bit for bit; a result that is
          // only close still changes the digest.
          neighbourhoods.Add(&nm.error, sizeof nm.error);
          neighbourhoods.Add(nm.corr, sizeof nm.corr);
          neighbourhoods.Add(nm.bins, sizeof nm.bins);
          neighbourhoods.Add(nm.run);
          ++compared;
        }
    }
  // Counts the positive verdicts out of 324 and the record comparisons made, alongside both
  // digests.
  EXPECT_EQ(matches, 50);
  EXPECT_EQ(compared, 175143);
  EXPECT_EQ(neighbourhoods.value, 311479628680779651ull);
  EXPECT_EQ(verdicts.value, 16727775722822138435ull);
}

// Every code of the test of whole rows of neighbours against the plain comparison, on
// every record pair of near template pairs, under the default tolerances and
// under settings that move the distance windows and direction tests to their
// edges (and past them, where the plain comparison serves alone).
TEST_F(CapanMatchResults, FastNeighbourhoodComparisonsEqualThePlainOnes) {
  struct Setting {
    const char* name;
    float distTol, relAngTol, diffAngTol;
  };
  // Each setting edits a local copy of these defaults, so the shared parameters stay unchanged.
  const AlgParams defaults = *algParams();
  const Setting settings[] = {
      {"defaults", defaults.distTol, defaults.relAngTol, defaults.diffAngTol},
      {"no distance slack", 0, defaults.relAngTol, defaults.diffAngTol},
      {"widest windows", 1024, defaults.relAngTol, defaults.diffAngTol},
      {"windows not monotone", 5000, defaults.relAngTol, defaults.diffAngTol},
      {"negative distance slack", -40, defaults.relAngTol, defaults.diffAngTol},
      {"wide directions", 300, 40, 60},
      {"every direction", defaults.distTol, 1000, 1000},
      {"no direction", defaults.distTol, -5, -5},
  };
  // Only the codes that this machine supports are checked; without AVX2 the portable code is the
  // only one compared with the plain one.
  std::vector<NeighbourCode> codes;
  for (NeighbourCode code : {NeighbourCode::kPortable, NeighbourCode::kAvx2})
    if (matchNeighbourCodeSupported(code)) codes.push_back(code);
  const size_t n = templates_.size();
  auto side = std::make_unique<MatchSide[]>(2);
  for (const Setting& s : settings) {
    AlgParams p = defaults;
    p.distTol = s.distTol;
    p.relAngTol = s.relAngTol;
    p.diffAngTol = s.diffAngTol;
    int compared = 0, paired = 0;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i; j < n && j <= i + 2; ++j) {
        std::vector<uint8_t> a = templates_[i], b = templates_[j];
        PrepareSide(a.data(), counts_[i], p, side[0]);
        PrepareSide(b.data(), counts_[j], p, side[1]);
        for (int r = 0; r < side[0].count; ++r)
          for (int c = 0; c < side[1].count; ++c) {
            const MinuRecord &ra = side[0].list[r], &rb = side[1].list[c];
            // PrepareSide must have filled the lanes of every record, or the fast codes have
            // nothing to read.
            ASSERT_TRUE(ra.lanesReady && rb.lanesReady);
            NeighbourMatch plain;
            const int m = matchNeighbourhoodsWith(NeighbourCode::kPlain, side[0].list, side[1].list, ra, rb, p, plain);
            for (NeighbourCode code : codes) {
              NeighbourMatch fast;
              ASSERT_EQ(m, matchNeighbourhoodsWith(code, side[0].list, side[1].list, ra, rb, p, fast))
                  << s.name << ", code " << static_cast<int>(code) << ": templates " << i << ", " << j
                  << ", records " << r << ", " << c;
              // Compared with memcmp rather than with a tolerance, so a fast code must reproduce
              // the plain float rounding exactly.
              ASSERT_EQ(std::memcmp(&fast.error, &plain.error, sizeof fast.error), 0) << s.name;
              ASSERT_EQ(std::memcmp(fast.corr, plain.corr, sizeof fast.corr), 0) << s.name;
              ASSERT_EQ(std::memcmp(fast.bins, plain.bins, sizeof fast.bins), 0) << s.name;
              ASSERT_EQ(fast.run, plain.run) << s.name;
            }
            ++compared;
            paired += m > 2;
          }
      }
    EXPECT_GT(compared, 40000) << s.name;
    // A negative relative angle tolerance can leave no pair with more than two correspondences, so
    // that setting only has to agree with the plain comparison.
    if (s.relAngTol >= 0) {
      EXPECT_GT(paired, 0) << s.name;
    }
  }
}

}  // namespace
}  // namespace capan
