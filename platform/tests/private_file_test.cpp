// Private files: whatever stands at the name, the data lands only in a new
// file of the user's own, mode 0600, and nothing someone else made receives it.
#include "plat/private_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "ipc/ipc_test_util.h"
#include "test_folder.h"

namespace {

namespace fs = std::filesystem;
using plat::testing::ReadFile;
using plat::testing::WriteFile;

constexpr uid_t kOtherUser = 65534;
constexpr uid_t kWriter = 65533;  // the user who saves, where the test acts as someone other than root

// The two ways to write a private file: whole, or made first and written as it goes.
enum class Writer { Whole, Stream };

std::error_code Save(Writer writer, const fs::path& path, const std::string& text) {
  if (writer == Writer::Whole) return plat::WritePrivateFile(path, text);
  std::error_code error;
  const int fd = plat::CreatePrivateFile(path, error);
  if (fd < 0) return error;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written ? std::error_code() : std::make_error_code(std::errc::io_error);
}

struct Entry {
  bool exists = false;
  bool link = false;
  uid_t owner = 0;
  mode_t mode = 0;
  ino_t inode = 0;
};

Entry Look(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, S_ISLNK(st.st_mode), st.st_uid, static_cast<mode_t>(st.st_mode & 07777), st.st_ino};
}

// Entries of the folder other than `name` and the ones the case made: leftovers of the write.
std::vector<std::string> Leftovers(const fs::path& folder, const std::vector<std::string>& known) {
  std::vector<std::string> extra;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) extra.push_back(name);
  }
  return extra;
}

struct Case {
  const char* label;
  // Puts something at `name` in `folder` (elsewhere is a file outside the name).
  std::function<void(const fs::path& folder, const fs::path& name, const fs::path& elsewhere)> prepare;
  bool written;     // the data lands at the name, in a new file of the user's
  std::errc error;  // otherwise
  bool needsRoot = false;
};

const Case kCases[] = {
    {"a free name", [](auto&, auto&, auto&) {}, true, {}},
    {"a free name under umask 0", [](auto&, auto&, auto&) { ::umask(0); }, true, {}},
    {"the user's own file, readable by all",
     [](auto&, const fs::path& name, auto&) {
       WriteFile(name, "old content, longer than the new one");
       ::chmod(name.c_str(), 0666);
     },
     true, {}},
    {"a link to a file elsewhere",
     [](auto&, const fs::path& name, const fs::path& elsewhere) {
       WriteFile(elsewhere, "elsewhere");
       fs::create_symlink(elsewhere, name);
     },
     false, std::errc::file_exists},
    {"a link to nothing yet",
     [](auto&, const fs::path& name, const fs::path& elsewhere) { fs::create_symlink(elsewhere, name); }, false,
     std::errc::file_exists},
    {"another user's file, writable by all",
     [](auto&, const fs::path& name, auto&) {
       WriteFile(name, "theirs");
       ::chmod(name.c_str(), 0666);
       ASSERT_EQ(::chown(name.c_str(), kOtherUser, kOtherUser), 0);
     },
     false, std::errc::file_exists, true},
    {"a pipe", [](auto&, const fs::path& name, auto&) { ::mkfifo(name.c_str(), 0666); }, false,
     std::errc::file_exists},
    {"a folder", [](auto&, const fs::path& name, auto&) { fs::create_directory(name); }, false,
     std::errc::is_a_directory},
};

class PrivateFile : public ::testing::TestWithParam<Writer> {};

TEST_P(PrivateFile, OnlyANewFileOfTheUsersOwnReceivesTheData) {
  const fs::path root = plat::testing::UniqueFolder();
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    if (c.needsRoot && ::geteuid() != 0) {
      std::printf("skipped without root (it gives a file to another user): %s\n", c.label);
      continue;
    }
    const fs::path folder = root / std::to_string(++n);
    fs::create_directories(folder);
    const fs::path name = folder / "print.bmp", elsewhere = root / (std::to_string(n) + ".elsewhere");
    const mode_t umask = ::umask(022);
    c.prepare(folder, name, elsewhere);
    const Entry before = Look(name);
    const std::string beforeText = fs::is_regular_file(fs::symlink_status(name)) ? ReadFile(name) : "";
    const std::string elsewhereText = fs::exists(elsewhere) ? ReadFile(elsewhere) : "";
    fs::path oldName = folder / "old.link";  // a second name of the user's own old file
    if (c.written && before.exists) fs::create_hard_link(name, oldName);

    const std::error_code error = Save(GetParam(), name, "the print");
    ::umask(umask);

    const Entry after = Look(name);
    if (c.written) {
      EXPECT_FALSE(error) << error.message();
      EXPECT_EQ(ReadFile(name), "the print");
      EXPECT_FALSE(after.link);
      EXPECT_EQ(after.owner, ::geteuid());
      EXPECT_EQ(after.mode, 0600u);
      if (before.exists) {
        EXPECT_NE(after.inode, before.inode) << "a new file, not the old one written over";
        EXPECT_EQ(ReadFile(oldName), beforeText) << "the old file's other name keeps the old content";
      }
    } else {
      EXPECT_EQ(error, c.error) << error.message();
      EXPECT_EQ(after.inode, before.inode) << "what stood at the name stays";
      EXPECT_EQ(after.owner, before.owner);
      EXPECT_EQ(after.mode, before.mode);
      if (fs::is_regular_file(fs::symlink_status(name))) {
        EXPECT_EQ(ReadFile(name), beforeText);
      }
      EXPECT_EQ(fs::exists(elsewhere) ? ReadFile(elsewhere) : "", elsewhereText) << "the link's target is untouched";
    }
    EXPECT_EQ(Leftovers(folder, {"print.bmp", "old.link"}), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, PrivateFile, ::testing::Values(Writer::Whole, Writer::Stream),
                         [](const auto& info) { return info.param == Writer::Whole ? "Whole" : "Stream"; });

// In a folder that everyone may write (sticky, as /tmp), a user who is not
// root saves: a name another user made stays theirs, the user's own name and a
// free one receive new private files.
TEST(PrivateFileSticky, AnotherUsersNameInASharedFolderNeverReceivesThePrint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  const fs::path folder = plat::testing::UniqueFolder();
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  WriteFile(folder / "theirs.bmp", "theirs");
  ::chmod((folder / "theirs.bmp").c_str(), 0666);
  ASSERT_EQ(::chown((folder / "theirs.bmp").c_str(), kOtherUser, kOtherUser), 0);
  WriteFile(folder / "mine.bmp", "old");
  ASSERT_EQ(::chown((folder / "mine.bmp").c_str(), kWriter, kWriter), 0);

  // The writer reaches the folder from its current folder: the clone's own
  // folders may be closed to other users.
  const int exit = plat::testing::JoinChild(plat::testing::RunChild([&] {
    if (::chdir(folder.c_str()) != 0 || !plat::testing::BecomeUser(kWriter, kWriter)) return 99;
    for (Writer writer : {Writer::Whole, Writer::Stream}) {
      if (Save(writer, "theirs.bmp", "the print") != std::errc::file_exists) return 1;
      if (Save(writer, "mine.bmp", "the print")) return 2;
      if (Save(writer, writer == Writer::Whole ? "new.bmp" : "new2.bmp", "the print")) return 3;
    }
    return 0;
  }));
  ASSERT_EQ(exit, 0);
  EXPECT_EQ(ReadFile(folder / "theirs.bmp"), "theirs");
  EXPECT_EQ(Look(folder / "theirs.bmp").owner, kOtherUser);
  for (const char* name : {"mine.bmp", "new.bmp", "new2.bmp"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(folder / name), "the print");
    EXPECT_EQ(Look(folder / name).owner, kWriter);
    EXPECT_EQ(Look(folder / name).mode, 0600u);
  }
  EXPECT_EQ(Leftovers(folder, {"theirs.bmp", "mine.bmp", "new.bmp", "new2.bmp"}), std::vector<std::string>{});
}

// A store a library opens itself: made private and empty when missing, kept
// (content and all) when it is the user's own, refused when it is not.
TEST(PrivateFileStore, KeepsOnlyTheUsersOwnFile) {
  const fs::path folder = plat::testing::UniqueFolder();
  const mode_t umask = ::umask(0);
  EXPECT_FALSE(plat::KeepPrivateFile(folder / "new.db"));
  ::umask(umask);
  EXPECT_EQ(Look(folder / "new.db").mode, 0600u);
  EXPECT_EQ(fs::file_size(folder / "new.db"), 0u);

  WriteFile(folder / "own.db", "persons");
  ::chmod((folder / "own.db").c_str(), 0644);
  EXPECT_FALSE(plat::KeepPrivateFile(folder / "own.db"));
  EXPECT_EQ(ReadFile(folder / "own.db"), "persons");
  EXPECT_EQ(Look(folder / "own.db").mode, 0600u);

  WriteFile(folder / "target.db", "elsewhere");
  ::chmod((folder / "target.db").c_str(), 0644);
  fs::create_symlink(folder / "target.db", folder / "link.db");
  EXPECT_EQ(plat::KeepPrivateFile(folder / "link.db"), std::errc::file_exists);
  EXPECT_EQ(Look(folder / "target.db").mode, 0644u) << "a link's target is not touched";
  if (::geteuid() == 0) {
    WriteFile(folder / "theirs.db", "theirs");
    ::chmod((folder / "theirs.db").c_str(), 0666);
    ASSERT_EQ(::chown((folder / "theirs.db").c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(plat::KeepPrivateFile(folder / "theirs.db"), std::errc::file_exists);
    EXPECT_EQ(Look(folder / "theirs.db").mode, 0666u);
  }
}

// Names that name no file in a folder.
TEST(PrivateFileNames, ANameThatIsNoFileIsRefused) {
  const fs::path folder = plat::testing::UniqueFolder();
  EXPECT_EQ(plat::WritePrivateFile("", "x"), std::errc::invalid_argument);
  EXPECT_EQ(plat::WritePrivateFile(folder / "", "x"), std::errc::is_a_directory);
  EXPECT_EQ(plat::WritePrivateFile(folder / ".", "x"), std::errc::is_a_directory);
  EXPECT_EQ(plat::WritePrivateFile(folder / "..", "x"), std::errc::is_a_directory);
  EXPECT_EQ(plat::WritePrivateFile(folder / "missing" / "x", "x"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(Leftovers(folder, {}), std::vector<std::string>{});
}

}  // namespace
