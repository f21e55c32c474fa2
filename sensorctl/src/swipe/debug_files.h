// Debug output of the swipe reconstruction and check: text tables, grey BMP and
// raw files in the current directory, and the stage log. The tables, images
// and raw files hold the person's print: each is a new file that only the user
// reads (plat::WritePrivateFile). A file that cannot be created is skipped.
#pragma once

#include <cstdint>

namespace swipe {

void WriteTextTable(const char* path, const uint8_t* bytes, int columns, int rows);
void WriteGreyBmp(const char* path, const uint8_t* bytes, int width, int rows);
void WriteRawFile(const char* path, const uint8_t* bytes, int width, int rows);
// Appends "[hh:mm:ss.mmm]text" to "SWIPECTL(imgconst).LOG" when `enabled`.
void LogMessage(bool enabled, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace swipe
