// Private-profile (INI) files with the Windows rules: sections and keys compared
// without case, a missing file or key gives the default, integers parse leading
// digits, strings are cut to the caller's buffer, writes create the file and the
// section, a bare file name lives in the Windows folder and ".\x.ini" is relative
// to the current directory. Malformed lines are skipped. A write replaces the
// file atomically (temporary file and rename), so the rest is never lost.
// The file is read at every call, never cached.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plat/export.h"

namespace plat {

class PLAT_EXPORT Profile {
 public:
  // `path` as the Windows code gives it: "client.ini", ".\ridgext.ini", "C:\x\y.ini".
  explicit Profile(std::string_view path);

  // Where a profile path lives on this machine.
  static std::filesystem::path Resolve(std::string_view path);

  const std::filesystem::path& Path() const { return path_; }

  // GetPrivateProfileInt: optional sign and leading decimal digits ("12abc" is 12);
  // no digits gives 0; a missing file or key, or an empty value, gives `defaultValue`.
  int GetInt(std::string_view section, std::string_view key, int defaultValue) const;

  // GetPrivateProfileString into a buffer of `bufferSize` bytes: the value (or the
  // default) cut to bufferSize - 1 characters and NUL-terminated; returns the
  // number of characters copied. Surrounding blanks and one pair of quotes are removed.
  std::size_t GetString(std::string_view section, std::string_view key, std::string_view defaultValue,
                        char* buffer, std::size_t bufferSize) const;
  // The same without a buffer limit.
  std::string GetString(std::string_view section, std::string_view key,
                        std::string_view defaultValue = {}) const;

  // WritePrivateProfileString: creates the file and section as needed.
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);
  bool WriteInt(std::string_view section, std::string_view key, int value);
  bool DeleteKey(std::string_view section, std::string_view key);
  bool DeleteSection(std::string_view section);

  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(std::string_view section) const;

 private:
  std::filesystem::path path_;
};

}  // namespace plat
