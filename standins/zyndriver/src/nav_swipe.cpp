// Scripted swipes of the pointing-device mode (see the header).
#include "zyndriver/nav_swipe.h"

#include <algorithm>
#include <cmath>

namespace zyndriver {

namespace {

constexpr size_t kLine = 292;
constexpr size_t kStripA = 73;  // bytes 73..137
constexpr size_t kStripB = 271; // bytes 271 down to 207
// Column k of the first strip lands at byte 73 + k and of the second at byte 271 - k, so the two
// strips run in opposite directions.
constexpr size_t kStrip = 65;
constexpr uint8_t kPresenceTag = 3;
constexpr int kFingerHalfWidth = 30;
constexpr uint8_t kFree = 220, kCovered = 40;

// Ridge texture: smooth noise along a strip, changing from row to row.
double noise(int row, size_t column) {
  // Hashes the row with the column taken in groups of three, so three neighbouring columns share a
  // value; the result lies in -0.5..0.5.
  uint32_t h = static_cast<uint32_t>(row) * 0x9E3779B1u ^ static_cast<uint32_t>(column / 3) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return (h & 0xFFFF) / 65535.0 - 0.5;
}

// Ridges run across the strips: the texture changes smoothly over a few rows.
constexpr double kRowsPerCell = 5.0;
constexpr double kRidgePeriod = 9.0;

uint8_t texture(double row, size_t column) {
  const double cell = row / kRowsPerCell;
  const int r = static_cast<int>(std::floor(cell));
  // Cosine easing between the noise of cell r and cell r + 1: row 7.5 gives cell 1.5, r 1 and f
  // 0.5, an even mix of the two.
  const double f = (1 - std::cos((cell - r) * 3.14159265358979)) / 2;
  const double v = (1 - f) * noise(r, column) + f * noise(r + 1, column);
  // Ridges about kRidgePeriod rows apart, their phase and strength varying.
  const double ridge = std::sin(6.28318530718 * row / kRidgePeriod + 4 * v);
  // With v in -0.5..0.5 the amplitude 90 * (0.6 + v) stays within 9..99, so the byte stays within
  // 29..227 and never wraps.
  return static_cast<uint8_t>(128 + 90 * ridge * (0.6 + v));
}

// The time stamp is the line index times 28, kept to 16 bits. Without a finger every column reads
// 128, and with one the second strip shows the row kNavStripSeparation behind the first.
void imageLine(uint8_t* line, uint32_t index, bool finger, double row) {
  line[0] = 0x01;
  line[1] = 0xFE;
  const auto stamp = static_cast<uint16_t>(index * 28u);
  line[2] = static_cast<uint8_t>(stamp);
  line[3] = static_cast<uint8_t>(stamp >> 8);
  std::fill(line + 4, line + kLine, 128);
  if (!finger) return;
  for (size_t k = 0; k < kStrip; ++k) {
    line[kStripA + k] = texture(row, k);
    line[kStripB - k] = texture(row - kNavStripSeparation, k);
  }
}

// Byte 1 is 0x01 here rather than 0xFE, and byte 2 carries the tag. A finger covers 61 bytes,
// those within kFingerHalfWidth of its position.
void presenceLine(uint8_t* line, bool finger, int position) {
  std::fill(line, line + kLine, 0);
  line[0] = line[1] = 0x01;
  line[2] = kPresenceTag;
  for (int i = 0; i < 200; ++i) {
    const bool covered = finger && std::abs(i - position) <= kFingerHalfWidth;
    line[4 + i] = covered ? kCovered : kFree;
  }
}

}  // namespace

std::vector<uint8_t> navSwipeLines(const NavSwipe& swipe) {
  const uint32_t total = swipe.idleBefore + swipe.fingerLines + swipe.idleAfter;
  std::vector<uint8_t> out(size_t{total} * kLine);
  // Start deep enough in the texture that the second strip never looks before row 0.
  const double firstRow = 4 * kNavStripSeparation + std::fabs(swipe.rowsPerLine) * swipe.fingerLines;
  for (uint32_t i = 0; i < total; ++i) {
    uint8_t* line = out.data() + size_t{i} * kLine;
    const bool finger = i >= swipe.idleBefore && i < swipe.idleBefore + swipe.fingerLines;
    const uint32_t on = finger ? i - swipe.idleBefore : 0;
    if (i % kNavPresenceEvery == kNavPresenceEvery - 1) {
      const double along = swipe.fingerLines > 1 ? static_cast<double>(on) / (swipe.fingerLines - 1) : 0;
      const int position =
          static_cast<int>(std::lround(swipe.startPosition + along * (swipe.endPosition - swipe.startPosition)));
      presenceLine(line, finger, position);
    } else {
      // Each finger line advances rowsPerLine texture rows; idle lines carry on 0 but no finger,
      // so imageLine leaves them at 128.
      imageLine(line, i, finger, firstRow + swipe.rowsPerLine * on);
    }
  }
  return out;
}

std::vector<uint8_t> navIdleLines(uint32_t lineCount) {
  NavSwipe idle;
  idle.idleBefore = lineCount;
  idle.fingerLines = 0;
  idle.idleAfter = 0;
  return navSwipeLines(idle);
}

void NavSwipeScript::add(const NavSwipe& swipe) {
  const auto lines = navSwipeLines(swipe);
  std::lock_guard lock(m_);
  lines_.insert(lines_.end(), lines.begin(), lines.end());
}

void NavSwipeScript::holdFinger(int position) {
  std::lock_guard lock(m_);
  held_ = true;
  heldPosition_ = position;
}

void NavSwipeScript::releaseFinger() {
  std::lock_guard lock(m_);
  held_ = false;
}

// Fills lineCount lines with the held finger, resting at heldPosition_ with no movement, or with
// idle lines. It then overwrites their front with as much of the queued script as fits and keeps
// the rest for the next call.
std::vector<uint8_t> NavSwipeScript::next(uint32_t lineCount) {
  std::lock_guard lock(m_);
  std::vector<uint8_t> out;
  if (held_) {
    NavSwipe resting;
    resting.idleBefore = resting.idleAfter = 0;
    resting.fingerLines = lineCount;
    resting.rowsPerLine = 0;
    resting.startPosition = resting.endPosition = heldPosition_;
    out = navSwipeLines(resting);
  } else {
    out = navIdleLines(lineCount);
  }
  const size_t n = std::min(out.size(), lines_.size());
  std::copy_n(lines_.begin(), n, out.begin());
  lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// Counts whole lines: add appends whole lines and next removes the smaller of two whole-line
// sizes, so the queue never holds a partial line.
size_t NavSwipeScript::pendingLines() const {
  std::lock_guard lock(m_);
  return lines_.size() / kLine;
}

}  // namespace zyndriver
