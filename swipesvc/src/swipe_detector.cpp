/*
 * Tracks one swipe, line by line, with a small state machine driven by two statistics.
 * updateHistory keeps a 32-row ring of 16 channel averages, with a running sum and sum of squares
 * per channel. variance turns these into the mean per-channel variance over that window. activity
 * smooths the variance of 16 median-of-three samples from the current line. processLine feeds each
 * line into the history, then, by state_, returns a SwipeCode: 1 waits for a finger, 2 fills the
 * history, 3 is moving, 4 resting, 5 ending, 6 ended. reset arms state 1 and a fresh 32-line
 * warm-up.
 */
#include "swipe_detector.h"

#include <algorithm>
#include <cstring>

namespace zynsvc {

namespace {
constexpr uint16_t kDefaultChannelOffset = 8;
constexpr uint16_t kDefaultActivityOffset = 107;
constexpr int kActivitySamples = 16;
}  // namespace

alg_hor_mot::alg_hor_mot() {
  // The offsets are zeroed before reset, so reset installs the defaults.
  std::memset(sums_, 0, sizeof sums_);
  std::memset(squares_, 0, sizeof squares_);
  std::memset(history_, 0, sizeof history_);
  activity_ = 0;
  historyIndex_ = 0;
  warmUp_ = 0;
  count1_ = count2_ = 0;
  state_ = 0;
  channelOffset_ = 0;
  activityOffset_ = 0;
  reset();
}

void alg_hor_mot::reset() {
  // The history rows stay: the warm-up keeps them out of the sums until all
  // of them are rewritten.
  std::memset(sums_, 0, sizeof sums_);
  std::memset(squares_, 0, sizeof squares_);
  activity_ = 0;
  if (channelOffset_ == 0) channelOffset_ = kDefaultChannelOffset;
  if (activityOffset_ == 0) activityOffset_ = kDefaultActivityOffset;
  // Rounds down to a multiple of 4: 107 becomes 104. activity then reads bytes 103..105 for k = 0
  // and 163..165 for k = 15.
  activityOffset_ = static_cast<uint16_t>(activityOffset_ & ~3u);
  state_ = 1;
  // For the next 32 lines, updateHistory adds rows without removing old ones, so the zeroed sums
  // fill with real rows only.
  warmUp_ = kHistory;
}

void alg_hor_mot::updateHistory(const uint8_t* line, bool remove) {
  uint8_t* row = history_[historyIndex_];
  for (int i = 0; i < kChannels; ++i) {
    if (remove) {
      // Removes the old row's share before it is overwritten, so the sums always cover exactly the
      // last 32 rows. A uint16 sum suffices: 32 × 255 = 8160.
      sums_[i] = static_cast<uint16_t>(sums_[i] - row[i]);
      squares_[i] -= static_cast<uint32_t>(row[i]) * row[i];
    }
    // With offset 8, channel 0 averages bytes 8..11 and channel 15 averages bytes 128..131.
    const uint8_t* b = line + channelOffset_ + 8 * i;
    const auto c = static_cast<uint8_t>((b[0] + b[1] + b[2] + b[3]) / 4);
    row[i] = c;
    sums_[i] = static_cast<uint16_t>(sums_[i] + c);
    squares_[i] += static_cast<uint32_t>(c) * c;
  }
  historyIndex_ = static_cast<uint8_t>((historyIndex_ + 1) % kHistory);
}

uint32_t alg_hor_mot::variance() const {
  uint32_t total = 0;
  for (int i = 0; i < kChannels; ++i) {
    const uint32_t s = sums_[i];
    // Σc²/32 − (Σc/32)², computed in integers. Example: 32 values of 100 give squares 320000 and
    // sum 3200; 3200²/32 = 320000, so the variance is 0.
    total += (squares_[i] - s * s / kHistory) / kHistory;
  }
  return total / kChannels;
}

uint16_t alg_hor_mot::activity(const uint8_t* line) {
  uint32_t sum = 0, squares = 0;
  for (int k = 0; k < kActivitySamples; ++k) {
    const uint8_t* at = line + activityOffset_ + 4 * k;
    const uint8_t a = at[-1], b = at[0], c = at[1];
    uint32_t m;
    // Picks the median of the three neighbours. Example: a = 10, b = 50, c = 30 gives b > a and b
    // > c, so max(a, c) = 30.
    if (b > a)
      m = b > c ? std::max(a, c) : b;
    else
      m = b > c ? b : (c > a ? a : b);
    sum += m;
    squares += m * m;
  }
  const uint32_t r = (squares - sum * sum / kActivitySamples) / kActivitySamples;
  // The first value after a zeroed activity_ is taken raw; after that each value weighs 1/8.
  // Example: old 160, r 240 gives 30 + 140 = 170.
  activity_ = static_cast<uint16_t>(activity_ == 0 ? r : r / 8 + 7u * activity_ / 8);
  return activity_;
}

// Same threshold as processLine's finger test (> 179, i.e. >= 180). It also updates activity_.
bool alg_hor_mot::fingerTest(const uint8_t* line) { return activity(line) > kFingerActivity - 1; }

int alg_hor_mot::processLine(const uint8_t* line) {
  // Old rows are removed only once warm-up is over, which keeps the ring and the sums in step.
  updateHistory(line, warmUp_ == 0);
  if (warmUp_ > 0) --warmUp_;
  switch (state_) {
    case 1:  // waiting for a finger
      // Even the line that finds the finger is ignored; keeping starts with the next line.
      if (activity(line) >= kFingerActivity) state_ = 2;
      return kSwipeIgnore;
    case 2:  // filling the history
      // Keeps lines until the history holds 32 real rows, then gives motion 100 lines and restarts
      // the activity smoothing.
      if (warmUp_ != 0) return kSwipeKeep;
      state_ = 3;
      count1_ = kMoveLines;
      activity_ = 0;
      return kSwipeKeep;
    case 3:  // moving
      if (variance() < kMovingVariance) {
        state_ = 4;
        count1_ = kMoveLines;
        count2_ = kMoveLines;
        return kSwipeKeep;
      }
      // After 100 moving lines without a pause, the swipe moves to ending.
      if (--count1_ == 0) state_ = 5;
      return kSwipeKeep;
    case 4: {  // resting
      if (variance() >= kMovingVariance) {
        activity_ = 0;
        count1_ = kMoveLines;
        state_ = 3;
        return kSwipeKeep;
      }
      // On entering rest, count2_ is 100. The 99 lines at counts 100..2 are kept, the next one
      // drops everything kept so far, and later resting lines are ignored.
      if (count2_ == 1) {
        count2_ = 0;
        return kSwipeDrop;
      }
      int result = kSwipeIgnore;
      if (count2_ > 0) {
        result = kSwipeKeep;
        --count2_;
      }
      if (activity(line) >= kStillActivity) {
        count1_ = kMoveLines;
        return result;
      }
      // count1_ counts low-activity resting lines; activity of 150 or more re-arms it to 100. When
      // it runs out, the finger left and the read starts over.
      if (--count1_ == 0) return kSwipeRestart;
      return result;
    }
    case 5: {  // ending
      const uint32_t v = variance();
      if (v < kEndedVariance) {
        const uint16_t a = activity(line);
        if (a >= kStillActivity) {
          // Strong activity re-arms the 200-line end count. Activity between 150 and 179 keeps the
          // line and leaves the count alone.
          if (a >= kFingerActivity) count1_ = kEndLines;
          return kSwipeKeep;
        }
        if (--count1_ != 0) return kSwipeKeep;
        state_ = 6;
        return kSwipeEnd;
      }
      // Variance from 128 to 139 keeps the line without touching the count; 140 or more re-arms it
      // to 200.
      if (v >= kMovingVariance) count1_ = kEndLines;
      activity_ = 0;
      return kSwipeKeep;
    }
    case 6:
      // One more End, then state 0, which ignores every line until reset.
      state_ = 0;
      return kSwipeEnd;
    default:
      return kSwipeIgnore;
  }
}

}  // namespace zynsvc
