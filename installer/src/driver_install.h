// Installing one sensor driver over the machine's driver store: remove the
// present devices of its hardware id with their packages, delete older copies
// of the package, copy the driver binary and register the new INF. On this
// machine the driver's effect is a udev rule that gives the sensor's device
// nodes to the sensor group.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "setup_log.h"

namespace drvsetup {

struct DriverJob {
  std::string hardwareId;               // "USB\VID_061A&PID_0200"
  std::string catalog;                  // "kusdrv.cat"
  std::filesystem::path driversFolder;  // the system folder's "drivers"
  std::filesystem::path sourceDriver;
  std::filesystem::path targetDriver;
  std::filesystem::path sourceInf;
};

// 1 installed, 0 failed (the detail lines are in the log).
int InstallSensorDriver(const DriverJob& job, const SetupLog& log);

// Removes every present device carrying `hardwareId` as a whole id, and the INF
// package (and its ".pnf") of the last one removed. 0 when a device matched, -1 when none.
// A whole id, never a substring: "USB\VID_1234" must not remove the devices
// (and packages) of "USB\VID_12345".
int RemoveDevicesById(std::string_view hardwareId);

// Deletes the "oem*.inf" packages (at most 256 looked at) whose first 1023
// bytes name "CatalogFile=<catalog>", with their ".PNF" companions. Returns the
// number of files looked at.
int DeleteOemInfsByCatalog(std::string_view catalog);

// Whether `group` is a plain group name (letters, digits, "_", "-", "."; at
// most 32), safe to write into a udev rule.
bool ValidGroupName(std::string_view group);

// Whether `value` holds a control character (a line break among them): such a
// value written into a rule or unit file would end its line and start another.
bool HasControlCharacters(std::string_view value);

// The udev rule that gives the device nodes of a USB hardware id
// ("USB\VID_061A&PID_0200") to `group`; empty for ids that name no USB device
// or hold control characters, and for a group name that is not plain.
std::string UdevRuleText(std::string_view hardwareId, std::string_view group);

}  // namespace drvsetup
