#include "zynsim/swipe_model.h"

#include <algorithm>
#include <cmath>

namespace zynsim {

// The built-in print, made when the library is built (assets/make_finger.cpp).
extern const uint8_t kBuiltInPrint[256 * 300];

namespace {

constexpr int kWidth = 256;
constexpr int kHeight = 300;
constexpr int kLineWidth = 240;
constexpr int kFirstColumn = 8;
constexpr int kRateBytes = 26;
// Output lines per frame of the S1 sensor (frames 0 to 24), and the frames a swipe
// runs through: from the top frame down to frame 2.
constexpr int kFrameLines[25] = {13, 14, 14, 14, 14, 15, 15, 15, 15, 15, 16, 16, 16,
                                 16, 16, 17, 17, 17, 17, 17, 18, 18, 18, 18, 19};
constexpr int kTopFrame = 24;
constexpr int kLastFrame = 2;
// The host rebuilds the image without the top frame and shows the lines from
// this one on at the bottom of its image.
constexpr int kFirstShownLine = 34;
constexpr uint8_t kRateHigh = 200;
constexpr uint8_t kRateLow = 180;  // a step the host does not smooth away

// The finger row (from the top) under output line `o` of the swipe (0 = first
// line after the top frame); -1 outside the finger. The swipe starts at the
// top of the finger, so the image the host turns upright shows it upright.
int FingerRow(double o) {
  const int row = static_cast<int>(std::floor(o)) - kFirstShownLine;
  return row >= 0 && row < kHeight ? row : -1;
}

void PutLine(const uint8_t* finger, int row, uint8_t* out) {
  for (int c = 0; c < kLineWidth; ++c)
    out[c] = row < 0 ? 0 : static_cast<uint8_t>(255 - finger[row * kWidth + kFirstColumn + c]);
}

}  // namespace

double LinesPerOutputLine(int speed) {
  switch (speed) {
    case 0: return 2.0;
    case 2: return 0.6;
    default: return 1.0;
  }
}

SwipeData MakeSwipe(const uint8_t* finger, int speed, int forcedLines, int rateRecords) {
  // The swipe as (frame, output position) per line at the speed's density.
  std::vector<std::pair<int, double>> plan;
  const double density = LinesPerOutputLine(speed);
  double start = -kFrameLines[kTopFrame];
  for (int frame = kTopFrame; frame >= kLastFrame; --frame) {
    const int count = std::max(1, static_cast<int>(std::lround(kFrameLines[frame] * density)));
    for (int i = 0; i < count; ++i) plan.emplace_back(frame, start + static_cast<double>(i) * kFrameLines[frame] / count);
    start += kFrameLines[frame];
  }
  SwipeData swipe;
  swipe.lines = forcedLines > 0 ? forcedLines : static_cast<int>(plan.size());
  swipe.raw.assign(static_cast<size_t>(swipe.lines) * kLineWidth, 0);
  swipe.rates.assign(static_cast<size_t>(swipe.lines) * kRateBytes, 0);
  for (int i = 0; i < swipe.lines; ++i) {
    const size_t source = static_cast<size_t>(i) * plan.size() / static_cast<size_t>(swipe.lines);
    const auto [frame, position] = plan[source];
    PutLine(finger, FingerRow(position), &swipe.raw[static_cast<size_t>(i) * kLineWidth]);
    uint8_t* rate = &swipe.rates[static_cast<size_t>(i) * kRateBytes];
    for (int j = 0; j < kRateBytes; ++j) rate[j] = j <= frame ? kRateHigh : kRateLow;
  }
  if (rateRecords > 0 && rateRecords < swipe.lines) swipe.rates.resize(static_cast<size_t>(rateRecords) * kRateBytes);
  return swipe;
}

std::vector<uint8_t> SensorImageLines(const uint8_t* finger, int width) {
  const int lineWidth = width == 200 ? 200 : kLineWidth;
  const int first = (kWidth - lineWidth) / 2;
  std::vector<uint8_t> lines(static_cast<size_t>(kHeight) * lineWidth);
  for (int r = 0; r < kHeight; ++r)
    for (int c = 0; c < lineWidth; ++c)
      lines[static_cast<size_t>(r) * lineWidth + c] = static_cast<uint8_t>(255 - finger[r * kWidth + first + c]);
  return lines;
}

std::vector<uint8_t> BuiltInFinger() {
  return std::vector<uint8_t>(kBuiltInPrint, kBuiltInPrint + static_cast<size_t>(kWidth) * kHeight);
}

}  // namespace zynsim
