// The firmware refresh of the swipe sensor: version check, the outside updater
// and the device re-enumeration.
#pragma once

#include <filesystem>

namespace senctl {

// Whether the configuration text (up to its first ":") names version 3.70 or later.
bool FirmwareIsCurrent(const char* configuration, int size);
// The folder of the updater: FIRMWAREDIR of SENCTL.INI, else this library's folder.
std::filesystem::path FirmwareFolder();
void CheckSwipeFirmware(bool forced);
// Has the device stack enumerate the devices again (after the updater changed
// the sensor's firmware); true when it did. The refresh polls the connection
// whatever the answer.
bool ReenumerateDevices();

}  // namespace senctl
