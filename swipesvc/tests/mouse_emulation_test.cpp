// Mouse emulation against the simulated sensor, through the real transport
// library and the simulated bus: scripted swipes come out of the mouse mail
// box as reports and move the recorded pointer; two units emulating at once
// keep their events apart; concurrent merges into the box lose no report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "mouse_emulation.h"
#include "nav_mail.h"
#include "nav_pointer.h"
#include "plat/clock.h"
#include "plat/devices.h"
#include "plat/pointer.h"
#include "plat/sync.h"
#include "refused_threads.h"
#include "test_support.h"
#include "vutil/vshared.h"
#include "zyn101_sensor.h"
#include "zyndriver/swipe_sensor.h"

namespace zynsvc::nav {
namespace {

// One simulated unit: its sensor on the bus, its driver and its emulation.
struct Unit {
  Unit(uint32_t number, const std::string& test) : path("\\\\?\\zynsim#nav_" + test + "_" + std::to_string(number)) {
    bus = zyndriver::plugSensor(path, "Ostrel Sensor");
    sim = zyndriver::SimulatedSwipeSensor::attach(bus);
    sim->setNavScript(script);
    driver = std::make_unique<zyn101Sensor_zynsvc>(nullptr, "zynusb.DLL", "Ostrel Sensor", path, number);
    int32_t status = 0;
    opened = driver->open(&status, number, false, false);
    MouseEmulationUnit host;
    host.unit = number;
    host.sensor = [this]() -> Sensor* {
      if (std::this_thread::get_id() == pump.load()) awaitTurn();
      return gone ? nullptr : driver.get();
    };
    host.sensorMutex = &sensorMutex;
    host.takeSensor = [this] {
      pump = std::this_thread::get_id();
      ++taken;
    };
    host.giveBackSensor = [this] { ++givenBack; };
    emulation = std::make_unique<MouseEmulation>(host);
    emulating = emulation.get();
  }
  ~Unit() {
    paced = false;
    emulation.reset();
    driver.reset();
    plat::SimulatedBus::Unplug(path);
  }

  std::string path;
  std::shared_ptr<zyndriver::SimulatedDriver> bus;
  std::shared_ptr<zyndriver::SimulatedSwipeSensor> sim;
  std::shared_ptr<zyndriver::NavSwipeScript> script = std::make_shared<zyndriver::NavSwipeScript>();
  std::unique_ptr<zyn101Sensor_zynsvc> driver;
  bool opened = false;
  vutil::VMutex sensorMutex;
  std::atomic<bool> gone{false};
  std::atomic<int> taken{0}, givenBack{0};
  std::unique_ptr<MouseEmulation> emulation;

  // From now on the pump reads only once the signal thread has reported every
  // batch of the script read before but the last, the outside reader has
  // `taken` every report of the unit sent but the last, and `go` (when given)
  // is set: neither the batch queue nor the mail box ever overflows, however
  // loaded the machine. (Either drops its oldest record when full, as a
  // real-time pointer must: a swipe whose first batch was dropped leaves a
  // short touch without motion, a click.) `taken` and `go` outlive the unit.
  void pace(std::function<size_t()> taken, const std::atomic<bool>* go = nullptr) {
    reportsTaken = std::move(taken);
    goAhead = go;
    scriptLines = script->pendingLines();
    paced = true;
  }

 private:
  // Runs on the pump before each of its reads (it took the sensor first).
  void awaitTurn() {
    while (paced) {
      const size_t reads = (scriptLines - script->pendingLines() + kNavLinesPerRead - 1) / kNavLinesPerRead;
      const size_t sent = emulating->reportsSent();
      if ((!goAhead || *goAhead) && sent >= reads && reportsTaken() + 1 >= sent) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::atomic<std::thread::id> pump{};
  std::atomic<bool> paced{false};
  std::function<size_t()> reportsTaken;
  const std::atomic<bool>* goAhead = nullptr;
  size_t scriptLines = 0;
  MouseEmulation* emulating = nullptr;  // alive until its threads have ended
};

// Everything the outside reader took from the box, by unit.
class Collected {
 public:
  void add(const NAVReport& r) {
    std::lock_guard lock(m_);
    reports_.push_back(r);
  }
  std::vector<NAVReport> of(uint32_t unit) const {
    std::lock_guard lock(m_);
    std::vector<NAVReport> out;
    for (const auto& r : reports_)
      if (r.unit == unit) out.push_back(r);
    return out;
  }
  size_t size() const {
    std::lock_guard lock(m_);
    return reports_.size();
  }

 private:
  mutable std::mutex m_;
  std::vector<NAVReport> reports_;
};

int countCode(const std::vector<NAVReport>& reports, uint16_t code) {
  int n = 0;
  for (const auto& r : reports)
    for (const auto& e : r.events) {
      n += e.code == code;
      if (e.code == kNavEnd) break;
    }
  return n;
}

long velocitySum(const std::vector<NAVReport>& reports) {
  long sum = 0;
  for (const auto& r : reports)
    for (const auto& e : r.events) {
      if (e.code == kNavVelocity) sum += e.value;
      if (e.code == kNavEnd) break;
    }
  return sum;
}

// Waits (generously: the machine may be loaded) until `done` holds.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class MouseEmulationTest : public vutil::testing::PrivateRoot {
 protected:
  std::string testName() const { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
};

TEST_F(MouseEmulationTest, AScriptedSwipeMovesThePointerAndAStopIsReported) {
  processRunningMaximum().store(kRunningMaximumStart);
  Collected collected;
  Unit unit(0, testName());
  ASSERT_TRUE(unit.opened);
  zyndriver::NavSwipe down;
  down.rowsPerLine = 1.5;
  down.idleBefore = down.idleAfter = 300;
  unit.script->add(down);
  unit.script->add(down);
  unit.pace([&] { return collected.of(0).size(); });
  plat::RecordingPointer pointer;
  NavPointer nav(pointer, NavPointerSettings{});
  NavMailboxReader reader([&](const NAVReport& r) {
    collected.add(r);
    nav.apply(r);
  });

  unit.emulation->start(false);
  EXPECT_TRUE(unit.emulation->running());
  ASSERT_TRUE(eventually([&] {
    return unit.script->pendingLines() == 0 && countCode(collected.of(0), kNavFingerUp) >= 1 &&
           !pointer.Events().empty();
  }));
  unit.emulation->stop();
  EXPECT_FALSE(unit.emulation->running());
  ASSERT_TRUE(eventually([&] { return countCode(collected.of(0), kNavAborted) == 1; }));

  const auto reports = collected.of(0);
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front().events[1].code, kNavStarted) << "the start report comes first, alone";
  EXPECT_EQ(reports.back().events[1].code, kNavAborted);
  EXPECT_GE(countCode(reports, kNavFingerDown), 1);
  EXPECT_LE(countCode(reports, kNavFingerDown), 2);
  EXPECT_GT(velocitySum(reports), 0) << "a downward swipe";
  long dy = 0;
  for (const auto& e : pointer.Events()) {
    EXPECT_EQ(e.flags, plat::MOUSEEVENTF_MOVE);
    dy += e.dy;
  }
  EXPECT_GT(dy, 0) << "the pointer went down";
  EXPECT_EQ(unit.taken, 1);
  EXPECT_EQ(unit.givenBack, 1) << "client print reads resume after the stop";
  // The pump asked for lines in the pointing-device mode: the line-status option set.
  bool navRead = false;
  for (const auto& r : unit.bus->requests())
    if (r.code == IOCTL_BULK_WRITE && r.data.size() == 14 && r.data[4] == 3) navRead |= r.data[12] == 1;
  EXPECT_TRUE(navRead);
  // The unit's detector raised the process's running maximum to the sensor's
  // free level; a unit plugged in later starts from there.
  EXPECT_EQ(processRunningMaximum().load(), 220);
}

TEST_F(MouseEmulationTest, TwoUnitsEmulatingAtOnceKeepTheirEventsApart) {
  Collected collected;
  // A start empties the mail box: neither unit reads before both started.
  std::atomic<bool> bothStarted{false};
  Unit first(0, testName()), second(1, testName());
  ASSERT_TRUE(first.opened);
  ASSERT_TRUE(second.opened);
  zyndriver::NavSwipe down, up;
  down.rowsPerLine = 1.5;
  up.rowsPerLine = -1.5;
  down.idleBefore = down.idleAfter = up.idleBefore = up.idleAfter = 300;
  for (int i = 0; i < 3; ++i) {
    first.script->add(down);
    second.script->add(up);
  }
  first.pace([&] { return collected.of(0).size(); }, &bothStarted);
  second.pace([&] { return collected.of(1).size(); }, &bothStarted);
  NavMailboxReader reader([&](const NAVReport& r) { collected.add(r); });
  first.emulation->start(false);
  second.emulation->start(false);
  bothStarted = true;
  ASSERT_TRUE(eventually([&] {
    return first.script->pendingLines() == 0 && second.script->pendingLines() == 0 &&
           countCode(collected.of(0), kNavFingerUp) >= 1 && countCode(collected.of(1), kNavFingerUp) >= 1;
  })) << "finger-up events " << countCode(collected.of(0), kNavFingerUp) << " and "
      << countCode(collected.of(1), kNavFingerUp) << ", finger-down events " << countCode(collected.of(0), kNavFingerDown)
      << " and " << countCode(collected.of(1), kNavFingerDown) << ", lines left " << first.script->pendingLines()
      << " and " << second.script->pendingLines();
  first.emulation->stop();
  // One unit's stop leaves the other running.
  EXPECT_TRUE(second.emulation->running());
  second.emulation->stop();
  ASSERT_TRUE(eventually([&] {
    return countCode(collected.of(0), kNavAborted) == 1 && countCode(collected.of(1), kNavAborted) == 1;
  }));
  // Each unit saw its own gestures only (none beyond its three), in its own direction.
  EXPECT_LE(countCode(collected.of(0), kNavFingerDown), 3);
  EXPECT_LE(countCode(collected.of(1), kNavFingerDown), 3);
  EXPECT_GT(velocitySum(collected.of(0)), 0);
  EXPECT_LT(velocitySum(collected.of(1)), 0);
  EXPECT_EQ(collected.size(), size_t{first.emulation->reportsSent() + second.emulation->reportsSent()})
      << "every report reached the reader";
}

TEST_F(MouseEmulationTest, ALostSensorEndsThePumpAndAStopStillReportsTheAbort) {
  Unit unit(0, testName());
  ASSERT_TRUE(unit.opened);
  Collected collected;
  NavMailboxReader reader([&](const NAVReport& r) { collected.add(r); });
  unit.emulation->start(false);
  ASSERT_TRUE(eventually([&] { return countCode(collected.of(0), kNavStarted) == 1; }));
  unit.gone = true;
  ASSERT_TRUE(eventually([&] { return unit.givenBack == 1; })) << "the pump ends and gives the sensor back";
  unit.emulation->stop();
  ASSERT_TRUE(eventually([&] { return countCode(collected.of(0), kNavAborted) == 1; }));
  EXPECT_EQ(countCode(collected.of(0), kNavFingerDown), 0);
}

// A run that misses either of its threads runs nothing and takes no sensor;
// one whose signal thread started ends it with the abort report. The next
// start, with threads, runs.
TEST_F(MouseEmulationTest, ARunWithoutItsThreadsRunsNothingAndTheNextStartRuns) {
  Unit unit(0, testName());
  ASSERT_TRUE(unit.opened);
  Collected collected;
  NavMailboxReader reader([&](const NAVReport& r) { collected.add(r); });
  {
    vutil::testing::RefusedThreads threads;
    threads.refuse("mouse signal 0");
    EXPECT_FALSE(unit.emulation->start(false));
    EXPECT_FALSE(unit.emulation->running());
    threads.refuse("mouse pump 0");
    EXPECT_FALSE(unit.emulation->start(false));
    EXPECT_FALSE(unit.emulation->running());
    EXPECT_EQ(threads.refusals(), 2);
    ASSERT_TRUE(eventually([&] { return countCode(collected.of(0), kNavAborted) == 1; }))
        << "the signal thread without its pump ends";
  }
  EXPECT_EQ(unit.taken, 0);
  EXPECT_TRUE(unit.emulation->start(false));
  EXPECT_TRUE(unit.emulation->running());
  ASSERT_TRUE(eventually([&] { return countCode(collected.of(0), kNavStarted) == 1; }));
  unit.emulation->stop();
  ASSERT_TRUE(eventually([&] { return countCode(collected.of(0), kNavAborted) == 2; }));
  EXPECT_EQ(unit.givenBack, 1);
}

TEST_F(MouseEmulationTest, WithSwipeDirectionOneABatchStartsWithTheLastLineRead) {
  // The simulated sensor stamps image line i of a read with i x 28; every
  // eighth line (7, 15, ...) is a finger-presence line without a stamp.
  struct Case {
    uint32_t direction;
    uint32_t firstImageLine, lastImageLine;
    uint16_t firstStamp, lastStamp;
  };
  const Case cases[] = {{0, 0, 254, 0, 254 * 28}, {1, 1, 255, 254 * 28, 0}};
  for (const Case& c : cases) {
    Unit unit(0, testName() + std::to_string(c.direction));
    ASSERT_TRUE(unit.opened);
    MouseEmulationUnit host;
    host.unit = 0;
    host.sensor = [&]() -> Sensor* { return unit.driver.get(); };
    host.sensorMutex = &unit.sensorMutex;
    host.swipeDirection = c.direction;
    unit.emulation = std::make_unique<MouseEmulation>(host);
    // The data collector sees every batch as the pump queued it.
    unit.emulation->start(true);
    vutil::VLetterBox collector(kDataCollectorName, static_cast<int32_t>(sizeof(NAVInput)), kCollectorSlots);
    ASSERT_TRUE(eventually([&] { return collector.fillCount() >= 1; })) << c.direction;
    auto batch = std::make_unique<NAVInput>();
    ASSERT_TRUE(collector.readSlot(0, batch.get()));
    unit.emulation->stop();
    EXPECT_EQ(batch->cbRead, kNavLinesPerRead * kNavLineBytes);
    EXPECT_EQ(batch->linesPerRead, kNavLinesPerRead);
    auto stamp = [&](uint32_t line) {
      const uint8_t* l = batch->lines + size_t{line} * kNavLineBytes;
      return static_cast<uint16_t>(l[2] | (l[3] << 8));
    };
    EXPECT_EQ(stamp(c.firstImageLine), c.firstStamp) << c.direction;
    EXPECT_EQ(stamp(c.lastImageLine), c.lastStamp) << c.direction;
  }
}

// The data collector keeps the batches of a run one after the other, not
// only the first.
TEST_F(MouseEmulationTest, TheDataCollectorKeepsBatchAfterBatch) {
  Unit unit(0, testName());
  ASSERT_TRUE(unit.opened);
  unit.emulation->start(true);
  vutil::VLetterBox collector(kDataCollectorName, static_cast<int32_t>(sizeof(NAVInput)), kCollectorSlots);
  const bool three = eventually([&] { return collector.fillCount() >= 3; });
  unit.emulation->stop();
  ASSERT_TRUE(three) << "batches collected: " << collector.fillCount();
  auto batch = std::make_unique<NAVInput>();
  uint32_t tick = 0;
  for (int32_t slot = 0; slot < 3; ++slot) {
    ASSERT_TRUE(collector.readSlot(slot, batch.get())) << slot;
    EXPECT_EQ(batch->cbRead, kNavLinesPerRead * kNavLineBytes) << slot;
    EXPECT_GE(batch->tickCount, tick) << "slot " << slot << " holds a later batch";
    tick = batch->tickCount;
  }
}

TEST_F(MouseEmulationTest, AStopFromTheHolderOfTheUnitLockEndsWithoutWaitingForTheThreads) {
  // A unit closed by its command worker stops its emulation while holding
  // the unit lock: the threads must not wait on that lock for good.
  Unit unit(0, testName());
  ASSERT_TRUE(unit.opened);
  // Held before the pump takes the sensor, and while it reads.
  ASSERT_TRUE(unit.sensorMutex.acquire());
  unit.emulation->start(false);
  ASSERT_TRUE(eventually([&] { return unit.taken == 1; }));
  const auto began = std::chrono::steady_clock::now();
  unit.emulation->stop();
  const auto took = std::chrono::steady_clock::now() - began;
  // The pump ends, and gives the sensor back, while the lock is still held.
  const bool ended = eventually([&] { return unit.givenBack == 1; });
  unit.sensorMutex.release();
  EXPECT_LT(took, std::chrono::seconds(kNavThreadEndWaitMs / 2000));
  EXPECT_TRUE(ended) << "the threads ended; none was left behind";
}

TEST_F(MouseEmulationTest, StopAndRestartReturnWhileARunStillEndsAndTheRunsFollowInOrder) {
  // The service's request thread starts and stops the emulation: it never
  // waits for a pump that cannot end yet, here one held while it takes the
  // sensor. The next run reads only after the one before has ended.
  Unit unit(0, testName());
  ASSERT_TRUE(unit.opened);
  plat::Event release = plat::Event::Create("", true, false);
  std::atomic<int> entered{0};
  MouseEmulationUnit host;
  host.unit = 0;
  host.sensor = [&]() -> Sensor* { return unit.driver.get(); };
  host.sensorMutex = &unit.sensorMutex;
  host.takeSensor = [&] {
    ++entered;
    plat::Wait(release, plat::kInfinite);
    ++unit.taken;
  };
  host.giveBackSensor = [&] { ++unit.givenBack; };
  unit.emulation = std::make_unique<MouseEmulation>(host);
  Collected collected;
  NavMailboxReader reader([&](const NAVReport& r) { collected.add(r); });

  unit.emulation->start(false);
  ASSERT_TRUE(eventually([&] { return entered == 1; }));
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    unit.emulation->stop();
    EXPECT_FALSE(unit.emulation->running());
    unit.emulation->start(false);
    returned = true;
  });
  // Far less than a thread-end wait: a caller that waited for the held pump
  // would still be waiting.
  bool returnedWhileHeld = false;
  for (int i = 0; i < 1500 && !(returnedWhileHeld = returned.load()); ++i) plat::Sleep(20);
  EXPECT_EQ(entered, 1) << "the second run waits for the first";
  release.Set();
  caller.join();
  EXPECT_TRUE(returnedWhileHeld);
  ASSERT_TRUE(eventually([&] { return countCode(collected.of(0), kNavStarted) == 1; }));
  unit.emulation->stop();
  ASSERT_TRUE(eventually([&] { return countCode(collected.of(0), kNavAborted) == 2; }));
  const auto reports = collected.of(0);
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[0].events[1].code, kNavAborted) << "the first run ends before the second begins";
  EXPECT_EQ(reports[1].events[1].code, kNavStarted);
  EXPECT_EQ(reports.back().events[1].code, kNavAborted);
  EXPECT_EQ(unit.taken, 2);
  EXPECT_EQ(unit.givenBack, 2);
}

// A start empties the mail box: reports the reader has not taken from an
// earlier run go, and the box then holds only what the new run sends.
TEST_F(MouseEmulationTest, AStartEmptiesTheMailBox) {
  Unit unit(0, testName());
  ASSERT_TRUE(unit.opened);
  {
    NavReportMailer earlier;
    NAVReport report{};
    report.unit = 3;
    report.status = kNavStatusOk;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(earlier.send(report));
  }
  unit.emulation->start(false);
  NavReportReader reader;
  std::vector<NAVReport> seen;
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : reader.take()) seen.push_back(r);
    return countCode(seen, kNavStarted) == 1;
  }));
  unit.emulation->stop();
  for (const auto& r : seen) EXPECT_EQ(r.unit, 0u) << "a report of the run before the start";
}

TEST_F(MouseEmulationTest, ConcurrentMergesIntoTheBoxLoseNoReport) {
  // Two units' mailers write at once with nobody reading: the box keeps
  // every report while it has room (21).
  for (int round = 0; round < 10; ++round) {
    {
      NavReportReader drain;
      drain.take();
    }
    NavReportMailer a, b;
    std::atomic<bool> go{false};
    auto sender = [&](NavReportMailer& mailer, uint32_t unit) {
      while (!go) std::this_thread::yield();
      NAVReport report{};
      report.unit = unit;
      for (int i = 0; i < 10; ++i) {
        report.events[0].time = static_cast<uint32_t>(i);
        EXPECT_TRUE(mailer.send(report));
      }
    };
    std::thread ta(sender, std::ref(a), 0u), tb(sender, std::ref(b), 1u);
    go = true;
    ta.join();
    tb.join();
    NavReportReader reader;
    const auto reports = reader.take();
    ASSERT_EQ(reports.size(), 20u) << "round " << round;
    uint32_t next[2] = {0, 0};
    for (const auto& r : reports) EXPECT_EQ(r.events[0].time, next[r.unit]++) << "in order per unit";
    EXPECT_TRUE(reader.take().empty());
  }
}

TEST_F(MouseEmulationTest, AKeptBackReportOrAForeignBoxIsHandledSafely) {
  NavReportMailer mailer;
  NAVReport report{};
  report.status = 1;
  EXPECT_FALSE(mailer.send(report)) << "not NAV_Status_OK: kept back";
  // Someone wrote garbage into the box: the next merge starts from an empty FIFO.
  {
    vutil::VMailBox box(kNavMailBoxName, kNavMailBoxBytes);
    std::vector<uint8_t> garbage(kNavMailBoxBytes, 0xA5);
    box.sendMail(garbage.data());
  }
  NavReportReader reader;
  EXPECT_TRUE(reader.take().empty());
  report.status = kNavStatusOk;
  report.unit = 5;
  EXPECT_TRUE(mailer.send(report));
  const auto reports = reader.take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].unit, 5u);
}

TEST(NavPointerTest, EventsBecomeMovesAndShortTouchesClicks) {
  plat::RecordingPointer pointer;
  NavPointer nav(pointer, NavPointerSettings{});
  auto report = [](uint32_t unit, std::vector<NAVEvent> events) {
    NAVReport r{};
    r.unit = unit;
    for (size_t i = 0; i < events.size(); ++i) r.events[i] = events[i];
    r.events[events.size()] = {kNavEnd, 0, 0};
    return r;
  };
  struct Case {
    const char* name;
    NAVReport report;
    std::vector<plat::PointerEvent> expected;
  };
  const uint32_t click = plat::MOUSEEVENTF_LEFTDOWN | plat::MOUSEEVENTF_LEFTUP;
  const Case cases[] = {
      {"velocity moves vertically", report(0, {{kNavVelocity, 400, 10}}), {{plat::MOUSEEVENTF_MOVE, 0, 100, 0, 0}}},
      {"position speed moves sideways", report(0, {{kNavPositionSpeed, -30, 10}}),
       {{plat::MOUSEEVENTF_MOVE, -30, 0, 0, 0}}},
      {"a huge velocity is one bounded step", report(0, {{kNavVelocity, -32768, 10}}),
       {{plat::MOUSEEVENTF_MOVE, 0, -kNavMaxStep, 0, 0}}},
      {"a short touch clicks", report(0, {{kNavFingerDown, 0, 100}, {kNavFingerUp, 0, 150}}), {{click, 0, 0, 0, 0}}},
      {"a long touch does not", report(0, {{kNavFingerDown, 0, 100}, {kNavFingerUp, 0, 400}}), {}},
      {"a touch that moved does not", report(0, {{kNavFingerDown, 0, 100}, {kNavVelocity, 40, 110}, {kNavFingerUp, 0, 120}}),
       {{plat::MOUSEEVENTF_MOVE, 0, 10, 0, 0}}},
      {"an up without a down does not", report(0, {{kNavFingerUp, 0, 120}}), {}},
  };
  for (const Case& c : cases) {
    pointer.Clear();
    nav.apply(c.report);
    const auto events = pointer.Events();
    ASSERT_EQ(events.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].flags, c.expected[i].flags) << c.name;
      EXPECT_EQ(events[i].dx, c.expected[i].dx) << c.name;
      EXPECT_EQ(events[i].dy, c.expected[i].dy) << c.name;
    }
  }
  // Touches are per unit: unit 1's finger-up does not end unit 0's touch.
  pointer.Clear();
  nav.apply(report(0, {{kNavFingerDown, 0, 100}}));
  nav.apply(report(1, {{kNavFingerDown, 0, 100}, {kNavVelocity, 400, 110}, {kNavFingerUp, 0, 120}}));
  nav.apply(report(0, {{kNavFingerUp, 0, 150}}));
  const auto events = pointer.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].flags, click);
}

}  // namespace
}  // namespace zynsvc::nav
