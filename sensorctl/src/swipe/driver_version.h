// The swipe-sensor driver's file version.
#pragma once

namespace swipe {

// Writes the FileVersion of the driver file (system folder, "drivers\zyn1012.sys"
// on OS code 11, else "drivers\zyn101x.sys") into `text`, at most
// SWIPECTL_DRIVER_VERSION_SIZE bytes with the NUL, or "Unknwon" when the file
// has no version. The file holds its version block as a line "FileVersion=...".
void WriteDriverVersion(int osCode, char* text);

}  // namespace swipe
