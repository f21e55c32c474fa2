/*
 * Keeps two pieces of state that clients share, each behind its own VMutex taken with the long
 * lock timeout. NotificationTable gives each client process a slot with a random nonzero token and
 * a named event whose name carries the slot index. notifyAll sets the event of every live slot,
 * and remove frees a slot by its token. highWater_ is one past the highest slot taken so far and
 * bounds the scans. SensorMapHandler keeps the packed SensorMap of eight unit records and bumps
 * changeCount at every insert, removal, open and close, so a reader of copy's snapshot can tell
 * that something moved.
 */
#include "notifications.h"

#include <cstring>
#include <mutex>
#include <random>

#include "plat/process.h"
#include "vutil/vtrace.h"

namespace zynsvc {

using vutil::kChNotify;
using vutil::kChService;
using vutil::kError;
using vutil::tracef;
using vutil::VLocker;

namespace {
// Tokens are random: they tell a client nothing about the service's memory.
uint64_t newToken() {
  static std::mutex m;
  // The generator is static, so every call draws from one shared state, and the mutex serialises
  // threads that draw tokens at the same time.
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(m);
  // Zero is drawn again, because remove refuses token 0 and a slot holding it could never be freed
  // by its token.
  uint64_t token = 0;
  while (token == 0) token = generator();
  return token;
}
}  // namespace

// Runs only from add, which already holds lock_, and scans below highWater_ because no slot at or
// above it has been taken. The count it returns decides whether add makes a second pass.
int NotificationTable::reclaimEnded() {
  int freed = 0;
  for (int i = 0; i < highWater_; ++i) {
    // A slot whose maker is unknown (it did not hold the clients' lock) is
    // freed as well: only a known, living process keeps its slot.
    if (slots_[i] && (slots_[i]->pid <= 0 || !plat::Process::Exists(slots_[i]->pid))) {
      tracef(kChNotify, false, "notification slot %d: client process %d has ended or is unknown, slot freed", i,
             slots_[i]->pid);
      slots_[i].reset();
      ++freed;
    }
  }
  return freed;
}

bool NotificationTable::add(int pid, Added& out) {
  VLocker lock(&lock_);
  // When the lock times out, the caller gets false just as for a full table, and out is left
  // unchanged.
  if (!lock.lock(vutil::kLongLockMs)) return false;
  if (highWater_ < 0) highWater_ = 0;  // first use (the table starts empty)
  // A second pass follows only when slots (or the kernel objects their events
  // need) of ended clients were freed.
  for (int pass = 0; pass < 2; ++pass) {
    // The lowest free index wins, so freed slots are reused first: with slots 0 to 2 taken and 1
    // freed, the next client gets 1.
    int i = 0;
    while (i < kNotificationSlots && slots_[i]) ++i;
    if (i < kNotificationSlots) {
      auto slot = std::make_unique<Slot>();
      // The event name ends in the slot index, so slot 7's name ends in _7, and the client opens
      // it by the name returned in out.
      const std::string name = "Global\\zynsvc_NotificationEvent_" + std::to_string(i);
      slot->event = vutil::createNamedEvent(name);
      // When the event cannot be made, the slot stays empty and the pass goes on to reclaiming, as
      // it does for a full table.
      if (slot->event.Valid()) {
        slot->token = newToken();
        slot->pid = pid;
        out = Added{slot->token, i, name};
        slots_[i] = std::move(slot);
        // Taking slot 4 while highWater_ is 3 raises it to 5. Nothing here lowers it.
        if (i + 1 > highWater_) highWater_ = i + 1;
        return true;
      }
    }
    // Only the first pass reclaims. When nothing was freed, a retry would find the same table, so
    // the loop stops.
    if (pass == 0 && reclaimEnded() == 0) break;
  }
  tracef(kChNotify | kError, false, "AddNotificationClient - no notification slot is free");
  return false;
}

bool NotificationTable::remove(uint64_t token) {
  VLocker lock(&lock_);
  if (!lock.lock(vutil::kLongLockMs) || token == 0) return false;
  if (highWater_ < 0) highWater_ = 0;
  bool found = false;
  // Every slot holding the token is freed, not just the first one found.
  for (int i = 0; i < highWater_; ++i)
    if (slots_[i] && slots_[i]->token == token) slots_[i].reset(), found = true;
  return found;
}

bool NotificationTable::notifyAll(NotifierEvent event, uint32_t unit) {
  VLocker lock(&lock_);
  if (!lock.lock(vutil::kLongLockMs)) return false;
  bool any = false;
  for (int i = 0; i < highWater_; ++i) {
    if (!slots_[i]) continue;
    // A slot's event is its client's: one that another process damaged is
    // no longer the client's, and the slot goes.
    if (!slots_[i]->event.Intact()) {
      tracef(kChNotify | kError, false, "notification slot %d: its event was changed by another process, slot freed", i);
      slots_[i].reset();
      continue;
    }
    // A client counts as reached when its event was set. The event code and unit go only to the
    // trace, because clients read the details from the sensor map.
    if (slots_[i]->event.Set()) any = true;
  }
  tracef(kChNotify, true, "notifyAll - event %u unit %u, %s", event, unit, any ? "sent" : "nobody");
  return any;
}

int NotificationTable::used() {
  VLocker lock(&lock_);
  lock.lock(vutil::kLongLockMs);
  int n = 0;
  // Counts over all kNotificationSlots slots, not just those below highWater_.
  for (const auto& slot : slots_) n += slot != nullptr;
  return n;
}

int NotificationTable::highWater() {
  VLocker lock(&lock_);
  lock.lock(vutil::kLongLockMs);
  return highWater_;
}

void SensorMapHandler::reset() {
  VLocker lock(&lock_);
  lock.lock(vutil::kLongLockMs);
  // The whole map is zeroed, then the "not known" markers are set: unitsAvailable -1 and
  // unitNumber -1 in each record.
  std::memset(&map_, 0, sizeof map_);
  map_.unitsAvailable = -1;
  for (UnitRecord& record : map_.units) record.unitNumber = -1;
}

void SensorMapHandler::setUnitsAvailable(int32_t units) {
  VLocker lock(&lock_);
  lock.lock(vutil::kLongLockMs);
  map_.unitsAvailable = units;
}

void SensorMapHandler::markInserted(uint32_t unit) {
  // Units index the eight records of map_.units, and any unit from 8 up is dropped without a
  // trace, here and in the other mark methods.
  if (unit >= 8) return;
  VLocker lock(&lock_);
  lock.lock(vutil::kLongLockMs);
  UnitRecord& record = map_.units[unit];
  record.unitNumber = static_cast<int32_t>(unit);
  record.open = 0;
  std::memset(&record.info, 0, sizeof record.info);
  // Clients compare changeCount between two copies to learn that the map changed.
  ++map_.changeCount;
}

void SensorMapHandler::markRemoved(uint32_t unit) {
  if (unit >= 8) return;
  VLocker lock(&lock_);
  lock.lock(vutil::kLongLockMs);
  UnitRecord& record = map_.units[unit];
  record.unitNumber = -1;
  record.open = 0;
  std::memset(&record.info, 0, sizeof record.info);
  ++map_.changeCount;
}

void SensorMapHandler::markOpen(uint32_t unit, Sensor* sensor) {
  if (unit >= 8) return;
  VLocker lock(&lock_);
  lock.lock(vutil::kLongLockMs);
  UnitRecord& record = map_.units[unit];
  // Only an inserted unit, whose record holds its own number, may be opened. A record at -1 or 9
  // is left alone, and changeCount does not move.
  if (record.unitNumber != static_cast<int32_t>(unit)) {
    tracef(kChService | kError, false, "SensorMapHandler::markOpen - invalid unitNumber %u", unit);
    return;
  }
  record.open = 1;
  if (!sensor || !fillSensorInfo(*sensor, reinterpret_cast<uint8_t*>(&record.info))) {
    tracef(kChService | kError, false, "SensorMapHandler::markOpen - could not get Sensor Info");
    // The record stays open but carries 9, so later markOpen and markClosed calls refuse it until
    // markInserted or markRemoved rewrites the number.
    record.unitNumber = 9;
  }
  ++map_.changeCount;
}

void SensorMapHandler::markClosed(uint32_t unit) {
  if (unit >= 8) return;
  VLocker lock(&lock_);
  lock.lock(vutil::kLongLockMs);
  UnitRecord& record = map_.units[unit];
  if (record.unitNumber != static_cast<int32_t>(unit)) {
    tracef(kChService | kError, false, "SensorMapHandler::markClosed - invalid unitNumber %u", unit);
    return;
  }
  record.open = 0;
  std::memset(&record.info, 0, sizeof record.info);
  ++map_.changeCount;
}

void SensorMapHandler::countSuspend() {
  VLocker lock(&lock_);
  lock.lock(vutil::kLongLockMs);
  ++map_.suspendCount;
}

void SensorMapHandler::countResume() {
  VLocker lock(&lock_);
  lock.lock(vutil::kLongLockMs);
  ++map_.resumeCount;
}

void SensorMapHandler::copy(void* out) {
  VLocker lock(&lock_);
  lock.lock(vutil::kLongLockMs);
  // out must hold sizeof(SensorMap), which is 9,840 bytes. Writers that hold the lock cannot
  // change the map during the copy.
  std::memcpy(out, &map_, sizeof map_);
}

}  // namespace zynsvc
