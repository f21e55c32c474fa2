// Helpers of the tests that save a person's print or template: the file must
// be the user's alone, and a name that another user made first in a folder
// others may write (a file writable by all, as a peer leaves it there to
// receive someone's print) must never receive it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fp_testing {

inline constexpr uid_t kAnotherUser = 65534;

// A new, empty folder of the running test's own under its settings root.
inline std::filesystem::path FreshFolder(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const char* root = std::getenv("FPSUITE_ROOT");
  const std::filesystem::path folder = std::filesystem::path(root && *root ? root : ".") / "prints" /
                                       (std::string(info->test_suite_name()) + "." + info->name() + "." + tag +
                                        "." + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// The permission bits of what stands at `path` (0 when nothing does).
inline unsigned ModeOf(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Makes `path` a file of another user holding "theirs", writable by all;
// false when the test cannot give a file away (it does not run as root).
inline bool MakeAnotherUsersFile(const std::filesystem::path& path) {
  if (::geteuid() != 0) return false;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "theirs";
  return ::chmod(path.c_str(), 0666) == 0 && ::chown(path.c_str(), kAnotherUser, kAnotherUser) == 0;
}

// Whether `path` is still that file of the other user, as it was made.
inline ::testing::AssertionResult IsStillAnotherUsersFile(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << path << " is gone";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!S_ISREG(st.st_mode) || st.st_uid != kAnotherUser || (st.st_mode & 07777) != 0666 || text.str() != "theirs")
    return ::testing::AssertionFailure() << path << " was changed: owner " << st.st_uid << ", mode " << std::oct
                                         << (st.st_mode & 07777) << std::dec << ", " << text.str().size()
                                         << " bytes";
  return ::testing::AssertionSuccess();
}

}  // namespace fp_testing
