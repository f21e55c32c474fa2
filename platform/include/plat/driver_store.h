// The machine's device registry and driver package store, as the setup API
// offered it: present devices with their instance id, hardware ids and the INF
// file their driver was installed from, and the driver packages ("oemN.inf")
// in the INF folder of the Windows folder. The device list is one file under
// the settings root, changed under a lock with an atomic replace, so several
// processes may use the store at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plat/export.h"

namespace plat {

struct DeviceRecord {
  std::string instanceId;                // "USB\VID_061A&PID_0200\5&2A3B"
  std::vector<std::string> hardwareIds;  // "USB\VID_061A&PID_0200", ...
  std::string infName;                   // "oem3.inf": the package the driver came from; empty for none
};

class PLAT_EXPORT DriverStore {
 public:
  // C:\Windows\inf under the settings root (created on first use).
  static std::filesystem::path InfFolder();

  // Every present device, in the order they arrived. Empty when none or unreadable.
  static std::vector<DeviceRecord> Devices();
  // Adds a device (what plugging it in does), or replaces the one with the same instance id.
  static bool AddDevice(const DeviceRecord& device);
  // Removes the device with this instance id; false when there was none.
  static bool RemoveDevice(std::string_view instanceId);

  // Whether `instanceId` carries `hardwareId` as a whole id: at its start or
  // after a "\", and followed by its end, "\" or "&" ("USB\VID_1234" is found in
  // "USB\VID_1234&PID_1\1" but not in "USB\VID_12345\1"). Case-sensitive.
  static bool InstanceMatches(std::string_view instanceId, std::string_view hardwareId);

  // Copies `sourceInf` into the INF folder as the next free "oemN.inf" and
  // returns that name; empty on failure with the reason in `error` and the
  // system's error number (errno) in `code`.
  // `mediaFolder` must exist: it is where the driver files are taken from.
  static std::string RegisterInf(const std::filesystem::path& sourceInf, const std::filesystem::path& mediaFolder,
                                 std::string* error = nullptr, int* code = nullptr);
};

}  // namespace plat
