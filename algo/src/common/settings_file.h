// Settings of the two libraries from their INI files (relative to the current
// directory).
#pragma once

#include <string>

namespace ridge {

int ReadIniInt(const char* file, const char* section, const char* key, int defaultValue);
// [TEMPLATE] KEY, the template key text; the default key when absent or empty.
std::string ReadTemplateKey(const char* file);

}  // namespace ridge
