#include "usb_ids.h"

#include <mutex>
#include <set>
#include <utility>

#include "plat/devices.h"
#include "vutil/persistent_setting.h"
#include "vutil/vtrace.h"
#include "zynusb.h"

namespace zynsvc {

namespace {

uint16_t idSetting(const char* name, uint16_t fallback) {
  const int32_t value = vutil::PersistentSetting("Zyn101", name, fallback).number();
  if (value >= 1 && value <= 0xFFFF) return static_cast<uint16_t>(value);
  vutil::tracef(vutil::kChService | vutil::kError, false, "%s %d is no USB id: 0x%04x is used", name, value,
                fallback);
  return fallback;
}

}  // namespace

UsbIds sensorUsbIds() {
  return UsbIds{idSetting("UsbVendorId", kDefaultSensorUsbIds.vendor),
                idSetting("UsbProductId", kDefaultSensorUsbIds.product)};
}

UsbIds registerSensorUsbIds() {
  static std::mutex lock;
  static auto* registered = new std::set<std::pair<uint16_t, uint16_t>>;  // lives until the process ends
  const UsbIds ids = sensorUsbIds();
  std::lock_guard guard(lock);
  if (registered->insert({ids.vendor, ids.product}).second)
    plat::RegisterUsbInterfaceClass(
        plat::Guid{ZYN_SENSOR_CLASS_DATA1, ZYN_SENSOR_CLASS_DATA2, ZYN_SENSOR_CLASS_DATA3, ZYN_SENSOR_CLASS_DATA4},
        ids.vendor, ids.product, kSensorFriendlyName);
  return ids;
}

}  // namespace zynsvc
