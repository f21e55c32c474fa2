// The sensor-surface check: the swipe sensor's own test or statistics, the card
// and USB chips' response, persistent dark pixels and dust spots.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "senctl/bindings.h"
#include "senctl/families.h"
#include "senctl/feedback.h"
#include "senctl/params.h"
#include "swipectl.h"

namespace senctl {
namespace {

// The three values map to `settingA`, `settingB` and `gain` of `SensorParameters`, in that order.
struct Setting {
  uint8_t a, b, gain;
};
// These are the four settings whose frame means `ChipDust` compares first.
constexpr Setting kPresets[4] = {{0, 0, 15}, {127, 31, 1}, {0, 0, 0}, {0, 0, 6}};
constexpr Setting kReference = {127, 31, 1};

class Chip {
 public:
  explicit Chip(Family family) : family_(family) {}
  // Applies the setting over the whole frame, from (0, 0) to (H-1, W-1), with the other fields at
  // 0.
  void Apply(Setting s) {
    SensorParameters p{s.a, s.b, s.gain, 0, 0, 0, H - 1, W - 1};
    ApplyParameters(p);
  }
  void Capture(SensorImage& frame) {
    // The frame is whitened first, so anything the driver does not write reads as white.
    Fill(frame, 255);
    if (family_ == Family::Card)
      Card()->GetFPImage(frame.pixels);
    else
      Usb()->GetFPImage(frame.pixels);
  }
  // Returns the mean grey of one full frame taken at setting `s`. `frame` keeps the capture.
  int Mean(Setting s, SensorImage& frame) {
    Apply(s);
    Capture(frame);
    int64_t sum = 0;
    for (uint8_t v : frame.pixels) sum += v;
    return static_cast<int>(sum / kPixels);
  }
  // The first setting of the sweep whose frame mean lies in [lo, hi].
  bool Calibrate(int lo, int hi, SensorImage& frame, Setting* found) {
    // The sweep runs b from 1 to 7, gain over 0, 3, ..., 15, and a over 0, 4, ..., 124.
    for (int b = 1; b <= 7; ++b)
      for (int gain = 0; gain <= 15; gain += 3)
        for (int a = 0; a <= 127; a += 4) {
          const Setting s{static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(gain)};
          const int m = Mean(s, frame);
          if (m > hi) {
            // Home in downward in steps of 1.
            for (int down = a - 1; down >= 0 && down > a - 4; --down) {
              const Setting t{static_cast<uint8_t>(down), s.b, s.gain};
              const int md = Mean(t, frame);
              if (md >= lo && md <= hi) return *found = t, true;
            }
            // If none of those fits, the rest of this a-row is skipped and the next gain is tried.
            break;
          }
          // When the mean is not above `hi`, reaching `lo` is enough to accept the setting.
          if (m >= lo) return *found = s, true;
        }
    return false;
  }

 private:
  Family family_;
};

// True for pixels off the one-pixel border of the frame.
bool Inner(int i) {
  const int r = i / W, c = i % W;
  return r > 0 && r < H - 1 && c > 0 && c < W - 1;
}

// The swipe check returns 0 on a pass and 4 on a failure.
int SwipeDust() {
  const SwipeEntries* sw = Swipe();
  if (!sw) return kNoFamily;
  char version[SWIPECTL_DRIVER_VERSION_SIZE] = {};
  sw->GetDriverVersion(version);
  version[sizeof(version) - 1] = '\0';
  auto frame = std::make_unique<SensorImage>();
  Fill(*frame, 255);  // never measure an uninitialised frame
  // For versions that pass `ShortSwipeDustCheck`, one capture with a 2000 ms wait decides. Answers
  // 0 and 104 both pass.
  if (ShortSwipeDustCheck(version)) {
    const int answer = sw->GetFPImage(frame.get(), 2000);
    return answer == 0 || answer == 104 ? 0 : 4;
  }
  // Capture mode 3 is used only for this measurement. The mode the settings select is set back
  // afterwards.
  sw->SetCaptureMode(3);
  sw->GetFPImage(frame.get(), 2000);
  std::vector<uint8_t> columns;
  columns.reserve(static_cast<size_t>(H) * (W - 16));
  // The statistics leave out 8 columns on each side of every row.
  for (int r = 0; r < H; ++r) columns.insert(columns.end(), frame->pixels + r * W + 8, frame->pixels + r * W + W - 8);
  double sum = 0;
  for (uint8_t v : columns) sum += v;
  const double mean = sum / static_cast<double>(columns.size());
  double squares = 0;
  for (uint8_t v : columns) squares += (v - mean) * (v - mean);
  const double deviation = std::sqrt(squares / static_cast<double>(columns.size()));
  const int rawMode = S().settings.rawMode;
  const SensorFlags f = S().flags;
  // This picks the capture mode the same way `SwipeCaptureMode` does during `Init`.
  sw->SetCaptureMode(rawMode == 1 ? ((f & SENSOR_FLAG_SWIPE_S1) ? kCaptureModeS1 : kCaptureModeS2) : 0);
  // The frame passes when its mean lies in [50, 200] and its standard deviation in [10, 80].
  return mean >= 50 && mean <= 200 && deviation >= 10 && deviation <= 80 ? 0 : 4;
}

// Returns 4 when the chip's response to the four presets fails. Otherwise it returns a dust level
// (0, 0x101, 0x201 or 0x401), with bit 0x02 added for more than 32 persistent dark pixels.
int ChipDust(Family family) {
  if ((family == Family::Card && !Card()) || (family == Family::Usb && !Usb())) return kNoFamily;
  Chip chip(family);
  std::vector<SensorImage> frames(6);
  int result = 0;
  const int m1 = chip.Mean(kPresets[0], frames[0]);
  const int m2 = chip.Mean(kPresets[1], frames[0]);
  const int m3 = chip.Mean(kPresets[2], frames[0]);
  const int m4 = chip.Mean(kPresets[3], frames[0]);
  // The check fails when the first preset's mean exceeds 63, when the second is less than 129
  // above the first, or when the second is within 32 of the third and less than 33 above the
  // fourth.
  if (m1 > 63 || m2 - m1 < 129 || (m2 - m3 <= 32 && m2 - m4 < 33)) {
    result = 4;
  } else {
    // Persistent dark pixels at the brightest setting.
    chip.Apply(kReference);
    // Three frames are taken at the reference setting. A pixel below 255 in all three counts as
    // persistently dark.
    for (int i = 0; i < 3; ++i) chip.Capture(frames[i]);
    int persistent = 0;
    for (int i = 0; i < kPixels; ++i) {
      const bool dark = frames[0].pixels[i] < 255 && frames[1].pixels[i] < 255 && frames[2].pixels[i] < 255;
      if (dark && Inner(i)) ++persistent;
      // `frames[0]` becomes a mask: 255 everywhere except at persistently dark pixels. The later
      // counts skip those pixels.
      if (!dark) frames[0].pixels[i] = 255;
    }
    Setting mid{}, bright{};
    int extreme = 0, spots = 0;
    // At a mid setting, pixels below 32 or above 224 are counted over three frames. Only whether
    // any were found enters the result.
    if (chip.Calibrate(112, 144, frames[3], &mid)) {
      chip.Apply(mid);
      for (int k = 0; k < 3; ++k) {
        chip.Capture(frames[3]);
        for (int i = 0; i < kPixels; ++i)
          if (Inner(i) && frames[0].pixels[i] == 255 && (frames[3].pixels[i] < 32 || frames[3].pixels[i] > 224)) ++extreme;
      }
    }
    // At a bright setting, pixels below 160 are counted over three frames as dust spots.
    if (chip.Calibrate(234, 254, frames[4], &bright)) {
      chip.Apply(bright);
      for (int k = 0; k < 3; ++k) {
        chip.Capture(frames[4]);
        for (int i = 0; i < kPixels; ++i)
          if (Inner(i) && frames[0].pixels[i] == 255 && frames[4].pixels[i] < 160) ++spots;
      }
    }
    const int count = spots + (extreme ? 1 : 0);
    // The levels scale with `kPixels`. For 80000 pixels, a count up to 100 gives 0, below 800
    // gives 0x101, below 2400 gives 0x201, and anything more gives 0x401.
    if (count <= kPixels / 800)
      result = 0;
    else if (count < kPixels / 100)
      result = 0x101;
    else if (count < 3 * kPixels / 100)
      result = 0x201;
    else
      result = 0x401;
    if (persistent > 32) result |= 0x02;
  }
  const SensorParameters& current = S().current;
  // The chip is put back on the current parameters on every path, including a failed first check.
  chip.Apply(Setting{current.settingA, current.settingB, current.gain});
  return result;
}

}  // namespace

bool ShortSwipeDustCheck(const char* v) {
  // Versions shorter than 9 characters always take the long statistics check.
  if (!v || std::strlen(v) < 9) return false;
  // This weights the raw character codes at positions 0, 2 and 4 by 100, 10 and 1. It does not use
  // their digit values.
  return 100 * v[0] + 10 * v[2] + v[4] >= 5459;
}

int CheckDust() {
  switch (CurrentFamily()) {
    case Family::Swipe: return SwipeDust();
    case Family::Card: return ChipDust(Family::Card);
    case Family::Usb: return ChipDust(Family::Usb);
    // With no family chosen, the check reports 4, the same value as a failed surface.
    default: return 4;  // no family chosen yet
  }
}

}  // namespace senctl
