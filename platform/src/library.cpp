#include "plat/library.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "nocase.h"
#include "plat/paths.h"

namespace fs = std::filesystem;

namespace plat {
namespace {

thread_local std::string t_loaderMessage;

void SetError(LibraryError* error, LibraryError value) {
  if (error) *error = value;
}

// The entry of `folder` named `fileName` without regard to case, if it is a file.
fs::path FindFileNoCase(const fs::path& folder, const std::string& fileName) {
  if (folder.empty() || !folder.is_absolute()) return {};
  std::error_code ec;
  const fs::path found = paths::FindNoCase(folder / fileName);
  return fs::is_regular_file(found, ec) ? found : fs::path();
}

// The absolute folders of LD_LIBRARY_PATH as the program started with it.
// Relative and empty entries would mean the current directory and are left out.
std::vector<fs::path> LoaderPathFolders(bool& hasRelative) {
  std::vector<fs::path> folders;
  hasRelative = false;
  const char* env = std::getenv("LD_LIBRARY_PATH");
  if (!env) return folders;
  std::string_view rest(env);
  while (true) {
    const std::size_t colon = rest.find_first_of(":;");
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      folders.emplace_back(entry);
    } else {
      hasRelative = true;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

}  // namespace

const char* ToString(LibraryError error) {
  switch (error) {
    case LibraryError::None: return "no error";
    case LibraryError::InvalidName: return "not a library name";
    case LibraryError::NotFound: return "library not found";
    case LibraryError::LoadFailed: return "library found but could not be loaded";
    case LibraryError::SymbolNotFound: return "symbol not found in the library";
    case LibraryError::NotOpen: return "library not open";
  }
  return "unknown library error";
}

Library::~Library() { Close(); }

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

std::string Library::LinuxFileName(std::string_view windowsName) {
  const std::size_t slash = windowsName.find_last_of("\\/:");
  std::string_view base = slash == std::string_view::npos ? windowsName : windowsName.substr(slash + 1);
  base = detail::TrimBlanks(base);
  if (base.find('\0') != std::string_view::npos) return {};
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = base.substr(dot);
    if (detail::EqualNoCase(extension, ".so")) return std::string(base);  // already a Linux name
    // Windows adds ".dll" to a name without extension; a trailing dot means none.
    if (!detail::EqualNoCase(extension, ".dll") && extension != ".") return {};
    base = base.substr(0, dot);
  }
  if (base.empty()) return {};
  bool hasLower = false;
  for (char c : base) hasLower = hasLower || (c >= 'a' && c <= 'z');
  return "lib" + (hasLower ? std::string(base) : detail::LowerCopy(base)) + ".so";
}

Library Library::Open(std::string_view windowsName, const void* asker, LibraryError* error) {
  Library library;
  const std::string fileName = LinuxFileName(windowsName);
  if (fileName.empty()) {
    SetError(error, LibraryError::InvalidName);
    return library;
  }

  // The folders searched in order; the first file found is the one loaded.
  std::vector<fs::path> folders;
  if (asker) folders.push_back(paths::ModuleFolder(asker));
  folders.push_back(paths::ProgramFolder());
  // The suite's library folder (this library's own), where a program in bin/
  // finds the libraries installed beside its own. The loader would search it
  // only through this library's run path, which a sanitizer's dlopen does not use.
  folders.push_back(paths::ModuleFolder(reinterpret_cast<const void*>(&SetError)));
  bool loaderPathHasRelative = false;
  for (auto& folder : LoaderPathFolders(loaderPathHasRelative)) folders.push_back(std::move(folder));

  fs::path found;
  for (const fs::path& folder : folders) {
    found = FindFileNoCase(folder, fileName);
    if (!found.empty()) break;
  }

  void* handle = nullptr;
  if (!found.empty()) {
    handle = ::dlopen(found.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* message = ::dlerror();
      t_loaderMessage = message ? message : "";
      SetError(error, LibraryError::LoadFailed);
      return library;
    }
  } else if (!loaderPathHasRelative) {
    // The rest of the system loader's path (run path, cache, standard folders).
    // With a relative entry in LD_LIBRARY_PATH the loader could look in the
    // current directory, so that search is not made.
    handle = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* message = ::dlerror();
      t_loaderMessage = message ? message : "";
      // "libx.so: cannot open shared object file" when the library itself was not
      // found; a missing dependency names the dependency and is a load failure.
      const bool missing = t_loaderMessage.rfind(fileName + ":", 0) == 0 &&
                           t_loaderMessage.find("cannot open shared object file") != std::string::npos;
      SetError(error, missing ? LibraryError::NotFound : LibraryError::LoadFailed);
      return library;
    }
  }
  if (!handle) {
    SetError(error, LibraryError::NotFound);
    return library;
  }
  library.handle_ = handle;
  if (!found.empty()) {
    library.path_ = found;
  } else {
    // Where the loader found it.
    struct link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) library.path_ = map->l_name;
  }
  SetError(error, LibraryError::None);
  return library;
}

Library Library::OpenFile(const fs::path& path, LibraryError* error) {
  Library library;
  std::error_code ec;
  if (path.empty() || !path.is_absolute()) {
    SetError(error, LibraryError::InvalidName);
    return library;
  }
  if (!fs::is_regular_file(path, ec)) {
    SetError(error, LibraryError::NotFound);
    return library;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* message = ::dlerror();
    t_loaderMessage = message ? message : "";
    SetError(error, LibraryError::LoadFailed);
    return library;
  }
  library.handle_ = handle;
  library.path_ = path;
  SetError(error, LibraryError::None);
  return library;
}

std::string Library::LastLoaderMessage() { return t_loaderMessage; }

void* Library::Symbol(const char* name, LibraryError* error) const {
  if (!handle_) {
    SetError(error, LibraryError::NotOpen);
    return nullptr;
  }
  if (name == nullptr || *name == '\0') {
    SetError(error, LibraryError::SymbolNotFound);
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (!address) {
    const char* message = ::dlerror();
    t_loaderMessage = message ? message : "symbol not found";
    SetError(error, LibraryError::SymbolNotFound);
    return nullptr;
  }
  SetError(error, LibraryError::None);
  return address;
}

void Library::Close() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
  path_.clear();
}

}  // namespace plat
