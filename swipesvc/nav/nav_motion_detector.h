// Turns one batch of mouse-emulation lines into motion events: finger down
// and up from the sensor's finger-presence lines, a position speed from the
// finger's centre along the sensor, and swipe velocities from how two image
// strips correlate over time, estimated in the frequency domain.
//
// One detector per unit: its finger, positions and last velocity carry from
// batch to batch and from one emulation run to the next (the service keeps
// each unit's for its life), and never mix with another unit's. The running
// maximum of the finger-presence lines is the process's, shared by every
// unit's detector: it goes on from what the sensors have shown since the
// process started.
//
// A stopped run's signal thread may still be ending while the next run's
// begins: every call takes the detector's lock, so each batch is taken whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "nav_types.h"

namespace zynsvc::nav {

// Line layout of the batches.
inline constexpr size_t kStripSamples = 65;
inline constexpr size_t kStripAFirst = 73;   // bytes 73..137, in order
inline constexpr size_t kStripBFirst = 271;  // bytes 271 down to 207
inline constexpr size_t kFingerSampleFirst = 4;
inline constexpr size_t kFingerSamples = 200;  // bytes 4..203
inline constexpr int kNoFingerPosition = 100;
inline constexpr uint8_t kRunningMaximumStart = 128;
// Velocity frames: 64 lines, hop 32, at most 31 used per segment.
inline constexpr uint32_t kFrameLines = 64;
inline constexpr uint32_t kFrameHop = 32;
inline constexpr uint32_t kMaxLag = 64;
inline constexpr uint32_t kMaxFrames = 31;
// A segment shorter than this many lines gives no velocity.
inline constexpr uint32_t kMinSegmentLines = 51;
// Position change that a finger still down at the batch end must exceed to report a speed.
inline constexpr int kStillDownMove = 20;
// Position total that decides whether velocities or position speeds are kept.
inline constexpr int kPositionTotalSplit = 25;

// p10, p50 and p90 of integer values by the histogram rule of the detector.
struct Percentiles {
  int64_t p10 = 0, p50 = 0, p90 = 0;
};
Percentiles percentilesOf(std::span<const int64_t> values);

// True for a finger-presence line: bytes 0, 1 are 0x01, 0x01 and byte 2 is 3 or 4.
bool isFingerPresenceLine(const uint8_t* line);

// The finger test of one finger-presence line against a running maximum.
struct FingerTest {
  bool finger = false;
  int position = kNoFingerPosition;
  uint8_t p90 = 0;
};
FingerTest testFingerLine(const uint8_t* line, uint8_t runningMaximum);

// One velocity frame's estimate from its three lag sequences.
struct FrameEstimate {
  bool valid = false;
  double delayAB = 0, delayBA = 0;
  double energyAB = 0, energyBA = 0;
};
FrameEstimate estimateFrame(std::span<const int64_t> rAA, std::span<const int64_t> rAB,
                            std::span<const int64_t> rBA);

// The process's running maximum of the finger-presence lines' 90th
// percentile: 128 when the process starts, it only grows.
std::atomic<uint8_t>& processRunningMaximum();

class NAV_MotionDetector {
 public:
  // With `runningMaximum` (the process's, for the service's units) the
  // detector shares it; without, it keeps one of its own.
  explicit NAV_MotionDetector(std::atomic<uint8_t>* runningMaximum = nullptr)
      : runningMaximum_(runningMaximum ? *runningMaximum : ownMaximum_) {}
  NAV_MotionDetector(const NAV_MotionDetector&) = delete;
  NAV_MotionDetector& operator=(const NAV_MotionDetector&) = delete;

  // The data pump's start: the frame tables are set up; the rest of the state stays.
  void reset();
  // Fills the report's events (and sets its status to 0) from one batch;
  // repairs swapped line tags in the batch first. Returns the finger state after it.
  bool run(NAVInput& input, NAVReport& report);

  bool fingerPresent() const;
  uint8_t runningMaximum() const { return runningMaximum_.load(); }
  double lastVelocity() const;
  uint32_t lastSegmentFrames() const;

 private:
  struct Events;
  // Under lock_.
  void velocityFrames(const NAVInput& input, uint32_t lines, uint32_t first, uint32_t last, uint64_t startTime,
                      Events& events);

  mutable std::mutex lock_;  // guards the state below but for the running maximum
  bool fingerPresent_ = false;
  int downPosition_ = 0;
  uint64_t downTime_ = 0;
  int currentPosition_ = 0;
  std::atomic<uint8_t> ownMaximum_{kRunningMaximumStart};
  std::atomic<uint8_t>& runningMaximum_;
  double lastVelocity_ = 0;
  uint32_t segmentFrames_ = 0;
};

// Swaps back the tags of finger-presence lines that the sensor delivered one
// line late; returns the number of swaps.
int fixAltSpoofTags(uint8_t* lines, uint32_t lineCount);

}  // namespace zynsvc::nav
