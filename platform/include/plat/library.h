// Shared libraries opened by their Windows names ("SENCTL.DLL" is libsenctl.so).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "plat/export.h"

namespace plat {

enum class LibraryError {
  None,
  InvalidName,     // empty or not a library name
  NotFound,        // no such library in any searched folder or on the loader's path
  LoadFailed,      // found, but the loader refused it (details in LastLoaderMessage)
  SymbolNotFound,  // library open, symbol absent
  NotOpen,         // lookup on a closed library
};

PLAT_EXPORT const char* ToString(LibraryError error);

// One opened library. Move-only; the destructor closes it. Process-wide bindings
// that must outlive static destruction are kept in storage that is never destroyed.
class PLAT_EXPORT Library {
 public:
  Library() = default;
  ~Library();
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Maps "NAME.DLL" (any case, with or without a Windows folder) to "libNAME.so",
  // matched without case, searched in the folder of the module that holds `asker`
  // (any address inside the asking module), then the program's folder, then the
  // suite's library folder (the platform library's own), then the system
  // loader's path. Never the current directory.
  static Library Open(std::string_view windowsName, const void* asker, LibraryError* error = nullptr);
  // Opens the library at exactly `path` (an absolute Linux path), as a
  // registered server path names it; no search.
  static Library OpenFile(const std::filesystem::path& path, LibraryError* error = nullptr);

  // "SENCTL.DLL" -> "libsenctl.so"; "zynTANDEM_Sensor.dll" -> "libzynTANDEM_Sensor.so".
  // An all-capital base name is taken in lower case; any other keeps its case.
  // Empty when `windowsName` is not a library name.
  static std::string LinuxFileName(std::string_view windowsName);

  // The loader's message for the calling thread's last LoadFailed or SymbolNotFound.
  static std::string LastLoaderMessage();

  bool IsOpen() const { return handle_ != nullptr; }
  const std::filesystem::path& Path() const { return path_; }

  void* Symbol(const char* name, LibraryError* error = nullptr) const;

  template <class Fn>
  Fn Bind(const char* name, LibraryError* error = nullptr) const {
    return reinterpret_cast<Fn>(Symbol(name, error));
  }

  void Close();

 private:
  void* handle_ = nullptr;
  std::filesystem::path path_;
};

}  // namespace plat
