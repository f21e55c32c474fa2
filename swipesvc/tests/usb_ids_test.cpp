// The swipe sensor's USB ids from the settings: a machine's USB arrival of a
// device with them becomes the service's device-interface arrival.
#include <gtest/gtest.h>

#include "device_broadcast.h"
#include "plat/registry.h"
#include "plat/system_events.h"
#include "test_support.h"
#include "usb_ids.h"

namespace zynsvc {
namespace {

class SensorUsbIds : public vutil::testing::PrivateRoot {
 protected:
  static plat::RegistryKey key() { return plat::RegistryKey(plat::RegHive::LocalMachine, "SOFTWARE\\Ostrel\\Zyn101"); }

  // The sensor arrivals that a kernel "add" of a device with these ids gives.
  static std::vector<std::string> arrivals(const char* product) {
    std::vector<std::string> names;
    for (const plat::DeviceControl& control : plat::UsbDeviceControls("add", product, "1", "7")) {
      const auto broadcast = parseBroadcast(control.broadcast);
      if (broadcast && broadcast->sensorClass) names.push_back(broadcast->deviceName);
    }
    return names;
  }
};

TEST_F(SensorUsbIds, TheSimulatedSensorsIdsUnlessTheSettingsSayOthers) {
  struct Case {
    const char* what;
    int64_t vendor, product;  // -1: no value; stored as REG_SZ when text is given
    const char* productText;
    UsbIds ids;
  };
  const Case cases[] = {
      {"defaults", -1, -1, nullptr, {0x1d6b, 0x0101}},
      {"numbers", 0x2a7f, 0x0b01, nullptr, {0x2a7f, 0x0b01}},
      {"text is no number", 0x2a7f, -1, "2818", {0x2a7f, 0x0101}},
      {"out of range", 0x10000, 0, nullptr, {0x1d6b, 0x0101}},
  };
  for (const Case& c : cases) {
    key().Delete();
    if (c.vendor >= 0) key().SetDword("UsbVendorId", static_cast<uint32_t>(c.vendor));
    if (c.product >= 0) key().SetDword("UsbProductId", static_cast<uint32_t>(c.product));
    if (c.productText) key().SetString("UsbProductId", c.productText);
    const UsbIds ids = sensorUsbIds();
    EXPECT_EQ(ids.vendor, c.ids.vendor) << c.what;
    EXPECT_EQ(ids.product, c.ids.product) << c.what;
  }
}

TEST_F(SensorUsbIds, ARegisteredSensorsArrivalIsASensorInterfaceArrival) {
  EXPECT_TRUE(arrivals("1d6b/101/100").empty()) << "nothing registered yet";
  const UsbIds ids = registerSensorUsbIds();
  registerSensorUsbIds();  // once per ids
  ASSERT_EQ(ids.vendor, 0x1d6b);
  const std::vector<std::string> names = arrivals("1d6b/101/100");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "\\\\?\\usb#vid_1d6b&pid_0101#001.007");
  EXPECT_TRUE(arrivals("1d6b/102/100").empty()) << "another product";
}

}  // namespace
}  // namespace zynsvc
