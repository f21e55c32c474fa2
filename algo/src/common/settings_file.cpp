/*
 * Reads INI settings through plat::Profile; the template key falls back to the default key when
 * absent, and also when present but empty.
 */
#include "common/settings_file.h"

#include "common/scramble.h"
#include "plat/profile.h"

namespace ridge {

int ReadIniInt(const char* file, const char* section, const char* key, int defaultValue) {
  return plat::Profile(file).GetInt(section, key, defaultValue);
}

std::string ReadTemplateKey(const char* file) {
  std::string key = plat::Profile(file).GetString("TEMPLATE", "KEY", kDefaultTemplateKey);
  return key.empty() ? std::string(kDefaultTemplateKey) : key;
}

}  // namespace ridge
