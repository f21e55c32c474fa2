// What the service tells clients outside the request channel: one
// notification event per registered client, set at every device arrival,
// removal, suspend and resume; and the sensor map, the table of all units
// that clients read to learn what changed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "plat/sync.h"
#include "sensor_info.h"
#include "vutil/vthreads.h"

namespace zynsvc {

inline constexpr int kNotificationSlots = 1024;

// Event codes of the notifier (clients learn the details from the sensor map).
enum NotifierEvent : uint32_t {
  kDeviceRemoved = 33772,
  kDeviceInserted = 33773,
  kSuspended = 33774,
  kResumed = 33775,
};

class NotificationTable {
 public:
  struct Added {
    uint64_t token;
    int slot;
    std::string eventName;
  };
  // Takes the lowest free slot for the client process `pid` (0: unknown);
  // when none is free, slots of client processes that have ended, or whose
  // process is unknown, are freed first. False when every slot is taken.
  bool add(int pid, Added& out);
  // Frees the slot that holds `token`; false when none does.
  bool remove(uint64_t token);
  // Sets every registered client's event; true when one was set.
  bool notifyAll(NotifierEvent event, uint32_t unit);
  int used();
  int highWater();

 private:
  struct Slot {
    uint64_t token = 0;
    int pid = 0;
    plat::Event event;
  };
  int reclaimEnded();

  vutil::VMutex lock_;
  std::array<std::unique_ptr<Slot>, kNotificationSlots> slots_;
  int highWater_ = -1;  // -1: not used yet
};

#pragma pack(push, 1)
struct UnitRecord {
  int32_t unitNumber;  // -1: no unit; 9: open, but its information could not be read
  uint8_t open;
  uint8_t unused1;
  SensorInfo info;
  uint8_t unused2[2];
};
struct SensorMap {
  int32_t unitsAvailable;  // -1: not queried yet
  uint32_t suspendCount;
  uint32_t resumeCount;
  uint32_t changeCount;
  UnitRecord units[8];
};
#pragma pack(pop)
static_assert(sizeof(UnitRecord) == 1228);
static_assert(offsetof(UnitRecord, info) == 6);
static_assert(sizeof(SensorMap) == 9840);
static_assert(offsetof(SensorMap, units) == 16);

class SensorMapHandler {
 public:
  SensorMapHandler() { reset(); }
  void reset();
  void setUnitsAvailable(int32_t units);
  void markInserted(uint32_t unit);
  void markRemoved(uint32_t unit);
  // Fills the unit's information from its sensor (unit number 9 when it cannot be read).
  void markOpen(uint32_t unit, Sensor* sensor);
  void markClosed(uint32_t unit);
  void countSuspend();
  void countResume();
  // Copies the whole map (9,840 bytes).
  void copy(void* out);

 private:
  vutil::VMutex lock_;
  SensorMap map_;
};

}  // namespace zynsvc
