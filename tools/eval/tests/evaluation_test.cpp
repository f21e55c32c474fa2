/*
 * Tests Evaluate, FolderSet, PlacementFor, SyntheticSet and the report writers against FakeEngine,
 * whose templates are bytes read straight from test images. Card writes the finger into pixel 0
 * and the impression into pixel 1, and FakeEngine derives its scores from those two bytes, so each
 * expected score can be worked out by hand. FolderTest gives every test a fresh folder named after
 * the test, under FPSUITE_ROOT or /tmp, and fills it with images and text files to check naming,
 * duplicates, unreadable files and ISO records. RecordEngine extends FakeEngine to accept two-byte
 * records as templates.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fpeval/evaluation.h"
#include "fpeval/report.h"

namespace fpeval {
namespace {

namespace fs = std::filesystem;
using fptools::Minutia;

// A stand-in engine whose behaviour the test images dictate: pixel 0 is the
// finger (0: nothing to extract), pixel 1 the impression (99: the engine refuses
// to compare it), and every pixel of value 7 is a minutia it finds.
class FakeEngine : public fptools::Engine {
 public:
  // The width and height are only reported back. The minutia test passes 200 x 200, so that the
  // engine's image differs from the print's 256 x 300.
  FakeEngine(int width = 0, int height = 0) : width_(width), height_(height) {}
  std::string Name() const override { return "fake"; }
  std::string Description() const override { return "test engine"; }
  int ImageWidth() const override { return width_; }
  int ImageHeight() const override { return height_; }

  // The template is the finger byte, then the impression byte, then an x, y byte pair for each
  // pixel equal to 7, in row order. Coordinates are truncated to a byte, so marks must lie below
  // 256 on both axes.
  bool Extract(const fptools::GreyImage& image, fptools::Template& out, std::string& error) override {
    // A finger byte of 0 means failure; ThreeFingers uses this to make 3_2 fail.
    if (image.pixels[0] == 0) {
      error = "no finger";
      return false;
    }
    out = {image.pixels[0], image.pixels[1]};
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x)
        if (image.pixels[static_cast<size_t>(y) * image.width + x] == 7) {
          out.push_back(static_cast<uint8_t>(x));
          out.push_back(static_cast<uint8_t>(y));
        }
    return true;
  }

  // Same finger: .9 less a tenth per impression apart; else .1 per finger apart.
  bool Compare(const fptools::Template& a, const fptools::Template& b, fptools::Comparison& out,
               std::string& error) override {
    if (a[1] == 99 || b[1] == 99) {
      error = "refused";
      return false;
    }
    // Bytes 0 and 1 are promoted to int, so the difference can be negative before abs. Example:
    // 1_1 with 1_3 scores 0.9 - 0.2 = 0.7, and finger 1 with finger 3 scores 0.2.
    out.score = a[0] == b[0] ? 0.9 - 0.1 * std::abs(a[1] - b[1]) : 0.1 * std::abs(a[0] - b[0]);
    // These two decisions produce the "low" and "high" security levels that the tests check: at
    // 0.5 and 0.75, scores of .8 and .7 both pass "low", but only .8 passes "high".
    out.decisions = {{"low", out.score >= 0.5}, {"high", out.score >= 0.75}};
    return true;
  }

  // Reads the coordinate pairs that start at byte 2. Every minutia gets angle 0 and the Ending
  // kind, and a trailing odd byte is ignored.
  bool Minutiae(const fptools::Template& t, std::vector<Minutia>& out) const override {
    for (size_t i = 2; i + 1 < t.size(); i += 2) out.push_back({double(t[i]), double(t[i + 1]), 0, fptools::MinutiaKind::Ending});
    return true;
  }

 private:
  int width_, height_;
};

// The background value 200 means no pixel equals 7 unless a test marks it, so unmarked cards yield
// no minutiae.
fptools::GreyImage Card(int finger, int impression, int width = 64, int height = 64) {
  fptools::GreyImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<size_t>(width) * height, 200);
  image.pixels[0] = static_cast<uint8_t>(finger);
  image.pixels[1] = static_cast<uint8_t>(impression);
  return image;
}

// Names follow the folder scheme "finger_impression", for example "3_2".
Print CardPrint(int finger, int impression) {
  Print p;
  p.finger = std::to_string(finger);
  p.impression = impression;
  p.name = p.finger + "_" + std::to_string(impression);
  p.image = Card(finger, impression);
  return p;
}

// Prints are ordered by finger and then by impression, so index 7 is finger 3, impression 2.
PrintSet ThreeFingers() {
  PrintSet set;
  set.description = "cards";
  for (int f = 1; f <= 3; ++f)
    for (int i = 1; i <= 3; ++i) set.prints.push_back(CardPrint(f, i));
  set.prints[7].image.pixels[0] = 0;  // 3_2 has nothing to extract
  return set;
}

TEST(Evaluate, ScoresGenuineAndImpostorPairsByTheProtocol) {
  FakeEngine engine;
  PrintSet set = ThreeFingers();
  std::vector<std::string> reported;
  const EvalResult r = Evaluate(engine, set, {}, [&](const std::string& line) { reported.push_back(line); });
  EXPECT_EQ(r.prints, 9u);
  EXPECT_EQ(r.fingers, 3u);
  EXPECT_EQ(r.failedToExtract, 1u);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("3_2: failed to extract: no finger"), std::string::npos);
  // Genuine: 3 pairs per finger; 3_2 makes two of finger 3's fail.
  EXPECT_EQ(r.scores.genuine.size(), 7u);
  EXPECT_EQ(r.scores.genuineFailed, 2u);
  // Impostor: first impressions of each two fingers.
  EXPECT_EQ(r.scores.impostor, (std::vector<double>{0.1, 0.2, 0.1}));
  EXPECT_EQ(r.scores.impostorFailed, 0u);
  EXPECT_EQ(r.extractMs.size(), 9u);
  // The 10 timings are the 7 genuine and 3 impostor comparisons that produced scores, so failed
  // comparisons with 3_2 add none.
  EXPECT_EQ(r.compareMs.size(), 10u);
  // Genuine scores: .8 .7 .8 for fingers 1 and 2, .7 for 3_1 with 3_3; 2 failed.
  // "low" (>= .5) accepts all 7 scored: FNMR 2/9. "high" (>= .75) accepts 4: FNMR 5/9.
  ASSERT_EQ(r.levels.size(), 2u);
  EXPECT_EQ(r.levels[0].level, "low");
  EXPECT_DOUBLE_EQ(r.levels[0].fnmr, 2.0 / 9);
  EXPECT_DOUBLE_EQ(r.levels[0].fmr, 0);
  EXPECT_EQ(r.levels[1].level, "high");
  EXPECT_DOUBLE_EQ(r.levels[1].fnmr, 5.0 / 9);
  // Every impostor score is at most 0.2 and every scored genuine pair at least 0.7, so at FMR 0
  // only the 2 failed genuine pairs of 9 are rejected.
  EXPECT_DOUBLE_EQ(r.rates.fmrZero, 2.0 / 9);
  // The stored EER must be the one ComputeRates gives for the same scores, not a separate
  // estimate.
  EXPECT_DOUBLE_EQ(r.rates.eer, ComputeRates(r.scores).eer);

  PrintSet again = ThreeFingers();
  EvalOptions all;
  all.allImpostors = true;
  const EvalResult every = Evaluate(engine, again, all);
  // 3 x 3 pairs for each two fingers; the 6 pairs with 3_2 fail.
  EXPECT_EQ(every.scores.impostor.size(), 21u);
  EXPECT_EQ(every.scores.impostorFailed, 6u);
}

// Progress counts every print (an unreadable one too) and every pair, each
// stage to its total, whatever the impostor protocol.
TEST(Evaluate, TellsProgressToTheEndOfEachStage) {
  struct Case {
    bool allImpostors;
    size_t pairs;  // 9 genuine, and 3 or 27 impostor
  };
  // The 10 prints include the unreadable one. Genuine pairs are 3 per finger for fingers 1 to 3,
  // since finger 4 has one print, and impostor pairs are 3 with first impressions or 3 x 3 x 3 =
  // 27 with all of them.
  for (const Case c : {Case{false, 12}, Case{true, 36}}) {
    FakeEngine engine;
    PrintSet set = ThreeFingers();
    set.prints.push_back(CardPrint(4, 1));
    set.prints.back().image = {};
    // An empty image with a path that cannot be read makes the print unreadable, but it is still
    // counted by the extraction progress.
    set.prints.back().path = "/nonexistent/4_1.png";  // unreadable: left out
    EvalOptions options;
    options.allImpostors = c.allImpostors;
    std::vector<std::tuple<std::string, size_t, size_t>> seen;
    const EvalResult r = Evaluate(engine, set, options, {}, [&](const char* stage, size_t done, size_t total) {
      seen.emplace_back(stage, done, total);
    });
    EXPECT_EQ(r.unreadable, 1u);
    ASSERT_EQ(seen.size(), 10 + c.pairs) << "all impostors " << c.allImpostors;
    for (size_t i = 0; i < seen.size(); ++i) {
      const bool extracting = i < 10;
      EXPECT_EQ(std::get<0>(seen[i]), extracting ? "extracting prints" : "comparing pairs");
      // Each stage counts from 1: the first comparison is at i = 10, so it reports done = 1.
      EXPECT_EQ(std::get<1>(seen[i]), extracting ? i + 1 : i - 9);
      EXPECT_EQ(std::get<2>(seen[i]), extracting ? 10 : c.pairs);
    }
  }
}

// Impression 99 makes FakeEngine refuse 1_1 with 1_99, the only genuine pair, so the low level's
// FNMR is 1 (one failed out of one). The impostor pair 1_1 with 2_1 still scores 0.1.
TEST(Evaluate, RefusedComparisonsCountAsNonMatches) {
  FakeEngine engine;
  PrintSet set;
  set.prints = {CardPrint(1, 1), CardPrint(1, 99), CardPrint(2, 1)};
  const EvalResult r = Evaluate(engine, set, {});
  EXPECT_EQ(r.scores.genuine.size(), 0u);
  EXPECT_EQ(r.scores.genuineFailed, 1u);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_NE(r.problems[0].find("1_1 with 1_99: comparison failed: refused"), std::string::npos);
  EXPECT_DOUBLE_EQ(r.levels[0].fnmr, 1);
}

TEST(Evaluate, MinutiaeAreMeasuredInTheEnginesImage) {
  // A 256 x 300 print given to an engine that takes 200 x 200: 28 columns and 50
  // rows are cut from each side.
  FakeEngine engine(200, 200);
  Print p = CardPrint(1, 1);
  p.image = Card(1, 1, 256, 300);
  fpsynth::Truth truth;
  truth.width = 256;
  truth.height = 300;
  truth.period = 5;
  truth.mask.assign(256 * 300, 1);
  for (int y = 200; y < 300; ++y)
    for (int x = 0; x < 256; ++x) truth.mask[static_cast<size_t>(y) * 256 + x] = 0;  // no finger below row 200
  auto mark = [&](int x, int y) { p.image.pixels[static_cast<size_t>(y) * 256 + x] = 7; };
  truth.minutiae = {{60, 80, 0}, {130, 120, 0}, {200, 150, 0}, {100, 30, 0}, {100, 170, 0}};
  mark(61, 81);    // found, a pixel off
  mark(130, 120);  // found
  // (200, 150) is missed; (100, 30) is cut off, so not counted as truth.
  mark(150, 100);  // a false minutia
  mark(120, 230);  // found where the finger is unknown: not counted
  mark(100, 171);  // found
  truth.minutiae.push_back({100, 210, 0});  // outside the finger area
  p.truth = truth;
  PrintSet set;
  set.prints.push_back(std::move(p));
  EvalOptions options;
  // A 3-pixel radius still pairs the mark at (61, 81) with the truth at (60, 80), which lies about
  // 1.41 pixels away.
  options.matchRadius = 3;
  const EvalResult r = Evaluate(engine, set, options);
  EXPECT_EQ(r.minutiaPrints, 1u);
  EXPECT_EQ(r.minutiae.truth, 5u);
  EXPECT_EQ(r.minutiae.detected, 4u);
  // Of the 4 counted detections, (61, 81), (130, 120) and (100, 171) match; (150, 100) has no
  // truth near it.
  EXPECT_EQ(r.minutiae.matched, 3u);
  EXPECT_TRUE(r.problems.empty());

  // Truth made for another image is not used.
  PrintSet other;
  other.prints.push_back(CardPrint(1, 1));
  other.prints[0].truth = truth;
  // The truth describes a 256 x 300 image, but CardPrint makes a 64 x 64 card, so the truth is
  // skipped and reported as a problem.
  const EvalResult without = Evaluate(engine, other, options);
  EXPECT_EQ(without.minutiaPrints, 0u);
  ASSERT_EQ(without.problems.size(), 1u);
  EXPECT_NE(without.problems[0].find("1_1: truth is for another image size"), std::string::npos);
}

TEST(Placement, FollowsResamplingAndFitting) {
  FakeEngine engine(256, 300);
  // A 512 x 600 print goes to a 256 x 300 engine: both axes halve and nothing needs centring.
  const Placement half = PlacementFor(512, 600, 1000, engine);
  EXPECT_DOUBLE_EQ(half.scaleX, 0.5);
  EXPECT_DOUBLE_EQ(half.dx, 0);
  const Minutia m{100, 40, 1, fptools::MinutiaKind::Ending};
  const Minutia e = half.ToEngine(m);
  // The expected 49.75 equals (100 + 0.5) x 0.5 - 0.5 and 19.75 equals (40 + 0.5) x 0.5 - 0.5.
  // FromEngine must invert this back to 100.
  EXPECT_DOUBLE_EQ(e.x, 49.75);
  EXPECT_DOUBLE_EQ(e.y, 19.75);
  EXPECT_DOUBLE_EQ(half.FromEngine(e).x, 100);
  const Placement padded = PlacementFor(200, 250, 500, engine);
  // These offsets equal centring at scale 1: (256 - 200) / 2 = 28 and (300 - 250) / 2 = 25.
  EXPECT_DOUBLE_EQ(padded.dx, 28);
  EXPECT_DOUBLE_EQ(padded.dy, 25);
}

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv("FPSUITE_ROOT");
    folder_ = fs::path(root ? root : "/tmp") / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clearing the folder first keeps files from an earlier run of the same test from changing
    // what FolderSet finds.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void Image(const std::string& name, int finger, int impression) {
    std::string error;
    ASSERT_TRUE(fptools::SaveImage((folder_ / name).string(), Card(finger, impression), &error)) << error;
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // FolderSet reads it.
  void Text(const std::string& name, const std::string& text) { std::ofstream(folder_ / name) << text; }
  fs::path folder_;
};

TEST_F(FolderTest, BadFilesAreReportedAndTheRestEvaluated) {
  Image("1_1.png", 1, 1);
  Image("1_2.png", 1, 2);
  Image("2_1.png", 2, 1);
  Image("2_2.png", 2, 2);
  Image("2_2.bmp", 2, 2);                 // a second 2_2
  Text("3_1.png", "not an image at all");  // unreadable
  Text("readme.txt", "about this set");    // not in the naming scheme
  Image("1_x.png", 1, 3);                 // not in the naming scheme
  Text("1_1.json", "{ broken");           // unreadable truth
  Text("4_1.json", "{}");                 // truth without its image
  FakeEngine engine;
  PrintSet set = FolderSet(folder_.string());
  std::vector<std::string> reported;
  const EvalResult r = Evaluate(engine, set, {}, [&](const std::string& line) { reported.push_back(line); });
  // Only 1_1, 1_2, 2_1 and 2_2 become prints. Genuine pairs give two scores of 0.8, and the only
  // impostor pair, 1_1 with 2_1, gives 0.1.
  EXPECT_EQ(r.prints, 4u);
  EXPECT_EQ(r.unreadable, 1u);
  EXPECT_EQ(r.scores.genuine, (std::vector<double>{0.8, 0.8}));
  EXPECT_EQ(r.scores.impostor, (std::vector<double>{0.1}));
  std::string all;
  for (const auto& line : reported) all += line + "\n";
  for (const char* expected : {"2_2.png: another file is already 2_2", "3_1.png: not a readable image, skipped",
                               "readme.txt: name is not finger_impression.ext", "1_x.png: name is not finger_impression.ext",
                               "1_1.json: not a truth file", "4_1.json: truth without an image"})
    EXPECT_NE(all.find(expected), std::string::npos) << expected << " missing from\n" << all;
  // Exactly six lines are expected, so any extra report would fail the test, as would a missing
  // one.
  EXPECT_EQ(reported.size(), 6u) << all;
}

// Reads records as templates: the record's bytes are the finger and impression.
class RecordEngine : public FakeEngine {
 public:
  bool ReadsIsoRecords() const override { return true; }
  bool FromIsoRecord(const std::vector<uint8_t>& record, fptools::Template& out, std::string& error) override {
    if (record.size() != 2) {
      error = "not a record";
      return false;
    }
    out = record;
    return true;
  }
};

TEST_F(FolderTest, ImagesAndRecordsOfOneNameAreOnePrint) {
  // Images of fingers 1 and 2 with records beside them (as some public sets ship),
  // finger 3 by records only; 2_2 has a record that cannot be read.
  for (int f = 1; f <= 2; ++f)
    for (int i = 1; i <= 2; ++i) {
      Image(std::to_string(f) + "_" + std::to_string(i) + ".tif", f, i);
      // The record's two bytes are the finger and impression, which RecordEngine takes unchanged
      // as the first two template bytes.
      Text(std::to_string(f) + "_" + std::to_string(i) + ".iso", std::string{char(f), char(i)});
    }
  Text("2_2.iso", "broken record");
  Text("3_1.iso", std::string{char(3), char(1)});
  // The upper-case extension must still be read as a record.
  Text("3_2.ISO", std::string{char(3), char(2)});
  Text("3_3.txt", "notes");
  struct Case {
    const char* name;
    bool readsRecords, preferRecords;
    size_t prints, images, records, failed;
  };
  const Case cases[] = {
      {"engine without records: images only", false, false, 4, 4, 0, 0},
      {"records where there is no image", true, false, 6, 4, 2, 0},
      {"records wherever there is one", true, true, 6, 0, 6, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer's static type is FakeEngine, so one variable can hold either engine and Evaluate
    // sees the overridden record methods.
    std::unique_ptr<FakeEngine> engine = c.readsRecords ? std::make_unique<RecordEngine>() : std::make_unique<FakeEngine>();
    PrintSet set = FolderSet(folder_.string());
    ASSERT_EQ(set.prints.size(), 6u);
    EvalOptions options;
    options.preferRecords = c.preferRecords;
    std::vector<std::string> reported;
    const EvalResult r = Evaluate(*engine, set, options, [&](const std::string& line) { reported.push_back(line); });
    EXPECT_EQ(r.prints, c.prints);
    EXPECT_EQ(r.fromImages, c.images);
    EXPECT_EQ(r.fromRecords, c.records);
    EXPECT_EQ(r.failedToExtract, c.failed);
    // Each finger has two impressions and so one genuine pair; a failed 2_2 removes finger 2's
    // pair.
    EXPECT_EQ(r.scores.genuine.size(), c.prints / 2 - c.failed);
    std::string all;
    for (const auto& line : reported) all += line + "\n";
    EXPECT_NE(all.find("3_3.txt: neither an image nor an ISO record"), std::string::npos) << all;
    if (!c.readsRecords) {
      EXPECT_NE(all.find("3_1.iso: fake does not read ISO records"), std::string::npos) << all;
    }
    std::ostringstream text;
    WriteText(text, r, options);
    const std::string used = "read from         " + std::to_string(c.images) + " images, " + std::to_string(c.records) +
                             " ISO records";
    EXPECT_NE(text.str().find(used), std::string::npos) << text.str();
    // The report itself lists every problem: it is often kept apart from standard error.
    ASSERT_FALSE(reported.empty());
    // Each reported line must appear in the report's problems section, indented by two spaces and
    // on a line of its own.
    for (const auto& line : reported) EXPECT_NE(text.str().find("\n  " + line + "\n"), std::string::npos) << line;
  }
}

TEST_F(FolderTest, EmptyOrMissingFolderIsReported) {
  FakeEngine engine;
  PrintSet empty = FolderSet(folder_.string());
  ASSERT_EQ(empty.problems.size(), 1u);
  EXPECT_NE(empty.problems[0].find("no prints named finger_impression.ext"), std::string::npos);
  const EvalResult r = Evaluate(engine, empty, {});
  EXPECT_EQ(r.prints, 0u);
  // An empty set still evaluates, and reports 0 for the EER in the result.
  EXPECT_EQ(r.rates.eer, 0);

  PrintSet missing = FolderSet((folder_ / "nowhere").string());
  ASSERT_EQ(missing.problems.size(), 1u);
  EXPECT_NE(missing.problems[0].find("not a folder"), std::string::npos);
}

TEST_F(FolderTest, FvcNamesSortByFingerNumber) {
  for (const char* name : {"10_1.png", "9_2.png", "9_1.png", "101_1.png"}) Image(name, 1, 1);
  const PrintSet set = FolderSet(folder_.string());
  ASSERT_EQ(set.prints.size(), 4u);
  // Names sort by the number in the finger field, so 9 comes before 10 and 101, unlike plain
  // string order, where "10" sorts before "9".
  EXPECT_EQ(set.prints[0].name, "9_1");
  EXPECT_EQ(set.prints[1].name, "9_2");
  EXPECT_EQ(set.prints[2].name, "10_1");
  EXPECT_EQ(set.prints[3].name, "101_1");
}

TEST_F(FolderTest, ReportsAsTextCsvAndDetCurve) {
  FakeEngine engine;
  PrintSet set = ThreeFingers();
  EvalOptions options;
  const EvalResult r = Evaluate(engine, set, options);
  std::ostringstream text, csv;
  WriteText(text, r, options);
  EXPECT_NE(text.str().find("first impressions of every two fingers"), std::string::npos);
  // One print out of nine fails to extract: 1 / 9 gives 11.11%.
  EXPECT_NE(text.str().find("failure to extract 1 (11.11%)"), std::string::npos) << text.str();
  WriteCsv(csv, r);
  std::istringstream lines(csv.str());
  std::string header, row;
  std::getline(lines, header);
  std::getline(lines, row);
  // Equal comma counts show that the per-level columns were added to both the header and the row.
  EXPECT_EQ(std::count(header.begin(), header.end(), ','), std::count(row.begin(), row.end(), ','));
  EXPECT_NE(header.find("fnmr_high"), std::string::npos);
  std::string error;
  const std::string det = (folder_ / "det.png").string();
  ASSERT_TRUE(WriteDetPlot(det, r, error)) << error;
  const fptools::GreyImage plot = fptools::LoadImage(det, 500, &error);
  EXPECT_EQ(plot.width, 900);
  // Writing into a subfolder that does not exist must fail and leave a message in error.
  EXPECT_FALSE(WriteDetPlot((folder_ / "no" / "det.png").string(), r, error));
  EXPECT_FALSE(error.empty());
}

TEST(SyntheticSet, MakesNamedPrintsWithTruth) {
  SyntheticOptions o;
  o.fingers = 2;
  o.impressions = 2;
  std::vector<std::pair<size_t, size_t>> made;
  const PrintSet set = SyntheticSet(o, [&](size_t done, size_t total) { made.emplace_back(done, total); });
  ASSERT_EQ(set.prints.size(), 4u);
  // Progress is reported once per print, counting up to the total.
  EXPECT_EQ(made, (std::vector<std::pair<size_t, size_t>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  // Prints are ordered by finger and then by impression, so the last of the four is finger 2,
  // impression 2.
  EXPECT_EQ(set.prints[3].name, "2_2");
  for (const Print& p : set.prints) {
    ASSERT_TRUE(p.truth.has_value());
    EXPECT_EQ(p.image.width, 256);
    EXPECT_FALSE(p.truth->minutiae.empty());
  }
}

}  // namespace
}  // namespace fpeval
