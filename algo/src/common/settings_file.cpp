#include "common/settings_file.h"

#include "common/scramble.h"

namespace ridge {

// The INI reader comes with the platform layer; until it is linked every
// setting takes its default.
int ReadIniInt(const char*, const char*, const char*, int defaultValue) { return defaultValue; }

std::string ReadTemplateKey(const char*) { return kDefaultTemplateKey; }

}  // namespace ridge
