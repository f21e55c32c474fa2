// Each test process keeps its settings root and cross-process objects (the
// swipe call lock, the simulated firmware) to itself and its children: ctest runs several test processes at once, and a
// lock waited for on one process's virtual clock must not meet another's.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace sensorctl_test {

class PrivateRuntime : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* root = std::getenv("FPSUITE_ROOT");
    const std::string folder = std::string(root ? root : "/tmp") + "/process-" + std::to_string(::getpid());
    setenv("FPSUITE_ROOT", folder.c_str(), 1);
    setenv("FPSUITE_RUNTIME", (folder + "/runtime").c_str(), 1);
  }
};

inline ::testing::Environment* const kPrivateRuntime = ::testing::AddGlobalTestEnvironment(new PrivateRuntime);

}  // namespace sensorctl_test
