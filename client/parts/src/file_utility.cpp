// File deletion and renaming inside one folder.
#include "clientparts/file_utility.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "plat/paths.h"
#include "plat/prompt.h"

namespace clientparts {
namespace fs = std::filesystem;
namespace {

constexpr char kInvalidName[] = "Invalid argument: a file name may not be empty, \".\", \"..\" or hold a path separator";

fs::path InFolder(std::string_view folder, std::string_view name) {
  return plat::paths::FindNoCase(plat::paths::ToLinux(folder) / fs::path(std::string(name)));
}

// Windows' read-only attribute: the owner may not write.
bool IsReadOnly(const fs::file_status& status) {
  return (status.permissions() & fs::perms::owner_write) == fs::perms::none;
}

}  // namespace

CFExeption::CFExeption(int code) : text(std::generic_category().message(code)), code(code) {}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// 0 not found, -1 cannot tell, 2 a folder, 1 anything else (a link is not followed).
int CFileUtility::CheckPath(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return 0;
  if (error) return -1;
  return status.type() == fs::file_type::directory ? 2 : 1;
}

bool CFileUtility::PrepareFile(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) return false;
  if (status.type() == fs::file_type::symlink || !IsReadOnly(status)) return true;
  if (ask_) {
    if (unattended_) return false;
    const std::string name = fs::path(path).filename().string();
    switch (plat::Prompt::Show(name + " is read olny. Do you want delete it?", "Warning",
                               plat::PromptButtons::YesNoCancel, plat::PromptIcon::Question)) {
      case plat::PromptAnswer::Yes: break;
      case plat::PromptAnswer::Cancel:
        aborted_ = true;
        throw CFExeption(0);
      default: return false;
    }
  }
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, error);
  return !error;
}

void CFileUtility::DeleteRecursive(const std::string& path) {
  std::error_code error;
  const int kind = CheckPath(path);
  if (kind == 1) {
    if (!PrepareFile(path)) {
      aborted_ = true;
      return;
    }
    if (!fs::remove(path, error) || error) throw CFExeption(error ? error.value() : ENOENT);
    return;
  }
  if (kind == 2) {
    std::vector<std::string> entries;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
      entries.push_back(it->path().string());
    }
    for (const std::string& entry : entries) DeleteRecursive(entry);
  }
  // The folder itself; not there, or not empty because a file was kept.
  if (kind == 0) {
    if (!aborted_) throw CFExeption(ENOENT);
    return;
  }
  if (!fs::remove(path, error) && !aborted_) throw CFExeption(error ? error.value() : ENOENT);
}

void CFileUtility::Fail(const CFExeption& error) {
  errorText_ = error.text;
  errorCode_ = error.code;
}

bool CFileUtility::DeletePath(std::string_view folder, std::string_view name) {
  // The flag tells of this call only: kept from an earlier decline it would
  // hide the failures of every later deletion.
  aborted_ = false;
  if (!IsPlainFileName(name)) {
    Fail(CFExeption(EINVAL, kInvalidName));
    return false;
  }
  try {
    DeleteRecursive(InFolder(folder, name).string());
  } catch (const CFExeption& error) {
    Fail(error);
    return error.code == 0;  // the person cancelled
  } catch (const std::exception&) {
    Fail(CFExeption(EIO));
    return false;
  }
  return true;
}

bool CFileUtility::Rename(std::string_view folder, std::string_view from, std::string_view to) {
  if (!IsPlainFileName(from) || !IsPlainFileName(to)) {
    Fail(CFExeption(EINVAL, kInvalidName));
    return false;
  }
  const fs::path source = InFolder(folder, from);
  const fs::path destination = InFolder(folder, to);
  // Never over an existing file, as MoveFile.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return true;
  int code = errno;
  if (code == EINVAL || code == ENOSYS) {
    // A file system without the no-replace rename: look first.
    std::error_code error;
    if (fs::exists(fs::symlink_status(destination, error))) {
      code = EEXIST;
    } else {
      fs::rename(source, destination, error);
      if (!error) return true;
      code = error.value();
    }
  }
  Fail(CFExeption(code));
  return false;
}

std::string GetCurrentFolder() {
  std::error_code error;
  return fs::current_path(error).string();
}

}  // namespace clientparts
