#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fpeval/error_rates.h"
#include "fpeval/evaluation.h"
#include "fpeval/report.h"

namespace fpeval {
namespace {

struct RatesCase {
  const char* name;
  Scores scores;
  ErrorRates expected;
};

// Worked by hand from FMR(t) = #{impostor >= t} / impostors and
// FNMR(t) = (#{genuine < t} + failed genuine) / genuine comparisons.
const RatesCase kRates[] = {
    // t:    .1  .2  .3  .4  .5   .6   .7   .8   .9   inf
    // FMR:  1   .8  .6  .4  .4   .2   .2   0    0    0
    // FNMR: 0   0   0   0   .25  .25  .5   .5   .75  1
    // t1 = .5 (.25 <= .4), t2 = .6 (.25 >= .2); .65 > .45, so [FMR(t2), FNMR(t2)] = [.2, .25].
    {"overlapping", {{0.9, 0.8, 0.6, 0.4}, {0.7, 0.5, 0.3, 0.2, 0.1}, 0, 0}, {0.225, 0.2, 0.25, 0.5, 0.5, 0.5}},
    // Totals 3 genuine (1 failed) and 4 impostor (2 failed).
    // t:    .1   .8   .85  .9   inf
    // FMR:  .5   .25  .25  0    0
    // FNMR: 1/3  1/3  2/3  2/3  1
    // t1 = .1, t2 = .8; 5/6 > 7/12, so [.25, 1/3].
    {"with failures", {{0.9, 0.8}, {0.85, 0.1}, 1, 2}, {(0.25 + 1.0 / 3) / 2, 0.25, 1.0 / 3, 2.0 / 3, 2.0 / 3, 2.0 / 3}},
    // t = .8 has FMR = FNMR = 0.
    {"separated", {{0.9, 0.8}, {0.1, 0.2}, 0, 0}, {0, 0, 0, 0, 0, 0}},
    // Only t = .5 (FMR 1, FNMR 0) and infinity (0, 1): genuine and impostor
    // pairs tie at the crossing, so there is no EER (the interval would be [0, 1]).
    {"all tied", {{0.5, 0.5}, {0.5, 0.5}, 0, 0}, {0, 0, 0, 1, 1, 1}},
    {"nothing compared", {{}, {}, 0, 0}, {0, 0, 0, 0, 0, 0}},
};

TEST(ErrorRates, MatchHandComputation) {
  for (const auto& c : kRates) {
    SCOPED_TRACE(c.name);
    const ErrorRates r = ComputeRates(c.scores);
    EXPECT_DOUBLE_EQ(r.eer, c.expected.eer);
    EXPECT_DOUBLE_EQ(r.eerLow, c.expected.eerLow);
    EXPECT_DOUBLE_EQ(r.eerHigh, c.expected.eerHigh);
    EXPECT_DOUBLE_EQ(r.fmr100, c.expected.fmr100);
    EXPECT_DOUBLE_EQ(r.fmr1000, c.expected.fmr1000);
    EXPECT_DOUBLE_EQ(r.fmrZero, c.expected.fmrZero);
  }
}

TEST(ErrorRates, FmrHundredTakesExactlyOnePercent) {
  // 100 impostors, two high ones: FMR is 1% for .6 < t <= .62, 0 above.
  Scores s;
  for (int i = 0; i < 98; ++i) s.impostor.push_back(0.1);
  s.impostor.push_back(0.6);
  s.impostor.push_back(0.62);
  s.genuine = {0.55, 0.61, 0.9, 0.95};
  const ErrorRates r = ComputeRates(s);
  EXPECT_DOUBLE_EQ(r.fmr100, 0.25);  // t = .61: FMR 1%, FNMR 1/4
  EXPECT_DOUBLE_EQ(r.fmr1000, 0.5);  // t = .9: FMR 0, FNMR 2/4
  const std::vector<RatePoint> curve = RateCurve(s);
  ASSERT_EQ(curve.size(), 8u);
  EXPECT_TRUE(std::isinf(curve.back().threshold));
  EXPECT_DOUBLE_EQ(curve.front().fmr, 1);
  EXPECT_DOUBLE_EQ(curve.front().fnmr, 0);
  EXPECT_DOUBLE_EQ(curve.back().fmr, 0);
  EXPECT_DOUBLE_EQ(curve.back().fnmr, 1);
}

// Like the client engine: every impostor and a few genuine pairs score 0.
Scores TiedAtZero() {
  Scores s;
  s.impostor.assign(45, 0);
  s.genuine.assign(30, 0);
  for (int i = 0; i < 250; ++i) s.genuine.push_back(20 + i);
  return s;
}

TEST(ErrorRates, TieAtTheCrossingIsReportedAsATie) {
  struct Case {
    const char* name;
    Scores scores;
    bool present;
    double score;
    size_t genuine, impostor;
    double refusedFnmr;
  };
  const Case cases[] = {
      {"genuine and impostor pairs at 0", TiedAtZero(), true, 0, 30, 45, 30.0 / 280},
      {"all at .5", {{0.5, 0.5}, {0.5, 0.5}, 0, 0}, true, 0.5, 2, 2, 1},
      {"crossing at an impostor score only", {{0.9, 0.8, 0.6, 0.4}, {0.7, 0.5, 0.3, 0.2, 0.1}, 0, 0}, false, 0, 0, 0, 0},
      {"separated", {{0.9, 0.8}, {0.1, 0.2}, 0, 0}, false, 0, 0, 0, 0},
      {"nothing compared", {{}, {}, 0, 0}, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScoreTie tie = TieAtEer(c.scores);
    EXPECT_EQ(tie.present, c.present);
    if (!c.present) continue;
    EXPECT_DOUBLE_EQ(tie.score, c.score);
    EXPECT_EQ(tie.genuine, c.genuine);
    EXPECT_EQ(tie.impostor, c.impostor);
    EXPECT_DOUBLE_EQ(tie.accepted.fmr, 1);
    EXPECT_DOUBLE_EQ(tie.refused.fmr, 0);
    EXPECT_DOUBLE_EQ(tie.refused.fnmr, c.refusedFnmr);
  }
}

TEST(ErrorRates, TieIsReportedPlainlyAndDrawnAsOneStep) {
  EvalResult r;
  r.engine = "client";
  r.set = "ties";
  r.prints = 1;
  r.scores = TiedAtZero();
  r.curve = RateCurve(r.scores);
  r.rates = ComputeRates(r.scores);
  std::ostringstream text;
  WriteText(text, r, {});
  EXPECT_NE(text.str().find("EER               none: 30 genuine and 45 impostor pairs tie at score 0"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("refusing them FMR 0.00% at FNMR 10.71%"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("FMRzero           10.71% (FNMR at FMR 0)"), std::string::npos) << text.str();

  // The frame's bottom edge (FNMR at the plot's floor) stays black: the step
  // of the tie does not run along it to the corner FMR 0, FNMR 0.
  const char* root = std::getenv("FPSUITE_ROOT");
  const std::string det = std::string(root ? root : "/tmp") + "/tied_det.png";
  std::string error;
  ASSERT_TRUE(WriteDetPlot(det, r, error)) << error;
  const fptools::GreyImage plot = fptools::LoadImage(det, 500, &error);
  ASSERT_EQ(plot.width, 900) << error;
  for (int x : {100, 200, 300}) EXPECT_LT(plot.pixels[560 * plot.width + x], 30) << "frame at x " << x;
}

// The value of a CSV column by its header name (no quoted fields in these rows).
std::string CsvField(const std::string& csv, const std::string& column) {
  std::istringstream in(csv);
  std::string header, row;
  std::getline(in, header);
  std::getline(in, row);
  std::istringstream names(header), values(row + ",");  // the "," lets an empty last field be read
  std::string name, value;
  while (std::getline(names, name, ',') && std::getline(values, value, ','))
    if (name == column) return value;
  return "?";
}

// The text report, the CSV row and the DET plot give one EER, from one
// computation: the interval's middle, or none where a tie lies at the crossing.
TEST(ErrorRates, TextAndCsvGiveTheSameEer) {
  struct Case {
    const char* name;
    Scores scores;
    const char* eerLine;  // the start of the text's EER line
    const char* csvEer, *csvLow, *csvHigh;  // empty: none
    const char* csvTieScore;
  };
  const Case cases[] = {
      {"tied at 0", TiedAtZero(), "EER               none: 30 genuine and 45 impostor pairs tie at score 0", "", "", "",
       "0.000000"},
      {"all tied", {{0.5, 0.5}, {0.5, 0.5}, 0, 0}, "EER               none: 2 genuine and 2 impostor pairs tie at score 0.5",
       "", "", "", "0.500000"},
      {"overlapping", {{0.9, 0.8, 0.6, 0.4}, {0.7, 0.5, 0.3, 0.2, 0.1}, 0, 0},
       "EER               22.50% [20.00%, 25.00%]\n", "0.225000", "0.200000", "0.250000", ""},
      {"separated", {{0.9, 0.8}, {0.1, 0.2}, 0, 0}, "EER               0.00% [0.00%, 0.00%]\n", "0.000000", "0.000000",
       "0.000000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvalResult r;
    r.engine = "e";
    r.set = "s";
    r.scores = c.scores;
    r.rates = ComputeRates(r.scores);
    EXPECT_EQ(r.rates.HasEer(), *c.csvEer != 0);
    std::ostringstream text, csv;
    WriteText(text, r, {});
    WriteCsv(csv, r);
    EXPECT_NE(text.str().find(c.eerLine), std::string::npos) << text.str();
    EXPECT_EQ(CsvField(csv.str(), "eer"), c.csvEer) << csv.str();
    EXPECT_EQ(CsvField(csv.str(), "eer_low"), c.csvLow) << csv.str();
    EXPECT_EQ(CsvField(csv.str(), "eer_high"), c.csvHigh) << csv.str();
    EXPECT_EQ(CsvField(csv.str(), "eer_tie_score"), c.csvTieScore) << csv.str();
  }
}

// Rates need genuine and impostor comparisons both: without either kind the
// report says which is missing and what cannot be computed, rather than 0.00%;
// the CSV leaves those fields empty.
TEST(ErrorRates, RatesWithoutGenuineOrImpostorPairsAreNotComputed) {
  struct Case {
    const char* name;
    Scores scores;
    const char* missing;
    const char* levelLine;  // security level 1's line of the text
    const char* csvFmr, *csvFnmr;  // its CSV fields
  };
  const Case cases[] = {
      {"no impostor pairs", {{0.9, 0.8, 0.1}, {}, 0, 0}, "no impostor pairs", "  1               -         33.33%",
       "", "0.333333"},
      {"no genuine pairs", {{}, {0.2, 0.1}, 0, 0}, "no genuine pairs", "  1               50.00%    -", "0.500000", ""},
      {"only failed impostor pairs, no genuine", {{}, {}, 0, 2}, "no genuine pairs", "  1               50.00%    -",
       "0.500000", ""},
      {"nothing compared", {{}, {}, 0, 0}, "no genuine and no impostor pairs", "  1               -         -", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvalResult r;
    r.engine = "e";
    r.set = "s";
    r.prints = 3;
    r.scores = c.scores;
    r.curve = RateCurve(r.scores);
    r.rates = ComputeRates(r.scores);
    const bool impostors = !c.scores.impostor.empty() || c.scores.impostorFailed;
    const bool genuine = !c.scores.genuine.empty() || c.scores.genuineFailed;
    r.levels = {{"1", impostors ? 0.5 : 0, genuine ? 1.0 / 3 : 0}};
    EXPECT_FALSE(r.rates.computed);
    EXPECT_FALSE(r.rates.HasEer());
    std::ostringstream text, csv;
    WriteText(text, r, {});
    WriteCsv(csv, r);
    const std::string notComputed = std::string("cannot be computed: ") + c.missing + "\n";
    for (const char* figure : {"EER               ", "FMR100            ", "FMR1000           ", "FMRzero           "})
      EXPECT_NE(text.str().find(figure + notComputed), std::string::npos) << figure << "\n" << text.str();
    EXPECT_NE(text.str().find(std::string(c.levelLine) + "\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("  (-: cannot be computed, " + std::string(c.missing) + ")\n"), std::string::npos)
        << text.str();
    for (const char* column : {"eer", "eer_low", "eer_high", "fmr100", "fmr1000", "fmrzero"})
      EXPECT_EQ(CsvField(csv.str(), column), "") << column << "\n" << csv.str();
    EXPECT_EQ(CsvField(csv.str(), "fmr_1"), c.csvFmr) << csv.str();
    EXPECT_EQ(CsvField(csv.str(), "fnmr_1"), c.csvFnmr) << csv.str();
    const char* root = std::getenv("FPSUITE_ROOT");
    const std::string det = std::string(root ? root : "/tmp") + "/uncomputed_det.png";
    std::string error;
    EXPECT_TRUE(WriteDetPlot(det, r, error)) << error;
  }
  // Both kinds there: every figure is computed.
  EXPECT_TRUE(ComputeRates({{0.9}, {0.1}, 0, 0}).computed);
}

TEST(Quantile, NearestRank) {
  EXPECT_EQ(Quantile({5, 1, 3, 2, 4}, 0.5), 3);
  EXPECT_EQ(Quantile({5, 1, 3, 2, 4}, 0.95), 5);
  EXPECT_EQ(Quantile({1, 2, 3, 4}, 0.5), 2);
  EXPECT_EQ(Quantile({7}, 0.95), 7);
  EXPECT_EQ(Quantile({}, 0.5), 0);
}

TEST(MatchMinutiae, PairsOneToOneWithinRadiusAndAngle) {
  using fptools::Minutia;
  constexpr double kPi = 3.14159265358979323846;
  const std::vector<Minutia> truth = {{10, 10, 0}, {50, 50, kPi / 2}, {100, 100, 0}, {150, 150, 6.2}};
  const std::vector<Minutia> detected = {
      {12, 10, 0.1},       // matches the first
      {11, 11, 0},         // also near the first, which is taken
      {50, 58, kPi / 2},   // 8 pixels off: matches
      {100, 100, kPi},     // right place, opposite direction
      {150, 152, 0.05},    // angle across zero: 0.13 rad apart
      {300, 300, 0}};
  const MinutiaCount c = MatchMinutiae(truth, detected, 10, 30);
  EXPECT_EQ(c.truth, 4u);
  EXPECT_EQ(c.detected, 6u);
  EXPECT_EQ(c.matched, 3u);
  EXPECT_EQ(MatchMinutiae(truth, detected, 10, 180).matched, 4u);  // direction ignored
  EXPECT_EQ(MatchMinutiae(truth, detected, 5, 30).matched, 2u);
  EXPECT_DOUBLE_EQ(c.Precision(), 0.5);
  EXPECT_DOUBLE_EQ(c.Recall(), 0.75);
  EXPECT_EQ(c.undirected, 0u);

  // Without directions only positions count.
  std::vector<Minutia> undirected = detected;
  for (Minutia& m : undirected) m.angle = std::nan("");
  const MinutiaCount u = MatchMinutiae(truth, undirected, 10, 30);
  EXPECT_EQ(u.matched, 4u);
  EXPECT_EQ(u.undirected, 6u);
}

}  // namespace
}  // namespace fpeval
