/*
 * Simulates the machine's swipe-sensor devices and a sensor driver that uses them. The device
 * table lives in named shared memory, so any process can plug, unplug or press a finger on a
 * device. Every table access goes through SharedDevices::locked, which works on a private copy and
 * writes it back only if it changed. arrive, depart and power change the table and then send the
 * matching control to the service by name. SimulatedSensor binds to a device name, once at open if
 * not given one, and checks the table on every call: a device that is gone makes the sensor read
 * as closed, so calls report disconnection.
 */
#include "simulated_sensor.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <strings.h>
#include <utility>

#include "plat/clock.h"
#include "plat/kernel_object.h"
#include "device_broadcast.h"
#include "plat/service.h"
#include "protocol.h"
#include "vutil/vshared.h"

namespace zynsvc {

namespace {

// The simulated machine's devices, shared by every process of the machine so
// that a test or the demo can plug and unplug them while the service runs.
constexpr int kMaxSimulatedDevices = 16;
// Entry i is live only for i < count; each name is zero-padded to 256 bytes, and finger holds 1
// while a finger is on.
struct DeviceTable {
  uint32_t count;
  char names[kMaxSimulatedDevices][256];
  uint8_t finger[kMaxSimulatedDevices];
};

class SharedDevices {
 public:
  // The table is the machine's hardware: only the service's user and root
  // (the simulated device manager) reach it, as only the system plugs and
  // unplugs devices.
  SharedDevices()
      : memory_([] {
          // The guard lives only while the memory object is created and ends when the lambda
          // returns.
          plat::OwnerOnlyObjects ownersAlone;
          return std::make_unique<vutil::VSharedMemory>(sizeof(DeviceTable), "Global\\zynsim_devices");
        }()) {}

  // Runs `body` under the table's lock on a copy of the table, which is
  // written back when the body changed it: another process may write the
  // shared bytes at any moment, so they are checked only once copied.
  template <class Body>
  auto locked(Body body) -> decltype(body(std::declval<DeviceTable&>())) {
    using Result = decltype(body(std::declval<DeviceTable&>()));
    vutil::VLocker lock(memory_->mutex());
    DeviceTable table;
    // On lock timeout or a failed read, the body does not run and the value-initialized Result
    // comes back: false, 0 or an empty vector.
    if (!lock.lock(10000) || !memory_->read(&table, sizeof table)) return Result();
    const DeviceTable before = table;
    // An out-of-range count read from shared bytes empties the table. Because that changes the
    // copy, the reset count is also written back.
    if (table.count > kMaxSimulatedDevices) table.count = 0;
    Result result = body(table);
    // Writing only on change means read-only calls such as present never touch the shared bytes.
    if (std::memcmp(&before, &table, sizeof table) != 0) memory_->write(&table, sizeof table);
    return result;
  }

 private:
  std::unique_ptr<vutil::VSharedMemory> memory_;
};

SharedDevices& devices() {
  // Allocated once and never deleted, so the table stays reachable even from code that runs at
  // process exit.
  static auto* shared = new SharedDevices;
  return *shared;
}

// Compares case-insensitively over at most 256 characters and returns the first matching index, or
// -1.
int find(const DeviceTable& t, const std::string& name) {
  for (uint32_t i = 0; i < t.count; ++i)
    if (strncasecmp(t.names[i], name.c_str(), 256) == 0) return static_cast<int>(i);
  return -1;
}

}  // namespace

bool SimulatedDevices::plug(const std::string& deviceName) {
  // A cap of 255 characters leaves at least one zero byte in the 256-byte slot after the memset.
  if (deviceName.empty() || deviceName.size() > 255) return false;
  return devices().locked([&](DeviceTable& t) {
    // A name already present in any letter case counts as plugged and is not added twice.
    if (find(t, deviceName) >= 0) return true;
    if (t.count >= kMaxSimulatedDevices) return false;
    std::memset(t.names[t.count], 0, 256);
    std::memcpy(t.names[t.count], deviceName.data(), deviceName.size());
    t.finger[t.count] = 0;
    ++t.count;
    return true;
  });
}

void SimulatedDevices::unplug(const std::string& deviceName) {
  devices().locked([&](DeviceTable& t) {
    const int at = find(t, deviceName);
    // The lambda returns an int rather than void because locked declares a local of the body's
    // result type.
    if (at < 0) return 0;
    // Later entries and their finger flags move down one place, keeping order: removing index 1 of
    // 3 moves index 2 to 1.
    for (uint32_t i = static_cast<uint32_t>(at); i + 1 < t.count; ++i) {
      std::memcpy(t.names[i], t.names[i + 1], 256);
      t.finger[i] = t.finger[i + 1];
    }
    --t.count;
    return 0;
  });
}

std::vector<std::string> SimulatedDevices::present() {
  return devices().locked([](DeviceTable& t) {
    std::vector<std::string> out;
    // strnlen caps each name at 256 bytes, since the shared bytes may lack a terminating zero.
    for (uint32_t i = 0; i < t.count; ++i) out.emplace_back(t.names[i], strnlen(t.names[i], 256));
    return out;
  });
}

bool SimulatedDevices::isPresent(const std::string& deviceName) {
  return devices().locked([&](DeviceTable& t) { return find(t, deviceName) >= 0; });
}

bool SimulatedDevices::setFinger(const std::string& deviceName, bool on) {
  return devices().locked([&](DeviceTable& t) {
    const int at = find(t, deviceName);
    if (at < 0) return false;
    t.finger[at] = on ? 1 : 0;
    return true;
  });
}

bool SimulatedDevices::fingerOn(const std::string& deviceName) {
  return devices().locked([&](DeviceTable& t) {
    const int at = find(t, deviceName);
    return at >= 0 && t.finger[at] != 0;
  });
}

bool SimulatedDevices::arrive(const std::string& deviceName) {
  // The arrival is sent only if the plug succeeded; a full table or a bad name sends nothing.
  return plug(deviceName) && plat::ControlService(kServiceName, plat::kControlDeviceEvent, kDeviceArrival,
                                                  interfaceBroadcast(deviceName));
}

bool SimulatedDevices::depart(const std::string& deviceName) {
  // The removal is sent even when the name was not in the table.
  unplug(deviceName);
  return plat::ControlService(kServiceName, plat::kControlDeviceEvent, kDeviceRemoveComplete,
                              interfaceBroadcast(deviceName));
}

bool SimulatedDevices::power(uint32_t eventType) {
  return plat::ControlService(kServiceName, plat::kControlPowerEvent, eventType);
}

SimulatedSensor::SimulatedSensor(zynsvc_SensorGroup* group, const std::string& libraryName,
                                 const std::string& deviceClassName, const std::string& deviceName)
    : Sensor(group, libraryName, deviceClassName, deviceName), device_(deviceName) {
  baselinesValid_ = 1;
  // Fills a fixed pattern in each baseline: for b 1, byte 9 gets 16 + 9 % 7 = 18.
  for (int b = 0; b < 4; ++b)
    for (uint32_t i = 0; i < kBaselineBytes; ++i) baselines_[b][i] = static_cast<uint8_t>(b * 16 + i % 7);
}

SimulatedSensor::~SimulatedSensor() { closeForBusiness(); }

void SimulatedSensor::install() {
  Sensor::setCreator([](zynsvc_SensorGroup* group, const std::string& library, const std::string& deviceClass,
                        const std::string& deviceName, int) {
    return new SimulatedSensor(group, library, deviceClass, deviceName);
  });
}

bool SimulatedSensor::fingerPresence(bool& present) {
  // When closed, present is left untouched and false is returned.
  if (!isOpen()) return false;
  present = SimulatedDevices::fingerOn(deviceName());
  return true;
}

int SimulatedSensor::unitsAvailable() { return static_cast<int>(SimulatedDevices::present().size()); }

bool SimulatedSensor::present() {
  std::lock_guard<std::mutex> lock(m_);
  return !device_.empty() && SimulatedDevices::isPresent(device_);
}

std::string SimulatedSensor::deviceName() {
  std::lock_guard<std::mutex> lock(m_);
  return device_;
}

bool SimulatedSensor::isDeviceName(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_);
  return strcasecmp(name.c_str(), device_.c_str()) == 0;
}

bool SimulatedSensor::open(int32_t* status, uint32_t unit, bool, bool) {
  int32_t ignored;
  if (!status) status = &ignored;
  {
    std::lock_guard<std::mutex> lock(m_);
    // An unbound sensor takes the name at index unit of the present list at this moment; once
    // bound, it keeps that name across close and reopen.
    if (device_.empty()) {
      const auto list = SimulatedDevices::present();
      if (unit < list.size()) device_ = list[unit];
    }
  }
  // present() locks m_ itself, so m_ is released before calling it because std::mutex is not
  // recursive. isOpen reads present() before locking for the same reason.
  if (!present()) {
    *status = kStatusSensorDisconnected;
    return false;
  }
  std::lock_guard<std::mutex> lock(m_);
  open_ = true;
  unit_ = unit;
  *status = kStatusPrintReady;
  return true;
}

bool SimulatedSensor::isOpen() {
  const bool here = present();
  std::lock_guard<std::mutex> lock(m_);
  return open_ && here;
}

bool SimulatedSensor::reopen(int32_t* status) { return open(status, unit_, false, false); }

bool SimulatedSensor::close() {
  std::lock_guard<std::mutex> lock(m_);
  // Only the open flag is cleared; device_ and unit_ stay set for reopen.
  open_ = false;
  return true;
}

bool SimulatedSensor::getVerisonString(vutil::VString* out) {
  if (!isOpen()) return false;
  if (out) out->assign("ZYN101 simulated 1.2.3");
  return true;
}

void SimulatedSensor::firmwareVersion(bool& isp, uint16_t& major, uint16_t& minor, uint16_t& build) {
  isp = false, major = 1, minor = 2, build = 3;
}

bool SimulatedSensor::firmwareUpdateInfo(uint16_t& major, uint16_t& minor, bool& updateNeeded) {
  major = 1, minor = 2, updateNeeded = false;
  return true;
}

bool SimulatedSensor::getConfiguration(uint8_t reply[38]) {
  if (!isOpen()) return false;
  // Reply bytes carry their own index (byte 5 is 5), except bytes 6 and 7, which are zero.
  for (int i = 0; i < 38; ++i) reply[i] = static_cast<uint8_t>(i);
  reply[6] = reply[7] = 0;  // reply status: good
  return true;
}

bool SimulatedSensor::allSavedParameters(int16_t values[122], uint8_t flags[122]) {
  // Value i is i * 3 (value 121 is 363), and every flag is 1.
  for (int i = 0; i < 122; ++i) values[i] = static_cast<int16_t>(i * 3), flags[i] = 1;
  return true;
}

void SimulatedSensor::cancelIo() {}

bool SimulatedSensor::abortPrintAcquisitionImpl() { return true; }

int32_t SimulatedSensor::sendCommandGetReply(const uint8_t* command, uint32_t length, uint8_t* reply,
                                             uint32_t room, uint32_t* replyLength, uint32_t) {
  if (replyLength) *replyLength = 0;
  if (!isOpen()) return kStatusSensorDisconnected;
  if (!command || length == 0) return 98;  // invalid parameter
  if (command[0] == kDelayCommand && length >= 5) {
    uint32_t ms;
    // The four bytes are copied in host byte order.
    std::memcpy(&ms, command + 1, 4);
    // Busy until the time passes or the sensor's waits are ended.
    if (plat::Wait(abortHandle(), ms) == plat::WaitStatus::Signaled)
      return kStatusPrintErrorUnknown;
  }
  // The command is echoed, truncated to the room given: a 10-byte command with room 4 returns its
  // first 4 bytes. A null reply reports length 0.
  const uint32_t n = std::min(length, room);
  if (reply && n) std::memcpy(reply, command, n);
  if (replyLength) *replyLength = reply ? n : 0;
  return kStatusSuccess;
}

// The control code is ignored; the result depends only on whether the device is in the table.
bool SimulatedSensor::deviceIOControl(uint32_t, int32_t* status) {
  const bool ok = present();
  if (status) *status = ok ? kStatusSuccess : kStatusSensorDisconnected;
  return ok;
}

uint32_t SimulatedSensor::bulkRead(uint8_t* buffer, uint32_t length, uint32_t, uint16_t, uint8_t,
                                   int32_t* status, uint32_t lineCount, uint32_t, uint32_t, uint32_t,
                                   uint32_t, uint32_t, uint8_t) {
  int32_t ignored;
  if (!status) status = &ignored;
  if (!isOpen()) {
    *status = kStatusSensorDisconnected;
    return 0;
  }
  // Only whole lines that fit are filled: with lineCount 10 and a buffer that holds 4 lines, 4
  // lines are written.
  const uint32_t lines = std::min(lineCount, length / kBaselineBytes);
  for (uint32_t line = 0; line < lines; ++line) {
    uint8_t* at = buffer + line * kBaselineBytes;
    at[0] = at[1] = 0x01;
    at[2] = static_cast<uint8_t>(line), at[3] = static_cast<uint8_t>(line >> 8);
    for (uint32_t c = 4; c < kBaselineBytes; ++c) at[c] = static_cast<uint8_t>((line * 7 + c * 3) & 0xFF);
  }
  *status = kStatusPrintReady;
  return lines * kBaselineBytes;
}

uint32_t SimulatedSensor::bulkReadCompletion(int32_t* status) {
  if (status) *status = kStatusPrintErrorUnknown;  // reads complete at once: nothing is pending
  return 0;
}

}  // namespace zynsvc
