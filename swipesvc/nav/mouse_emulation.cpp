// Mouse emulation of one unit (see the header).
#include "mouse_emulation.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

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

struct MouseEmulation::Shared {
  explicit Shared(MouseEmulationUnit u) : unit(std::move(u)) {}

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
  NAV_MotionDetector detector{&processRunningMaximum()};
  std::atomic<uint32_t> reportsSent{0};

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
    if (mailer.send(report)) ++reportsSent;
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
    if (waitCalibrated(pumpDeath)) {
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

MouseEmulation::MouseEmulation(MouseEmulationUnit unit) : shared_(std::make_shared<Shared>(std::move(unit))) {}

MouseEmulation::~MouseEmulation() {
  shared_->destroying = true;
  stop();
}

bool MouseEmulation::running() const { return shared_->pumpRunning || shared_->signalRunning; }

uint32_t MouseEmulation::reportsSent() const { return shared_->reportsSent; }

void MouseEmulation::start(bool dataCollector) {
  stop();
  Shared& s = *shared_;
  {
    std::lock_guard guard(s.fifoLock);
    s.inputFifo.reset();
    if (dataCollector && !s.collector)
      s.collector = std::make_shared<vutil::VLetterBox>(kDataCollectorName, static_cast<int32_t>(sizeof(NAVInput)), 1);
  }
  s.inputSignal.Reset();
  s.mailer.prepare();
  s.signalDeath.Reset();
  s.signalDone.Reset();
  s.signalRunning = true;
  signal_ = std::thread([shared = shared_] { shared->signalThread(); });
  s.pumpDeath.Reset();
  s.pumpDone.Reset();
  s.pumpRunning = true;
  pump_ = std::thread([shared = shared_] { shared->dataPump(); });
}

void MouseEmulation::stopThread(std::thread& thread, bool pump) {
  Shared& s = *shared_;
  (pump ? s.pumpRunning : s.signalRunning) = false;
  (pump ? s.pumpDeath : s.signalDeath).Set();
  if (!thread.joinable()) return;
  if (plat::Wait(pump ? s.pumpDone : s.signalDone, kNavThreadEndWaitMs) == plat::WaitStatus::Signaled) {
    thread.join();
  } else {
    // It keeps its own reference to everything it uses.
    tracef(kChMouse | kError, false, "MouseEmulation(%u): a thread did not end, left behind", s.unit.unit);
    thread.detach();
  }
}

void MouseEmulation::stop() {
  stopThread(pump_, true);
  stopThread(signal_, false);
  std::lock_guard guard(shared_->fifoLock);
  shared_->collector.reset();
}

}  // namespace zynsvc::nav
