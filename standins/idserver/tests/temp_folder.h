// A fixture with a private folder per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace idserver::testing {

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the process id and the test name, so concurrent runs and different tests
    // never share a folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("idserver-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Removes the folder together with every file the test left in it.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string DbPath() const { return (dir_ / "persons.db").string(); }
  std::filesystem::path dir_;
};

}  // namespace idserver::testing
