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
// Asks for the sensor devices to be enumerated again. The platform offers no
// device facility yet (the simulated sensors are present from the start and
// cannot be re-enumerated), so nothing is done and the answer is false; the
// refresh polls the connection all the same.
bool ReenumerateDevices();

}  // namespace senctl
