/*
 * Splits a key written by a person into a hive and a subkey. The hive is the text before the first
 * slash or backslash. The rest is turned to backslashes with trailing ones dropped, and a key with
 * no such rest, such as a bare "HKLM", is refused.
 */
#include "registry_path.h"

#include <algorithm>

#include "plat/text_case.h"

namespace fpreg {

std::optional<KeyPath> ParseKeyPath(std::string_view text) {
  const std::size_t slash = text.find_first_of("\\/");
  const std::string_view hive = text.substr(0, slash);
  KeyPath key{plat::RegHive::LocalMachine, {}};
  if (plat::EqualNoCase(hive, "HKLM") || plat::EqualNoCase(hive, "HKEY_LOCAL_MACHINE")) {
    key.hive = plat::RegHive::LocalMachine;
  } else if (plat::EqualNoCase(hive, "HKCU") || plat::EqualNoCase(hive, "HKEY_CURRENT_USER")) {
    key.hive = plat::RegHive::CurrentUser;
  } else {
    return std::nullopt;
  }
  if (slash == std::string_view::npos) return std::nullopt;
  std::string subkey(text.substr(slash + 1));
  std::replace(subkey.begin(), subkey.end(), '/', '\\');
  while (!subkey.empty() && subkey.back() == '\\') subkey.pop_back();
  // Empty path parts are refused: "HKLM\\" once trailing separators go, "HKLM\\a" and "HKLM\a\\b".
  if (subkey.empty() || subkey.front() == '\\' || subkey.find("\\\\") != std::string::npos) return std::nullopt;
  key.subkey = std::move(subkey);
  return key;
}

}  // namespace fpreg
