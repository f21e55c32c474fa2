/*
 * Tests the three configuration readers (matcher, extraction, quality) and the option parser
 * supergetopt3 beneath them. Each reader test writes a small text file, runs a reader on it while
 * stderr is captured, then checks the fields of algParams() and the exact or partial messages
 * printed. Bad lines are reported on stderr, while the matcher and extraction readers still return
 * 0; only a missing file gives -1. The parser tests hand word lists to supergetopt3 with option
 * tables whose setters fill the file-scope recorders gList, gTexts and gInts, which each test
 * clears before parsing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "capdev/analysis.h"
#include "config.h"
#include "params.h"
#include "test_support.h"

namespace capan {
namespace {

class CapanConfigTest : public FreshParams {
 protected:

  // The path holds the process id and the test name, so parallel test processes never share a
  // file; within one test every call rewrites the same file, which is why the case loops can call
  // Write once per case.
  std::string Write(const std::string& text) {
    // Tests run as parallel processes: each writes its own file.
    const std::string path = ::testing::TempDir() + "capan_config_" + std::to_string(::getpid()) + "_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before any reader opens the path.
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(CapanConfigTest, MatcherLines) {
  ::setenv("CAPAN_TEST_RADIUS", "120", 1);
  struct Case {
    const char* name;
    const char* text;
    // The values expected after reading; a case that leaves a key alone expects the default seen
    // throughout: maxNeigh 15, maxRadius 145, passMinu 3, failMinu 4, outputStyle 0,
    // unconditionalPassMinu 20.
    int maxNeigh, maxRadius, passMinu, failMinu, outputStyle, unconditional;
    const char* message;  // expected in stderr ("" for none)
  };
  // Examples: "maxNeigh 20" is cut to 15 and "unconditionalPassMinu 90" to 75; "outputStyle
  // trwplus" gives 3, its place in the printed list none, vanilla, trw, trwplus; in "maxRadius 99
  // maxNeigh x" the good value 99 is kept though the line is reported.
  const Case cases[] = {
      {"separators and comment", "maxNeigh = 12 # twelve\n", 12, 145, 3, 4, 0, 20, ""},
      {"limited to the table", "maxNeigh 20\n", 15, 145, 3, 4, 0, 20, ""},
      {"below zero", "maxNeigh -3\n", 0, 145, 3, 4, 0, 20, ""},
      {"no value", "maxNeigh\n", 15, 145, 3, 4, 0, 20,
       "User did not supply enough arguments to option name <maxNeigh> Expected 1 Got 0\nBad line is <maxNeigh\n>\n"},
      {"not a number", "maxNeigh abc\n", 15, 145, 3, 4, 0, 20,
       "User did not supply correct arguments to option name <maxNeigh>\n"},
      {"value is a key", "maxNeigh maxRadius 3\n", 15, 145, 3, 4, 0, 20,
       "User did not supply enough arguments to option name <maxNeigh>\n"},
      {"two keys on a line", "passMinu 4,failMinu;2\n", 15, 145, 4, 2, 0, 20, ""},
      {"unknown key", "foo 5\n", 15, 145, 3, 4, 0, 20, "Extra arg #2 is <foo>\nExtra arg #3 is <5>\nBad line is <foo 5\n>\n"},
      {"block comment", "/* maxNeigh 9 */ maxRadius 100\n", 15, 100, 3, 4, 0, 20, ""},
      {"open block comment", "maxRadius 90 /* maxNeigh 9\n", 15, 90, 3, 4, 0, 20, ""},
      {"empty and comment lines", "\n# maxNeigh 3\n", 15, 145, 3, 4, 0, 20, ""},
      {"style by exact name", "outputStyle trwplus\n", 15, 145, 3, 4, 3, 20, ""},
      {"style is case-sensitive", "outputStyle Trw\n", 15, 145, 3, 4, 0, 20,
       "<Trw> is not a valid output style. Try one of:\n\t<none>\n\t<vanilla>\n\t<trw>\n\t<trwplus>\n"},
      {"limited to 75", "unconditionalPassMinu 90\n", 15, 145, 3, 4, 0, 75, ""},
      {"environment", "maxRadius $CAPAN_TEST_RADIUS\n", 15, 120, 3, 4, 0, 20, ""},
      {"later values stay after a bad word", "maxRadius 99 maxNeigh x\n", 15, 99, 3, 4, 0, 20, "Bad line is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the defaults, so a value set by one case cannot leak into the next
    // case's expectations.
    algResetState();
    const std::string path = Write(c.text);
    ::testing::internal::CaptureStderr();
    // A bad line never changes the return value; it only prints, which is why each case checks
    // stderr separately.
    EXPECT_EQ(matchReadConfig(path.c_str()), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const AlgParams* p = algParams();
    EXPECT_EQ(p->maxNeigh, c.maxNeigh);
    EXPECT_EQ(p->maxRadius, c.maxRadius);
    EXPECT_EQ(p->passMinu, c.passMinu);
    EXPECT_EQ(p->failMinu, c.failMinu);
    EXPECT_EQ(p->outputStyle, c.outputStyle);
    EXPECT_EQ(p->unconditionalPassMinu, c.unconditional);
    // A non-empty message need only appear somewhere in stderr; an empty one demands that nothing
    // at all was printed.
    if (*c.message) EXPECT_NE(err.find(c.message), std::string::npos) << err;
    else EXPECT_EQ(err, "");
  }
}

// Feeds 300 lines of random fragments, including comment markers, environment references, huge
// numbers and "nan", to all three readers, and only checks the return codes and that maxNeigh
// stays within 15.
TEST_F(CapanConfigTest, RandomLinesAreHandledWithoutHarm) {
  static const char* kPieces[] = {"maxNeigh", "offsets", "outputStyle", "javaOutput", "/*", "*/", "$HOME", "$",
                                  "-", "/", "=", ",", ";", " ", "\t", "#", "1", "-7", "2.5e3", "x", "\r",
                                  "securityLevel", "region", "upMaxWidth", "nan", "99999999999"};
  // A fixed seed with a linear congruential step makes the text the same on every run, so a
  // failure can be reproduced.
  unsigned s = 5;
  auto next = [&] {
    s = s * 1103515245u + 12345u;
    // Unsigned arithmetic wraps modulo 2^32; the result keeps bits 8 to 23 of the state.
    return (s >> 8) & 0xFFFF;
  };
  std::string text;
  for (int line = 0; line < 300; ++line) {
    const int words = static_cast<int>(next() % 40);
    for (int w = 0; w < words; ++w) {
      text += kPieces[next() % (sizeof kPieces / sizeof *kPieces)];
      if (next() % 2) text += ' ';
    }
    text += '\n';
  }
  const std::string path = Write(text);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(matchReadConfig(path.c_str()), 0);
  EXPECT_EQ(minuReadConfig(path.c_str()), 0);
  const int q = qualityReadConfig(path.c_str());
  ::testing::internal::GetCapturedStderr();
  // The quality reader stops at its first bad line with -2 (see QualityStopsAtTheFirstBadLine), so
  // either code is accepted here.
  EXPECT_TRUE(q == 0 || q == -2);
  EXPECT_LE(algParams()->maxNeigh, 15);
}

// Values set by name in the file must survive a later matchSetSecurityLevel(5): maxTranslation 150
// and angTol 0.5 are checked again afterwards, while angAgreement is expected at 0.55 after
// "securityLevel 1".
TEST_F(CapanConfigTest, LineProtectsTranslationAndAngleFromLevels) {
  const std::string path = Write("maxTranslation 150\nangTol 0.5\nsecurityLevel 1\n");
  ASSERT_EQ(matchReadConfig(path.c_str()), 0);
  const AlgParams* p = algParams();
  EXPECT_EQ(p->securityLevel, 1);
  EXPECT_EQ(p->maxTranslation, 150);
  EXPECT_FLOAT_EQ(p->angTol, 0.5f);
  EXPECT_FLOAT_EQ(p->angAgreement, 0.55f);
  matchSetSecurityLevel(5);
  EXPECT_EQ(p->maxTranslation, 150);
  EXPECT_FLOAT_EQ(p->angTol, 0.5f);
}

TEST_F(CapanConfigTest, OverlongWordsAndLinesAreBadLinesNotOverflows) {
  ::setenv("CAPAN_LONG", std::string(400, 'j').c_str(), 1);
  std::string manyWords = "maxRadius 7";
  // "maxRadius 7" plus 120 words of " 1" makes a line of 251 characters, over the 178 read at
  // once, so it arrives in pieces and none of it is applied: maxRadius stays 145.
  for (int i = 0; i < 120; ++i) manyWords += " 1";
  // A line longer than 178 characters is read in pieces; each piece is a line.
  const std::string path = Write("javaOutput " + std::string(150, 'k') + "\n" + manyWords + "\n" +
                                 "javaOutput $CAPAN_LONG\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(matchReadConfig(path.c_str()), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Bad line is"), std::string::npos);
  ASSERT_NE(algParams()->javaOutput, nullptr);
  // The first line is 161 characters with its newline, short enough to be accepted; the third
  // expands $CAPAN_LONG to 400 characters and is refused, so the first value remains.
  EXPECT_EQ(std::string(algParams()->javaOutput), std::string(150, 'k'));
  EXPECT_EQ(algParams()->maxRadius, 145);  // the over-long line was refused whole
}

TEST_F(CapanConfigTest, QualityStopsAtTheFirstBadLine) {
  // Write reuses this test's one file, so the second call below replaces this text.
  std::string path = Write("offsets 3 4\nregion 24\n");
  EXPECT_EQ(qualityReadConfig(path.c_str()), 0);
  EXPECT_EQ(algParams()->offsets[0], 3);
  EXPECT_EQ(algParams()->offsets[1], 4);
  EXPECT_EQ(algParams()->region, 24);
  algResetState();
  path = Write("region 20\nbogus 1\nregion 40\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qualityReadConfig(path.c_str()), -2);
  ::testing::internal::GetCapturedStderr();
  // Only "region 20" took effect; "region 40" after the bad line was never read.
  EXPECT_EQ(algParams()->region, 20);
}

TEST_F(CapanConfigTest, QualityRestoresTheSampleFrameForSensorTypeZero) {
  const int32_t width = 500;
  algSetParam(kIdRefWidth, &width);
  // A null path leaves the sensor type at its default, and refWidth is put back to 300 over the
  // 500 just set.
  EXPECT_EQ(qualityReadConfig(nullptr), 0);
  EXPECT_EQ(algParams()->refWidth, 300);
  const std::string path = Write("sensorType 2\n");
  algSetParam(kIdRefWidth, &width);
  EXPECT_EQ(qualityReadConfig(path.c_str()), 0);
  // With "sensorType 2" in the file, the 500 set through algSetParam is left as it is.
  EXPECT_EQ(algParams()->refWidth, 500);
}

TEST_F(CapanConfigTest, ExtractionLines) {
  const std::string path = Write("upMaxWidth 7\nboundAdjust=2.5\nboundFlag 1\nborder_left 3\nnope\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(minuReadConfig(path.c_str()), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // An unknown key in the extraction reader prints a warning naming the whole line, newline
  // included, and the read still returns 0; "boundAdjust=2.5" shows "=" works as a separator.
  EXPECT_NE(err.find("WARNING: Configuration file has bad line at <nope\n>"), std::string::npos) << err;
  const AlgParams* p = algParams();
  EXPECT_EQ(p->ridgeWidths[0], 3);
  EXPECT_EQ(p->ridgeWidths[1], 7);
  EXPECT_EQ(p->ridgeWidths[2], 1);
  EXPECT_DOUBLE_EQ(p->boundAdjust, 2.5);
  EXPECT_EQ(p->boundFlag, 1);
  EXPECT_EQ(p->borderLeft, 3);
}

TEST_F(CapanConfigTest, MissingFiles) {
  struct Case {
    const char* name;
    int (*read)(const char*);
    const char* message;
  };
  const Case cases[] = {
      {"quality", qualityReadConfig, "config file <no/such/file> not found\n"},
      {"extraction", minuReadConfig, "Configuration file <no/such/file> failed to open. Using defaults.\n"},
      {"matcher", matchReadConfig, "config file <no/such/file> not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // Each reader prints its own wording for a missing file; a null path means no file at all and
    // returns 0.
    EXPECT_EQ(c.read("no/such/file"), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(c.read(nullptr), 0);
  }
}

// Records what the parser's setters receive.
std::vector<float> gList;
std::vector<std::string> gTexts;
int gInts[2];

// For a "*%f" list the setter gets one pointer, to an array of count floats.
void TakeList(void* const* v, int count) {
  const float* a = static_cast<const float*>(v[0]);
  gList.assign(a, a + count);
}
void TakeTexts(void* const* v, int count) {
  const char* a = static_cast<const char*>(v[0]);
  // String values sit in fixed slots kSlotBytes apart; each slot is read up to its terminating
  // NUL.
  for (int i = 0; i < count; ++i) gTexts.emplace_back(a + i * kSlotBytes);
}
void TakeTwo(void* const* v, int) {
  // A "%d %d" option passes one pointer per conversion, in format order.
  gInts[0] = *static_cast<const int*>(v[0]);
  gInts[1] = *static_cast<const int*>(v[1]);
}

// The words are taken by value so data() yields writable char pointers that live until
// supergetopt3 returns; the first word stands in the program name slot and is not parsed as an
// option.
int Parse(std::vector<std::string> words, const GetoptOption* options) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  return supergetopt3(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(CapanSupergetopt, ListsCollectorAndLimits) {
  // A format is a name, a colon and conversions; "*" marks a variable-length list, an empty name
  // marks the collector for words matching no option, and a null entry ends the table.
  const GetoptOption opts[] = {{"vals:*%f", TakeList}, {"pair:%d %d", TakeTwo}, {":*%s", TakeTexts}, {nullptr, nullptr}};
  gList.clear();
  gTexts.clear();
  EXPECT_EQ(Parse({"X", "vals", "1.5", "2", "pair", "3", "4", "loose", "words"}, opts), 0);
  EXPECT_EQ(gList, (std::vector<float>{1.5f, 2.0f}));
  EXPECT_EQ(gInts[0], 3);
  EXPECT_EQ(gInts[1], 4);
  EXPECT_EQ(gTexts, (std::vector<std::string>{"loose", "words"}));

  ::testing::internal::CaptureStderr();
  // "vals" is followed directly by another option's name, so its list is empty and the parse fails
  // with -1.
  EXPECT_EQ(Parse({"X", "vals", "pair", "1", "2"}, opts), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Expected at least 1"), std::string::npos);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Parse({"X", "vals", "1", "zz"}, opts), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Var arg list bad data type for option <vals>"),
            std::string::npos);
  std::vector<std::string> many = {"X", "vals"};
  // 201 values for one list are more than the parser takes, so the parse fails.
  for (int i = 0; i < 201; ++i) many.push_back("1");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Parse(many, opts), -1);
  ::testing::internal::GetCapturedStderr();
  // With only the program name there is nothing to parse, which succeeds.
  EXPECT_EQ(Parse({"X"}, opts), 0);
}

// Words that match no option go to the collector in a second parse, in which
// the collector is an ordinary option: what it cannot take is left over there.
TEST(CapanSupergetopt, CollectorTakesWhatItsFormatHolds) {
  struct Case {
    const char* name;
    const char* collector;
    std::vector<std::string> words;
    int result;
    std::vector<std::string> taken;
    const char* message;
  };
  const Case cases[] = {
      {"one word for one conversion", ":%s", {"X", "pair", "3", "4", "loose"}, 0, {"loose"}, ""},
      {"a word left over", ":%s", {"X", "loose", "words"}, 1, {"loose"},
       "Extra arg #2 is <words>\nProblem with flagless arguments. Returning 1\n"},
      {"a word it cannot convert", ":%d", {"X", "abc"}, -2, {},
       " Getval: Bad argument. Expected integer\n"
       "User did not supply correct arguments to option name <-ExtraArgsOptionXXX>\n"
       "Problem with flagless arguments. Returning -2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the collector's format changes between cases; "pair" stays an ordinary option ahead of
    // it.
    const GetoptOption opts[] = {{"pair:%d %d", TakeTwo}, {c.collector, TakeTexts}, {nullptr, nullptr}};
    gTexts.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Parse(c.words, opts), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    // gTexts is compared only for the ":%s" collector; with ":%d" the test checks the result and
    // messages alone.
    if (std::string(c.collector) == ":%s") {
      EXPECT_EQ(gTexts, c.taken);
    }
  }
}

TEST(CapanSupergetopt, BadFormats) {
  struct Case {
    const char* name;
    const char* format;
    const char* message;
  };
  const Case cases[] = {
      {"one character", "a", "Parse_string: option has zero length <a>\n"},
      {"mixed list", "v:*%d %f", "Not allowed to mix types in an option with a var arg list\n"},
      {"unknown conversion", "v:%q", "Parse_Format: Bad format <%q> len=2 arg0=%q\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GetoptOption opts[] = {{c.format, nullptr}, {nullptr, nullptr}};
    ::testing::internal::CaptureStderr();
    // Each bad format makes the whole parse fail before "v 1" is applied.
    EXPECT_NE(Parse({"X", "v", "1"}, opts), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
  }
  // 42 entries with the last one as terminator leave 41 options, one more than the 40 allowed.
  std::vector<GetoptOption> tooMany(42, GetoptOption{"k:%d", nullptr});
  tooMany.back() = {nullptr, nullptr};
  ::testing::internal::CaptureStderr();
  EXPECT_NE(Parse({"X", "k", "1"}, tooMany.data()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Too many options in string. more than 40\n");
}

}  // namespace
}  // namespace capan
