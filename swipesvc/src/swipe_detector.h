// The swipe detector of streamed prints: it follows one swipe over the lines
// as they arrive and tells the streaming reader, line by line, whether to
// keep the line, ignore it, drop the lines kept so far, or end the read.
#pragma once

#include <cstdint>

namespace zynsvc {

// The detectors' common interface: only the destructor is its own.
class dli_alg_interface {
 public:
  virtual ~dli_alg_interface() = default;
};

// What the detector makes of a line.
enum SwipeCode : int {
  kSwipeIgnore = 0,   // not part of the swipe
  kSwipeRestart = 1,  // drop the lines kept so far (the finger left without a swipe)
  kSwipeKeep = 2,     // part of the swipe
  kSwipeDrop = 3,     // drop the lines kept so far (the finger rests without moving)
  kSwipeEnd = 4,      // the swipe ended: finish after this line
};

// Horizontal-motion detector over 292-byte print lines: 16 channel values
// (averages of four bytes, 8 bytes apart) give the variance over the last 32
// lines, 16 samples of a line its filtered activity.
class alg_hor_mot : public dli_alg_interface {
 public:
  // Every field 0, then reset.
  alg_hor_mot();
  ~alg_hor_mot() override = default;

  virtual void reset();
  virtual int processLine(const uint8_t* line);
  virtual bool fingerTest(const uint8_t* line);
  virtual void nothing1() {}
  virtual void nothing2() {}

  // The filtered activity after taking this line into it.
  uint16_t activity(const uint8_t* line);
  // The variance of the channel values over the history.
  uint32_t variance() const;
  uint8_t state() const { return state_; }

  static constexpr uint16_t kFingerActivity = 180;
  static constexpr uint16_t kStillActivity = 150;
  static constexpr uint32_t kMovingVariance = 140;
  static constexpr uint32_t kEndedVariance = 128;
  static constexpr uint16_t kMoveLines = 100;
  static constexpr uint16_t kEndLines = 200;

 private:
  static constexpr int kChannels = 16;
  static constexpr int kHistory = 32;

  void updateHistory(const uint8_t* line, bool remove);

  uint16_t sums_[kChannels];
  uint32_t squares_[kChannels];
  uint8_t history_[kHistory][kChannels];
  uint16_t activity_;
  uint8_t historyIndex_;
  uint16_t warmUp_;
  uint16_t count1_, count2_;
  uint8_t state_;
  uint16_t channelOffset_;
  uint16_t activityOffset_;
};

}  // namespace zynsvc
