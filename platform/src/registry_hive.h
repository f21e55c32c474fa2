// One registry hive in memory and its text file.
//
// The file is readable text, one line each:
//   fpsuite-registry 1                 header
//   [SOFTWARE\Maker\App]               a key (its full path, names as created)
//   "Name"=sz:"text"                   a REG_SZ value of the key above
//   "Count"=dword:0000000a             a REG_DWORD value
//   "Blob"=hex:01,02,ff                a REG_BINARY value
//   end 4                              the number of key and value lines
// Names and text escape '%', '"', '[', ']' and bytes outside printable ASCII
// as %HH. A file that does not parse exactly, or that lacks its end line
// (cut short), is damaged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/registry.h"

namespace plat::detail {

struct RegValue {
  std::string name;  // as created
  RegType type = RegType::String;
  std::string data;  // REG_SZ text, REG_DWORD four bytes little-endian, REG_BINARY bytes
};

struct RegKeyData {
  std::string path;  // components as created, joined by '\'; empty for the hive's root
  std::vector<RegValue> values;
  RegValue* Find(std::string_view name);
  const RegValue* Find(std::string_view name) const;
};

class RegHiveData {
 public:
  // Parses a hive file; nullopt when it is damaged. Empty text (no file) is an empty hive.
  static std::optional<RegHiveData> Parse(std::string_view text);
  std::string Serialize() const;

  const RegKeyData* FindKey(std::string_view path) const;
  RegKeyData* FindKey(std::string_view path);
  RegKeyData& CreateKey(std::string_view path);  // and its parents
  bool DeleteKey(std::string_view path);        // and everything below it
  std::vector<std::string> SubkeyNames(std::string_view path) const;

 private:
  std::map<std::string, RegKeyData> keys_;  // by lower-case path; parents sort before children
};

// The canonical form of a key path: components split on '\', empty ones dropped.
// nullopt when a component is longer than a key name may be.
std::optional<std::string> NormalizeKeyPath(std::string_view subkey);

}  // namespace plat::detail
