/*
 * Binds the option names of the quality, extraction and matcher files to setters on the shared
 * parameter block, and reads those files. Each line, cut at '#', gets a placeholder first word, is
 * split by configSplitLine and is handed with one option table to supergetopt3, which calls the
 * setter of the matching option with its converted values. The quality reader stops at the first
 * bad line; the other two report it and go on.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"

namespace capan {
namespace {

int AsInt(void* const* v) { return *static_cast<const int*>(v[0]); }
float AsFloat(void* const* v) { return *static_cast<const float*>(v[0]); }

// Each setter converts the parsed value to the type stored for its id before algSetParam: int32_t,
// float or, for SetShort, int16_t, to which larger values are narrowed.
template <int Id>
void SetInt(void* const* v, int) {
  const int32_t value = AsInt(v);
  algSetParam(Id, &value);
}
template <int Id>
void SetFloat(void* const* v, int) {
  const float value = AsFloat(v);
  algSetParam(Id, &value);
}
template <int Id>
void SetShort(void* const* v, int) {
  const int16_t value = static_cast<int16_t>(AsInt(v));
  algSetParam(Id, &value);
}
// The four ridge widths are stored as one array, so the current four are copied, one replaced and
// all written back; each option changes only its own entry.
template <int Index>
void SetRidgeWidth(void* const* v, int) {
  int32_t widths[4];
  std::memcpy(widths, algParams()->ridgeWidths, sizeof widths);
  widths[Index] = AsInt(v);
  algSetParam(kIdRidgeWidths, widths);
}
template <int Id>
void SetByLine(void* const* v, int count) {
  if constexpr (Id == kIdAngTol) SetFloat<Id>(v, count);
  else SetInt<Id>(v, count);
  algMarkSetByLine(Id);
}
template <int Id>
void SetAtMost75(void* const* v, int) {
  int32_t value = AsInt(v);
  if (value > kMaxScoreSetting) value = kMaxScoreSetting;
  algSetParam(Id, &value);
}
void SetMaxNeigh(void* const* v, int) {
  // Clamped to 0..kMaxNeighbours: 20 gives kMaxNeighbours and -3 gives 0.
  int32_t value = AsInt(v);  // a record holds at most 15 neighbours
  if (value > kMaxNeighbours) value = kMaxNeighbours;
  if (value < 0) value = 0;
  algSetParam(kIdMaxNeigh, &value);
}
void SetBoundAdjust(void* const* v, int) {
  // The %f conversion yields a float, widened here to a double.
  const double value = AsFloat(v);
  algSetParam(kIdBoundAdjust, &value);
}
void SetOffsets(void* const* v, int) {
  const int32_t a = *static_cast<const int*>(v[0]), b = *static_cast<const int*>(v[1]);
  algSetParam(kIdOffset1, &a);
  algSetParam(kIdOffset2, &b);
}
void SetSecurityLevel(void* const* v, int) {
  const int32_t level = AsInt(v);
  // The thresholds follow the level before the level itself is stored; no range check is made
  // here.
  matchSetThresholds(level);
  algSetParam(kIdSecurityLevel, &level);
}
void SetJavaOutput(void* const* v, int) { algSetParam(kIdJavaOutput, static_cast<const char*>(v[0])); }
void SetResultOutput(void* const* v, int) {
  const char* name = static_cast<const char*>(v[0]);
  // "w+" truncates an existing file; when opening fails the previous output setting stays.
  FILE* file = std::fopen(name, "w+");
  if (!file) {
    std::fprintf(stderr, "result output file <%s> not opened\n", name);
    return;
  }
  algSetParam(kIdResultOutput, file);
}
void SetOutputStyle(void* const* v, int) {
  static constexpr const char* kStyles[4] = {"none", "vanilla", "trw", "trwplus"};
  const char* text = static_cast<const char*>(v[0]);
  // The stored value is the style's index, so "trw" stores 2; unknown text leaves the style
  // unchanged.
  for (int32_t i = 0; i < 4; ++i)
    if (std::strcmp(text, kStyles[i]) == 0) {
      algSetParam(kIdOutputStyle, &i);
      return;
    }
  std::fprintf(stderr, "<%s> is not a valid output style. Try one of:\n", text);
  for (const char* style : kStyles) std::fprintf(stderr, "\t<%s>\n", style);
}

constexpr GetoptOption kQualityConfig[] = {
    {"sensorType:%d", SetInt<kIdSensorType>}, {"kylen:%d", SetInt<kIdKylen>},
    {"kywing:%d", SetInt<kIdKywing>},         {"samplelen:%d", SetInt<kIdSamplelen>},
    {"region:%d", SetInt<kIdRegion>},         {"blur:%d", SetInt<kIdBlur>},
    {"varblur:%d", SetInt<kIdVarblur>},       {"lightblur:%d", SetInt<kIdLightblur>},
    {"darkblur:%d", SetInt<kIdDarkblur>},     {"offsets:%d %d", SetOffsets},
    {"fragThresh:%d", SetInt<kIdFragThresh>}, {nullptr, nullptr}};

constexpr GetoptOption kExtractConfig[] = {
    {"upMinWidth:%d", SetRidgeWidth<0>},           {"upMaxWidth:%d", SetRidgeWidth<1>},
    {"downMinWidth:%d", SetRidgeWidth<2>},         {"downMaxWidth:%d", SetRidgeWidth<3>},
    {"boundAdjust:%f", SetBoundAdjust},            {"contourLength:%d", SetInt<kIdContourLength>},
    {"boundFlag:%d", SetShort<kIdBoundFlag>},      {"dirnFlag:%d", SetShort<kIdDirnFlag>},
    {"border_top:%d", SetInt<kIdBorderTop>},       {"border_bottom:%d", SetInt<kIdBorderBottom>},
    {"border_left:%d", SetInt<kIdBorderLeft>},     {"border_right:%d", SetInt<kIdBorderRight>},
    {"bgNoiseThresh:%d", SetInt<kIdBgNoiseThresh>}, {nullptr, nullptr}};

constexpr GetoptOption kMatcherConfig[] = {
    {"maxNeigh:%d", SetMaxNeigh},
    {"maxRadius:%d", SetInt<kIdMaxRadius>},
    {"maxTranslation:%d", SetByLine<kIdMaxTranslation>},
    {"neighMatchPercent:%f", SetFloat<kIdNeighMatchPercent>},
    {"angTol:%f", SetByLine<kIdAngTol>},
    {"neighAngTol:%f", SetFloat<kIdNeighAngTol>},
    {"relAngTol:%f", SetFloat<kIdRelAngTol>},
    {"diffAngTol:%f", SetFloat<kIdDiffAngTol>},
    {"distTol:%f", SetFloat<kIdDistTol>},
    {"fscorePass:%f", SetFloat<kIdFscorePass>},
    {"avgFscorePass:%f", SetFloat<kIdAvgFscorePass>},
    {"avgFscoreFail:%f", SetFloat<kIdAvgFscoreFail>},
    {"maxSigAngle:%f", SetFloat<kIdMaxSigAngle>},
    {"curvTolSame:%f", SetFloat<kIdCurvTolSame>},
    {"curvTolDiff:%f", SetFloat<kIdCurvTolDiff>},
    {"matchRecScore:%f", SetFloat<kIdMatchRecScore>},
    {"matchRecScore2:%f", SetFloat<kIdMatchRecScore2>},
    {"matchFloatScore:%f", SetFloat<kIdMatchFloatScore>},
    {"angAgreement:%f", SetFloat<kIdAngAgreement>},
    {"passMatches:%d", SetInt<kIdPassMatches>},
    {"passMinu:%d", SetInt<kIdPassMinu>},
    {"passNeighs:%d", SetInt<kIdPassNeighs>},
    {"passCorr:%f", SetFloat<kIdPassCorr>},
    {"passDistCorr:%f", SetFloat<kIdPassDistCorr>},
    {"extremePassCorr:%f", SetFloat<kIdExtremePassCorr>},
    {"extremePassDistCorr:%f", SetFloat<kIdExtremePassDistCorr>},
    {"unconditionalPassMinu:%d", SetAtMost75<kIdUnconditionalPassMinu>},
    {"maximumScore:%d", SetAtMost75<kIdMaximumScore>},
    {"failMatches:%d", SetInt<kIdFailMatches>},
    {"failMinu:%d", SetInt<kIdFailMinu>},
    {"failNeighs:%d", SetInt<kIdFailNeighs>},
    {"failCorr:%f", SetFloat<kIdFailCorr>},
    {"failDistCorr:%f", SetFloat<kIdFailDistCorr>},
    {"totalFraction:%f", SetFloat<kIdTotalFraction>},
    {"maxFailedNeighRatio:%f", SetFloat<kIdMaxFailedNeighRatio>},
    {"fscoreOffset:%f", SetFloat<kIdFscoreOffset>},
    {"javaOutput:%s", SetJavaOutput},
    {"resultOutput:%s", SetResultOutput},
    {"outputStyle:%s", SetOutputStyle},
    {"securityLevel:%d", SetSecurityLevel},
    {nullptr, nullptr}};

enum class OnBadLine { Report, Stop };

// Reads the file line by line (178 characters at a time) and hands each line to
// the option parser. Returns 0, -1 (no file) or -2 (stopped at a bad line).
int ReadConfig(const char* file, const GetoptOption* keys, int maxWords, const char* missing,
               const char* badLine, OnBadLine onBad) {
  FILE* f = std::fopen(file, "r");
  if (!f) {
    std::fprintf(stderr, missing, file);
    return -1;
  }
  // fgets takes at most 178 characters, so a longer line reaches the parser as several pieces,
  // each parsed as a line of its own.
  char piece[kLineChunk + 1];
  std::vector<char*> words(maxWords + 1);
  while (std::fgets(piece, sizeof piece, f)) {
    if (char* hash = std::strchr(piece, '#')) *hash = '\0';
    // The placeholder takes the first word, the place a program name holds in argc/argv, so
    // options start at the second word; configSplitLine never expands the first word.
    std::string line = std::string("X ") + piece;
    // A deque, so the expanded strings that words points into stay valid while later ones are
    // appended.
    std::deque<std::string> expansions;
    const int n = configSplitLine(line.data(), words.data(), maxWords, expansions);
    const int r = n < 0 ? -1 : supergetopt3(n, words.data(), keys);
    if (r == 0) continue;
    if (n < 0) std::fprintf(stderr, "Too many words in line: at most %d\n", maxWords);
    // Stop closes the file and returns -2 without printing; Report prints the piece and carries
    // on, so that mode returns 0 even after bad lines.
    if (onBad == OnBadLine::Stop) {
      std::fclose(f);
      return -2;
    }
    std::fprintf(stderr, badLine, piece);
  }
  std::fclose(f);
  return 0;
}

void RestoreSampleFrame() {
  AlgParams* p = algParams();
  std::memcpy(p->centres, kDefaultCentres, sizeof p->centres);
  p->refWidth = 300;
  p->refHeight = 300;
}

}  // namespace

int qualityConfigure(const char* file) {
  AlgParams* p = algParams();
  if (file) {
    // A missing file gives -1 and a bad line -2, both returned before the sample frame is
    // restored.
    const int r = ReadConfig(file, kQualityConfig, 39, "config file <%s> not found\n", "", OnBadLine::Stop);
    if (r != 0) return r;
  }
  // Also runs with no file: sensor type 0 always gets the default centres and 300 x 300 frame
  // back, whatever they held before.
  if (p->sensorType == 0) RestoreSampleFrame();
  return 0;
}

int minuConfigure(const char* file, AlgParams* params) {
  (void)params;  // the setters store into the one parameter block
  if (!file) return 0;
  // A missing file prints the message and returns -1; bad lines are reported and skipped.
  return ReadConfig(file, kExtractConfig, 85, "Configuration file <%s> failed to open. Using defaults.\n",
                    "WARNING: Configuration file has bad line at <%s>\n", OnBadLine::Report);
}

int matchConfigure(const char* file) {
  algParams();
  if (!file) return 0;
  return ReadConfig(file, kMatcherConfig, 84, "config file <%s> not found\n", "Bad line is <%s>\n",
                    OnBadLine::Report);
}

}  // namespace capan
