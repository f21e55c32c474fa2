// Reconstruction, image placement, swipe check and status bits on synthetic lines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "swipe/capture.h"
#include "swipe/image_writer.h"
#include "swipe/params.h"
#include "swipe/reconstruct.h"
#include "swipe/swipe_check.h"
#include "swipe_lines.h"

namespace {

using sensorctl_test::LineValue;
using sensorctl_test::MakeBinnedSwipe;

// Shared fixture for the reconstruction tests. The output buffer holds kMaxOutLines lines of
// kLineWidth bytes and is prefilled with 0xEE, so bytes the reconstruction writes stand apart from
// zero. The bin tables are read back after each run.
struct Reconstruction : ::testing::Test {
  std::unique_ptr<swipe::ReconstructWork> work = std::make_unique<swipe::ReconstructWork>();
  std::vector<uint8_t> out = std::vector<uint8_t>(swipe::kMaxOutLines * swipe::kLineWidth, 0xEE);
  swipe::BinTables bins;

  // When rateRecords is negative, one rate record per raw line is passed. produced starts at -1,
  // so a call that never writes the count fails the equality check against the return value.
  int Run(const sensorctl_test::Swipe& s, swipe::ReconstructOptions options = {}, int rateRecords = -1) {
    int produced = -1;
    const int result = swipe::ReconstructImage(s.raw.data(), s.lines, s.rates.data(),
                                               rateRecords < 0 ? s.lines : rateRecords, out.data(), &produced, &bins,
                                               options, *work);
    EXPECT_EQ(result, produced);
    return produced;
  }
};

TEST_F(Reconstruction, BinsCountedAndMappedWhenABinExceedsForty) {
  // Bin 21 holds 41 lines, so the counts are not smoothed.
  const auto s = MakeBinnedSwipe({{24, 10}, {23, 20}, {22, 30}, {21, 41}, {20, 20}});
  // The positions are running sums of the counts from the top bin down: bin 24 at 0, bin 23 at 10,
  // bin 22 at 30, bin 21 at 60, bin 20 at 101. pos[0] holds the total, 10 + 20 + 30 + 41 + 20 =
  // 121.
  const int produced = Run(s);
  EXPECT_EQ(bins.cnt[24], 10);
  EXPECT_EQ(bins.cnt[23], 20);
  EXPECT_EQ(bins.cnt[22], 30);
  EXPECT_EQ(bins.cnt[21], 41);
  EXPECT_EQ(bins.cnt[20], 20);
  EXPECT_EQ(bins.pos[24], 0);
  EXPECT_EQ(bins.pos[23], 10);
  EXPECT_EQ(bins.pos[21], 60);
  EXPECT_EQ(bins.pos[20], 101);
  EXPECT_EQ(bins.pos[0], 121);
  // The top bin (pos 0) is skipped; bins 23 to 20 give 4 x 18 lines; the
  // prediction starts at the last line and adds none.
  EXPECT_EQ(produced, 72);
  EXPECT_EQ(out[0], LineValue(10));
  // Output line 1 lies 2/18 of the way from raw line 11 to raw line 12.
  EXPECT_EQ(out[1 * 240], (LineValue(12) * 2 + LineValue(11) * 16) / 18);
}

TEST_F(Reconstruction, AFallOfMoreThanThreeBinsIsNotFollowed) {
  // After the first 30 lines a line's bin is searched from three below the previous one.
  const auto s = MakeBinnedSwipe({{24, 10}, {23, 20}, {22, 30}, {10, 41}});
  Run(s);
  // The 41 lines MakeBinnedSwipe puts in bin 10 are counted in bin 22 instead (30 + 41 = 71), and
  // bin 10 stays empty.
  EXPECT_EQ(bins.cnt[22], 71);
  EXPECT_EQ(bins.cnt[10], 0);
}

TEST_F(Reconstruction, SmallCountsAreSmoothedAndPredicted) {
  const auto s = MakeBinnedSwipe({{24, 10}, {23, 10}, {22, 10}, {21, 10}});
  // No bin exceeds forty lines, so the counts are smoothed: bins 21 and 20 end with 6 and 3. The
  // positions stay running sums: 30 + 6 = 36 for bin 20, and 36 + 3 = 39 for bin 19 and for the
  // end.
  const int produced = Run(s);
  EXPECT_EQ(bins.cnt[22], 10);
  EXPECT_EQ(bins.cnt[21], 6);
  EXPECT_EQ(bins.cnt[20], 3);
  EXPECT_EQ(bins.pos[20], 36);
  EXPECT_EQ(bins.pos[19], 39);
  EXPECT_EQ(bins.pos[0], 39);
  // Bins 23, 22, 21, 20: 4 x 18 lines; prediction from frame 20: six lines on raw line 39.
  EXPECT_EQ(produced, 78);
  EXPECT_EQ(out[77 * 240], LineValue(39));
}

TEST_F(Reconstruction, SecondSensorTableAndNoPrediction) {
  const auto s = MakeBinnedSwipe({{24, 10}, {23, 10}, {22, 10}, {21, 10}});
  // With sensor 1's table, each of the four mapped bins gives 13 output lines instead of 18, and
  // with prediction off nothing is appended: 4 × 13 = 52.
  EXPECT_EQ(Run(s, {.sensor = 1, .predict = false}), 13 * 4);
}

TEST_F(Reconstruction, OneBinGivesNoLines) {
  const auto s = MakeBinnedSwipe({{12, 150}});
  // All 150 lines share one bin, and the produced count is 0.
  EXPECT_EQ(Run(s), 0);
}

TEST_F(Reconstruction, SensorDataOutOfBoundsIsSafe) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> bins;
    int rateRecords;
  };
  // Degenerate inputs: no lines, a handful of lines, 3000 lines, fewer rate records than lines, or
  // none at all. Only bounds are checked, never exact output.
  const Case cases[] = {
      {"no lines", {}, -1},
      {"one line", {{20, 1}}, -1},
      {"three lines", {{20, 2}, {19, 1}}, -1},
      {"six lines", {{20, 3}, {3, 3}}, -1},
      {"3000 lines", {{24, 1000}, {13, 1000}, {2, 1000}}, -1},
      {"rates fewer than lines", {{24, 40}, {20, 40}, {10, 40}}, 50},
      {"no rates", {{24, 40}, {20, 40}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = MakeBinnedSwipe(c.bins);
    const int produced = Run(s, {}, c.rateRecords);
    EXPECT_GE(produced, 0);
    EXPECT_LE(produced, swipe::kMaxOutLines);
    int used = 0;
    // The bin tables have 26 entries, 0 to 25. This sums every line that was placed in any bin.
    for (int k = 0; k < 26; ++k) used += bins.cnt[k];
    // A bin may count no line beyond the raw lines, kMaxRawLines or the rate records. For "rates
    // fewer than lines", 120 lines with 50 rate records allow at most 50 binned lines.
    EXPECT_LE(used, std::min({s.lines, swipe::kMaxRawLines, c.rateRecords < 0 ? s.lines : c.rateRecords}));
  }
}

TEST_F(Reconstruction, NegaPosiInvertsTheLines) {
  auto s = MakeBinnedSwipe({{24, 10}, {23, 20}, {22, 30}, {21, 41}, {20, 20}});
  // The same 254 − v map is applied to both the rates and the lines. With negaposi, the run gives
  // the same 72 lines and first value as the plain swipe, so the option maps these values back.
  for (auto& v : s.rates) v = static_cast<uint8_t>(254 - v);
  for (auto& v : s.raw) v = static_cast<uint8_t>(254 - v);
  EXPECT_EQ(Run(s, {.negaposi = true}), 72);
  EXPECT_EQ(out[0], LineValue(10));
}

// Output line j carries the byte 1 + j % 200, so the image shows which line went where.
std::vector<uint8_t> NumberedLines(int n) {
  std::vector<uint8_t> lines;
  // For example, j = 205 gives 1 + 5 = 6. Values stay within 1..200, never 255, so a line can
  // always be told from an untouched white pixel.
  for (int j = 0; j < n; ++j) lines.insert(lines.end(), 240, static_cast<uint8_t>(1 + j % 200));
  return lines;
}

int LineAtRowFromBottom(const SensorImage& image, int r) {
  const uint8_t v = image.pixels[(299 - r) * 256 + 100];
  return v == 255 ? -1 : 255 - v - 1;
}

TEST(ImagePlacement, OutputLinesByCount) {
  struct Case {
    int n, firstRow, lastRow, firstLine;
  };
  const Case cases[] = {{280, 11, 289, 0}, {340, 0, 299, 20}, {360, 0, 299, 40}, {300, 1, 299, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const auto lines = NumberedLines(c.n);
    SensorImage image;
    swipe::WriteReconstructedImage(lines.data(), c.n, &image);
    for (int r = 0; r < 300; ++r) {
      const int line = LineAtRowFromBottom(image, r);
      if (r < c.firstRow || r > c.lastRow) {
        ASSERT_EQ(line, -1) << "row " << r;
      } else {
        // The modulo 200 is there because NumberedLines repeats its byte every 200 lines.
        ASSERT_EQ(line, (c.firstLine + r - c.firstRow) % 200) << "row " << r;
      }
    }
    EXPECT_EQ(image.pixels[150 * 256 + 3], 255);    // outside columns 8..247
    EXPECT_EQ(image.pixels[150 * 256 + 250], 255);
  }
}

TEST(ImagePlacement, NarrowLinesAndWhiteMark) {
  std::vector<uint8_t> narrow(10 * 200, 77);
  SensorImage image;
  // 200-wide lines are centred at columns 28 to 227, since (256 − 200) / 2 = 28, and their bytes
  // are kept as they are (77). The expectations show the rest of the frame as 192 and column 0 of
  // a written row as 254.
  swipe::WriteLinesFromTop(narrow.data(), 10, 200, false, &image);
  EXPECT_EQ(image.pixels[5 * 256 + 0], 254);
  EXPECT_EQ(image.pixels[5 * 256 + 28], 77);
  EXPECT_EQ(image.pixels[5 * 256 + 230], 192);
  EXPECT_EQ(image.pixels[20 * 256 + 100], 192);
  std::vector<uint8_t> wide(10 * 240, 0);
  // The same image object is reused. With the flag set, a zero byte at column 100 becomes 254;
  // without it, 255.
  swipe::WriteLinesFromTop(wide.data(), 10, 240, true, &image);
  EXPECT_EQ(image.pixels[5 * 256 + 100], 254);
  swipe::WriteLinesFromTop(wide.data(), 10, 240, false, &image);
  EXPECT_EQ(image.pixels[5 * 256 + 100], 255);
}

// The work area holds the picture, filtered copy, sums and moved flags for kMaxCheckLines lines.
// It is kept on the heap.
struct SwipeChecks : ::testing::Test {
  std::unique_ptr<swipe::SwipeCheckWork> work = std::make_unique<swipe::SwipeCheckWork>();
};

// Lines that change from each to the next, with `still` copies of one line at `at`.
std::vector<uint8_t> MovingLines(int n, int at, int still) {
  std::vector<uint8_t> lines;
  for (int i = 0; i < n; ++i) {
    // Lines at..at+still−1 all copy line `at`, so they form still−1 identical neighbour pairs.
    const int source = i >= at && i < at + still ? at : i;
    // Each step of source shifts every byte by 37 mod 256, so every neighbouring pair outside the
    // still run differs in every column.
    for (int c = 0; c < 240; ++c) lines.push_back(static_cast<uint8_t>((source * 37 + c * 11) % 256));
  }
  return lines;
}

TEST_F(SwipeChecks, PauseFoundOnlyWhenLongEnough) {
  struct Case {
    const char* name;
    int n, at, still, filter, expected;
  };
  // A still run of 20 lines fails against the default zero threshold of 15, while 10 lines pass.
  // The pause at 270..294 lies inside the last 40 lines (SKIP_FRAME) of 300, as do most of the
  // short swipe's still lines (41..70 of 82).
  const Case cases[] = {
      {"moving", 300, 0, 0, 0, 0},         {"pause of 20", 300, 100, 20, 0, -1},
      {"pause of 10", 300, 100, 10, 0, 0}, {"pause, median", 300, 100, 30, 1, -1},
      {"short swipe", 82, 41, 30, 0, 0},   {"pause inside the skipped end", 300, 270, 25, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = MovingLines(c.n, c.at, c.still);
    // Only filter is set; deff 800, zero 15 and skip 40 keep their defaults.
    EXPECT_EQ(swipe::SwipeCheck(lines.data(), c.n, {.filter = c.filter}, *work), c.expected);
  }
}

TEST(SwipeStatusBits, Table) {
  struct Case {
    const char* name;
    int raw, out;
    std::vector<std::pair<int, int>> cnt;
    uint32_t expected;
  };
  // Each case changes the "good" inputs in one way and shows the bits that result. Only bin 10
  // filled sets both 0x0020 and 0x2000, while only bin 16 filled sets just 0x2000.
  const Case cases[] = {
      {"good", 400, 330, {{22, 100}, {16, 200}, {3, 100}}, 0},
      {"short", 400, 250, {{22, 400}}, 0x0004},
      {"few raw", 200, 330, {{22, 200}}, 0x0002},
      {"too fast", 2000, 300, {{22, 2000}}, 0x0010},
      {"no high bins", 400, 330, {{10, 400}}, 0x0020 | 0x2000},
      {"no top bins", 400, 330, {{16, 400}}, 0x2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t cnt[26] = {};
    // The counts not named in the case stay zero from the initializer.
    for (const auto& [k, v] : c.cnt) cnt[k] = v;
    EXPECT_EQ(swipe::SwipeStatusBits(c.raw, c.out, cnt), c.expected);
  }
}

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "private_files.h"
#include "swipe/debug_files.h"

namespace {

// Runs the body in a fresh current directory (the debug files land there).
struct InTempFolder {
  // The old directory is remembered so the destructor can leave the removed folder. The folder
  // name uses the pid under FPSUITE_ROOT, and remove_all clears files from an earlier run so the
  // exists checks cannot pass on stale output.
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::path folder;
  InTempFolder() {
    const char* root = std::getenv("FPSUITE_ROOT");
    folder = std::filesystem::path(root ? root : "/tmp") / ("debug-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
  }
  // Only the current directory is restored; the folder and its files are left in place.
  ~InTempFolder() { std::filesystem::current_path(previous); }
};

// A file that cannot be opened reads as an empty string, so the substring checks then fail rather
// than throw.
std::string Read(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(Reconstruction, DebugFilesAndLog) {
  InTempFolder temp;
  const auto s = MakeBinnedSwipe({{24, 10}, {23, 20}, {22, 30}, {21, 41}, {20, 20}});
  // With debug and logStages set, the reconstruction writes every stage dump listed below into the
  // current folder, and appends to the log.
  Run(s, {.debug = true, .logStages = true});
  for (const char* name : {"RawImage.bmp", "fpdata_0_raw_image.bmp", "fpdata_1_rate_data.raw", "fpdata_1_rate_data.txt",
                           "fpdata_1_rate_data_1.raw", "RawImage1.bmp", "fpdata_2_rate_data.txt", "rate_line.txt",
                           "rate_line_m.txt", "frm_info.txt", "frm_info_avg.txt", "image_mapping.txt", "out_img.bmp"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::filesystem::exists(name));
  }
  const std::string bmp = Read("out_img.bmp");
  // 1078 bytes = 14-byte file header + 40-byte info header + a 256-entry, 4-byte palette. The rows
  // are 240 bytes, a multiple of 4, so 72 rows add 72 × 240 bytes with no padding.
  ASSERT_EQ(bmp.size(), 1078u + 72u * 240u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  uint32_t offset = 0, width = 0, height = 0;
  // These are the BMP pixel-data offset (byte 10), width (18) and height (22), copied into
  // host-order integers.
  std::memcpy(&offset, bmp.data() + 10, 4);
  std::memcpy(&width, bmp.data() + 18, 4);
  std::memcpy(&height, bmp.data() + 22, 4);
  EXPECT_EQ(offset, 1078u);
  EXPECT_EQ(width, 240u);
  EXPECT_EQ(height, 72u);
  EXPECT_EQ(static_cast<uint8_t>(bmp[1078]), out[71 * 240]);  // the last line first
  // The first frame line reports pos 121, the pos[0] total of this swipe.
  EXPECT_EQ(Read("frm_info.txt").substr(0, 36), "#\tpos\tcnt\n0\tfrm_pos = 121\tfrm_cnt=0\n");
  EXPECT_EQ(Read("rate_line_m.txt").substr(0, 2), "0\t");
  const std::string log = Read("SWIPECTL(imgconst).LOG");
  EXPECT_NE(log.find("SWIPECTL(IR):Start Imager Reconstruction\n"), std::string::npos);
  EXPECT_NE(log.find("]SWIPECTL(IR):End Image Reconstruction\n"), std::string::npos);
  EXPECT_NE(log.find("SWIPECTL(IR):  claer_white()"), std::string::npos);
}

// The debug dumps of the sensor's lines and images are the person's print:
// the user's alone, and never written into a file another user put at the
// name in the current folder.
TEST_F(Reconstruction, DebugPrintsAreTheUsersAlone) {
  InTempFolder temp;
  // If the other user's file cannot be made, anotherUser is false, and out_img.bmp is checked for
  // mode 0600 like every other dump.
  const bool anotherUser = fp_testing::MakeAnotherUsersFile("out_img.bmp");
  // A zero umask makes the file modes show exactly what the code requests; the old mask is
  // restored right after the run.
  const mode_t umask = ::umask(0);
  Run(MakeBinnedSwipe({{24, 10}, {23, 20}, {22, 30}, {21, 41}, {20, 20}}), {.debug = true});
  ::umask(umask);
  for (const char* name : {"RawImage.bmp", "fpdata_0_raw_image.bmp", "fpdata_1_rate_data.raw", "fpdata_1_rate_data.txt",
                           "fpdata_1_rate_data_1.raw", "RawImage1.bmp", "fpdata_2_rate_data.txt", "rate_line.txt",
                           "rate_line_m.txt", "out_img.bmp"}) {
    SCOPED_TRACE(name);
    if (anotherUser && std::string(name) == "out_img.bmp") {
      EXPECT_TRUE(fp_testing::IsStillAnotherUsersFile(name));
    } else {
      EXPECT_EQ(fp_testing::ModeOf(name), 0600u);
    }
  }
}

TEST_F(SwipeChecks, DebugFileNamesTheLongestRun) {
  InTempFolder temp;
  const auto lines = MovingLines(300, 100, 20);
  // A 20-line pause with no filter is reported as −1, and the debug run also writes the info text
  // and both bitmaps named below.
  EXPECT_EQ(swipe::SwipeCheck(lines.data(), 300, {.filter = 0, .debug = true}, *work), -1);
  const std::string info = Read("swipe_info.txt");
  EXPECT_NE(info.find("\tERR\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists("m_p2DibBits.bmp"));
  EXPECT_TRUE(std::filesystem::exists("test_img.bmp"));
}

}  // namespace
