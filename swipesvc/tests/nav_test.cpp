// The motion detector of mouse emulation and its record FIFO: finger events,
// position speeds and swipe velocities on scripted swipes of the simulated
// sensor, the detector's edge rules, and FIFO blocks written by another party.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "nav_motion_detector.h"
#include "nav_types.h"
#include "zyndriver/nav_swipe.h"

namespace zynsvc::nav {
namespace {

// Builds one detector batch: a zeroed NAVInput stamped with `tick`, holding a copy of `lines`;
// bytes beyond the `lines` array are dropped.
std::unique_ptr<NAVInput> batchOf(const std::vector<uint8_t>& lines, uint32_t tick = 1000) {
  auto input = std::make_unique<NAVInput>();
  std::memset(input.get(), 0, sizeof(NAVInput));
  input->tickCount = tick;
  input->linesPerRead = kNavLinesPerRead;
  // Clamps to the array so the copy stays inside it; cbRead then reports only the bytes actually
  // copied, not the length of the vector.
  const size_t n = std::min(lines.size(), sizeof input->lines);
  std::memcpy(input->lines, lines.data(), n);
  input->cbRead = static_cast<uint32_t>(n);
  return input;
}

// Copies the report's events up to and including the first kNavEnd; a report with no kNavEnd gives
// every slot of its array.
std::vector<NAVEvent> eventsOf(const NAVReport& report) {
  std::vector<NAVEvent> out;
  for (const NAVEvent& e : report.events) {
    out.push_back(e);
    if (e.code == kNavEnd) break;
  }
  return out;
}

// Each matching event adds the bool as 0 or 1.
int countOf(const std::vector<NAVEvent>& events, uint16_t code) {
  int n = 0;
  for (const auto& e : events) n += e.code == code;
  return n;
}

// The sum of the velocity values of a report.
long velocitySum(const std::vector<NAVEvent>& events) {
  long sum = 0;
  for (const auto& e : events)
    if (e.code == kNavVelocity) sum += e.value;
  return sum;
}

// Runs a whole scripted swipe as one batch at tick 1000, checks the status without stopping the
// test, and returns the events through kNavEnd.
std::vector<NAVEvent> detect(NAV_MotionDetector& detector, const zyndriver::NavSwipe& swipe) {
  auto input = batchOf(zyndriver::navSwipeLines(swipe));
  NAVReport report{};
  detector.run(*input, report);
  EXPECT_EQ(report.status, kNavStatusOk);
  return eventsOf(report);
}

// The expected values are those of the histogram rule, which for the wide case are not the plain
// ranks of 0..1023. Nine zeros and one 200 give p90 = 200, and a single value fills all three.
TEST(NavPercentiles, HistogramRule) {
  struct Case {
    const char* name;
    std::vector<int64_t> values;
    Percentiles expected;
  };
  std::vector<int64_t> ramp;
  for (int i = 0; i < 100; ++i) ramp.push_back(i);
  std::vector<int64_t> wide;  // bins of width 4 over 0..1023
  for (int i = 0; i < 1024; ++i) wide.push_back(i);
  const Case cases[] = {
      {"one value", {7}, {7, 7, 7}},
      {"ramp", ramp, {10, 50, 90}},
      {"two levels", {0, 0, 0, 0, 0, 0, 0, 0, 0, 200}, {0, 0, 200}},
      {"wide range", wide, {100, 512, 920}},
  };
  for (const Case& c : cases) {
    const Percentiles p = percentilesOf(c.values);
    EXPECT_EQ(p.p10, c.expected.p10) << c.name;
    EXPECT_EQ(p.p50, c.expected.p50) << c.name;
    EXPECT_EQ(p.p90, c.expected.p90) << c.name;
  }
}

// A finger reads darker: with a maximum of 200 the sample 139 is a finger and 140 is not.
TEST(NavFingerTest, ThresholdIsSeventyPercentOfTheRunningMaximum) {
  struct Case {
    uint8_t runningMaximum;
    uint8_t sample;
    bool finger;
  };
  // 200 -> 140, 255 -> 178; 0.7 times 90, 170 and 180 lies just below 63, 119
  // and 126, so the threshold is 62, 118 and 125.
  const Case cases[] = {{200, 139, true},  {200, 140, false}, {255, 177, true}, {255, 178, false},
                        {90, 61, true},    {90, 62, false},   {170, 117, true}, {170, 118, false},
                        {180, 124, true},  {180, 125, false}};
  for (const Case& c : cases) {
    // A finger-presence line: tag bytes 0x01 0x01, then 4 in byte 2, and 200 equal samples in
    // bytes 4..203.
    std::vector<uint8_t> line(kNavLineBytes, 0);
    line[0] = line[1] = 1;
    line[2] = 4;
    std::fill(line.begin() + 4, line.begin() + 204, c.sample);
    const FingerTest t = testFingerLine(line.data(), c.runningMaximum);
    EXPECT_EQ(t.finger, c.finger) << int(c.runningMaximum) << " " << int(c.sample);
    // A uniform finger line is expected at position 99; a line with no finger carries
    // kNoFingerPosition.
    EXPECT_EQ(t.position, c.finger ? 99 : kNoFingerPosition);
  }
}

TEST(NavMotionDetector, ScriptedSwipesGiveFingerEventsAndTheirDirection) {
  struct Case {
    const char* name;
    double rowsPerLine;
    int sign;  // of the kept velocities
  };
  // A positive rowsPerLine moves the print down the sensor and must give a positive velocity sum;
  // doubling the rate keeps the sign.
  const Case cases[] = {{"down", 1.0, 1}, {"up", -1.0, -1}, {"fast down", 2.0, 1}, {"fast up", -2.0, -1}};
  for (const Case& c : cases) {
    NAV_MotionDetector detector;
    zyndriver::NavSwipe swipe;
    swipe.rowsPerLine = c.rowsPerLine;
    const auto events = detect(detector, swipe);
    // The least a touch can give is kNavFirst, finger down, finger up and kNavEnd.
    ASSERT_GE(events.size(), 4u) << c.name;
    EXPECT_EQ(events.front().code, kNavFirst) << c.name;
    // The first event carries the batch's tick unchanged.
    EXPECT_EQ(events.front().time, 1000u) << c.name;
    EXPECT_EQ(events.back().code, kNavEnd) << c.name;
    EXPECT_EQ(countOf(events, kNavFingerDown), 1) << c.name;
    EXPECT_EQ(countOf(events, kNavFingerUp), 1) << c.name;
    EXPECT_GT(countOf(events, kNavVelocity), 0) << c.name;
    const long sum = velocitySum(events);
    EXPECT_EQ(sum > 0 ? 1 : sum < 0 ? -1 : 0, c.sign) << c.name << " " << sum;
    EXPECT_FALSE(detector.fingerPresent()) << c.name;
    // Compares the neighbouring pairs from events[1] to events[size-2], so neither kNavFirst nor
    // kNavEnd takes part in the time order.
    for (size_t i = 2; i + 1 < events.size(); ++i) EXPECT_LE(events[i - 1].time, events[i].time) << c.name;
  }
}

TEST(NavMotionDetector, AFingerStillDownAtTheBatchEndReportsItsSpeedOnlyAfterMovingFar) {
  struct Case {
    int endPosition;
    int speedEvents;
  };
  // Moving 30 positions (50 to 80) within the batch gives one position-speed event; moving 15 (50
  // to 65) gives none.
  const Case cases[] = {{80, 1}, {65, 0}};
  for (const Case& c : cases) {
    NAV_MotionDetector detector;
    zyndriver::NavSwipe swipe;
    swipe.idleBefore = 0;
    swipe.idleAfter = 0;
    // The finger covers the whole batch with no idle lines around it, so it is still down at the
    // batch's end.
    swipe.fingerLines = kNavLinesPerRead;
    swipe.startPosition = 50;
    swipe.endPosition = c.endPosition;
    const auto events = detect(detector, swipe);
    EXPECT_TRUE(detector.fingerPresent());
    EXPECT_EQ(countOf(events, kNavFingerDown), 1) << c.endPosition;
    EXPECT_EQ(countOf(events, kNavFingerUp), 0) << c.endPosition;
    ASSERT_EQ(countOf(events, kNavPositionSpeed), c.speedEvents) << c.endPosition;
    for (const auto& e : events) {
      // Moved far across the sensor: the speed is kept and the velocities cleared.
      if (e.code == kNavPositionSpeed) {
        EXPECT_GT(e.value, 0);
      }
      if (e.code == kNavVelocity && c.speedEvents) {
        EXPECT_EQ(e.value, 0);
      }
    }
  }
}

TEST(NavMotionDetector, TheFingerCarriesOverToTheNextBatch) {
  NAV_MotionDetector detector;
  zyndriver::NavSwipe swipe;
  swipe.idleAfter = 0;
  swipe.fingerLines = 400;  // the second half lands in the next batch
  const auto lines = zyndriver::navSwipeLines(swipe);
  // The byte length of one full batch: the first batch ends there and the rest of the swipe goes
  // to the second.
  const size_t half = size_t{kNavLinesPerRead} * kNavLineBytes;
  auto first = batchOf({lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(half)}, 1000);
  // A later tick for the second batch, so the time of its first event shows which batch it came
  // from.
  auto second = batchOf({lines.begin() + static_cast<std::ptrdiff_t>(half), lines.end()}, 1300);
  NAVReport a{}, b{};
  EXPECT_TRUE(detector.run(*first, a));
  EXPECT_EQ(countOf(eventsOf(a), kNavFingerDown), 1);
  detector.run(*second, b);
  // The finger present at the end of the first batch carries over, so it is not reported as down
  // again.
  EXPECT_EQ(countOf(eventsOf(b), kNavFingerDown), 0) << "still the same touch";
  EXPECT_EQ(eventsOf(b).front().time, 1300u);
}

// The data pump's reset at the start of a run sets up the frame tables only:
// a touch that began before it goes on with its down position and time, its
// position and the last velocity, exactly as without the reset (a detector
// without that state would see a new touch).
TEST(NavMotionDetector, TheResetAtARunsStartKeepsTheTouchAndTheVelocity) {
  zyndriver::NavSwipe swipe;
  swipe.idleAfter = 0;
  swipe.fingerLines = 400;  // down in the first batch, up in the second
  swipe.startPosition = 50;
  swipe.endPosition = 90;
  auto lines = zyndriver::navSwipeLines(swipe);
  // Idle lines after the swipe let the finger lift within the second batch, so it yields a
  // finger-up.
  const auto idle = zyndriver::navIdleLines(100);
  lines.insert(lines.end(), idle.begin(), idle.end());
  const auto half = static_cast<std::ptrdiff_t>(size_t{kNavLinesPerRead} * kNavLineBytes);
  // `kept` runs both batches unchanged, `reset` is reset between them, and `fresh` sees only the
  // second batch.
  NAV_MotionDetector kept, reset, fresh;
  NAVReport before{};
  ASSERT_TRUE(kept.run(*batchOf({lines.begin(), lines.begin() + half}, 1000), before));
  ASSERT_TRUE(reset.run(*batchOf({lines.begin(), lines.begin() + half}, 1000), before));
  // A zero velocity would make the comparisons after the reset pass without showing that the
  // velocity was kept.
  ASSERT_NE(reset.lastVelocity(), 0) << "the touch has a velocity to keep";
  reset.reset();
  EXPECT_TRUE(reset.fingerPresent());
  EXPECT_EQ(reset.lastVelocity(), kept.lastVelocity());

  NAVReport withReset{}, without{}, fromNothing{};
  reset.run(*batchOf({lines.begin() + half, lines.end()}, 1300), withReset);
  kept.run(*batchOf({lines.begin() + half, lines.end()}, 1300), without);
  // Without the first batch the same lines start a new touch; this is the finger-down that the
  // other two must not report.
  fresh.run(*batchOf({lines.begin() + half, lines.end()}, 1300), fromNothing);
  const auto events = eventsOf(withReset), expected = eventsOf(without);
  ASSERT_EQ(events.size(), expected.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].code, expected[i].code) << i;
    EXPECT_EQ(events[i].value, expected[i].value) << i;
    EXPECT_EQ(events[i].time, expected[i].time) << i;
  }
  EXPECT_EQ(countOf(events, kNavFingerDown), 0) << "the same touch";
  EXPECT_EQ(countOf(events, kNavFingerUp), 1);
  EXPECT_EQ(reset.lastVelocity(), kept.lastVelocity());
  EXPECT_EQ(countOf(eventsOf(fromNothing), kNavFingerDown), 1);
}

// A batch of one finger-presence line whose 200 samples all read `level`.
std::unique_ptr<NAVInput> presenceBatch(uint8_t level) {
  // Tag bytes 0x01 0x01 and 3 in byte 2 mark a finger-presence line; the samples of all other
  // lines stay 0.
  std::vector<uint8_t> line(kNavLineBytes, 0);
  line[0] = line[1] = 0x01;
  line[2] = 3;
  std::fill(line.begin() + kFingerSampleFirst, line.begin() + kFingerSampleFirst + kFingerSamples, level);
  return batchOf(line);
}

// The running maximum is shared by the detectors given the same one (the
// service's units share the process's): a dim line that is no finger to a
// fresh maximum of 128 (threshold 89) is a finger after another detector of
// the same maximum saw the sensor read 220 (threshold 154).
TEST(NavMotionDetector, DetectorsSharingTheRunningMaximumShareTheThreshold) {
  struct Case {
    const char* name;
    bool shared;
    uint8_t maximumAfter;
    bool finger;
  };
  const Case cases[] = {{"shared", true, 220, true}, {"own", false, kRunningMaximumStart, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh atomic, so the maximum raised in one case does not carry into the
    // next.
    std::atomic<uint8_t> maximum{kRunningMaximumStart};
    {
      // The inner scope ends this detector before the second one is built, as an unplug and replug
      // would.
      NAV_MotionDetector unplugged(&maximum);
      NAVReport report{};
      EXPECT_FALSE(unplugged.run(*presenceBatch(220), report)) << "the sensor's free level";
    }
    // The 220 the first detector saw stays in the atomic after that detector is gone.
    EXPECT_EQ(maximum.load(), 220);
    // Given nullptr, the detector starts from kRunningMaximumStart instead of the shared value.
    NAV_MotionDetector replugged(c.shared ? &maximum : nullptr);
    EXPECT_EQ(replugged.runningMaximum(), c.maximumAfter);
    NAVReport report{};
    EXPECT_EQ(replugged.run(*presenceBatch(120), report), c.finger);
    EXPECT_EQ(countOf(eventsOf(report), kNavFingerDown), c.finger ? 1 : 0);
    // A sample of 120 is below 220, so it does not raise the maximum, and the detector given
    // nullptr does not write the atomic.
    EXPECT_EQ(maximum.load(), 220) << "never lowered";
  }
  // Every call returns the same object, so all detectors built on it share one maximum.
  EXPECT_EQ(&processRunningMaximum(), &processRunningMaximum());
}

TEST(NavMotionDetector, ABatchWithoutFingerPresenceLinesHasOnlyItsFrameEvents) {
  std::vector<uint8_t> lines(size_t{kNavLinesPerRead} * kNavLineBytes, 128);
  // Byte 1 is 0xFE and byte 0 is 128, so no line carries the 0x01 0x01 presence tag.
  for (size_t j = 0; j < kNavLinesPerRead; ++j) lines[j * kNavLineBytes + 1] = 0xFE;
  auto input = batchOf(lines, 500);
  NAV_MotionDetector detector;
  NAVReport report{};
  detector.run(*input, report);
  const auto events = eventsOf(report);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].code, kNavFirst);
  EXPECT_EQ(events[1].code, kNavEnd);
  // The end time traced through the formula: (1000 + 255) / 2 + 1 = 627 + 1 = 628, using integer
  // division.
  EXPECT_EQ(events[1].time, (2u * 500 + 255) / 2 + 1);
}

TEST(NavMotionDetector, AMalformedByteCountStaysInsideTheBatch) {
  auto input = batchOf(zyndriver::navSwipeLines({}));
  // A byte count far beyond the lines array; the detector must still finish with an ok status.
  input->cbRead = 0xFFFFFFFFu;
  NAV_MotionDetector detector;
  NAVReport report{};
  detector.run(*input, report);
  EXPECT_EQ(report.status, kNavStatusOk);
}

TEST(NavTagRepair, AFingerLineDeliveredOneLineLateGetsItsTagBack) {
  std::vector<uint8_t> lines(3 * kNavLineBytes, 128);
  auto line = [&](int j) { return lines.data() + j * kNavLineBytes; };
  // Bytes 2 and 3 hold a little-endian stamp, here 100.
  line(0)[0] = 0x01, line(0)[1] = 0xFE, line(0)[2] = 100, line(0)[3] = 0;  // image, stamp 100
  line(1)[0] = 0x01, line(1)[1] = 0x01, line(1)[2] = 3;                    // tagged, but image data
  std::fill(line(2) + 4, line(2) + 207, 250);                               // finger data, untagged
  std::fill(line(2) + 207, line(2) + 271, 0);
  line(2)[0] = 0x01, line(2)[1] = 0xFE, line(2)[2] = 0x2C, line(2)[3] = 0x01;  // stamp 300
  EXPECT_EQ(fixAltSpoofTags(lines.data(), 3), 1);
  EXPECT_FALSE(isFingerPresenceLine(line(1)));
  EXPECT_EQ(line(1)[1], 0xFE);
  EXPECT_EQ(line(1)[2] | (line(1)[3] << 8), 200) << "the mean of its neighbours' stamps";
  EXPECT_TRUE(isFingerPresenceLine(line(2)));
  EXPECT_EQ(line(2)[2], 3);
  // A well-formed batch is left alone.
  auto swipe = zyndriver::navSwipeLines({});
  // The count is the number of whole lines, and a generated swipe needs no repair.
  EXPECT_EQ(fixAltSpoofTags(swipe.data(), static_cast<uint32_t>(swipe.size() / kNavLineBytes)), 0);
}

TEST(NavRecordFifo, AFullFifoKeepsTheNewestRecords) {
  RecordFifo fifo(sizeof(NAVReport), kNavReportFifoRecords);
  EXPECT_EQ(fifo.bytes().size(), kNavMailBoxBytes);
  NAVReport report{};
  for (uint32_t i = 0; i < 25; ++i) {
    report.unit = i;
    // The test expects 21 records to fit; each of the last four enqueues reports an overflow.
    EXPECT_EQ(fifo.enqueue(&report), i < 21 ? RecordFifo::kOk : RecordFifo::kOverflow) << i;
  }
  EXPECT_EQ(fifo.count(), 21u);
  // After the overflows, units 0..3 are gone and 4..24 come out in order, so an overflow drops the
  // oldest records.
  for (uint32_t i = 4; i < 25; ++i) {
    ASSERT_EQ(fifo.dequeue(&report), RecordFifo::kOk);
    EXPECT_EQ(report.unit, i);
  }
  EXPECT_EQ(fifo.dequeue(&report), RecordFifo::kEmpty);
}

TEST(NavRecordFifo, ABlockThatDoesNotDescribeTheFifoIsRefused) {
  RecordFifo good(8, 4);
  const uint8_t record[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  good.enqueue(record);
  good.enqueue(record);
  // A snapshot of a valid block holding two records; each case below damages one copy of it.
  const std::vector<uint8_t> valid(good.bytes().begin(), good.bytes().end());
  struct Case {
    const char* name;
    size_t word;  // header word to change (6: the block's length instead)
    uint32_t value;
  };
  // The header words are 4 bytes each, in this order: write index, read index, count, buffer size,
  // record size and capacity. A write index of 4 is out of range for a capacity of 4.
  const Case cases[] = {{"write index out of range", 0, 4}, {"read index out of range", 1, 9},
                        {"count above capacity", 2, 5},    {"indexes disagree with count", 2, 1},
                        {"buffer size", 3, 64},            {"record size", 4, 16},
                        {"capacity", 5, 8},                {"short block", 6, 0}};
  for (const Case& c : cases) {
    std::vector<uint8_t> block = valid;
    // Word 6 is not a header word: it stands for a block one byte shorter than the valid one.
    if (c.word == 6) {
      block.resize(block.size() - 1);
    } else {
      std::memcpy(block.data() + c.word * 4, &c.value, 4);
    }
    RecordFifo fifo(8, 4);
    // The FIFO holds one record before the load, so the check after it shows what a refused load
    // does to existing contents.
    fifo.enqueue(record);
    EXPECT_FALSE(fifo.load(block)) << c.name;
    // A refused block leaves the FIFO empty instead of keeping its earlier record.
    EXPECT_EQ(fifo.count(), 0u) << c.name;
  }
  RecordFifo fifo(8, 4);
  EXPECT_TRUE(fifo.load(valid));
  EXPECT_EQ(fifo.count(), 2u);
}

}  // namespace
}  // namespace zynsvc::nav
