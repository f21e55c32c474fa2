/*
 * Helpers the installer uses for files. CopyFileReadOnly copies with std::filesystem; when a copy
 * fails on a target without owner write permission, it adds that permission and copies once more.
 * LocalFileName maps a package file's Windows name to the local one, using plat::Library for
 * libraries. CompareVersions parses both texts with VersionNumbers and compares them number by
 * number.
 */
#include "file_copy.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <system_error>
#include <vector>

#include "plat/library.h"

namespace drvsetup {

namespace fs = std::filesystem;

namespace {

// Only the text is lowered, so `suffix` must be given in lower case: "SENCTL.DLL" ends with
// ".dll", but nothing ends with ".DLL".
bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) != suffix[i]) return false;
  return true;
}

bool ReadOnly(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  return !ec && fs::exists(status) && (status.permissions() & fs::perms::owner_write) == fs::perms::none;
}

void MakeWritable(const fs::path& file) {
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, ec);
}

// Reads leading dot-joined digit groups and stops at the first other character: "10.0b.3" gives
// {10, 0}, and "v3" gives nothing. Once a value reaches 100000000, further digits are skipped, so
// it stays below 1e9.
std::vector<unsigned long> VersionNumbers(std::string_view text) {
  std::vector<unsigned long> numbers;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned long value = 0;
    bool digits = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      if (value < 100000000ul) value = value * 10 + static_cast<unsigned long>(text[i] - '0');
      digits = true;
      ++i;
    }
    if (!digits) break;
    numbers.push_back(value);
    if (i < text.size() && text[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  return numbers;
}

}  // namespace

bool CopyFileReadOnly(const fs::path& source, const fs::path& target, bool overwrite, int* error) {
  const auto options = overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none;
  std::error_code ec;
  bool copied = fs::copy_file(source, target, options, ec);
  // Retried only when the target exists without owner write permission; any other failure is
  // final.
  if (!copied && ReadOnly(target)) {
    MakeWritable(target);
    ec.clear();
    copied = fs::copy_file(source, target, options, ec);
  }
  if (!copied) {
    // A failure that reports no error code is given as EEXIST.
    if (error) *error = ec ? ec.value() : EEXIST;
    return false;
  }
  MakeWritable(target);
  return true;
}

std::string LocalFileName(std::string_view windowsName) {
  if (EndsWithNoCase(windowsName, ".dll")) {
    std::string name = plat::Library::LinuxFileName(windowsName);
    // An empty mapping leaves the name, ".dll" included, to the rules below.
    if (!name.empty()) return name;
  }
  if (EndsWithNoCase(windowsName, ".exe")) return std::string(windowsName.substr(0, windowsName.size() - 4));
  return std::string(windowsName);
}

int CompareVersions(std::string_view a, std::string_view b) {
  const std::vector<unsigned long> x = VersionNumbers(a), y = VersionNumbers(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const unsigned long p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

}  // namespace drvsetup
