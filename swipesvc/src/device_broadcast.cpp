/*
 * Reads and builds the device broadcasts that come with device events. parseBroadcast trims the
 * bytes to the size in the first word, then reads the handle for type 6, or the sensor-class test
 * and the name for type 5; any other type comes back with only its type set. The builders hand the
 * work to the platform's broadcast makers, copying the class array into the platform's Guid byte
 * for byte.
 */
#include "device_broadcast.h"

#include <cstring>

#include "plat/devices.h"
#include "plat/system_events.h"

namespace zynsvc {

const Guid kSensorInterfaceClass = {0x52, 0x1f, 0x3a, 0x7c, 0x4e, 0x9d, 0x61, 0x4b,
                                    0xa8, 0x13, 0x5e, 0x2f, 0x90, 0xc4, 0x6b, 0x17};

namespace {
uint32_t word(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
constexpr size_t kNameOffset = 28;
// An 8-byte handle at offset 16 needs at least 24 bytes.
constexpr size_t kHandleBroadcastSize = 24;
}  // namespace

std::optional<DeviceBroadcast> parseBroadcast(std::span<const uint8_t> bytes) {
  if (bytes.size() < 12) return std::nullopt;
  const uint32_t size = word(bytes, 0);
  // A size larger than the bytes given is refused; a smaller one cuts them, so trailing bytes are
  // never read.
  if (size < 12 || size > bytes.size()) return std::nullopt;
  bytes = bytes.first(size);
  DeviceBroadcast out;
  out.deviceType = word(bytes, 4);
  if (out.deviceType == kDeviceTypeHandle) {
    if (bytes.size() < kHandleBroadcastSize) return std::nullopt;
    std::memcpy(&out.handle, bytes.data() + 16, 8);
    return out;
  }
  if (out.deviceType != kDeviceTypeInterface) return out;  // another kind: nothing to read
  if (bytes.size() < kNameOffset + 2) return std::nullopt;
  out.sensorClass = std::memcmp(bytes.data() + 12, kSensorInterfaceClass.data(), 16) == 0;
  // The name: 16-bit characters up to a zero one; as 8-bit text, characters
  // outside it become '?'.
  for (size_t at = kNameOffset;; at += 2) {
    // A name with no zero character before the size's end gives no broadcast at all.
    if (at + 2 > bytes.size()) return std::nullopt;
    // Little-endian: bytes 0x41 0x00 give 'A', bytes 0x3A 0x04 give 0x043A, which becomes '?'.
    const uint16_t c = static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
    if (c == 0) break;
    out.deviceName += c < 0x100 ? static_cast<char>(c) : '?';
  }
  return out;
}

std::vector<uint8_t> interfaceBroadcast(const std::string& deviceName, const Guid& interfaceClass) {
  plat::Guid guid;
  static_assert(sizeof guid == sizeof interfaceClass);
  std::memcpy(&guid, interfaceClass.data(), sizeof guid);
  return plat::DeviceInterfaceBroadcast(guid, deviceName);
}

std::vector<uint8_t> handleBroadcast(uint64_t handle) { return plat::DeviceHandleBroadcast(handle); }

}  // namespace zynsvc
