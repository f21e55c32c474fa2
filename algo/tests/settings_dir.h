// A private working folder holding settings files for one test; the current
// directory moves there for the test's lifetime.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ridge::testing {

class SettingsDir {
 public:
  SettingsDir() {
    char pattern[] = "/tmp/ridge-settings-XXXXXX";
    dir_ = mkdtemp(pattern);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~SettingsDir() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

 private:
  std::filesystem::path dir_, previous_;
};

}  // namespace ridge::testing
