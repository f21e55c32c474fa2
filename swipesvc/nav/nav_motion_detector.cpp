// The NAV motion detector (see the header).
#include "nav_motion_detector.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "vutil/vtrace.h"

namespace zynsvc::nav {

namespace {

using vutil::kChMouse;
using vutil::tracef;
using Complex = std::complex<double>;

constexpr double kTwoPi = 6.283185307;
// Energies a direction must carry and by how much it must lead the other.
constexpr double kMinEnergy = 150;
constexpr double kEnergyLead = 0.125;
constexpr double kSpeedScale = 800;
constexpr uint32_t kMinFrameLags = 10;

// Bytes 2 and 3 form a little-endian 16-bit stamp.
uint16_t stampOf(const uint8_t* line) { return static_cast<uint16_t>(line[2] | (line[3] << 8)); }

// Integer mean over the inclusive range first..last, truncated; 73..272 covers 200 samples.
int meanOf(const uint8_t* line, size_t first, size_t last) {
  int sum = 0;
  for (size_t i = first; i <= last; ++i) sum += line[i];
  return sum / static_cast<int>(last - first + 1);
}

// Strips A and B of an image line, samples centred on 0.
struct Strips {
  int a[kStripSamples];
  int b[kStripSamples];
};

// Strip A is read forward from kStripAFirst and strip B backward from kStripBFirst, each shifted
// so that a byte of 128 becomes 0.
Strips stripsOf(const uint8_t* line) {
  Strips s;
  for (size_t k = 0; k < kStripSamples; ++k) {
    s.a[k] = line[kStripAFirst + k] - 128;
    s.b[k] = line[kStripBFirst - k] - 128;
  }
  return s;
}

// The correlation of two strips over the even samples only.
int64_t product(const int* x, const int* y) {
  int64_t sum = 0;
  // Each product is widened to 64 bits before it is added, and only even indices count.
  for (size_t i = 0; i < kStripSamples; i += 2) sum += int64_t{x[i]} * y[i];
  return sum;
}

// In-place radix-2 transform, kernel e^(-2 pi i kn / N); N a power of two.
void fft(std::vector<Complex>& a) {
  const size_t n = a.size();
  // Bit-reversal permutation: j walks the reversed index of i. For n = 8, i = 1 swaps with 4 and i
  // = 3 swaps with 6.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Butterflies of doubling length. w turns by 2 pi / len for each pair in a block.
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = -kTwoPi / static_cast<double>(len);
    const Complex step(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      Complex w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        const Complex u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// Up to n values are copied in as reals and the rest is zero-padded, so fft always gets its
// power-of-two size.
std::vector<Complex> spectrum(std::span<const int64_t> values, size_t n) {
  std::vector<Complex> out(n);
  for (size_t i = 0; i < values.size() && i < n; ++i) out[i] = static_cast<double>(values[i]);
  fft(out);
  return out;
}

// Delay and energy of one whitened cross spectrum (bins 0..M-1).
void delayAndEnergy(const std::vector<Complex>& x, size_t m, size_t lags, double& delay, double& energy) {
  // Both outputs start at zero, so any early return reports no delay and no energy.
  delay = 0;
  energy = 0;
  if (m < 2) return;
  std::vector<double> power(m), phase(m);
  for (size_t k = 0; k < m; ++k) {
    power[k] = std::norm(x[k]);
    phase[k] = x[k].real() == 0 ? M_PI : std::atan(x[k].imag() / x[k].real());
  }
  std::vector<int64_t> whole;
  double sum = 0, max = 0;
  for (size_t k = 1; k < m; ++k) {
    whole.push_back(static_cast<int64_t>(power[k]));
    sum += power[k];
    max = std::max(max, power[k]);
  }
  // The percentiles leave out bin 0, just as sum and max do.
  const Percentiles p = percentilesOf(whole);
  const double mean = sum / static_cast<double>(m - 1);
  // g lies 20% of the way from the mean to the maximum: mean 10 and max 60 give 20. h lies halfway
  // from the median to p90. h picks the bins that count as energy, and g picks the bins that vote
  // on the delay.
  const double g = mean + 0.2 * (max - mean);
  const double h = static_cast<double>(p.p50) + 0.5 * static_cast<double>(p.p90 - p.p50);
  const double scale = 1.0 / static_cast<double>(lags);
  double weighted = 0, weights = 0;
  for (size_t k = 1; k < m; ++k) {
    if (power[k] > h) energy += power[k];
    if (power[k] > g) {
      // Each bin's phase, as a fraction of a turn, is divided by k / lags and weighted by its
      // power. With 16 lags, bin 4 and a phase of pi/2, the bin votes 0.25 / 0.25 = 1.
      weighted += (phase[k] / kTwoPi) / (static_cast<double>(k) * scale) * power[k];
      weights += power[k];
    }
  }
  // Energy is kept even when the delay stays 0.
  if (max < 0.5 * power[0] || energy < power[0] + power[1] || weights == 0) return;
  // Only the magnitude is kept; the caller gives the sign by the direction it picks.
  delay = std::fabs(weighted) / weights;
}

}  // namespace

// Histogram percentiles. A range under 256 gets width-1 bins; a wider range gets range/255. Each
// percentile is the low edge of the first bin whose running count passes count/10, count/2 or
// 9·count/10. For 1..10 this gives p10 = 2, p50 = 6 and p90 = 10. An empty input returns the
// default Percentiles.
Percentiles percentilesOf(std::span<const int64_t> values) {
  Percentiles p;
  if (values.empty()) return p;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  const int64_t min = *lo, range = *hi - *lo + 1;
  const int64_t width = range < 256 ? 1 : range / 255;
  const size_t bins = static_cast<size_t>(range < 256 ? range : range / width + 1);
  std::vector<int64_t> counts(bins, 0);
  // std::min keeps the top value inside the last bin when the range does not divide evenly.
  for (int64_t v : values) counts[std::min(bins - 1, static_cast<size_t>((v - min) / width))]++;
  const int64_t count = static_cast<int64_t>(values.size());
  auto firstPast = [&](int64_t limit, size_t& bin, int64_t& cumulative) {
    bin = 0;
    cumulative = counts[0];
    while (cumulative <= limit && bin + 1 < bins) cumulative += counts[++bin];
  };
  size_t bin;
  int64_t cumulative;
  firstPast(count / 10, bin, cumulative);
  p.p10 = min + width * static_cast<int64_t>(bin);
  firstPast(count / 2, bin, cumulative);
  p.p50 = min + width * static_cast<int64_t>(bin);
  while (cumulative <= 9 * count / 10 && bin + 1 < bins) cumulative += counts[++bin];
  p.p90 = min + width * static_cast<int64_t>(bin);
  return p;
}

bool isFingerPresenceLine(const uint8_t* line) {
  return line[0] == 0x01 && line[1] == 0x01 && (line[2] == 3 || line[2] == 4);
}

// The threshold is 70% of the greater of the running maximum and this line's p90. A finger is
// present when p10 falls below it. The position is the midpoint of the first and last samples
// below it: first 10 and last 30 give 20. When no sample is below, the position keeps its default.
FingerTest testFingerLine(const uint8_t* line, uint8_t runningMaximum) {
  int64_t values[kFingerSamples];
  for (size_t i = 0; i < kFingerSamples; ++i) values[i] = line[kFingerSampleFirst + i];
  const Percentiles p = percentilesOf(values);
  FingerTest test;
  test.p90 = static_cast<uint8_t>(p.p90);
  // 0.7 in double arithmetic, rounded down: for 90, 170 and 180 one below 7/10.
  const int threshold = static_cast<int>(std::floor(0.7 * std::max<int>(runningMaximum, test.p90)));
  test.finger = p.p10 < threshold;
  int first = -1, last = -1;
  for (int i = 0; i < static_cast<int>(kFingerSamples); ++i) {
    if (values[i] >= threshold) continue;
    if (first < 0) first = i;
    last = i;
  }
  if (first >= 0) test.position = first + (last - first) / 2;
  return test;
}

// A presence line that fails the mean test (a > 128 and a - b > 32) is swapped with the next line
// when that line passes it. The first line takes the next line's first two bytes and a stamp
// halfway between the stamps around it. The next line becomes a presence line with the old tag.
// Returns the number of swaps.
int fixAltSpoofTags(uint8_t* lines, uint32_t lineCount) {
  int swaps = 0;
  uint16_t previousStamp = 0;
  for (uint32_t j = 0; j < lineCount; ++j) {
    uint8_t* line = lines + size_t{j} * kNavLineBytes;
    if (!isFingerPresenceLine(line)) {
      previousStamp = stampOf(line);
      continue;
    }
    const int a = meanOf(line, 73, 272), b = meanOf(line, 207, 270);
    if ((a > 128 && a - b > 32) || j + 1 >= lineCount) continue;
    uint8_t* next = line + kNavLineBytes;
    const int nextA = meanOf(next, 73, 272), nextB = meanOf(next, 207, 270);
    if (!(nextA > 128 && nextA - nextB > 32)) continue;
    // The next line holds the finger samples: the tags change places.
    const uint8_t tag = line[2];
    uint32_t nextStamp = stampOf(next);
    // The stamp wraps at 65536. A previous stamp of 65530 and a next stamp of 10 become 65546,
    // whose mean 65538 is stored as 2.
    if (nextStamp < previousStamp) nextStamp += 65536;
    const auto stamp = static_cast<uint16_t>((previousStamp + nextStamp) / 2);
    line[0] = next[0];
    line[1] = next[1];
    line[2] = static_cast<uint8_t>(stamp);
    line[3] = static_cast<uint8_t>(stamp >> 8);
    next[0] = 0x01;
    next[1] = 0x01;
    next[2] = tag;
    tracef(kChMouse, false, "FixAltSpoofTags - swap tags on lines %u and %u", j, j + 1);
    previousStamp = stamp;
    ++swaps;
    // A swapped next line is never tested again.
    ++j;  // the next line is done
  }
  return swaps;
}

FrameEstimate estimateFrame(std::span<const int64_t> rAA, std::span<const int64_t> rAB,
                            std::span<const int64_t> rBA) {
  FrameEstimate e;
  // At most kMinFrameLags lags, or an empty rBA, give an invalid estimate. So does a flat rAA (p90
  // - p10 < p50 / 10).
  if (rAA.size() <= kMinFrameLags || rBA.empty()) return e;
  const Percentiles p = percentilesOf(rAA);
  if (p.p90 - p.p10 < p.p50 / 10) return e;
  // z is the first lag where rAA turns negative, or rAA.size() when it never does.
  size_t z = rAA.size();
  for (size_t i = 0; i < rAA.size(); ++i)
    if (rAA[i] < 0) {
      z = i;
      break;
    }
  size_t n = 1;
  while (n < rBA.size()) n <<= 1;
  const size_t m = n / 2;
  const auto sAA = spectrum(rAA, n);
  auto xAB = spectrum(rAB, n), xBA = spectrum(rBA, n);
  // Whitening by the square root of the auto spectrum, where it is strong enough.
  std::vector<Complex> root(m);
  std::vector<int64_t> magnitudes;
  for (size_t k = 0; k < m; ++k) {
    root[k] = std::sqrt(sAA[k]);
    if (k > 0) magnitudes.push_back(static_cast<int64_t>(std::abs(root[k])));
  }
  // Bins whose root does not exceed its 10th percentile are zeroed instead of divided.
  const int64_t threshold = percentilesOf(magnitudes).p10;
  for (size_t k = 0; k < m; ++k) {
    if (std::abs(root[k]) > static_cast<double>(threshold)) {
      xAB[k] /= root[k];
      xBA[k] /= root[k];
    } else {
      xAB[k] = xBA[k] = 0;
    }
  }
  delayAndEnergy(xAB, m, rBA.size(), e.delayAB, e.energyAB);
  delayAndEnergy(xBA, m, rBA.size(), e.delayBA, e.energyBA);
  // The frame counts as valid only when rAA turns negative within m lags. With m = 16 and 20 lags
  // that never turn negative, it is invalid, though its delays are still filled in.
  e.valid = m >= z;
  return e;
}

// One function-local static for the whole process, starting at kRunningMaximumStart; C++ makes its
// initialisation thread-safe.
std::atomic<uint8_t>& processRunningMaximum() {
  static std::atomic<uint8_t> maximum{kRunningMaximumStart};
  return maximum;
}

void NAV_MotionDetector::reset() {
  // The frame tables are built afresh for every frame; nothing else restarts.
}

bool NAV_MotionDetector::fingerPresent() const {
  std::lock_guard guard(lock_);
  return fingerPresent_;
}

double NAV_MotionDetector::lastVelocity() const {
  std::lock_guard guard(lock_);
  return lastVelocity_;
}

uint32_t NAV_MotionDetector::lastSegmentFrames() const {
  std::lock_guard guard(lock_);
  return segmentFrames_;
}

// Collects events into the caller's report. positionTotal adds up the absolute moves, which run
// uses to split velocity from position speed.
struct NAV_MotionDetector::Events {
  NAVReport& report;
  uint32_t count = 0;
  int positionTotal = 0;
  // The last slot stays for the end event.
  void add(uint16_t code, int value, uint64_t time) {
    // Entries stop at kNavMaxEvents - 1, so index count stays free for the kNavEnd event. Values
    // are clamped to int16, and times are cut to 32 bits.
    if (count + 1 >= kNavMaxEvents) return;
    report.events[count++] = {code, static_cast<int16_t>(std::clamp(value, -32768, 32767)),
                              static_cast<uint32_t>(time)};
  }
};

void NAV_MotionDetector::velocityFrames(const NAVInput& input, uint32_t lines, uint32_t first, uint32_t last,
                                        uint64_t startTime, Events& events) {
  struct Frame {
    FrameEstimate estimate;
    uint64_t time;
  };
  std::vector<Frame> frames;
  double energyAB = 0, energyBA = 0;
  // Both tables are indexed by absolute line number; only first..last are filled.
  std::vector<Strips> strips(lines);
  std::vector<bool> image(lines);
  for (uint32_t j = first; j <= last && j < lines; ++j) {
    const uint8_t* line = input.lines + size_t{j} * kNavLineBytes;
    image[j] = !isFingerPresenceLine(line);
    if (image[j]) strips[j] = stripsOf(line);
  }
  for (uint32_t k = 0;; ++k) {
    const uint32_t start = first + kFrameHop * k;
    // Frames start kFrameHop lines apart, and the loop ends before a frame of kFrameLines would
    // reach last. kMaxFrames caps the count.
    if (start + kFrameLines >= last) break;
    if (k >= kMaxFrames) {
      tracef(kChMouse, false,
             "Ran off the end off the VVelocity buffer looking for CorrFrameEnd (%ld) < MotionFrameEnd (%lu)",
             static_cast<long>(start + kFrameLines), static_cast<unsigned long>(last));
      break;
    }
    const uint32_t n = last - start;
    int64_t sums[3][kMaxLag + 1] = {};
    int64_t pairs[kMaxLag + 1] = {};
    if (n >= kFrameLines + 1) {
      const uint32_t firsts = std::max(kFrameLines, n - kFrameLines);
      for (uint32_t t = 0; t < firsts; ++t) {
        if (!image[start + t]) continue;
        const Strips& s = strips[start + t];
        for (uint32_t lag = 1; lag <= kMaxLag && t + lag < n; ++lag) {
          if (!image[start + t + lag]) continue;
          const Strips& later = strips[start + t + lag];
          sums[0][lag] += product(s.a, later.b);   // R_AB
          sums[1][lag] += product(later.a, s.b);   // R_BA
          sums[2][lag] += product(s.a, later.a);   // R_AA
          ++pairs[lag];
        }
      }
    }
    std::vector<int64_t> rAB, rBA, rAA;
    // The lists end at the first lag with no image pair, so they run unbroken from lag 1.
    for (uint32_t lag = 1; lag <= kMaxLag && pairs[lag] > 0; ++lag) {
      rAB.push_back(sums[0][lag] / pairs[lag]);
      rBA.push_back(sums[1][lag] / pairs[lag]);
      rAA.push_back(sums[2][lag] / pairs[lag]);
    }
    // startTime is in run's doubled units, and halving it matches the other events' times.
    Frame frame{estimateFrame(rAA, rAB, rBA), (startTime + kFrameHop * k) / 2};
    if (frame.estimate.valid) {
      energyAB += frame.estimate.energyAB;
      energyBA += frame.estimate.energyBA;
    }
    frames.push_back(frame);
  }
  segmentFrames_ = static_cast<uint32_t>(frames.size());

  // Direction from the segment's energies, speed from each frame's delay.
  std::vector<double> speeds;
  int positive = 0, negative = 0;
  for (const Frame& f : frames) {
    double speed = 0;
    if (f.estimate.valid) {
      double v;
      // AB wins when its segment energy exceeds BA's by more than an eighth of its own and exceeds
      // kMinEnergy: AB 400 against BA 300 leads by 100 > 50. Neither leading, with both delays
      // nonzero, reuses lastVelocity_, which carries over across segments and runs.
      if (energyAB - energyBA > kEnergyLead * energyAB && energyAB > kMinEnergy) {
        v = lastVelocity_ = f.estimate.delayAB;
      } else if (energyBA - energyAB > kEnergyLead * energyBA && energyBA > kMinEnergy) {
        v = lastVelocity_ = -f.estimate.delayBA;
      } else if (f.estimate.delayAB == 0 && f.estimate.delayBA == 0) {
        v = lastVelocity_ = 0;
      } else {
        v = lastVelocity_;
      }
      // A delay of 4 gives a speed of 800 / 4 = 200.
      speed = v == 0 ? 0 : kSpeedScale / v;
    }
    positive += speed > 0;
    negative += speed < 0;
    speeds.push_back(speed);
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    const double speed = speeds[i];
    // Only speeds of the majority sign are kept, so a tie drops every nonzero speed. A zero speed
    // survives when its frame is invalid or any frame moved.
    const bool keep = (speed > 0 && positive > negative) || (speed < 0 && negative > positive) ||
                      (speed == 0 && (!frames[i].estimate.valid || positive > 0 || negative > 0));
    if (keep) events.add(kNavVelocity, static_cast<int>(std::clamp(speed, -32768.0, 32767.0)), frames[i].time);
  }
}

bool NAV_MotionDetector::run(NAVInput& input, NAVReport& report) {
  std::lock_guard guard(lock_);
  // Whole lines read, capped at kNavInputLines; a partial trailing line is ignored.
  const uint32_t lines = std::min(input.cbRead / kNavLineBytes, kNavInputLines);
  fixAltSpoofTags(input.lines, lines);
  std::memset(report.events, 0, sizeof report.events);
  Events events{report};
  const uint64_t t0 = input.tickCount;
  events.add(kNavFirst, 0, t0);
  uint32_t lastFree = 0;  // the last finger-presence line without a finger
  uint32_t segmentStart = 0;
  auto timeOf = [&](uint32_t j) { return 2 * t0 + j; };
  for (uint32_t j = 0; j < lines; ++j) {
    const uint8_t* line = input.lines + size_t{j} * kNavLineBytes;
    if (!isFingerPresenceLine(line)) continue;
    const FingerTest test = testFingerLine(line, runningMaximum_.load());
    // Units' detectors may test lines at once: the maximum never goes down.
    uint8_t seen = runningMaximum_.load();
    // The CAS loop only raises the value; a lost race reloads seen and stops once another detector
    // has stored a maximum at least as high.
    while (seen < test.p90 && !runningMaximum_.compare_exchange_weak(seen, test.p90)) {
    }
    const uint64_t t = timeOf(j);
    if (test.finger && !fingerPresent_) {
      events.add(kNavFingerDown, 0, t / 2);
      downPosition_ = currentPosition_ = test.position;
      downTime_ = t;
      // The segment starts halfway between the last finger-free presence line and this one:
      // lastFree 10 and j 20 give 15.
      segmentStart = j - (j - lastFree) / 2;
    } else if (test.finger) {
      currentPosition_ = test.position;
    } else if (fingerPresent_) {
      const int move = currentPosition_ - downPosition_;
      const int64_t elapsed = static_cast<int64_t>(t) - static_cast<int64_t>(downTime_);
      events.add(kNavFingerUp, 0, t / 2);
      // A move of 12 over 40 doubled units gives 30.
      events.add(kNavPositionSpeed, elapsed > 0 ? static_cast<int>(move * 100 / elapsed) : 0, t / 2);
      events.positionTotal += std::abs(move);
      if (j - segmentStart >= kMinSegmentLines)
        velocityFrames(input, lines, segmentStart, j, timeOf(segmentStart), events);
      lastFree = j;
    } else {
      lastFree = j;
    }
    fingerPresent_ = test.finger;
  }
  const uint32_t lastLine = lines ? lines - 1 : 0;
  const uint64_t lastTime = timeOf(lastLine);
  // A finger still down at the end gets a velocity for the open segment. A move beyond
  // kStillDownMove also gets a position speed, and the down point moves here, so the next run
  // measures from this point.
  if (fingerPresent_ && lines > 0) {
    if (lastLine - segmentStart > kMinSegmentLines - 1)
      velocityFrames(input, lines, segmentStart, lastLine, timeOf(segmentStart), events);
    const int move = currentPosition_ - downPosition_;
    if (downTime_ < lastTime && std::abs(move) > kStillDownMove) {
      events.add(kNavPositionSpeed, static_cast<int>(move * 100 / static_cast<int64_t>(lastTime - downTime_)),
                 lastTime / 2);
      events.positionTotal += std::abs(move);
      downTime_ = lastTime;
      downPosition_ = currentPosition_;
    }
  }
  // Velocities when the finger travelled along the sensor's length, position
  // speeds when it moved across it.
  for (uint32_t i = 1; i < events.count; ++i) {
    NAVEvent& e = report.events[i];
    // Event 0 (kNavFirst) is never zeroed. A positionTotal exactly at kPositionTotalSplit zeroes
    // neither kind.
    if ((events.positionTotal > kPositionTotalSplit && e.code == kNavVelocity) ||
        (events.positionTotal < kPositionTotalSplit && e.code == kNavPositionSpeed))
      e.value = 0;
  }
  // The stable sort keeps insertion order for equal times, and index 0 stays first.
  std::stable_sort(report.events + 1, report.events + events.count,
                   [](const NAVEvent& a, const NAVEvent& b) { return a.time < b.time; });
  // The end event goes into the slot add kept free, one tick past the last line's time.
  report.events[events.count] = {kNavEnd, 0, static_cast<uint32_t>(lastTime / 2 + 1)};
  report.status = kNavStatusOk;
  // Reports whether the finger is still down after the batch.
  return fingerPresent_;
}

}  // namespace zynsvc::nav
