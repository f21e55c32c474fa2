/*
 * Provides the service layer shared by every sensor driver. A process-wide creator, swapped under
 * a mutex, builds each driver inside `factory`, which then opens it. Each sensor holds a reference
 * on its group and stays listed in that group from construction to destruction. `ping` and
 * `abortPrintAcquisition` first check the open-for-business flag, then count themselves in
 * `callsInProgress_`, which `closeForBusiness` waits to drain. `readBaseline` averages the lines
 * of one bulk read into a single 292-byte baseline.
 */
#include "sensor.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "plat/clock.h"
#include "protocol.h"
#include "vutil/vtrace.h"

namespace zynsvc {

using vutil::kChSensor;
using vutil::kError;
using vutil::tracef;

namespace {
std::mutex gCreatorLock;
Sensor::Creator& creatorCell() {
  // The creator lives on the heap and is never deleted, so it stays valid even during static
  // destruction; every access goes through `gCreatorLock`.
  static auto* creator = new Sensor::Creator;
  return *creator;
}
}  // namespace

void Sensor::setCreator(Creator creator) {
  std::lock_guard<std::mutex> lock(gCreatorLock);
  creatorCell() = std::move(creator);
}

Sensor::Sensor(zynsvc_SensorGroup* group, std::string libraryName, std::string deviceClassName,
               std::string deviceName)
    : group_(group),
      libraryName_(std::move(libraryName)),
      deviceClassName_(std::move(deviceClassName)),
      givenDeviceName_(std::move(deviceName)) {
  // A null group is allowed: the sensor then joins no group, and the destructor skips the matching
  // remove and release.
  if (group_) {
    group_->addRef();
    tracef(kChSensor, true, "Sensor::Sensor(%p) addref'd  sensor group %p", static_cast<void*>(this),
           static_cast<void*>(group_));
    tracef(kChSensor, true, "Sensor::Sensor(%p) adding sensor to sensor group %p", static_cast<void*>(this),
           static_cast<void*>(group_));
    group_->add(this);
    tracef(kChSensor, true, "Sensor::Sensor(%p) added sensor to sensor group %p", static_cast<void*>(this),
           static_cast<void*>(group_));
  }
}

Sensor::~Sensor() {
  if (group_) {
    group_->remove(this);
    group_->release(&group_);
  }
}

// A null `status` is redirected to a local so every path can write it. A sensor is built only when
// `familyFlags` has the swipe bit (0x2).
Sensor* Sensor::factory(zynsvc_SensorGroup* group, int32_t* status, const std::string& libraryName,
                        const std::string& deviceClassName, const std::string& deviceName,
                        int skipSensors, uint32_t familyFlags, bool disableFlashUpdate,
                        bool skipConfigure) {
  tracef(kChSensor, true, "Sensor (zynsvc 2)::factory, skipSensors=%d", skipSensors);
  int32_t ignored = 0;
  if (!status) status = &ignored;
  *status = kStatusPrintReady;
  if (!(familyFlags & kSwipeFamilyFlag)) {
    *status = kStatusNoSensor;
    return nullptr;
  }
  // The creator is copied under the lock and then called without it, so a slow driver constructor
  // never blocks `setCreator`.
  Creator creator;
  {
    std::lock_guard<std::mutex> lock(gCreatorLock);
    creator = creatorCell();
  }
  // The unique_ptr deletes the driver on each early return, including a failed `open`; only a
  // successful open hands ownership to the caller.
  std::unique_ptr<Sensor> sensor;
  try {
    if (creator) sensor.reset(creator(group, libraryName, deviceClassName, deviceName, skipSensors));
  } catch (const std::bad_alloc&) {
    *status = 109;
    return nullptr;
  }
  if (!sensor) {
    *status = kStatusNoSensor;
    return nullptr;
  }
  // A named device is always opened. Otherwise `skipSensors` picks the unit index. With 2 units,
  // skipSensors 1 opens unit 1, while skipSensors 2 finds no sensor.
  if (!deviceName.empty() || skipSensors < sensor->unitsAvailable()) {
    if (sensor->open(status, static_cast<uint32_t>(skipSensors), disableFlashUpdate, skipConfigure))
      return sensor.release();
    tracef(kChSensor | kError, false,
           "Sensor_zynsvc::factory - failed to create zyn101Sensor_zynsvc, error=%d, skipSensors=%d",
           *status, skipSensors);
    return nullptr;
  }
  *status = kStatusNoSensor;
  return nullptr;
}

// The flag is cleared first so gated calls that start afterwards are refused. The abort then ends
// the transport waits of calls already inside, so the poll loop below can see the counter reach
// zero.
void Sensor::closeForBusiness() {
  m_openForBusiness = false;
  abortWaits();
  while (callsInProgress_ != 0) plat::Sleep(100);
}

bool Sensor::ping() {
  if (!m_openForBusiness) {
    tracef(kChSensor | kError, false,
           "Sensor_zynsvc::ping(%p): %u print scans in progress, BUT NOT OPEN FOR BUSINESS",
           static_cast<void*>(this), printScansInProgress_.value());
    return false;
  }
  // The guard keeps this call counted in `callsInProgress_` for its whole length, and
  // `closeForBusiness` waits on that count.
  vutil::VCounterGuard inside(callsInProgress_);
  return getVerisonString(nullptr);
}

bool Sensor::abortPrintAcquisition() {
  if (!m_openForBusiness) {
    tracef(kChSensor | kError, false,
           "Sensor_zynsvc::abortPrintAcquisition(%p): %u print scans in progress. BUT "
           "m_openForBusiness is false",
           static_cast<void*>(this), printScansInProgress_.value());
    return false;
  }
  vutil::VCounterGuard inside(callsInProgress_);
  // The count of print scans never drops below zero; the driver's abort runs whether or not a scan
  // was counted.
  if (printScansInProgress_ != 0) {
    --printScansInProgress_;
    tracef(kChSensor, true, "Sensor_zynsvc::abortPrintAcquisition(%p): %u print scans in progress",
           static_cast<void*>(this), printScansInProgress_.value());
  }
  return abortPrintAcquisitionImpl();
}

int32_t Sensor::readBaseline(uint32_t lines, uint8_t* destination, uint32_t mode) {
  // The failure value is returned whenever the destination is null, there are no lines, allocation
  // fails, or the read fails.
  int32_t result = static_cast<int32_t>(0xFFFFFFFF);
  if (!destination) return result;
  std::memset(destination, 0, 8);
  if (lines == 0) return result;  // no average of no lines
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(size_t(lines) * kBaselineBytes);
  } catch (const std::bad_alloc&) {
    return result;
  }
  int32_t status = 0;
  // Mode 1 waits 2000 ms and every other mode waits 6000 ms.
  const uint32_t bytes = bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()),
                                  mode == 1 ? 2000 : 6000, 0, 0, &status, lines, 0, 1, 1, 0, mode, 0);
  if (bytes > 0 && status == kStatusPrintReady) {
    // Each column is averaged over all lines with truncating division. For example, with 3 lines
    // holding 10, 11 and 13, the sum is 34 and 34 / 3 stores 11.
    for (uint32_t column = 0; column < kBaselineBytes; ++column) {
      uint32_t sum = 0;
      for (uint32_t line = 0; line < lines; ++line) sum += buffer[line * kBaselineBytes + column];
      destination[column] = static_cast<uint8_t>(sum / lines);
    }
    result = kStatusSuccess;
  }
  return result;
}

bool Sensor::copyBaseline(int index, uint8_t* destination) const {
  // The indexes 1 to 4 map to rows 0 to 3 of `baselines_`.
  if (index < 1 || index > 4 || !destination) return false;
  std::memcpy(destination, baselines_[index - 1], kBaselineBytes);
  return true;
}

}  // namespace zynsvc
