// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER keys with REG_SZ, REG_DWORD and
// REG_BINARY values. Key and value names compare without case. Each hive is
// stored under the settings root (HKLM machine-wide, HKCU per user); every change
// is a locked read-modify-write with an atomic replace, so two processes writing
// at once lose nothing. A damaged hive file gives RegStatus::Corrupt for reads of
// that hive and is never silently overwritten.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plat/export.h"

namespace plat {

enum class RegHive { LocalMachine, CurrentUser };
enum class RegType : uint32_t { String = 1, Binary = 3, Dword = 4 };  // REG_SZ, REG_BINARY, REG_DWORD

enum class RegStatus { Ok, NotFound, WrongType, Corrupt, IoError, InvalidArgument };
PLAT_EXPORT const char* ToString(RegStatus status);

// A key by path ("SOFTWARE\quenda"); cheap to copy, holds no open file.
class PLAT_EXPORT RegistryKey {
 public:
  RegistryKey(RegHive hive, std::string_view subkey);

  RegHive Hive() const { return hive_; }
  const std::string& Subkey() const { return subkey_; }

  bool Exists() const;
  RegStatus Create();  // creates the key and its parents
  RegStatus Delete();  // the key and everything below it

  RegStatus GetString(std::string_view name, std::string& out) const;
  RegStatus GetDword(std::string_view name, uint32_t& out) const;
  RegStatus GetBinary(std::string_view name, std::vector<uint8_t>& out) const;
  RegStatus GetType(std::string_view name, RegType& out) const;

  // Setting a value creates the key when needed.
  RegStatus SetString(std::string_view name, std::string_view value);
  RegStatus SetDword(std::string_view name, uint32_t value);
  RegStatus SetBinary(std::string_view name, const std::vector<uint8_t>& value);
  RegStatus DeleteValue(std::string_view name);

  RegStatus ValueNames(std::vector<std::string>& out) const;
  RegStatus SubkeyNames(std::vector<std::string>& out) const;

 private:
  RegHive hive_;
  std::string subkey_;
};

}  // namespace plat
