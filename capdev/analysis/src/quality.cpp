/*
 * Rates a grey image from sixteen square regions placed around the image centre. qualityEvaluate
 * estimates the background grey from a small corner patch and writes light and dark limits into p.
 * It measures every region through qualityMeasureRegion with one shared work buffer, flags each
 * region with FlagRegion and each image edge with TestSide. It then folds the flags into a
 * verdict, a condition code with text appended from kConditions, and a score; early failures set
 * only accepted and score.
 */
#include "quality.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace capan {
namespace {

struct Condition {
  const char* word;
  const char* advice;
};

// Indexed by condition code (12 is unused).
constexpr Condition kConditions[14] = {
    {"excellent.", "It's excellent."},
    {"good.", "It's good."},
    {"OK.", "It's OK."},
    {"Poor.", "Please wipe subject's finger. "},
    {"non-existent.", "There doesn't seem to be a finger present. "},
    {"too light.", "Press harder. "},
    {"too dry.", "Moisten finger. "},
    {"too dark/wet.", "Use less pressure on finger. "},
    {"too high up.", "Position lower on platen. "},
    {"too low.", "Position higher up on platen. "},
    {"too far left.", "Center further right on platen. "},
    {"too far right.", "Center further left on platen. "},
    {"", ""},
    {"strange/indeterminate.", "Was that a finger? "},
};

// Appends at the current end and truncates to fit 250 bytes; text must already be NUL-terminated,
// which qualityEvaluate ensures by printing the prefixes first.
void Append(char (&text)[250], const char* more) {
  const size_t used = std::strlen(text);
  std::snprintf(text + used, sizeof text - used, "%s", more);
}

void AppendCondition(QualityResult& r, int code) {
  Append(r.conditionText, kConditions[code].word);
  Append(r.adviceText, kConditions[code].advice);
}

struct Side {
  bool bad = false;
  double ratio = 0;
};

// A side is bad when either badSide count reaches its limit, and ratio weights outer regions
// twice. For example, 1 inner and 2 outer bad regions over divisor 7 give bad with ratio 5/7.
Side TestSide(const RegionMeasure* m, const int* outer, int nOuter, const int* inner, int nInner, int innerLimit,
              int outerLimit, double divisor) {
  int o = 0, i = 0;
  for (int k = 0; k < nOuter; ++k) o += m[outer[k]].badSide;
  for (int k = 0; k < nInner; ++k) i += m[inner[k]].badSide;
  Side s;
  s.bad = i >= innerLimit || o >= outerLimit;
  s.ratio = (i + 2 * o) / divisor;
  return s;
}

// When share is under 0.2 outside directions 0 and 4, or over it in them, a region is weak if
// under 0.2 or over 0.72 of its pixels are marked; otherwise only when under 0.15. noisy needs
// neither light nor dark unless there are 15 or more components.
void FlagRegion(RegionMeasure& m, double meanShare, int lightLimit, int darkLimit, int frag) {
  const bool dir04 = m.direction == 0 || m.direction == 4;
  if ((m.share < 0.2f && !dir04) || (m.share > 0.2f && dir04)) m.weak = m.marked < 0.2f || m.marked > 0.72f;
  else m.weak = m.marked < 0.15f;
  m.light = m.weak && m.mean > lightLimit;
  m.dark = m.weak && m.mean < darkLimit;
  m.fragmented = m.components > frag && !m.dark && (m.marked < 0.05f || (m.marked < 0.2f && m.share > 0.1f));
  const bool candidate =
      (m.components <= 1 && m.marked > 0.72f && m.merges > 12 && m.share < 0.3f && meanShare < 0.3) ||
      (m.merges == 0 && m.components >= 6 && (m.marked < 0.2f || m.marked > 0.72f)) ||
      (m.components >= frag && m.marked >= 0.2f) ||
      (m.components >= frag + 5 && (m.marked < 0.245f || (m.marked < 0.33f && m.merges >= 13 && m.direction == 0)));
  m.noisy = candidate && ((!m.light && !m.dark) || m.components >= 15);
  m.bad = m.fragmented || m.noisy || m.weak;
  m.badSide = m.light || (m.noisy && m.marked < 0.5f) || m.direction == 8;
}

}  // namespace

QualityResult* qualityEvaluate(uint8_t** img, int rows, int cols, AlgParams& p, QualityResult& r) {
  const int side = p.region;
  // Regions must fit the image, and a region needs an interior (five pixels in
  // from each edge) to take its mean grey over: 11 pixels a side.
  if (rows < 64 || cols < 64 || side < 11 || side > rows || side > cols) {
    r.accepted = kQualityTooSmall;
    r.score = -0.495f;
    return &r;
  }
  int sum = 0;
  // The background is the mean of a 7 by 10 patch near the corner; 220 gives lightblur 190 and
  // darkblur 100 clamped to 60.
  for (int y = 1; y <= 7; ++y)
    for (int x = 1; x <= 10; ++x) sum += img[y][x];
  p.background = sum / 70;
  p.lightblur = p.background - 30 < 170 ? 170 : p.background - 30;
  int dark = p.background - 120;
  p.darkblur = dark < 35 ? 35 : (dark > 60 ? 60 : dark);

  int sx = 0, sy = 0;
  for (int i = 0; i < 16; ++i) {
    sx += p.centres[2 * i];
    sy += p.centres[2 * i + 1];
  }
  // With scale 1, a centre at the centroid puts its region's top-left at side/2 - side + cols/2.
  // For side 32 and cols 256 that is 16 - 32 + 128 = 112, so the region is centred on column 128.
  const int mx = sx / 16 - side / 2, my = sy / 16 - side / 2;
  p.scaleX = p.refWidth ? static_cast<float>(cols) / p.refWidth : 1.0f;
  p.scaleY = p.refHeight ? static_cast<float>(rows) / p.refHeight : 1.0f;

  // The first working image lives through the evaluation (positions a
  // samplelen above 1 skips keep the previous region's values); it starts at 0.
  std::vector<uint8_t> work;
  try {
    work.assign(size_t(side) * side, 0);
  } catch (const std::bad_alloc&) {
    r.accepted = kQualityNoMemory;
    r.score = -0.495f;
    return &r;
  }
  RegionMeasure m[16] = {};
  for (int i = 0; i < 16; ++i) {
    int x = static_cast<int>((p.centres[2 * i] - mx) * p.scaleX) - side + cols / 2;
    int y = static_cast<int>((p.centres[2 * i + 1] - my) * p.scaleY) - side + rows / 2;
    // Clamped so that the region stays inside the image.
    x = x < 0 ? 0 : (x > cols - side ? cols - side : x);
    y = y < 0 ? 0 : (y > rows - side ? rows - side : y);
    // A region that runs out of memory aborts the whole evaluation, and r's other fields are not
    // written.
    if (!qualityMeasureRegion(img, x, y, p, work.data(), m[i])) {
      r.accepted = kQualityNoMemory;
      r.score = -0.495f;
      return &r;
    }
  }
  double meanShare = 0;
  for (const auto& region : m) meanShare += region.share;
  meanShare /= 16;
  int fragments = 0, noise = 0, bad = 0, lighter = 0, darker = 0, lights = 0, darks = 0;
  for (auto& region : m) {
    FlagRegion(region, meanShare, p.lightblur, p.darkblur, p.fragThresh);
    fragments += region.fragmented;
    noise += region.noisy;
    bad += region.bad;
    lighter += region.mean > p.background;
    darker += region.mean < p.background;
    lights += region.light;
    darks += region.dark;
  }

  static constexpr int kRightOuter[] = {2, 5, 9, 13}, kRightInner[] = {4, 8, 12};
  static constexpr int kLeftOuter[] = {1, 6, 10, 14}, kLeftInner[] = {7, 11, 15};
  static constexpr int kTopOuter[] = {0, 1, 2}, kTopInner[] = {3, 4, 7};
  static constexpr int kBottomOuter[] = {12, 13, 14, 15}, kBottomInner[] = {8, 9, 10, 11};
  const Side right = TestSide(m, kRightOuter, 4, kRightInner, 3, 2, 2, 7);
  const Side left = TestSide(m, kLeftOuter, 4, kLeftInner, 3, 2, 2, 7);
  const Side top = TestSide(m, kTopOuter, 3, kTopInner, 3, 2, 3, 6);
  const Side bottom = TestSide(m, kBottomOuter, 4, kBottomInner, 4, 3, 3, 8);
  bool rightBad = right.bad, leftBad = left.bad, topBad = top.bad, bottomBad = bottom.bad;
  bool bothLR = false, bothTB = false;
  // Opposite sides that are bad together become bothLR or bothTB and drop out of anySide, so on
  // their own they never give verdict 2.
  if (rightBad && leftBad) {
    bothLR = true;
    rightBad = leftBad = false;
  }
  if (topBad && bottomBad) {
    bothTB = true;
    topBad = bottomBad = false;
  }
  auto anySide = [&] { return rightBad || leftBad || topBad || bottomBad; };

  bool lightMajority = lights >= 5, darkMajority = darks >= 5;
  bool strange = (lightMajority && darkMajority) || noise >= 7;
  if (!strange) lightMajority = false;
  bool dry = true;
  // This is the dry case: at least 6 fragmented regions, with 12 or more bad ones, or 10 or fewer
  // and no bad side. darkMajority is forced when darker exceeds lighter by more than 5, and the
  // side flags are cleared unless an opposite pair is bad; a bad pair later clears dry.
  if (fragments >= 6 && (bad >= 12 || (bad <= 10 && !anySide()))) {
    if (darker > lighter + 5) darkMajority = true;
    else lightMajority = false;
    if (noise < fragments - 1) strange = false;
    if (bothLR || bothTB) darkMajority = false;
    else rightBad = leftBad = topBad = bottomBad = false;
  } else {
    dry = false;
  }
  // No finger is found when both opposite pairs are bad, or exactly one is bad with more than 12
  // bad regions; this then overrides the side, dark, dry and strange findings.
  bool nonexistent = (bothLR && bothTB) || ((bothLR != bothTB) && bad > 12);
  if (nonexistent) {
    bothTB = false;
    rightBad = leftBad = topBad = bottomBad = false;
    darkMajority = false;
  }
  if (anySide() || bothLR || bothTB || nonexistent || dry) lightMajority = false;
  if (nonexistent || bothLR || bothTB) strange = false;
  if (nonexistent) dry = false;
  if (bothLR || bothTB) dry = false;

  int verdict = 1;
  if (lightMajority || darkMajority || dry || nonexistent || strange) verdict = 0;
  else if (anySide()) verdict = 2;

  // With meanShare 0.4, 2 fragmented and 1 noisy region give 0.265; if accepted with 3 bad
  // regions, the score is 0.22, level 2.
  double score = meanShare - 0.045 * fragments - 0.045 * noise;
  if (verdict == 1) score -= 0.015 * bad;
  const int level = score >= 0.5 ? 0 : (score >= 0.3 ? 1 : (score >= 0.175 ? 2 : 3));
  r.conditionCode = level;
  std::snprintf(r.conditionText, sizeof r.conditionText, "Image Errors: ");
  std::snprintf(r.adviceText, sizeof r.adviceText, "Operator: ");

  // Right wins over left and top over bottom. The code moves to right or left only for a positive
  // ratio, and to top or bottom only when their ratio beats the right or left one.
  double sideRatio = 0;
  if (rightBad) {
    AppendCondition(r, 10);
    if (right.ratio > 0) r.conditionCode = 10;
    sideRatio = right.ratio;
  } else if (leftBad) {
    AppendCondition(r, 11);
    if (left.ratio > 0) r.conditionCode = 11;
    sideRatio = left.ratio;
  }
  if (topBad) {
    AppendCondition(r, 9);
    if (top.ratio > sideRatio) r.conditionCode = 9;
  } else if (bottomBad) {
    AppendCondition(r, 8);
    if (bottom.ratio > sideRatio) r.conditionCode = 8;
  }
  // Every finding appends its text, but the code is overwritten in this order, so nonexistent, set
  // last, wins.
  if (strange && !bothLR && !bothTB) {
    AppendCondition(r, 13);
    r.conditionCode = 13;
  } else if (lightMajority) {
    AppendCondition(r, 5);
    r.conditionCode = 5;
  } else if (darkMajority) {
    AppendCondition(r, 7);
    r.conditionCode = 7;
  }
  if (dry) {
    AppendCondition(r, 6);
    r.conditionCode = 6;
  }
  if (nonexistent) {
    AppendCondition(r, 4);
    r.conditionCode = 4;
  }
  // An accepted image gets its level's word, and level 3 turns it into a rejection with code 3.
  if (verdict == 1) {
    if (level < 3) {
      AppendCondition(r, level);
    } else {
      r.conditionCode = 3;
      AppendCondition(r, 3);
      verdict = 0;
    }
  }
  r.accepted = verdict;
  r.badRegions = bad;
  // Negative scores are compressed, so -0.2 becomes -0.005, and then the score is clamped to
  // -1..1.
  if (score < 0) score *= 0.025;
  if (score > 1) score = 1;
  if (score < -1) score = -1;
  r.score = static_cast<float>(score);
  return &r;
}

}  // namespace capan
