/*
 * Reads the sensor's vendor and product ids from two persistent numeric settings. Only 1..0xFFFF
 * counts as an id; any other non-zero value is traced and, when asked, reported as a line of text.
 * registerSensorUsbIds registers each distinct pair once with the platform as a sensor interface
 * class, guarded by a mutex over a set that lives for the whole process.
 */
#include "usb_ids.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "plat/devices.h"
#include "vutil/persistent_setting.h"
#include "vutil/vtrace.h"
#include "zynusb.h"

namespace zynsvc {

namespace {

// The setting's id; none when it is not set (0) or is no USB id.
std::optional<uint16_t> idSetting(const char* name, std::vector<std::string>* refused) {
  const int32_t value = vutil::PersistentSetting("Zyn101", name, 0).number();
  if (value >= 1 && value <= 0xFFFF) return static_cast<uint16_t>(value);
  if (value != 0) {
    vutil::tracef(vutil::kChService | vutil::kError, false, "%s %d is no USB id", name, value);
    if (refused) {
      char line[200];
      std::snprintf(line, sizeof line,
                    "the setting %s 0x%X under HKLM\\SOFTWARE\\Ostrel\\Zyn101 is no USB id (1 to 0xFFFF): "
                    "no USB device is taken for a swipe sensor",
                    name, static_cast<uint32_t>(value));
      refused->push_back(line);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<UsbIds> sensorUsbIds(std::vector<std::string>* refused) {
  // Both settings are read before the check, so a bad value in each is reported in the same call.
  const std::optional<uint16_t> vendor = idSetting("UsbVendorId", refused), product = idSetting("UsbProductId", refused);
  if (!vendor || !product) return std::nullopt;
  return UsbIds{*vendor, *product};
}

std::optional<UsbIds> registerSensorUsbIds(std::vector<std::string>* refused) {
  static std::mutex lock;
  static auto* registered = new std::set<std::pair<uint16_t, uint16_t>>;  // lives until the process ends
  const std::optional<UsbIds> ids = sensorUsbIds(refused);
  if (!ids) return std::nullopt;
  std::lock_guard guard(lock);
  // insert().second is true only for a pair not seen before, so repeated calls register each pair
  // once.
  if (registered->insert({ids->vendor, ids->product}).second)
    plat::RegisterUsbInterfaceClass(
        plat::Guid{ZYN_SENSOR_CLASS_DATA1, ZYN_SENSOR_CLASS_DATA2, ZYN_SENSOR_CLASS_DATA3, ZYN_SENSOR_CLASS_DATA4},
        ids->vendor, ids->product, kSensorFriendlyName);
  return ids;
}

}  // namespace zynsvc
