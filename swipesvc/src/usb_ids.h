// The swipe sensor's USB ids, for the platform's real USB devices: the
// settings UsbVendorId and UsbProductId under HKLM "SOFTWARE\Ostrel\Zyn101"
// (numbers, 1..0xFFFF). There are no built-in ids: without both settings the
// service takes no USB device for a sensor (the simulated sensors live on the
// platform's simulated bus and need none). A value that is no USB id is traced
// and told to the caller that asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zynsvc {

struct UsbIds {
  uint16_t vendor;
  uint16_t product;
};

// The friendly name the driver's transport looks for; a USB device of the
// sensor's ids carries it.
inline constexpr const char* kSensorFriendlyName = "Ostrel Sensor";

// The ids of the settings; none unless both are USB ids. Each setting that
// holds a value but no USB id adds a line saying so to `refused`, when given.
std::optional<UsbIds> sensorUsbIds(std::vector<std::string>* refused = nullptr);
// Registers the ids of the settings for the sensor's interface class (once per
// ids): the platform then lists such a device as a sensor interface, and the
// machine's USB arrivals and removals of it reach the service as
// device-interface events. Registers nothing, and gives none, without them.
std::optional<UsbIds> registerSensorUsbIds(std::vector<std::string>* refused = nullptr);

}  // namespace zynsvc
