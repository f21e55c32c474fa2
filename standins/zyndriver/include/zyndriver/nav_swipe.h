// Scripted swipes for the simulated sensor's pointing-device mode: the lines
// a ZYN201 delivers while a finger moves over it, with finger-presence lines
// (bytes 0, 1 = 0x01, 0x01, byte 2 the tag) between image lines whose two
// strips see the same ridge texture one after the other, as a swipe brings it
// past the first strip and then past the second.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace zyndriver {

// One gesture: idle lines, then the finger on the sensor, then idle lines.
struct NavSwipe {
  uint32_t idleBefore = 40;
  uint32_t fingerLines = 200;
  // Texture rows a line advances; negative swipes upward.
  double rowsPerLine = 1.0;
  // Finger centre across the sensor (0..199) at the start and the end.
  int startPosition = 100;
  int endPosition = 100;
  uint32_t idleAfter = 40;
};

// Rows of texture between the two strips.
inline constexpr int kNavStripSeparation = 8;
// Every this many lines one is a finger-presence line.
inline constexpr uint32_t kNavPresenceEvery = 8;

// The lines (292 bytes each) of one gesture.
std::vector<uint8_t> navSwipeLines(const NavSwipe& swipe);
// The lines of nothing on the sensor.
std::vector<uint8_t> navIdleLines(uint32_t lineCount);

// Gestures queued for the print reads of the pointing-device mode: each read
// takes the next lines in order; once the script is spent, idle lines follow,
// or the lines of a finger resting on the sensor while one is held.
class NavSwipeScript {
 public:
  void add(const NavSwipe& swipe);
  // A finger rests at `position` (0..199) once the script is spent, until released.
  void holdFinger(int position = 100);
  void releaseFinger();
  std::vector<uint8_t> next(uint32_t lineCount);
  // Lines not yet read.
  size_t pendingLines() const;

 private:
  mutable std::mutex m_;
  std::deque<uint8_t> lines_;
  bool held_ = false;
  int heldPosition_ = 100;
};

}  // namespace zyndriver
