// The OS code by which the sensor-control libraries choose libraries and names.
#pragma once

namespace sensorctl {

// 0 Win32s; 1, 2, 3 Windows 95, 98, ME; 10 NT 4 or older; 11, 12, 13 Windows
// 2000, XP, Server 2003; 14 Vista; 99 other known NT; -1 unknown or unreadable.
int GetOsCode();

}  // namespace sensorctl
