/*
 * Decides whether a swipe paused. Up to 800 lines are copied and optionally smoothed with a 3 x 3
 * median or mean. Each pair of neighbouring lines is scored by the summed absolute difference of
 * its first 200 columns, and counts as moved when the score reaches deff. The longest run of still
 * pairs, skipping skip pairs at each end, is compared with zero: -1 means a pause and 0 none, and
 * fewer than 2 lines give 0.
 */
#include "swipe/swipe_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "swipe/debug_files.h"

namespace swipe {
namespace {

constexpr int kCompareColumns = 200;

void Filter3x3(const uint8_t* in, uint8_t* out, int n, int mode) {
  std::memcpy(out, in, static_cast<size_t>(n) * kLineWidth);
  // Modes other than 1 and 2 leave the copy unfiltered; border rows and columns are never
  // filtered.
  if (mode != 1 && mode != 2) return;
  for (int r = 1; r + 1 < n; ++r) {
    for (int c = 1; c < kLineWidth - 1; ++c) {
      uint8_t v[9];
      int k = 0, sum = 0;
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) sum += v[k++] = in[static_cast<size_t>(r + dr) * kLineWidth + c + dc];
      uint8_t& o = out[static_cast<size_t>(r) * kLineWidth + c];
      if (mode == 1) {
        std::nth_element(v, v + 4, v + 9);
        o = v[4];
      } else {
        o = static_cast<uint8_t>(std::min(sum / 9, 255));
      }
    }
  }
}

}  // namespace

int SwipeCheck(const uint8_t* lines, int n, const SwipeCheckOptions& options, SwipeCheckWork& work) {
  n = std::clamp(n, 0, kMaxCheckLines);
  if (!lines || n < 2) return 0;
  std::memcpy(work.picture, lines, static_cast<size_t>(n) * kLineWidth);
  Filter3x3(work.picture, work.filtered, n, options.filter);
  if (options.debug) {
    WriteGreyBmp("m_p2DibBits.bmp", work.picture, kLineWidth, n);
    WriteGreyBmp("test_img.bmp", work.filtered, kLineWidth, n);
  }
  const int pairs = n - 1;
  for (int i = 0; i < pairs; ++i) {
    const uint8_t* a = work.filtered + static_cast<size_t>(i) * kLineWidth;
    const uint8_t* b = a + kLineWidth;
    int sum = 0;
    for (int c = 0; c < kCompareColumns; ++c) sum += std::abs(a[c] - b[c]);
    work.sums[i] = sum;
    work.moved[i] = sum >= options.deff ? 1 : 0;
  }
  int longest = 0, run = 0;
  const int first = options.skip + 1;
  const int steps = n - 2 * options.skip - 2;
  // The scan runs only when steps is positive: n = 100 and skip 40 give 18 steps over pairs 41 to
  // 58.
  if (options.skip < n - options.skip - 2) {
    for (int s = 0; s < steps; ++s) {
      const int c = first + s, p = c - 1;
      if (c >= pairs || p < 0) break;
      const bool pStill = !work.moved[p], cStill = !work.moved[c];
      // A still pair after a moved one starts a run at 1, each further still pair adds one, and a
      // moved pair closes the run. Moved flags 1, 0, 0, 0, 1 give a longest run of 3.
      if (pStill && cStill) {
        ++run;
      } else if (pStill && !cStill) {
        longest = std::max(longest, run);
        run = 0;
      } else if (!pStill && cStill) {
        run = 1;
      }
    }
    longest = std::max(longest, run);
  }
  const bool pause = longest >= options.zero;
  if (options.debug) {
    if (FILE* f = std::fopen("swipe_info.txt", "w")) {
      for (int i = 0; i < pairs; ++i) std::fprintf(f, "%d\t%d\t", i, work.sums[i]);
      std::fprintf(f, "\n");
      for (int i = 0; i < pairs; ++i) std::fprintf(f, "%d\t%d\n", i, work.moved[i]);
      std::fprintf(f, pause ? "%d\tERR\n" : "%d\tOK\n", longest);
      std::fclose(f);
    }
  }
  return pause ? -1 : 0;
}

}  // namespace swipe
