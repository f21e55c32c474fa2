// Mouse emulation of one unit (see the header).
#include "mouse_emulation.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "nav_mail.h"
#include "plat/clock.h"
#include "sensor.h"
#include "vutil/vshared.h"
#include "vutil/vtrace.h"

namespace zynsvc::nav {

using vutil::kChMouse;
using vutil::kError;
using vutil::tracef;

namespace {

constexpr int32_t kStatusPrintReady = 103;
constexpr uint32_t kSensorLockMs = 1000;

// Threads of each kind running in the process.
std::atomic<int> gPumpThreads{0}, gSignalThreads{0};

struct Counted {
  std::atomic<int>& count;
  Counted(std::atomic<int>& c, const char* name) : count(c) {
    if (++count > 1) tracef(kChMouse, false, "%s > 1", name);
  }
  ~Counted() { --count; }
};

}  // namespace

// One run of the emulation: its threads, events and queue. A run that was told
// to stop may still be ending while the next one begins; the next one's pump
// waits for it before it reads.
struct MouseEmulation::Shared {
  Shared(MouseEmulationUnit u, std::shared_ptr<std::atomic<uint32_t>> sent, std::shared_ptr<Shared> before)
      : unit(std::move(u)), reportsSent(std::move(sent)), previous(std::move(before)) {}

  MouseEmulationUnit unit;
  std::atomic<bool> pumpRunning{false}, signalRunning{false}, destroying{false};
  plat::Event inputSignal = plat::Event::Create("", true, false);
  plat::Event pumpDeath = plat::Event::Create("", true, false);
  plat::Event signalDeath = plat::Event::Create("", true, false);
  plat::Event pumpDone = plat::Event::Create("", true, true);
  plat::Event signalDone = plat::Event::Create("", true, true);
  std::mutex fifoLock;
  RecordFifo inputFifo{sizeof(NAVInput), kNavInputFifoRecords};
  std::shared_ptr<vutil::VLetterBox> collector;
  NavReportMailer mailer;
  NAV_MotionDetector& detector = *unit.detector;
  std::shared_ptr<std::atomic<uint32_t>> reportsSent;
  // The run before this one, until this run's pump has seen it end (only the
  // pump touches it).
  std::shared_ptr<Shared> previous;

  // Orders the pump's end with a stop: whichever comes second ends the
  // signal thread.
  std::mutex endLock;
  bool pumpEnded = false;
  void endSignalThread() {
    signalRunning = false;
    signalDeath.Set();
  }

  bool ended() const {
    return plat::Wait(pumpDone, 0) == plat::WaitStatus::Signaled &&
           plat::Wait(signalDone, 0) == plat::WaitStatus::Signaled;
  }

  // Sleeps, or less when the death event comes; true when it came.
  static bool sleepOrDie(const plat::Event& death, uint32_t ms) {
    return plat::Wait(death, ms) == plat::WaitStatus::Signaled;
  }

  // Waits until the sensor is calibrated, in steps, for a limited time.
  bool waitCalibrated(const plat::Event& death) {
    for (uint32_t waited = 0; waited < kCalibrationWaitMs; waited += kCalibrationStepMs) {
      Sensor* sensor = unit.sensor ? unit.sensor() : nullptr;
      if (sensor && !sensor->isCalibrating()) return true;
      if (sleepOrDie(death, kCalibrationStepMs)) return false;
    }
    return true;
  }

  void sendReport(NAVReport& report) {
    if (mailer.send(report)) ++*reportsSent;
  }

  // The run before ends first: its pump gives the sensor back and its signal
  // thread sends its abort report before this run reads. False when this run
  // was stopped meanwhile.
  bool awaitPrevious() {
    const std::shared_ptr<Shared> before = std::move(previous);
    if (!before) return true;
    for (const plat::Event* done : {&before->pumpDone, &before->signalDone}) {
      const plat::WaitResult woke = plat::WaitAny({done, &pumpDeath}, kNavThreadEndWaitMs);
      if (woke.status == plat::WaitStatus::Signaled && woke.index == 1) return false;
      if (woke.status != plat::WaitStatus::Signaled)
        tracef(kChMouse | kError, false, "MouseEmulation(%u): the run before did not end, this one goes on", unit.unit);
    }
    return true;
  }

  // A report of one event between the frame event and the end.
  void sendNotice(uint16_t code) {
    NAVReport report{};
    const uint32_t now = plat::TickCount();
    report.unit = unit.unit;
    report.status = kNavStatusOk;
    report.events[0] = {kNavFirst, 0, now};
    report.events[1] = {code, 0, now};
    report.events[2] = {kNavEnd, 0, now};
    sendReport(report);
  }

  bool fingerIn(const NAVInput& batch) const {
    const uint32_t lines = std::min(batch.cbRead / kNavLineBytes, kNavInputLines);
    for (uint32_t j = 0; j < lines; ++j) {
      const uint8_t* line = batch.lines + size_t{j} * kNavLineBytes;
      if (isFingerPresenceLine(line) && testFingerLine(line, detector.runningMaximum()).finger) return true;
    }
    return false;
  }

  void dataPump();
  void signalThread();
};

void MouseEmulation::Shared::dataPump() {
  Counted counted(gPumpThreads, "dpthreads");
  bool tookSensor = false;
  try {
    auto batch = std::make_unique<NAVInput>();
    std::memset(batch.get(), 0, sizeof(NAVInput));
    if (awaitPrevious() && waitCalibrated(pumpDeath)) {
      detector.reset();
      if (unit.takeSensor) unit.takeSensor();
      tookSensor = true;
      // The print-read worker is done once the sensor mutex comes free; the
      // wait is bounded, as a stop may come from a holder of that mutex.
      vutil::VLocker once(unit.sensorMutex);
      once.lock(kSensorLockMs);
    }
    while (tookSensor && pumpRunning && plat::Wait(pumpDeath, 0) != plat::WaitStatus::Signaled) {
      Sensor* sensor = unit.sensor ? unit.sensor() : nullptr;
      if (!sensor) {
        tracef(kChMouse | kError, false, "MouseEmulationDataPumpThread: Sensor Lost ! Stop Thread !");
        break;
      }
      if (sensor->isCalibrating()) {
        sleepOrDie(pumpDeath, kRetrySleepMs);
        continue;
      }
      const uint32_t tick = plat::TickCount();
      vutil::VLocker sensorLock(unit.sensorMutex);
      if (unit.sensorMutex && !sensorLock.lock(kSensorLockMs)) {
        sleepOrDie(pumpDeath, kRetrySleepMs);
        continue;
      }
      int32_t status = 0;
      const uint32_t room = kNavLinesPerRead * kNavLineBytes;
      const uint32_t bytes = sensor->bulkRead(batch->lines, room, kNavReadTimeoutMs, 0, 0, &status,
                                              kNavLinesPerRead, 0, 1, 1, 1, 1, 0);
      sensorLock.unlock();
      if (status != kStatusPrintReady || bytes == 0) {
        sleepOrDie(pumpDeath, kRetrySleepMs);
        continue;
      }
      batch->unit = unit.unit;
      batch->tickCount = tick;
      batch->linesPerRead = kNavLinesPerRead;
      batch->cbRead = std::min(bytes, room) / kNavLineBytes * kNavLineBytes;
      std::memset(batch->reserved + sizeof batch->reserved - 32, 0, 32);
      if (unit.swipeDirection == 1) {
        const uint32_t lines = batch->cbRead / kNavLineBytes;
        for (uint32_t i = 0; i < lines / 2; ++i)
          std::swap_ranges(batch->lines + size_t{i} * kNavLineBytes, batch->lines + size_t{i + 1} * kNavLineBytes,
                           batch->lines + size_t{lines - 1 - i} * kNavLineBytes);
      }
      bool queued;
      {
        std::lock_guard guard(fifoLock);
        if (collector) collector->append(batch.get());
        const auto result = inputFifo.enqueue(batch.get());
        if (result == RecordFifo::kOverflow)
          tracef(kChMouse, false, "MouseEmulationDataPumpThread: NAVInputFIFO OVERFLOW, the oldest batch dropped");
        queued = result != RecordFifo::kEmpty;
      }
      if (queued) inputSignal.Set();
      if (!fingerIn(*batch)) sleepOrDie(pumpDeath, kIdleSleepMs);
    }
  } catch (...) {
    tracef(kChMouse | kError, false, "MouseEmulationDataPumpThread: caught exception");
  }
  if (tookSensor && !destroying && unit.giveBackSensor) unit.giveBackSensor();
  {
    std::lock_guard guard(endLock);
    pumpEnded = true;
    // Stopped: the signal thread sends the abort report, after the sensor
    // went back, and ends. (A pump that lost its sensor leaves it to the stop.)
    if (!pumpRunning) endSignalThread();
  }
  pumpDone.Set();
}

void MouseEmulation::Shared::signalThread() {
  Counted counted(gSignalThreads, "signthreads");
  int64_t frames = 0, fingerFrames = 0;
  double detectorMs = 0;
  try {
    if (!waitCalibrated(signalDeath)) {
      signalDeath.Reset();
      sendNotice(kNavAborted);
      signalDone.Set();
      return;
    }
    auto batch = std::make_unique<NAVInput>();
    auto report = std::make_unique<NAVReport>();
    std::memset(batch.get(), 0, sizeof(NAVInput));
    std::memset(report.get(), 0, sizeof(NAVReport));
    batch->unit = report->unit = unit.unit;
    bool first = true;
    // Every way out of the loop sends the abort report.
    for (;;) {
      if (!signalRunning) {
        sendNotice(kNavAborted);
        break;
      }
      const plat::WaitResult woke = plat::WaitAny({&inputSignal, &signalDeath});
      if (woke.status != plat::WaitStatus::Signaled || woke.index == 1) {
        signalDeath.Reset();
        sendNotice(kNavAborted);
        break;
      }
      inputSignal.Reset();
      if (!signalRunning) {
        sendNotice(kNavAborted);
        break;
      }
      if (first) {
        // The first batch waits for the next signal: the start report goes alone.
        first = false;
        sendNotice(kNavStarted);
        continue;
      }
      // Every batch queued so far, so that signals that came together lose none.
      for (;;) {
        bool got;
        {
          std::lock_guard guard(fifoLock);
          got = inputFifo.dequeue(batch.get()) == RecordFifo::kOk;
        }
        if (!got) break;
        if (batch->cbRead == 0) continue;
        std::memset(report->events, 0, sizeof report->events);
        report->unit = unit.unit;
        const auto began = std::chrono::steady_clock::now();
        fingerFrames += detector.run(*batch, *report) ? 1 : 0;
        detectorMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        ++frames;
        sendReport(*report);
      }
    }
  } catch (...) {
    tracef(kChMouse | kError, false, "zynsvc::MouseEmulationSignalThread: caught exception");
  }
  tracef(kChMouse, false,
         "zynsvc::MouseEmulationSignalThread: AVERAGE: %05.2lf ms %lld frames (%05.2lf %lu finger-on frames) in "
         "NAV_MotionDetector()",
         frames ? detectorMs / static_cast<double>(frames) : 0.0, static_cast<long long>(frames),
         frames ? 100.0 * static_cast<double>(fingerFrames) / static_cast<double>(frames) : 0.0,
         static_cast<unsigned long>(fingerFrames));
  signalDone.Set();
}

namespace {
MouseEmulationUnit withDetector(MouseEmulationUnit unit) {
  if (!unit.detector) unit.detector = std::make_shared<NAV_MotionDetector>(&processRunningMaximum());
  return unit;
}
}  // namespace

MouseEmulation::MouseEmulation(MouseEmulationUnit unit)
    : unit_(withDetector(std::move(unit))), shared_(std::make_shared<Shared>(unit_, reportsSent_, nullptr)) {}

MouseEmulation::~MouseEmulation() {
  leaving_.push_back({shared_, std::move(pump_), std::move(signal_)});
  for (Run& run : leaving_) {
    run.shared->destroying = true;
    tellStop(*run.shared);
  }
  for (Run& run : leaving_) {
    endThread(run, run.pump, run.shared->pumpDone);
    endThread(run, run.signal, run.shared->signalDone);
  }
}

bool MouseEmulation::running() const { return shared_->pumpRunning; }

uint32_t MouseEmulation::reportsSent() const { return *reportsSent_; }

bool MouseEmulation::start(bool dataCollector) {
  tellStop(*shared_);
  reap();
  // A fresh run with events and a queue of its own: the threads of the one
  // before may still be ending, and nobody waits for them here.
  const std::shared_ptr<Shared> before = shared_->ended() ? nullptr : shared_;
  if (pump_.joinable() || signal_.joinable()) leaving_.push_back({shared_, std::move(pump_), std::move(signal_)});
  shared_ = std::make_shared<Shared>(unit_, reportsSent_, before);
  Shared& s = *shared_;
  if (dataCollector)
    s.collector =
        std::make_shared<vutil::VLetterBox>(kDataCollectorName, static_cast<int32_t>(sizeof(NAVInput)), kCollectorSlots);
  s.mailer.clear();
  const std::string unit = std::to_string(unit_.unit);
  s.signalDone.Reset();
  s.signalRunning = true;
  if (!vutil::startThread(signal_, "mouse signal " + unit, [shared = shared_] { shared->signalThread(); })) {
    s.signalRunning = false;
    s.signalDone.Set();
    return false;
  }
  s.pumpDone.Reset();
  s.pumpRunning = true;
  if (!vutil::startThread(pump_, "mouse pump " + unit, [shared = shared_] { shared->dataPump(); })) {
    // As a pump that ended at once and was stopped: the signal thread sends
    // the abort report and ends.
    {
      std::lock_guard guard(s.endLock);
      s.pumpEnded = true;
    }
    tellStop(s);
    s.pumpDone.Set();
    return false;
  }
  return true;
}

void MouseEmulation::tellStop(Shared& s) {
  {
    std::lock_guard guard(s.endLock);
    s.pumpRunning = false;
    s.pumpDeath.Set();
    if (s.pumpEnded) s.endSignalThread();
  }
  std::lock_guard guard(s.fifoLock);
  s.collector.reset();
}

void MouseEmulation::stop() {
  tellStop(*shared_);
  reap();
}

void MouseEmulation::reap() {
  std::erase_if(leaving_, [](Run& run) {
    if (!run.shared->ended()) return false;
    if (run.pump.joinable()) run.pump.join();
    if (run.signal.joinable()) run.signal.join();
    return true;
  });
}

void MouseEmulation::endThread(Run& run, std::thread& thread, const plat::Event& done) {
  if (!thread.joinable()) return;
  if (plat::Wait(done, kNavThreadEndWaitMs) == plat::WaitStatus::Signaled) {
    thread.join();
  } else {
    // It keeps its own reference to everything it uses.
    tracef(kChMouse | kError, false, "MouseEmulation(%u): a thread did not end, left behind", run.shared->unit.unit);
    thread.detach();
  }
}

}  // namespace zynsvc::nav
