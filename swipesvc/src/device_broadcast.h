// Device broadcasts as the service receives them with a device event: an
// interface broadcast (device type 5: the interface class at offset 12 and
// the device name, a wide string, at offset 28) or a handle broadcast (device
// type 6: the handle at offset 16). The first word is the broadcast's size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zynsvc {

using Guid = std::array<uint8_t, 16>;
// The device-interface class of the swipe sensor.
extern const Guid kSensorInterfaceClass;

inline constexpr uint32_t kDeviceTypeInterface = 5;
inline constexpr uint32_t kDeviceTypeHandle = 6;

struct DeviceBroadcast {
  uint32_t deviceType = 0;
  bool sensorClass = false;  // an interface broadcast of the sensor's class
  std::string deviceName;    // interface broadcasts
  uint64_t handle = 0;       // handle broadcasts
};

// Reads a broadcast; none when it is too short, its size word disagrees, or
// its name is not terminated within it.
std::optional<DeviceBroadcast> parseBroadcast(std::span<const uint8_t> bytes);

std::vector<uint8_t> interfaceBroadcast(const std::string& deviceName, const Guid& interfaceClass = kSensorInterfaceClass);
std::vector<uint8_t> handleBroadcast(uint64_t handle);

}  // namespace zynsvc
