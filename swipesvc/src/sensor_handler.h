// One sensor unit: its sensor, its named objects, the command thread that
// serves the unit's CommandBox requests and the print-read thread that serves
// its print mailbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mouse_emulation.h"
#include "plat/sync.h"
#include "protocol.h"
#include "sensor.h"
#include "vutil/renewal.h"
#include "vutil/vshared.h"
#include "vutil/vthreads.h"

namespace zynsvc {

struct ServiceState;

// How long teardown waits for a unit's thread or lock before going on.
inline constexpr uint32_t kThreadEndWaitMs = 60000;

// Shared: whoever uses a handler holds a reference, so a unit removed meanwhile
// is shut down (its sensor closed, its threads ended) but not freed under them.
class ServiceSensorHandler {
 public:
  ServiceSensorHandler(ServiceState& service, uint32_t unit, const std::string& deviceName);
  ~ServiceSensorHandler();
  // Closes the sensor and ends the unit's threads; afterwards the handler
  // has no sensor. False when a thread did not end in time (it still runs
  // with the handler). Runs once.
  bool shutdown();
  ServiceSensorHandler(const ServiceSensorHandler&) = delete;
  ServiceSensorHandler& operator=(const ServiceSensorHandler&) = delete;

  uint32_t unitNumber() const { return m_unitNumber; }
  bool open(uint32_t unit, int32_t* status, bool disableFlashUpdate, bool skipConfigure);
  void close(uint32_t unit, int32_t* status);
  int32_t isOpen();
  Sensor* getSensor();
  enum class SensorUse { Used, NoSensor, Busy };
  // Runs `use` with the unit's sensor under the unit lock, taken with a
  // bounded wait (another process may hold it).
  SensorUse withSensor(const std::function<void(Sensor&)>& use);
  // Runs `use` with the unit's sensor if it has one, without the unit lock
  // and without making one: for what the sensor keeps in memory. False
  // without a sensor.
  bool withExistingSensor(const std::function<void(Sensor&)>& use);
  // False when one of the unit's threads could not be started (traced): the
  // unit cannot serve, and its handler is only shut down.
  bool threadsStarted() const { return threadsStarted_; }
  void cancelFingerprint();
  bool signalCancelFingerprint();
  bool isCurrentPrintRequest(const BulkReadHeader& header);
  // Hands the request `id` of the CommandBox to the unit's command thread,
  // which serves only the request last handed to it. False once the thread
  // has ended or is ending (the caller answers the request): a request handed
  // over is always answered.
  bool signalCommand(const RequestId& id);
  bool bulkReadRunning() const { return bulkReadRunning_.load(); }
  uint32_t timesOpened() { return timesOpened_.value(); }
  const std::string& deviceName() const { return deviceName_; }
  // The finger-presence listener (valid while one is registered) and the
  // finger state of the previous poll.
  vutil::VEvent& listenerEvent() { return listenerEvent_; }
  bool& lastFinger() { return lastFinger_; }
  bool printActive() { return printActive_ != 0; }
  vutil::VMutex* sensorMutex() { return m_pSensorMutex.get(); }
  // Mouse emulation of this unit: while it runs, its print reads are the
  // emulation's and the print-read thread is stopped (client print requests
  // wait in the mailbox until it ends). False when the system gives no
  // thread for it.
  bool startMouseEmulation(bool dataCollector);
  bool closed() const { return closed_.load(); }
  void stopMouseEmulation();
  bool mouseEmulationRunning();

 private:
  bool deathAskedByAnother(vutil::VEvent& death);
  void commandWorker();
  // Serves the request last handed over, when it still stands in the box.
  void serveHanded(CommandBox& copy);
  void bulkReadWorker();
  // Stops the print-read thread and waits (bounded) for it to end.
  void stopBulkReadWorker();
  // Starts it again, unless it still runs or the unit is closed.
  void restartBulkReadWorker();
  // Serves one unit request in `box`; for a SendCommand, whether the sensor was
  // asked (only then does a reply stand in its data).
  bool serveCommand(CommandBox& box);
  // Waits up to kThreadEndWaitMs for a thread to end; detaches it when it does not.
  bool endThread(std::thread& thread, const plat::Event& done);

  ServiceState& service_;
  uint32_t m_unitNumber;
  std::string deviceName_;
  // 1: mouse emulation reverses the lines of each batch (read at set-up).
  const uint32_t swipeDirection_;
  std::unique_ptr<Sensor> sensor_;
  // The sensor as the teardown sees it without the unit lock (which a long
  // command may hold): only the teardown deletes it.
  std::atomic<Sensor*> liveSensor_{nullptr};
  // Guards sensor_ being set or taken away, for users without the unit lock.
  std::mutex sensorLifeLock_;
  bool threadsStarted_ = false;
  std::unique_ptr<vutil::VMutex> m_pSensorMutex;
  // The unit's named events: another process may set them or damage them.
  vutil::VEvent abortEvent_, abortDoneEvent_, bulkDeathEvent_, commandEvent_, commandDeathEvent_;
  vutil::VEvent bulkReadEvent_, bulkReadAvailableEvent_;
  vutil::VEvent listenerEvent_;
  bool lastFinger_ = false;
  std::unique_ptr<vutil::VSharedMemory> m_pBulkReadMailbox;
  vutil::VAtomicCounter timesOpened_, printActive_, m_printScanSequenceNumber;
  uint32_t m_printScanProcessID = 0, m_printScanThreadID = 0;
  uint32_t lastPing_ = 0;
  bool pinged_ = false;
  std::atomic<bool> bulkReadRunning_{false};
  plat::Event commandDone_ = plat::Event::Create("", true, false);
  plat::Event bulkDone_ = plat::Event::Create("", true, false);
  std::thread m_commandThread, m_bulkReadThread;
  std::mutex workerLock_;  // guards m_bulkReadThread once the handler is made
  // The handler (not another process) set the print-read death event.
  std::atomic<bool> workerStopAsked_{false};
  std::mutex mouseLock_;  // guards mouse_
  std::unique_ptr<nav::MouseEmulation> mouse_;
  std::atomic<bool> closed_{false};
  std::mutex handedLock_;  // guards handed_ and takingRequests_
  RequestId handed_;
  bool takingRequests_ = true;
};

}  // namespace zynsvc
