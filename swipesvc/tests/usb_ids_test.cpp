// The swipe sensor's USB ids from the settings: a machine's USB arrival of a
// device with them becomes the service's device-interface arrival, and
// without them no USB device is taken for a sensor.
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

// The simulated sensor's ids (0x1d6b:0x0101, the Linux Foundation's vendor id
// with the product id of the kernel's USB audio gadget) name a real device:
// settings that do not name both ids leave every USB device alone, that one
// included.
TEST_F(SensorUsbIds, OnlyBothIdsFromTheSettingsMakeAUsbDeviceASensor) {
  struct Case {
    const char* what;
    int64_t vendor, product;  // -1: no value; stored as REG_SZ when text is given
    const char* productText;
    std::optional<UsbIds> ids;
  };
  const Case cases[] = {
      {"no settings", -1, -1, nullptr, std::nullopt},
      {"the vendor only", 0x1d6b, -1, nullptr, std::nullopt},
      {"the product only", -1, 0x0101, nullptr, std::nullopt},
      {"product text is no number", 0x1d6b, -1, "257", std::nullopt},
      {"vendor out of range", 0x10000, 0x0101, nullptr, std::nullopt},
      {"product 0", 0x1d6b, 0, nullptr, std::nullopt},
      {"both", 0x2a7f, 0x0b01, nullptr, UsbIds{0x2a7f, 0x0b01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    key().Delete();
    if (c.vendor >= 0) key().SetDword("UsbVendorId", static_cast<uint32_t>(c.vendor));
    if (c.product >= 0) key().SetDword("UsbProductId", static_cast<uint32_t>(c.product));
    if (c.productText) key().SetString("UsbProductId", c.productText);
    const std::optional<UsbIds> ids = registerSensorUsbIds();
    ASSERT_EQ(ids.has_value(), c.ids.has_value());
    if (ids) {
      EXPECT_EQ(ids->vendor, c.ids->vendor);
      EXPECT_EQ(ids->product, c.ids->product);
    }
    EXPECT_TRUE(arrivals("1d6b/101/100").empty()) << "the kernel's USB audio gadget is no sensor";
  }
}

TEST_F(SensorUsbIds, ARegisteredSensorsArrivalIsASensorInterfaceArrival) {
  EXPECT_TRUE(arrivals("2a7e/c01/100").empty()) << "nothing registered yet";
  key().SetDword("UsbVendorId", 0x2a7e);
  key().SetDword("UsbProductId", 0x0c01);
  const std::optional<UsbIds> ids = registerSensorUsbIds();
  registerSensorUsbIds();  // once per ids
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->vendor, 0x2a7e);
  const std::vector<std::string> names = arrivals("2a7e/c01/100");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "\\\\?\\usb#vid_2a7e&pid_0c01#001.007");
  EXPECT_TRUE(arrivals("2a7e/c02/100").empty()) << "another product";
}

}  // namespace
}  // namespace zynsvc
