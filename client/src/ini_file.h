// CIniFile: the client's settings in client.ini, read at every use (never
// cached, so a change by another program takes effect at the next read) and
// written straight to the file.
//
// A read gives at most 254 characters; a missing key reads as "" and each
// caller applies its own default. A write refuses a value holding CR, LF or NUL
// (it would break the file's lines or cut the value) and changes nothing then.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace palvex {

inline constexpr size_t kMaxIniValue = 254;

class CIniFile {
 public:
  // Until SetPath, reads and writes use the bare "client.ini" (the Windows folder).
  CIniFile() = default;
  explicit CIniFile(std::string path) { SetPath(std::move(path)); }

  void SetPath(std::string path);
  std::string Path() const;
  bool PathSet() const;

  std::string Read(std::string_view key, std::string_view section) const;
  bool Write(std::string_view value, std::string_view key, std::string_view section);

  // [KEY] Resolution as a number (leading digits; missing or bad: 0).
  int ReadResolution() const;
  bool WriteResolution(int dpi);

  // True when `value` can be written: no CR, LF or NUL.
  static bool IsWritableValue(std::string_view value);

  // The last profile call's result: characters read, or 1/0 for a write.
  int LastResult() const;

 private:
  mutable std::mutex mutex_;  // server threads read beside the GUI thread
  std::string path_ = "client.ini";
  bool pathSet_ = false;
  mutable int lastResult_ = 0;
};

// The default place of client.ini: beside the program in its build tree, else
// in the program's folder under the settings root (an installed program's
// folder is not written).
std::filesystem::path DefaultIniPath();

}  // namespace palvex
