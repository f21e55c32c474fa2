// Mouse emulation of one unit: a data pump thread reads batches of lines from
// the sensor, a signal thread turns each batch into motion events with the
// unit's own motion detector and merges them as reports into the mouse
// mail box. While it runs, the unit's client print reads are suspended.
//
// Everything here belongs to one unit: the batch queue, its signal and death
// events (unnamed, so that two units emulating at once never wake each
// other), the detector (but for its running maximum, the process's) and the
// report FIFO. Each run has its own queue and events; the detector is the
// unit's for all its runs, so a touch goes on from one run into the next. The
// threads share their objects with this class through reference-counted
// blocks, so a thread that outlives its stop never uses a freed box.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "nav_motion_detector.h"
#include "nav_types.h"
#include "plat/sync.h"
#include "vutil/vthreads.h"

namespace zynsvc {

class Sensor;

namespace nav {

// What the unit handler lends its mouse emulation.
struct MouseEmulationUnit {
  uint32_t unit = 0;
  // The unit's sensor, null once it is gone.
  std::function<Sensor*()> sensor;
  // Serialises the pump's reads with every other use of the sensor.
  vutil::VMutex* sensorMutex = nullptr;
  // Cancels a running client print and stops the unit's print-read worker.
  std::function<void()> takeSensor;
  // Restarts the print-read worker.
  std::function<void()> giveBackSensor;
  // 1: the lines of a batch come in reverse order.
  uint32_t swipeDirection = 0;
  // The unit's motion detector, kept from run to run; without one the
  // emulation keeps its own for its life.
  std::shared_ptr<NAV_MotionDetector> detector;
};

// Read and batch settings.
inline constexpr uint32_t kNavReadTimeoutMs = (kNavLinesPerRead / 2) * 10;  // 1280
inline constexpr uint32_t kCalibrationWaitMs = 10000;
inline constexpr uint32_t kCalibrationStepMs = 100;
inline constexpr uint32_t kIdleSleepMs = 50;
inline constexpr uint32_t kRetrySleepMs = 100;
inline constexpr uint32_t kNavThreadEndWaitMs = 60000;
// Batches the data collector's letter box holds before it refuses more (a
// reader that takes them clears its count).
inline constexpr int32_t kCollectorSlots = 1000;
inline constexpr const char* kDataCollectorName = "zynsvc_mouseEmulationDataCollector";

class MouseEmulation {
 public:
  explicit MouseEmulation(MouseEmulationUnit unit);
  // Stops and waits (bounded) for every thread of every run to end; the
  // print-read worker is not restarted (the handler goes away).
  ~MouseEmulation();
  MouseEmulation(const MouseEmulation&) = delete;
  MouseEmulation& operator=(const MouseEmulation&) = delete;

  // Starts (or restarts) the signal thread and the data pump; with
  // `dataCollector` every batch is also posted to the collector letter box.
  // Returns at once: a run still ending is left to end by itself, and the new
  // run's pump reads only after it has. False, with nothing running, when the
  // system gives no thread for the run.
  bool start(bool dataCollector);
  // Tells the pump to stop and returns at once; as it ends the pump gives the
  // sensor back and ends the signal thread, which sends the abort report.
  void stop();
  // True from start until stop.
  bool running() const;
  // Reports sent since construction.
  uint32_t reportsSent() const;

  struct Shared;

 private:
  struct Run {
    std::shared_ptr<Shared> shared;
    std::thread pump, signal;
  };
  static void tellStop(Shared& s);
  // Joins the runs told to stop whose threads have ended.
  void reap();
  static void endThread(Run& run, std::thread& thread, const plat::Event& done);

  const std::shared_ptr<std::atomic<uint32_t>> reportsSent_ = std::make_shared<std::atomic<uint32_t>>(0);
  const MouseEmulationUnit unit_;
  std::shared_ptr<Shared> shared_;
  std::thread pump_, signal_;
  std::vector<Run> leaving_;  // runs told to stop, not yet joined
};

}  // namespace nav
}  // namespace zynsvc
