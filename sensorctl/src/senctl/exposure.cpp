/*
 * Steps the card and USB exposure by one frame for auto exposure. It cleans the frame and records
 * the centre coverage in a two-slot history. It then filters the image and counts strong grey
 * transitions along 16 lines as a contrast measure. Depending on whether a finger with enough
 * contrast is seen and on the frame mean, it moves `settingA`, `settingB` and the gain of
 * `s.initial` by one step. The new values go to the chip only when they differ from the last ones
 * applied. `ChipStep` calls it once per frame and reads its result.
 */
#include <algorithm>
#include <cstdlib>

#include "senctl/bindings.h"
#include "senctl/cleaning.h"
#include "senctl/families.h"
#include "senctl/feedback.h"
#include "senctl/image_tools.h"
#include "senctl/params.h"

namespace senctl {
namespace {

// A step between two pixels counts as a transition only when their grey values differ by more than
// this.
constexpr int kDifference = 144;
constexpr int kMinContrast = 13;

struct Walk {
  int total = 0, horizontal = 0, vertical = 0;
};

// Walks from (r, c) in steps (dr, dc) up to `lastR` and `lastC` and counts jumps from the last
// reference grey. For greys 255, 100, 90 and 250, it counts 2: 155 moves the reference to 100,
// then 150 moves it to 250.
int CountLine(const SensorImage& a, int r, int c, int dr, int dc, int lastR, int lastC) {
  int count = 0;
  int reference = a.pixels[r * W + c];
  for (; r >= 0 && r < H && c >= 0 && c < W && r <= lastR && (dc >= 0 ? c <= lastC : c >= lastC); r += dr, c += dc) {
    const int v = a.pixels[r * W + c];
    if (std::abs(v - reference) > kDifference) {
      ++count;
      reference = v;
    }
  }
  return count;
}

}  // namespace

int ContrastTransitions(const SensorImage& a) {
  Walk w;
  // The two diagonals use steps of 3 and start H/10 down, at W/8 in from either side. Their count
  // seeds the total and both direction sums.
  const int diagonal = CountLine(a, H / 10, W / 8, 3, 3, H - 1, W - 1) + CountLine(a, H / 10, W - W / 8, 3, -3, H - 1, 0);
  w.total = w.horizontal = w.vertical = diagonal;
  for (int r : {H / 2, H / 2 + H / 10, H / 2 - H / 10, H / 10, H - H / 10, 2 * H / 10, H - 2 * H / 10}) {
    const int n = CountLine(a, r, W / 8, 0, 2, r, W - W / 8);
    w.total += n;
    w.horizontal += n;
  }
  for (int c : {W / 2, W / 2 + W / 16, W / 2 - W / 16, W / 8, W - W / 8, 2 * W / 8, W - 2 * W / 8}) {
    const int n = CountLine(a, H / 10, c, 2, 0, H - H / 10, c);
    w.total += n;
    w.vertical += n;
  }
  // `total` covers 16 lines, while each direction sum covers the diagonals plus 7 lines. For
  // diagonals 60, rows 50 and columns 50, `total`/16 = 10 but both sums give 110/9 = 12, so the
  // contrast becomes 12.
  int contrast = w.total / 16;
  if (contrast < w.horizontal / 9 && contrast < w.vertical / 9) contrast = std::max(w.horizontal / 9, w.vertical / 9);
  return contrast;
}

// Returns 2 when no finger or too little contrast is seen, 0 when the exposure is settled and -2
// while adjusting. It returns -3 when the frame is too bright and the settings are at their limit,
// and in that case nothing is applied.
int AdjustExposure(SensorImage& image) {
  State& s = S();
  Images& w = Work();
  ExposureState& e = s.exposure;
  // G is the family's default gain, used as a reset value and as a floor.
  const int G = CurrentFamily() == Family::Card ? kCardDefaults.gain : kUsbDefaults.gain;
  CleanResult cleaned;
  // `m` is the mean of the uncleaned frame. The caller's image is replaced by the cleaned one.
  const int m = CleanImage(image, w.a, w.clean, &cleaned);
  image = w.a;
  const bool finger = cleaned.found != 0;
  if (!finger) {
    e.coverage[0] = e.coverage[1] = 0;
    Fill(w.clean, 255);
    e.state = 0;
  }
  const Stats sa = Measure(w.a, 255, 255);
  // The coverage threshold lies midway between the mean and the dark mean. Slots 0 and 1
  // alternate, so the history always holds the last two frames.
  const int coverage = CentreCoverage(w.a, (sa.mean + sa.dark) / 2);
  e.coverage[e.index] = coverage;
  e.index ^= 1;
  BlockFilter(w.a, w.b, 6, 14);
  BlockFilter(w.b, w.c, 6, 10);
  KeepAbove(w.c, 254);
  Smooth3x3(w.c, w.a);
  const int contrast = ContrastTransitions(w.a);

  int a = s.initial.settingA, b = s.initial.settingB, gain = s.initial.gain;
  int result;
  // The no-finger branch moves `a` and `b` by brightness band and resets the gain to G. For m =
  // 180, a = 30 and b = 2, a becomes 32.
  if (!finger || contrast < kMinContrast) {
    if (m < 140) {
      if (a < 15) {
        a = 20;
      } else {
        b = std::min(b + 1, 7);
        a = 14;
      }
    } else if (m <= 200) {
      a = std::min(a + std::max(4 - b, 1), 80);
    } else if (m <= 209) {
      a = std::min(a + 1, 80);
    } else if (m <= 240) {
      if (b < 4 || a > 18) {
        if (a == e.lastA && b == e.lastB) {
          a -= 1;
          if (a < 15 && b > 2) {
            a = 20;
            b = std::max(b - 1, 2);
          }
        } else {
          b = std::max(b - 1, 0);
          a = 18;
        }
      }
    } else if (a < 15) {
      b -= 1;
      if (b < 2)
        b = 2;
      else
        a = 14 + std::max(0, (4 - b) * 8);
    } else {
      a -= std::max(4 - b, 1);
      if (a < 15) a = 14;
    }
    gain = G;
    // -1 never equals a clamped setting, so the parameters are always applied after this branch.
    e.lastA = e.lastB = e.lastGain = -1;
    e.state = 4;
    result = 2;
  } else if (m < 241) {
    // The gain never stays below G.
    if (gain <= G) {
      gain = G;
    }
    if (m < 160 && gain > G) {
      gain -= 1;
    } else if (m < 120) {
      if (b <= 4) {
        b += 1;
        // Once b reaches 4, a moves halfway towards 14: a = 30 gives 22.
        if (b >= 4) a = (a + 14) / 2;
      } else {
        a = std::min(a + 1, 80);
      }
    }
    const int d = std::abs(e.coverage[0] - e.coverage[1]);
    // The exposure counts as settled when the last two coverages differ by less than 4, or by less
    // than 21 at a coverage above 39. A frame accepted just before (state 6) also settles it.
    result = (d < 4 || (coverage > 39 && d < 21)) ? 0 : (e.state == 6 ? 0 : -2);
    e.state = 1;
  } else {
    // This branch handles a frame that is too bright: `a` drops by 1 and, at its floor of 14, the
    // gain or `b` takes over.
    if (a < 15 && gain > 14) {
      e.state = 0;
      return -3;
    }
    a -= 1;
    if (a < 14) {
      a = 14;
      if (gain >= 8) {
        gain += 1;
        if (gain > 15) {
          gain = 15;
          if (b > 2) {
            b -= 1;
            // When `b` drops, `a` is reset by the same rule as above: b = 3 gives 14 + 8 = 22.
            a = 14 + std::max(0, (4 - b) * 8);
          }
        }
      } else {
        gain = G;
      }
    }
    result = -2;
    e.state = 3;
  }
  // The values are clamped to their field ranges: `a` to 0..127, `b` to 0..31 and the gain to
  // 0..15.
  s.initial.settingA = static_cast<uint8_t>(std::clamp(a, 0, 127));
  s.initial.settingB = static_cast<uint8_t>(std::clamp(b, 0, 31));
  s.initial.gain = static_cast<uint8_t>(std::clamp(gain, 0, 15));
  if (s.initial.settingA != e.lastA || s.initial.settingB != e.lastB || s.initial.gain != e.lastGain) {
    ApplyParameters(s.initial);
    e.lastA = s.initial.settingA;
    e.lastB = s.initial.settingB;
    e.lastGain = s.initial.gain;
  }
  return result;
}

}  // namespace senctl
