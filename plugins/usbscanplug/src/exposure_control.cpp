/*
 * Steers a finger sensor's level, gain and exposure registers from the grey values of each frame,
 * and blanks the frame borders. One process-wide ControlState holds the current register values,
 * the values saved by the last successful calibration, the frame target, the recent means and
 * texture, and the last move made. SetUpOpenedSensor must run first: it writes the start values,
 * tunes the threshold register and calibrates toward the target grey. Each AcquireFrame then
 * either runs the frame rules or recalibrates from the saved values. The frame rules go through
 * Move, which falls from level to gain to exposure.
 */
#include "exposure_control.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "mbf200.h"
#include "parameters.h"

namespace usbscan {
namespace {

// Shared by every function here and exposed through State(); ResetControl sets both the current
// and the saved register values.
ControlState gState;

int Band(int mean) {
  const int tens = mean / 10;
  if (tens <= 15) return 0;
  if (tens <= 18) return 1;
  if (tens <= 20) return 2;
  return 3;
}

const ControlRow& Row(int level, int gain) {
  // Level is clamped to 1..4 and gain to 11..15, so state outside those ranges still picks a row;
  // level 0 with gain 17 reads kControlRows[0][4].
  const int l = level < 1 ? 1 : level > 4 ? 4 : level;
  const int g = gain < 11 ? 11 : gain > 15 ? 15 : gain;
  return kControlRows[l - 1][g - 11];
}

// Writes `value` to the register of `field`; the field keeps its value when the
// chip refuses it.
bool Set(int reg, int& field, int value) {
  if (WriteRegister(reg, value) < 0) return false;
  field = value;
  return true;
}

void WriteControl() { WriteRegister(kRegControl, gState.control & ~1); }

// The mean is truncated; count must be positive.
int Mean(const uint8_t* bytes, int count) {
  long sum = 0;
  for (int i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<int>(sum / count);
}

bool ReadProbe(uint8_t* probe) {
  // True only when ReadWindow answers 0; the window spans the full frame width over the probe
  // rows.
  return ReadWindow(kProbeFirstRow, 0, kProbeLastRow, kFrameWidth - 1, probe, kProbeBytes) == 0;
}

bool ExposureMove(int mean, int magnitude, int direction) {
  ControlState& s = gState;
  const int band = Band(mean);
  const ControlRow& row = Row(s.level, s.gain);
  // A darkening move reads the threshold of the band below, so band 3 uses column 2; band 0 uses
  // its own column either way.
  const int threshold = row.exposure[direction == 1 && band > 0 ? band - 1 : band];
  const bool direct = mean < kExposureDirectBelow;
  // A direct move (dark mean) skips the threshold check, but with a magnitude under the threshold
  // it still makes no step and returns false below.
  if (!direct && threshold > magnitude) return false;
  int steps = 0;
  // The number of steps grows with the magnitude: with threshold 10, magnitude 29 reaches 10 and
  // 24 but not 38, giving 2 steps.
  if (magnitude >= threshold) ++steps;
  if (magnitude >= 2 * threshold + 4) ++steps;
  if (magnitude >= 3 * threshold + 8) ++steps;
  // Above gain 13 at most one step is taken.
  if (s.gain > 13 && steps > 1) steps = 1;
  const int value = s.exposure + (direction == 0 ? steps : -steps);
  if (value == s.exposure) return false;
  const Direction made = direction == 0 ? Direction::ExposureUp : Direction::ExposureDown;
  if (!direct) {
    // A bounded move must stay within the current row's exposure bounds.
    const bool inBounds = direction == 0 ? value <= row.exposureHigh : value >= row.exposureLow;
    if (!inBounds) return false;
    const Direction undone = direction == 0 ? Direction::ExposureDown : Direction::ExposureUp;
    if (s.memory == undone) {
      // A refused reversal is remembered, so the next one in its direction passes.
      s.memory = made;
      return false;
    }
  }
  // The direction is recorded only after the chip accepted the write.
  if (!Set(kRegExposure, s.exposure, value)) return false;
  s.memory = made;
  return true;
}

// Ends a level or gain move to `value`: a bounded move needs the exposure
// within the bounds of the new row (at most its upper bound when brightening,
// at least its lower bound when darkening) and must not undo the last move of
// the same control. True when the register was written.
bool CommitMove(int reg, int& field, int value, const ControlRow& next, bool direct, int direction,
                Direction raised, Direction lowered) {
  ControlState& s = gState;
  // Which way the move goes comes from comparing the new value with the current one, not from
  // `direction`.
  const Direction made = value > field ? raised : lowered;
  const Direction undone = value > field ? lowered : raised;
  if (!direct) {
    const bool inBounds = direction == 0 ? s.exposure <= next.exposureHigh : s.exposure >= next.exposureLow;
    if (!inBounds || s.memory == undone) return false;
  }
  if (!Set(reg, field, value)) return false;
  s.memory = made;
  return true;
}

bool GainMove(int mean, int magnitude, int direction) {
  ControlState& s = gState;
  const int band = Band(mean);
  // A brightening move from a gain above 11 uses the threshold of the row one gain lower.
  const int threshold = (direction == 0 && s.gain > 11 ? Row(s.level, s.gain - 1) : Row(s.level, s.gain)).gain[band];
  const bool direct = mean < kGainDirectBelow;
  // Any case that makes no gain write falls back to an exposure move with the same arguments.
  if (!direct && threshold > magnitude) return ExposureMove(mean, magnitude, direction);
  const int current = s.gain < 11 ? 11 : s.gain > 15 ? 15 : s.gain;
  int value = kGainSteps[direction][current - 11];
  // A large error applies the step table twice: with threshold 20 and magnitude 48, 40 <= 44 and
  // 48 > 46, so two steps are taken.
  if (2 * threshold <= magnitude - 4 && magnitude > 46) value = kGainSteps[direction][value - 11];
  if (value == s.gain || !CommitMove(kRegGain, s.gain, value, Row(s.level, value), direct, direction,
                                     Direction::GainUp, Direction::GainDown))
    return ExposureMove(mean, magnitude, direction);
  return true;
}

bool LevelMove(int mean, int magnitude, int direction) {
  ControlState& s = gState;
  // Brightening at level 4 or above goes straight to gain, so one call tries level, then gain,
  // then exposure.
  if (s.level >= 4 && direction == 0) return GainMove(mean, magnitude, direction);
  const int band = Band(mean);
  // A darkening move from a level above 2 uses the threshold of the row one level lower.
  const int threshold = (direction == 1 && s.level > 2 ? Row(s.level - 1, s.gain) : Row(s.level, s.gain)).level[band];
  const bool direct = mean < kLevelDirectBelow;
  if (!direct && threshold > magnitude) return GainMove(mean, magnitude, direction);
  const int current = s.level < 1 ? 1 : s.level > 4 ? 4 : s.level;
  const int value = kLevelSteps[direction][current - 1];
  if (value == s.level || !CommitMove(kRegLevel, s.level, value, Row(value, s.gain), direct, direction,
                                      Direction::LevelUp, Direction::LevelDown))
    return GainMove(mean, magnitude, direction);
  return true;
}

// Untextured frames: steer the empty sensor toward a nearly white probe.
void ProbeRule(const uint8_t* frame) {
  ControlState& s = gState;
  // After `settle` was cleared, the next kSettleFrames calls only count up; Restore shares this
  // counter.
  if (s.settle < kSettleFrames) {
    ++s.settle;
    return;
  }
  const uint8_t* rows = frame + kProbeRuleFirstRow * kFrameWidth;
  int bright = 0;
  // Counts the probe bytes at least kBrightGrey.
  for (int i = 0; i < kProbeBytes; ++i) bright += rows[i] >= kBrightGrey;
  if (bright < kBrightFew) {
    // Too few bright bytes: the level is lowered at level 4 with gain 11, exposure is raised at
    // level 4, gain is lowered above 13, and exposure is raised otherwise.
    if (s.level == 4 && s.gain == 11)
      Set(kRegLevel, s.level, s.level - 1);
    else if (s.level == 4)
      Set(kRegExposure, s.exposure, s.exposure + 1);
    else if (s.gain > 13)
      Set(kRegGain, s.gain, s.gain - 1);
    else
      Set(kRegExposure, s.exposure, s.exposure + 1);
  } else if (bright < kBrightMost) {
    // A count in the middle range makes no change and restarts the settle wait.
    s.settle = 0;
  } else if (bright < kBrightAll) {
    Set(kRegExposure, s.exposure, s.exposure - 1);
  } else if (s.gain < 14) {
    Set(kRegGain, s.gain, s.gain + 1);
  } else {
    Set(kRegExposure, s.exposure, s.exposure - 1);
  }
}

// Back to the values of the last successful calibration.
void Restore() {
  ControlState& s = gState;
  if (s.settle < kSettleFrames) {
    ++s.settle;
    return;
  }
  // Each register is written only when it differs from its saved value; the move memory is cleared
  // even if a write is refused.
  if (s.exposure != s.savedExposure) Set(kRegExposure, s.exposure, s.savedExposure);
  if (s.level != s.savedLevel) Set(kRegLevel, s.level, s.savedLevel);
  if (s.gain != s.savedGain) Set(kRegGain, s.gain, s.savedGain);
  s.memory = Direction::None;
}

}  // namespace

ControlState& State() { return gState; }

bool Move(int mean, int magnitude, int direction) {
  ControlState& s = gState;
  const int band = Band(mean);
  const ControlRow& row = Row(s.level, s.gain);
  const int levelThreshold = (direction == 1 && s.level > 2 ? Row(s.level - 1, s.gain) : row).level[band];
  const int gainThreshold = (direction == 0 && s.gain > 11 ? Row(s.level, s.gain - 1) : row).gain[band];
  const int exposureThreshold = row.exposure[direction == 1 && band > 0 ? band - 1 : band];
  // The thresholds match those of the specific moves; the first control whose threshold the
  // magnitude reaches is tried, and its fallbacks may still end at a weaker control.
  if (magnitude >= levelThreshold) return LevelMove(mean, magnitude, direction);
  if (magnitude >= gainThreshold) return GainMove(mean, magnitude, direction);
  if (magnitude >= exposureThreshold) return ExposureMove(mean, magnitude, direction);
  return false;
}

void ResetControl(int level, int exposure, int gain) {
  ControlState& s = gState;
  s.level = s.savedLevel = level;
  s.exposure = s.savedExposure = exposure;
  s.gain = s.savedGain = gain;
  // A full settle count lets ProbeRule and Restore act on their next call.
  s.settle = kSettleFrames;
  s.previousTexture = 10;
  s.memory = Direction::None;
  // The guard keeps the next finger frame from counting as a jump.
  s.jumpGuard = true;
}

int CalibrateThreshold() {
  ControlState& s = gState;
  const int control = s.control | kControlFingerDetect;
  if (control != s.control) {
    s.control = control;
    WriteControl();
  }
  // The value 15 is the starting threshold written before the scan.
  WriteRegister(kRegStatus, 255);
  WriteRegister(kRegThreshold, 15);
  // A failed read answers -1, which reads as a set bit.
  int clearRun = 0;
  // Waits up to 14 reads for two consecutive reads with status bit 2 clear.
  for (int i = 0; i < 14 && clearRun < 2; ++i) clearRun = (ReadRegister(kRegStatus) & 4) ? 0 : clearRun + 1;
  if (clearRun < 2) return -1;
  int count = 0;
  // Tries thresholds 79, 63, 47 and 31; the tally gains 1 for each read with bit 2 set and loses 1
  // for each clear read, and it ends a level at plus or minus 2 or after kThresholdReadsPerLevel
  // reads.
  for (int n = 4; n >= 1; --n) {
    WriteRegister(kRegThreshold, 16 * n + 15);
    // The count runs on over the levels; a status that flickers for long
    // counts as not accepted.
    int reads = 0;
    do {
      count += (ReadRegister(kRegStatus) & 4) ? 1 : -1;
    } while (count > -2 && count < 2 && ++reads < kThresholdReadsPerLevel);
    // If the tally reaches -2 at n = 3, threshold 47 is written and 0 is returned; at n = 1 the
    // value 31 already written stays.
    if (count <= -2) {
      if (n > 1) WriteRegister(kRegThreshold, 16 * (n - 1) + 15);
      return 0;
    }
  }
  WriteRegister(kRegThreshold, 31);
  return -1;
}

bool FullCalibration(int& target, uint8_t* probe) {
  ControlState& s = gState;
  // The target is clamped to 0..254 and the accepted window is t-4..t+4, capped at t near white: t
  // = 252 gives 248..252.
  const int t = target < 0 ? 0 : target > 254 ? 254 : target;
  const int low = t - 4;
  const int high = t + 4 >= 255 ? t : t + 4;
  const int startExposure = s.exposure, startLevel = s.level;
  int reachedExposure = 0, reachedLevel = 0, reachedMean = 0;
  bool reached = false, stop = false, writeOk = true;
  bool readOk = ReadProbe(probe);
  // A refused or failed exposure write ends the calibration after its pass.
  for (int pass = 0; pass < kCalibrationPasses && !reached && !stop && writeOk; ++pass) {
    int offset = 0;
    for (int probeRead = 0; probeRead < kCalibrationProbes; ++probeRead) {
      const int m = Mean(probe, kProbeBytes);
      int step = 0;
      if (m < low || m > high) {
        offset = m < low ? t - m : m - t;
        // The step grows with the error: a mean of 100 against target 200 gives offset 100, step
        // 25, and exposure rises by 25.
        step = offset > 46 ? offset / 4 : offset > 23 ? 4 : 1;
        s.exposure += m < low ? step : -step;
      } else {
        reachedExposure = s.exposure;
        reachedLevel = s.level;
        reachedMean = m;
        reached = true;
        break;
      }
      if (s.exposure > kCalibrationExposureMax) {
        stop = true;
        break;
      }
      if (WriteRegister(kRegExposure, s.exposure) < 0) writeOk = false;
      readOk = ReadProbe(probe);
    }
    // After a pass without success and with working reads and writes, a brightening level move is
    // tried, with the target as its mean and the last offset as its magnitude.
    if (!reached && !stop && writeOk && readOk) LevelMove(t, offset, 0);
  }
  // Only exposure and level are written back; the gain keeps whatever the passes left.
  s.exposure = reached ? reachedExposure : startExposure;
  s.level = reached ? reachedLevel : startLevel;
  WriteRegister(kRegExposure, s.exposure);
  WriteRegister(kRegLevel, s.level);
  // The caller's target becomes the mean that was reached, or t-4 when calibration failed.
  target = reached ? reachedMean : t - 4;
  return reached;
}

void SetUpOpenedSensor() {
  ControlState& s = gState;
  WriteRegister(kRegControl, kControlBeforeRead);
  s.control = kStartControl;
  ResetControl(kStartLevel, kStartExposure, kStartGain);
  s.calibrationTarget = kCalibrationTarget;
  s.frameTarget = kFrameTarget;
  // The threshold setup runs only for one chip id, and register kRegFingerSetup gets 4 only when
  // CalibrateThreshold answers 0.
  if (ReadRegister(kRegChipId) == kChipIdForFingerSetup && CalibrateThreshold() == 0)
    WriteRegister(kRegFingerSetup, 4);
  s.exposure = s.savedExposure;
  s.level = s.savedLevel;
  s.gain = s.savedGain;
  WriteRegister(kRegExposure, s.exposure);
  WriteRegister(kRegLevel, s.level);
  WriteRegister(kRegGain, s.gain);
  std::vector<uint8_t> probe(kProbeBytes);
  FullCalibration(s.calibrationTarget, probe.data());
  // The calibrated target's low byte seeds the border fill grey and both recent means.
  s.background = s.lastMean = s.previousMean = static_cast<uint8_t>(s.calibrationTarget & 0xFF);
  WriteControl();
}

bool ApplyFrameRules(const uint8_t* frame) {
  ControlState& s = gState;
  constexpr int r = kRuleStep;
  const uint8_t* rows = frame + kMeasureFirstRow * kFrameWidth;
  const int m = Mean(rows, kProbeBytes);
  long deviation = 0;
  for (int i = 0; i < kProbeBytes; ++i) deviation += std::abs(rows[i] - m);
  s.previousTexture = s.texture;
  // Texture is the mean absolute deviation of the measured rows from their mean.
  s.texture = static_cast<int>(deviation / kProbeBytes);
  const bool textured = s.texture > kTextureMin;
  const int b = s.lastMean, pm = s.previousMean;
  const int V = s.frameTarget;
  int next = V;
  bool jumped = false, wrote = false, fingerPath = false;
  int e = 0;
  if (textured && V >= kTargetLow && V <= kTargetHigh) {
    fingerPath = true;
    e = std::abs(m - b);
    const bool rose = m > b;
    // A jump needs a third rising frame with a bright mean: previous means 238 and 241 followed by
    // 245 count, if the guard is clear.
    const bool jump = rose && !s.jumpGuard && m > 244 && m > b + 2 && b >= pm + 2;
    // The guard is cleared on every finger frame, so it suppresses detection for one frame only.
    s.jumpGuard = false;
    if (jump) {
      jumped = true;
      if (s.exposure <= Row(s.level, s.gain).exposureHigh) Set(kRegExposure, s.exposure, s.exposure + 1);
    } else {
      int o, direction;
      if (m > V) {
        o = m - V;
        // The target moves a quarter of the error toward the mean: target 180 and mean 200 give
        // 185.
        next = V + o / 4;
        if (next > kTargetHigh) next = kTargetCeiling;
        direction = 1;
      } else {
        o = V - m;
        next = V - o / 4;
        if (next < kTargetLow) next = kTargetLow;
        direction = 0;
      }
      // A small error with a small change adopts the mean itself as the target when it lies
      // strictly between kTargetLow and kTargetCeiling.
      if (o <= r && e <= r) {
        if (m > kTargetLow && m < kTargetCeiling) next = m;
      } else if (rose) {
        if (m < V && o > r && e <= r) wrote = Move(m, o, direction);
      } else if (o <= r && e < 11) {
        if (m > 226) {
          next = kTargetReset;
          wrote = Move(m, m - kTargetReset, 1);
        } else if (m < 142) {
          next = kTargetReset;
          wrote = Move(m, kTargetReset - m, 0);
        }
      } else if (e > 46 || m < V - 23) {
        int t = e / 2;
        // The magnitude is e/2 - r when e/2 exceeds o, otherwise o; a mean at or above the target
        // moves in the direction opposite to the error's.
        t = t > o ? t - r : o;
        wrote = m < V ? Move(m, o, direction) : Move(m, t, 1 - direction);
        next = m < V - 23 ? kTargetReset : V;
      } else if (o <= 2 * r && e > 23) {
        wrote = m < V ? Move(m, e / 2 + r, direction) : Move(m - e / 2, e / 2 + r, 1 - direction);
      } else if (e <= r && o > 2 * r && m >= kTargetCeiling) {
        s.jumpGuard = true;
        wrote = Move(m, o, direction);
        if (m > V + 23) next = kTargetReset;
      } else if (m >= V - r && (e > r || o >= 2 * r)) {
        next = V;
      } else {
        wrote = Move(m, o, direction);
      }
    }
  } else if (m > kTargetHigh && m < b + 2 && b < pm + 2 && s.texture > s.previousTexture + 1) {
    wrote = GainMove(m, (m - V) / 2, 1);
    next = kTargetCeiling;
    s.jumpGuard = true;
  } else {
    ProbeRule(frame);
  }
  const bool outside = V < kTargetLow || V > kTargetHigh;
  // A finger frame with no jump and no write, whose mean sits outside the range and changes only
  // slightly while the target heads further out, counts as drifting.
  const bool drifting = fingerPath && !jumped && !wrote && (m < kTargetLow || m > kTargetCeiling) && e > 1 &&
                        e <= r && ((m < kTargetLow && next < 177) || (m > kTargetCeiling && next > kTargetCeiling));
  if (outside || drifting) {
    next = kTargetReset;
    // A target outside the range or a drifting frame resets the target and steps back to the saved
    // registers.
    Restore();
  }
  s.previousMean = s.lastMean;
  s.lastMean = static_cast<uint8_t>(m);
  s.frameTarget = next;
  // False only when a jump was seen, which drops the frame.
  return !jumped;
}

void CleanBorders(uint8_t* frame, bool textured) {
  const uint8_t background = gState.background;
  if (!textured) {
    // A frame with no texture is blanked entirely to the background grey.
    std::memset(frame, background, kFrameBytes);
    return;
  }
  auto rowMean = [&](int row) { return Mean(frame + row * kFrameWidth, kFrameWidth); };
  auto columnMean = [&](int column) {
    long sum = 0;
    for (int row = 0; row < kFrameHeight; ++row) sum += frame[row * kFrameWidth + column];
    return static_cast<int>(sum / kFrameHeight);
  };
  auto fillRows = [&](int first, int last) {
    for (int row = first; row <= last; ++row) std::memset(frame + row * kFrameWidth, background, kFrameWidth);
  };
  auto fillColumns = [&](int first, int last) {
    for (int row = 0; row < kFrameHeight; ++row)
      for (int column = first; column <= last; ++column) frame[row * kFrameWidth + column] = background;
  };
  // The first of the lines from..to (exclusive) whose mean grey is bright.
  auto firstBright = [](int from, int to, auto mean) {
    constexpr int kBright = 241;
    const int step = from < to ? 1 : -1;
    for (int k = from; k != to; k += step)
      if (mean(k) > kBright) return k;
    return -1;
  };
  int k;
  // Scans rows 18 down to 1 (row 0 is not tested); if row 10 is bright, rows 0..8 are blanked and
  // row 9 is kept. The other three scans mirror this.
  if ((k = firstBright(18, 0, rowMean)) >= 0) fillRows(0, k - 2);
  if ((k = firstBright(282, kFrameHeight, rowMean)) >= 0) fillRows(k + 1, kFrameHeight - 1);
  if ((k = firstBright(18, 0, columnMean)) >= 0) fillColumns(0, k - 2);
  if ((k = firstBright(237, kFrameWidth, columnMean)) >= 0) fillColumns(k + 1, kFrameWidth - 1);
}

FrameResult AcquireFrame(uint8_t* frame) {
  ControlState& s = gState;
  // A failed read changes no state.
  if (ReadFullFrame(frame, kFrameBytes) != 0) return FrameResult::Failed;
  WriteControl();
  bool missed = false;
  // The frame rules run only while level and exposure stay within their limits; otherwise the
  // sensor restarts from the saved values and calibrates toward the frame target.
  if (s.level <= kLevelForRules && s.exposure <= kExposureForRules) {
    if (!ApplyFrameRules(frame)) return FrameResult::Dropped;
  } else {
    s.exposure = s.savedExposure;
    s.level = s.savedLevel;
    s.gain = s.savedGain;
    WriteRegister(kRegExposure, s.exposure);
    WriteRegister(kRegLevel, s.level);
    WriteRegister(kRegGain, s.gain);
    // The calibration reads its probe windows into the frame's first bytes.
    if (FullCalibration(s.frameTarget, frame)) {
      // A successful calibration becomes the new baseline that Restore returns to.
      s.savedExposure = s.exposure;
      s.savedLevel = s.level;
      s.savedGain = s.gain;
    } else {
      missed = true;
    }
  }
  // Texture here is the value left by the last ApplyFrameRules call; a failed calibration blanks
  // the whole frame.
  CleanBorders(frame, s.texture > kTextureMin && !missed);
  return FrameResult::Good;
}

}  // namespace usbscan
