// "HKLM\SOFTWARE\Quenda" -> hive and subkey, as a person writes a key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plat/registry.h"

namespace fpreg {

struct KeyPath {
  plat::RegHive hive;
  std::string subkey;
};

// Hive names: HKLM, HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER (any case),
// followed by "\" or "/" and the subkey. Empty when the text names no key.
std::optional<KeyPath> ParseKeyPath(std::string_view text);

}  // namespace fpreg
