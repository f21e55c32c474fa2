// Helpers of the framework's tests: a private settings root per test (the
// registry lives under it) and a sink that collects the lines meant for the
// debug output.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "plat/registry.h"
#include "vutil/persistent_setting.h"
#include "vutil/vtrace.h"

namespace vutil::testing {

// Each test process gets a settings root of its own, so tests that run at
// once never share registry values or trace files.
class PrivateRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const char* base = std::getenv("FPSUITE_ROOT");
    root_ = std::filesystem::path(base ? base : "/tmp") / "private" /
            (std::string(info->test_suite_name()) + "." + info->name() + "." + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    saved_ = base ? base : "";
    setenv("FPSUITE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    setenv("FPSUITE_ROOT", saved_.c_str(), 1);
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
  std::string saved_;
};

// Starts the trace anew: with `on`, the lines of `channels` (verbose ones
// too) go to `file` without time stamps.
inline void traceToFile(const std::filesystem::path& file, uint32_t channels, bool on = true) {
  plat::RegistryKey key(plat::RegHive::LocalMachine, std::string(kSettingsRoot) + "VTrace");
  key.SetString("filename", file.string());
  for (auto [name, value] : {std::pair<const char*, uint32_t>{"enabled", on}, {"channelFlags", channels},
                             {"verbose", 1}, {"timestamptype", 0}})
    key.SetDword(name, value);
  deleteGlobal();
  traceBuildBanner();
}

// Collects the lines that would go to the debug output while it lives.
class DebugLines {
 public:
  DebugLines() {
    setDebugSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.emplace_back(line);
    });
  }
  ~DebugLines() { setDebugSink(nullptr); }
  bool contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace vutil::testing
