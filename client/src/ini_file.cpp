/*
 * Each method takes the mutex, so the path, the path-set flag and the last result stay consistent
 * across threads. Read and Write open a plat::Profile on the current path at every call and store
 * their outcome for LastResult.
 */
#include "ini_file.h"

#include <cstdlib>

#include "plat/paths.h"
#include "plat/profile.h"

namespace palvex {

void CIniFile::SetPath(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = std::move(path);
  pathSet_ = true;
}

std::string CIniFile::Path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

bool CIniFile::PathSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pathSet_;
}

std::string CIniFile::Read(std::string_view key, std::string_view section) const {
  std::lock_guard<std::mutex> lock(mutex_);
  char buffer[kMaxIniValue + 1];
  // The reported count n bounds the returned string and becomes lastResult_.
  const size_t n = plat::Profile(path_).GetString(section, key, "", buffer, sizeof buffer);
  lastResult_ = static_cast<int>(n);
  return std::string(buffer, n);
}

bool CIniFile::IsWritableValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a plain C string would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool CIniFile::Write(std::string_view value, std::string_view key, std::string_view section) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!IsWritableValue(value)) {
    // A refused value touches no file and reads back as a failed write.
    lastResult_ = 0;
    return false;
  }
  plat::Profile profile(path_);
  const bool ok = profile.WriteString(section, key, value);
  lastResult_ = ok ? 1 : 0;
  return ok;
}

// atoi reads leading digits, so "600dpi" gives 600 and a missing key ("") gives 0.
int CIniFile::ReadResolution() const { return std::atoi(Read("Resolution", "KEY").c_str()); }

bool CIniFile::WriteResolution(int dpi) { return Write(std::to_string(dpi), "Resolution", "KEY"); }

int CIniFile::LastResult() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastResult_;
}

std::filesystem::path DefaultIniPath() { return plat::paths::ProgramWritableFolder() / "client.ini"; }

}  // namespace palvex
