// File helpers for tests: a whole text file at once, and folders of a test's
// own inside the build tree.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fp_testing {

// The file's text ("" when it cannot be read).
inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder named `name` (with the process id) under the test program's root,
// FPSUITE_ROOT, which every test program sets to a folder of the build tree;
// made afresh. Tests write their files there, never in the system's
// temporary folder.
inline std::filesystem::path TestRootFolder(const std::string& name) {
  const char* root = std::getenv("FPSUITE_ROOT");
  const std::filesystem::path base =
      root && *root ? std::filesystem::path(root) : std::filesystem::temp_directory_path();
  const std::filesystem::path folder = base / "t" / (name + "." + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace fp_testing
