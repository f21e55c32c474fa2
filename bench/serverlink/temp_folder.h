// A fresh folder under the temporary directory, private to this process.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

inline std::filesystem::path TempFolder(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}
