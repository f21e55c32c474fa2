// The service's process-wide objects, built in a fixed order when the service
// starts and destroyed in the reverse order, and the unit handler table.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "event_notifier.h"
#include "plat/sync.h"
#include "notifications.h"
#include "protocol.h"
#include "sensor.h"
#include "vutil/event_listener.h"
#include "vutil/persistent_setting.h"
#include "vutil/renewal.h"
#include "vutil/vshared.h"
#include "vutil/vthreads.h"

namespace zynsvc {

class ServiceSensorHandler;
namespace nav {
class NAV_MotionDetector;
}

// How long a service thread waits for a lock that a client can hold: the
// "zynsvc" setting "ClientLockWait" (ms), read when the service state is built.
inline constexpr uint32_t kDefaultClientLockWaitMs = 10000;
uint32_t clientLockWaitMs();

// A count the service keeps itself and publishes under its name to every
// process: what another process writes there never changes what the service
// reads back. Returns as SystemWideLONG's calls do.
class PublishedCount {
 public:
  explicit PublishedCount(const std::string& name) : shared_(name, 0) {}
  uint32_t increment() { return add(1); }
  uint32_t decrement() { return add(static_cast<uint32_t>(-1)); }
  uint32_t exchange(uint32_t v) {
    std::lock_guard<std::mutex> lock(lock_);
    const uint32_t was = value_;
    value_ = v;
    shared_.exchange(v);
    return was;
  }
  uint32_t value() const {
    std::lock_guard<std::mutex> lock(lock_);
    return value_;
  }

 private:
  uint32_t add(uint32_t step) {
    std::lock_guard<std::mutex> lock(lock_);
    value_ += step;
    shared_.exchange(value_);
    return value_;
  }
  mutable std::mutex lock_;
  uint32_t value_ = 0;
  vutil::SystemWideLONG shared_;
};

struct ServiceState {
  ServiceState();
  ~ServiceState();

  // How long the service waits for a lock a client can hold, read first: the
  // objects below may already wait for such locks as they are made.
  uint32_t clientLockWait = readClientLockWait();
  static uint32_t readClientLockWait();

  // The objects shared with the USB transport and the clients: the notifier's
  // lock, the suspend-resume lock and counts, the event-handler cell.
  vutil::VMutex& notifierLock = eventNotifierLock();
  vutil::VMutex suspendResumeMutex{"Ostrel_init_seg", "SuspendResumeMutex", true};
  PublishedCount suspendResumeCount{"OstrelSuspendResumeCount"};
  PublishedCount inSuspendCount{"OstrelInSuspendCount"};
  vutil::EventHandlerCell& eventHandler = vutil::eventHandlerCell();

  // 1 while the service lives; every long-running loop stops at 0.
  vutil::VAtomicCounter gAliveCounter;
  zynsvc_SensorGroup sensorGroup;
  // The notification clients; the event notifier takes a slot of its own.
  NotificationTable notifications;
  // Tells the sensor drivers' listeners of units removed or inserted and of
  // suspend and resume posted by outside parties.
  std::unique_ptr<EventNotifier> eventNotifier = std::make_unique<EventNotifier>(&notifications);
  SensorMapHandler sensorMap;
  vutil::VMutex gSensorMapHandler{"zynService", "gSensorMapHandler", true};
  vutil::VMutex gServiceSensorHandlerMutex{"zynService", "gServiceSensorHandlerMutex", true};
  uint32_t ttaPollInterval = readTTAPollInterval();
  static uint32_t readTTAPollInterval();
  // Finger-presence listeners (their count and poll thread below).
  vutil::VMutex listenerLock;
  vutil::VMutex sensorInfoLock;
  vutil::VMutex mouseSettingsLock;
  vutil::VMutex baselinesLock;
  // Mouse emulation's settings record: the five zynNAV settings, the data
  // collector switch and the on/off half-word, under mouseSettingsLock.
  vutil::PersistentSetting tapInterval{"zynNAV", "tapInterval", 100};
  vutil::PersistentSetting doubleClickInterval{"zynNAV", "doubleClickInterval", 200};
  vutil::PersistentSetting autoRepeatRate{"zynNAV", "autoRepeatRate", 100};
  vutil::PersistentSetting verticalSensitivity{"zynNAV", "VerticalSensitivity", 250};
  vutil::PersistentSetting horizontalSensitivity{"zynNAV", "HorizontalSensitivity", 100};
  uint32_t mouseRecord[7] = {};
  vutil::VMutex handlerCreationLock;
  vutil::VMutex sensorCreationLock;
  vutil::SystemWideLONG commandSequenceNumberOut{"zynsvc_CommandSequenceNumberOut", 0};
  // Held for the service's life, so clients never number two requests alike.
  vutil::SystemWideLONG clientSequenceNumber{kClientSequenceName, 0};
  vutil::VMutex commandTransactionLock{"zynsvc", "CommandTransactionLock", true};
  vutil::VMutex bulkTransactionLock{"zynsvc", "BulkTransactionLock", true};
  vutil::VMutex gInsertDeleteMutex{"zynService", "gInsertDeleteMutex", true};

  // The unit's motion detector, made at its first emulation and kept for the
  // service's life: a touch goes on from one emulation run to the next, also
  // across the unit's handler going and coming (null above unit 7).
  std::shared_ptr<nav::NAV_MotionDetector> motionDetector(uint32_t unit);
  std::mutex motionDetectorsLock;  // guards motionDetectors
  std::array<std::shared_ptr<nav::NAV_MotionDetector>, 8> motionDetectors;

  // Finger-presence listeners and their poll thread.
  std::atomic<int> listenerCount{0};  // changed under listenerLock
  vutil::VEvent stopPollEvent;
  // The poll thread starts with the first listener and ends after the last;
  // nothing that serves a request waits for it to end.
  std::mutex pollStateLock;  // guards pollActive and pollThread
  bool pollActive = false;
  std::thread pollThread;
  plat::Event pollDone = plat::Event::Create("", true, false);
  // False when no poll thread runs and none can be started.
  bool startPollThread();
  bool addListener(uint32_t unit);
  bool removeListener(uint32_t unit);
  // A handler goes away: its listener, if any, with it.
  void dropListener(ServiceSensorHandler& handler);
  void endPollThread();

  // The lock a client holds for its whole request: its owner is the process
  // that made the request.
  plat::Mutex clientLock = plat::Mutex::Create(kClientLockName);

  // Set by KillService; every service thread also waits on it.
  plat::Event serviceKilled = plat::Event::Create("", true, false);
  // The reply event and the CommandBox, shared with the unit command threads.
  vutil::VEvent receiveReplyEvent;
  std::unique_ptr<vutil::VSharedMemory> commandBox;

  // Unit handlers, guarded by gServiceSensorHandlerMutex. A handler is used
  // through a reference taken under that lock, never through the table.
  std::array<std::shared_ptr<ServiceSensorHandler>, 8> handlers;
  std::atomic<int> unitsQueried{-1};

  // The units the sensors' transport sees (counted once until cleanup).
  int unitsAvailable();
  std::function<int()> unitCounter;
  // The unit's handler, or null (a unit above 7 is traced).
  std::shared_ptr<ServiceSensorHandler> getHandlerForUnit(uint32_t unit);
  std::shared_ptr<ServiceSensorHandler> createHandlerForUnit(uint32_t unit, const std::string& deviceName);
  // Takes the unit's handler out of the table and shuts it down; users that
  // still hold it find it without a sensor.
  void removeHandler(uint32_t unit);
  // Shuts a handler down that is out of the table; one whose thread did not
  // end is kept for the life of the process.
  static void retireHandler(std::shared_ptr<ServiceSensorHandler> handler);
  // One handler per available unit; returns the unit count.
  int initSensors();
  // Destroys every handler.
  void cleanup();
  // Hands the request to the unit's command thread; false when the unit has
  // no handler or its command thread no longer takes requests.
  bool signalCommand(uint32_t unit, const RequestId& request);
  // Test hook: runs after the unit's handler was found open and before the
  // request is handed to it.
  std::function<void(uint32_t unit)> beforeHandOver;
  // A resume that the power event did not complete runs at the next request.
  void resumeOnDemand();

  // Device arrival and removal, suspend and resume.
  void handleDeviceInsertion(const std::string& deviceName);
  void handleDeviceRemoval(const std::string& deviceName, bool notify);
  void handleDeviceRemoval(uint64_t deviceHandle);
  // Their work, under the insert-delete lock (the handle* calls catch what it throws).
  void removeByName(const std::string& deviceName, bool notify);
  void removeByHandle(uint64_t deviceHandle);
  void insert(const std::string& deviceName);
  void handleSuspend();
  void handleResume();
  // The power event "resumed automatically": lowers the in-suspend count only;
  // the resume runs at the next request.
  void handleResumeAutomatic();
  void reconfigureAllSensors();
  void cancelAllPendingIO();
  bool suspended() { return static_cast<int32_t>(inSuspendCount.value()) > 0; }
};

// The request that stands in the CommandBox now (read under its lock).
RequestId requestInBox(const vutil::VSharedMemory& box);

// The running service's state (null outside the service's life).
ServiceState* state();
void setState(ServiceState* s);

}  // namespace zynsvc
