// Each test runs under a settings root of its own (a folder of the test
// program's root), so tests of one program may run side by side.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace drvsetup::testing {

inline std::filesystem::path PrivateRoot() {
  static const std::string base = std::getenv("FPSUITE_ROOT") ? std::getenv("FPSUITE_ROOT") : "/tmp/drvsetup-tests";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + "." + std::to_string(::getpid());
  for (char& c : name)
    if (c == '/') c = '_';
  const std::filesystem::path root = std::filesystem::path(base) / "runs" / name;
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  setenv("FPSUITE_ROOT", root.c_str(), 1);
  return root;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace drvsetup::testing
