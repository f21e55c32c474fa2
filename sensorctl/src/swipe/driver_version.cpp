/*
 * Reads the driver file as text and takes the first line starting with "FileVersion=". It keeps
 * what follows the 12-character prefix, trimmed of trailing CR and spaces, and copies it with
 * snprintf, which truncates to the buffer size.
 */
#include "swipe/driver_version.h"

#include <cstring>
#include <fstream>
#include <string>

#include "plat/paths.h"
#include "swipectl.h"

namespace swipe {

void WriteDriverVersion(int osCode, char* text) {
  const char* file = osCode == 11 ? "zyn1012.sys" : "zyn101x.sys";
  const auto path = plat::paths::FindNoCase(plat::paths::SystemFolder() / "drivers" / file);
  std::string version;
  std::ifstream in(path);
  for (std::string line; in && std::getline(in, line);) {
    if (line.rfind("FileVersion=", 0) == 0) {
      version = line.substr(12);
      while (!version.empty() && (version.back() == '\r' || version.back() == ' ')) version.pop_back();
      break;
    }
  }
  if (version.empty()) version = "Unknwon";
  std::snprintf(text, SWIPECTL_DRIVER_VERSION_SIZE, "%s", version.c_str());
}

}  // namespace swipe
