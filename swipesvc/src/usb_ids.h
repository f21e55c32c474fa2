// The swipe sensor's USB ids, for the platform's real USB devices: the
// settings UsbVendorId and UsbProductId under HKLM "SOFTWARE\Ostrel\Zyn101"
// (numbers; by default the ids of the simulated sensor, 0x1d6b:0x0101). A
// value outside 1..0xFFFF keeps the default and is traced.
#pragma once

#include <cstdint>

namespace zynsvc {

struct UsbIds {
  uint16_t vendor;
  uint16_t product;
};

inline constexpr UsbIds kDefaultSensorUsbIds{0x1d6b, 0x0101};
// The friendly name the driver's transport looks for; a USB device of the
// sensor's ids carries it.
inline constexpr const char* kSensorFriendlyName = "Ostrel Sensor";

UsbIds sensorUsbIds();
// Registers the ids for the sensor's interface class (once per ids): the
// platform then lists such a device as a sensor interface, and the machine's
// USB arrivals and removals of it reach the service as device-interface events.
UsbIds registerSensorUsbIds();

}  // namespace zynsvc
