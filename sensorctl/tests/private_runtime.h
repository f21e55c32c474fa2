// Each test process keeps its cross-process objects (the swipe call lock) to
// itself and its children: ctest runs several test processes at once, and a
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
    const std::string folder = std::string(root ? root : "/tmp") + "/runtime-" + std::to_string(::getpid());
    setenv("FPSUITE_RUNTIME", folder.c_str(), 1);
  }
};

inline ::testing::Environment* const kPrivateRuntime = ::testing::AddGlobalTestEnvironment(new PrivateRuntime);

}  // namespace sensorctl_test
