#include "execution_thread.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "plat/clock.h"
#include "protocol.h"
#include "sensor_handler.h"
#include "service_state.h"
#include "vutil/vtrace.h"

namespace zynsvc {

using vutil::kChService;
using vutil::kError;
using vutil::tracef;
using vutil::VLocker;

namespace {


// Mouse emulation's settings: read afresh, or stored (the five numbers as
// settings, the switches in memory).
void mouseSettings(ServiceState& service, CommandBox& box) {
  VLocker lock(&service.mouseSettingsLock);
  box.status = kStatusFailed;
  if (!lock.lock(vutil::kLongLockMs)) return;
  uint32_t* record = service.mouseRecord;
  vutil::PersistentSetting* numbers[5] = {&service.tapInterval, &service.doubleClickInterval,
                                          &service.autoRepeatRate, &service.verticalSensitivity,
                                          &service.horizontalSensitivity};
  if (box.requestType == kGetMouseEmulationSettings) {
    for (int i = 0; i < 5; ++i) record[1 + i] = static_cast<uint32_t>(numbers[i]->number());
    bool navSensor = false;
    for (int unit = 0; unit < kMaxUnits; ++unit)
      if (const auto handler = service.getHandlerForUnit(static_cast<uint32_t>(unit)))
        handler->withExistingSensor([&](Sensor& sensor) { navSensor |= sensor.sensorId() == 8; });
    record[0] = (record[0] & 0xFFFF0000u) | (navSensor ? 1u : 0u);
    std::memcpy(box.data, record, sizeof service.mouseRecord);
  } else {
    std::memcpy(record, box.data, sizeof service.mouseRecord);
    for (int i = 0; i < 5; ++i) numbers[i]->assign(static_cast<int32_t>(record[1 + i]));
    // The half-word at offset 2 switches emulation on every unit; the low
    // half of the seventh word is the data collector. Neither waits for a
    // unit's threads or lock: the emulation's pump cancels a running print
    // read as it takes the sensor, and a stopped pump ends by itself.
    // A unit whose emulation gets no thread fails the request; the others emulate.
    const bool on = (record[0] >> 16) != 0;
    bool started = true;
    for (int unit = 0; unit < kMaxUnits; ++unit) {
      const auto handler = service.getHandlerForUnit(static_cast<uint32_t>(unit));
      if (!handler) continue;
      if (on)
        started &= handler->startMouseEmulation((record[6] & 0xFFFF) != 0);
      else
        handler->stopMouseEmulation();
    }
    if (!started) return;
  }
  box.status = kStatusSuccess;
}

// Answers a request that the execution thread serves itself.
void answerServiceRequest(ServiceState& service, CommandBox& box) {
  switch (box.requestType) {
    case kEnumerateUnits:
      box.unitNumber = static_cast<uint32_t>(service.unitsAvailable());
      box.status = kStatusSuccess;
      return;
    case kCheckUnitWorker: {
      const auto handler = service.getHandlerForUnit(box.unitNumber);
      box.status = handler && handler->bulkReadRunning() ? kStatusSuccess : kStatusFailed;
      return;
    }
    case kGetSensorBaselines: {
      // The baselines are what the sensor keeps in memory: the unit's lock,
      // which a print read holds for its whole length, is not waited for.
      VLocker lock(&service.baselinesLock);
      box.status = kStatusFailed;
      const auto handler = service.getHandlerForUnit(box.unitNumber);
      if (!handler || !lock.lock(vutil::kLongLockMs)) return;
      if (handler->withExistingSensor([&](Sensor& sensor) {
            const uint32_t valid = sensor.baselinesValid() ? 1 : 0;
            std::memcpy(box.data, &valid, 4);
            for (int i = 1; i <= 4; ++i) sensor.copyBaseline(i, box.data + 4 + (i - 1) * kBaselineBytes);
          }))
        box.status = kStatusSuccess;
      return;
    }
    case kAddNotificationClient: {
      // The slot belongs to the process that holds the clients' lock for this
      // request (0: none does), so the slot of an ended client can be freed.
      NotificationTable::Added added;
      box.status = kStatusFailed;
      if (!service.notifications.add(service.clientLock.OwnerProcessId(), added)) return;
      std::memcpy(box.data, &added.token, 8);
      std::memset(box.data + 8, 0, 256);
      std::memcpy(box.data + 8, added.eventName.data(), std::min<size_t>(added.eventName.size(), 255));
      box.status = kStatusSuccess;
      return;
    }
    case kRemoveNotificationClient: {
      uint64_t token = 0;
      std::memcpy(&token, box.data, 8);
      service.notifications.remove(token);
      box.status = kStatusSuccess;
      return;
    }
    case kGetSensorMap: {
      VLocker mapLock(&service.gSensorMapHandler);
      box.status = kStatusLockNotAcquired;
      if (!mapLock.lock(clientLockWaitMs())) return;
      service.sensorMap.copy(box.data);
      box.status = kStatusSuccess;
      return;
    }
    case kAddTTAListener:
      box.status = service.addListener(box.unitNumber) ? kStatusSuccess : kStatusFailed;
      return;
    case kRmvTTAListener:
      box.status = service.removeListener(box.unitNumber) ? kStatusSuccess : kStatusFailed;
      return;
    case kGetMouseEmulationSettings:
    case kSetMouseEmulationSettings:
      mouseSettings(service, box);
      return;
    default:
      box.status = kStatusFailed;
  }
}

bool servedByExecutionThread(uint32_t requestType) {
  switch (requestType) {
    case kEnumerateUnits:
    case kAddNotificationClient:
    case kRemoveNotificationClient:
    case kGetSensorMap:
    case kAddTTAListener:
    case kRmvTTAListener:
    case kGetSensorBaselines:
    case kSetMouseEmulationSettings:
    case kGetMouseEmulationSettings:
    case kCheckUnitWorker:
      return true;
    default:
      return false;
  }
}

// The clients' lock lies in the machine's table too: a handle that another
// process damaged is made anew (it only tells whose request stands in the box).
void renewClientLock(ServiceState& service, vutil::RenewalPace& pace) {
  if (service.clientLock.Intact() || !pace.take()) return;
  service.clientLock.Close();
  service.clientLock = plat::Mutex::Create(kClientLockName);
  tracef(kChService | kError, false, "ServiceExecutionThread - the clients' lock was changed by another process, %s",
         service.clientLock.Valid() ? "made anew" : "cannot be made anew yet");
}

}  // namespace

int serviceExecutionThread(ServiceState& service, std::atomic<bool>& running) {
  service.stopPollEvent.open(kStopPollEventName);
  vutil::VEvent send(kSendCommandEventName);
  service.receiveReplyEvent.open(kReceiveReplyEventName);
  if (!service.stopPollEvent.valid() || !send.valid() || !service.receiveReplyEvent.valid()) {
    tracef(kChService | kError, false, "ServiceExecutionThread - cannot create its events");
    return 1;
  }
  // Without the CommandBox the units still serve their mailboxes; requests
  // find no answer meanwhile.
  service.commandBox = std::make_unique<vutil::VSharedMemory>(sizeof(CommandBox), kCommandBoxName);
  if (!service.commandBox->valid())
    tracef(kChService | kError, false, "ServiceExecutionThread - cannot create the CommandBox");
  vutil::VSharedMemory& box = *service.commandBox;
  service.initSensors();
  running = true;

  auto copy = std::make_unique<CommandBox>();
  vutil::RenewalPace clientLockPace;
  while (running && service.gAliveCounter != 0) {
    // The send event and the CommandBox are the clients': whatever another
    // process did to them, they are made anew and the thread goes on.
    const plat::WaitResult woke = vutil::watchAny({service.serviceKilled, send}, vutil::kWatchStepMs);
    if (woke.status == plat::WaitStatus::TimedOut) {
      box.renewIfDamaged();
      renewClientLock(service, clientLockPace);
      continue;
    }
    if (woke.status != plat::WaitStatus::Signaled || woke.index == 0) break;
    try {
      VLocker transaction(&service.commandTransactionLock);
      if (!transaction.lock(clientLockWaitMs()))
        tracef(kChService | kError, false, "ServiceExecutionThread - CommandTransactionLock not taken");
      send.reset();
      box.renewIfDamaged();
      {
        VLocker boxLock(box.mutex());
        if (!boxLock.lock(clientLockWaitMs())) {
          tracef(kChService | kError, false, "ServiceExecutionThread - the CommandBox stays locked");
          continue;
        }
        // The whole request: an answer written from here goes back whole,
        // with the request's own data.
        if (!box.read(copy.get(), sizeof(CommandBox))) continue;
      }
      copy->sequenceNumberOut = service.commandSequenceNumberOut.increment();
      copy->ticksOut = plat::TickCount();
      copy->retryAfterMS = 0;
      tracef(kChService, true, "ServiceExecutionThread - %s unit %u ticksIn %u",
             requestName(copy->requestType), copy->unitNumber, copy->ticksIn);
      if (servedByExecutionThread(copy->requestType)) {
        answerServiceRequest(service, *copy);
      } else if (service.suspended()) {
        copy->status = kStatusSuspended;
        copy->retryAfterMS = kRetryAfterSuspendedMs;
        copy->replyLength = 0;  // not handed on: no reply
      } else {
        service.resumeOnDemand();
        if (service.signalCommand(copy->unitNumber, requestIdOf(*copy))) continue;  // the unit answers
        copy->status = kStatusFailed;
        copy->replyLength = 0;
      }
      VLocker boxLock(box.mutex());
      if (boxLock.lock(clientLockWaitMs())) {
        const RequestId now = requestInBox(box);
        if (now == requestIdOf(*copy))
          box.write(copy.get(), sizeof(CommandBox));
        else
          tracef(kChService | kError, false,
                 "ServiceExecutionThread - sequence number %u changed to %u, reply dropped",
                 copy->sequenceNumber, now.sequence);
      }
      if (boxLock.locked()) boxLock.unlock();
      service.receiveReplyEvent.set();
    } catch (...) {
      tracef(kChService | kError, false, "ServiceExecutionThread - exception");
    }
  }
  running = false;
  return 0;
}

}  // namespace zynsvc
