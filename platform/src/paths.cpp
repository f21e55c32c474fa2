/*
 * Maps Windows paths onto folders under a per-user settings root and resolves them on the Linux
 * file system without regard to case. The root comes from FPSUITE_ROOT, else an absolute
 * XDG_DATA_HOME, else the home folder; drives, Windows folders and network paths are folders
 * beneath it, created whenever asked for. ToLinux turns backslashes into slashes, drops "." and
 * ".." below a drive or network root, and passes the result to FindNoCase, which swaps each
 * component for the existing entry that matches it case-blind. Program and module paths come from
 * /proc/self/exe and the dynamic loader.
 */
#include "plat/paths.h"

#include <dlfcn.h>
#include <link.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nocase.h"

namespace fs = std::filesystem;

namespace plat::paths {
namespace {

// An unset variable and one set to nothing both give an empty string, and callers treat them
// alike.
std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

fs::path HomeFolder() {
  std::string home = EnvOrEmpty("HOME");
  if (!home.empty()) return home;
  // Without HOME, the effective user's passwd entry is used, and failing that the temp directory.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::temp_directory_path();
}

fs::path Created(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows at the first use of the folder
  return folder;
}

// The components of a Windows path below its root: "." dropped, ".." taking
// one back but never above the root, as Windows resolves them.
std::vector<std::string> RootedComponents(std::string_view rest) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The `<=` also takes the part after the last slash. For example, "a/../b" yields "a", then ".."
  // pops it, then "b", giving ["b"]. Empty parts from doubled or trailing slashes are skipped.
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

fs::path Join(fs::path base, const std::vector<std::string>& parts) {
  for (const auto& part : parts) base /= part;
  return base;
}

// The entry of `folder` named `name` without regard to case; exact names win.
bool MatchInFolder(const fs::path& folder, const std::string& name, std::string& found) {
  std::error_code ec;
  // An empty folder means the first component of a relative path, looked up in the current
  // directory.
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  // The exact name is tried before listing the folder. A listing error ends the search as no
  // match.
  if (fs::exists(dir / name, ec)) {
    found = name;
    return true;
  }
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    // When several entries differ only in case, the first in directory order wins.
    if (detail::EqualNoCase(entry, name)) {
      found = entry;
      return true;
    }
  }
  return false;
}

}  // namespace

fs::path SettingsRoot() {
  std::string root = EnvOrEmpty("FPSUITE_ROOT");
  if (!root.empty()) return Created(fs::absolute(root));
  std::string xdg = EnvOrEmpty("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored.
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return Created(fs::path(xdg) / "fpsuite");
  return Created(HomeFolder() / ".local" / "share" / "fpsuite");
}

fs::path DriveRoot(char driveLetter) {
  const char letter = detail::LowerAscii(driveLetter);
  // The letter is lowercased, so 'C' and 'c' both give drive_c. Any non-letter also gives drive_c.
  if (letter < 'a' || letter > 'z') return Created(SettingsRoot() / "drive_c");
  return Created(SettingsRoot() / (std::string("drive_") + letter));
}

// An existing "windows" spelled in another case is reused; Created makes the folder only when
// nothing matched.
fs::path WindowsFolder() { return Created(FindNoCase(DriveRoot('c') / "Windows")); }
fs::path SystemFolder() { return Created(FindNoCase(WindowsFolder() / "System32")); }
fs::path AppDataFolder() { return Created(FindNoCase(DriveRoot('c') / "ProgramData")); }
fs::path TempFolder() { return Created(FindNoCase(WindowsFolder() / "Temp")); }

fs::path ToLinux(std::string_view windowsPath) {
  std::string text(windowsPath);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // "D:foo" gives "foo" after the two-character prefix, so it maps to drive_d/foo.
  const bool hasDrive = text.size() >= 2 && text[1] == ':' &&
                        detail::LowerAscii(text[0]) >= 'a' && detail::LowerAscii(text[0]) <= 'z';
  if (hasDrive) {
    // "C:\x", and the drive-relative "C:x", both go under the drive's root.
    return FindNoCase(Join(DriveRoot(text[0]), RootedComponents(std::string_view(text).substr(2))));
  }
  // Only leading backslashes in the original text make a network path; "//srv" typed with slashes
  // falls through. For example, "\\srv\share\a" maps to <root>/unc/srv/share/a.
  if (text.size() >= 2 && text[0] == '/' && text[1] == '/' && windowsPath.size() >= 2 &&
      windowsPath[0] == '\\' && windowsPath[1] == '\\') {
    // A network path "\\server\share\x" keeps its own corner of the settings root.
    return FindNoCase(Join(SettingsRoot() / "unc", RootedComponents(std::string_view(text).substr(2))));
  }
  return FindNoCase(fs::path(text));
}

fs::path FindNoCase(const fs::path& path) {
  std::error_code ec;
  // An existing path is returned without listing any folder.
  if (path.empty() || fs::exists(path, ec)) return path;
  fs::path result = path.root_path();
  bool matching = true;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    std::string found;
    // "." and ".." are appended as given and keep matching alive. After the first component with
    // no match, the rest is appended unchanged.
    if (matching && name != "." && name != ".." && MatchInFolder(result, name, found)) {
      result /= found;
    } else {
      // Below a missing component nothing can match; keep the rest as given.
      matching = matching && (name == "." || name == "..");
      result /= part;
    }
  }
  return result;
}

fs::path ProgramPath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // On failure this returns an empty path, so ProgramFolder is empty too.
  return ec ? fs::path() : exe;
}

fs::path ProgramFolder() { return ProgramPath().parent_path(); }

bool IsBuildTreeFolder(const fs::path& folder) {
  std::error_code ec;
  return !folder.empty() && fs::is_regular_file(folder / kBuildTreeMarker, ec);
}

fs::path WritableFolder(const fs::path& ownFolder, std::string_view name) {
  // In a build tree, the program writes beside itself; otherwise it writes to a folder named
  // `name` under the settings root.
  if (IsBuildTreeFolder(ownFolder)) return ownFolder;
  return Created(SettingsRoot() / std::string(name));
}

fs::path ProgramWritableFolder() { return WritableFolder(ProgramFolder(), ProgramPath().filename().string()); }

fs::path ModulePath(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (address == nullptr ||
      ::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
    return {};
  }
  // The program itself has an empty name in the loader's list.
  if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') return ProgramPath();
  std::error_code ec;
  // The loader's name may be relative. weakly_canonical also resolves links, falling back to the
  // plain absolute path on error.
  fs::path module = fs::weakly_canonical(fs::absolute(map->l_name), ec);
  return ec ? fs::absolute(map->l_name) : module;
}

fs::path ModuleFolder(const void* address) { return ModulePath(address).parent_path(); }

}  // namespace plat::paths
