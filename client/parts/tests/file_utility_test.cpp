// Deleting and renaming inside one folder: read-only files and their box,
// refused names, links, renames that would overwrite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "clientparts/file_utility.h"
#include "plat/prompt.h"
#include "test_files.h"

namespace clientparts {
namespace {
namespace fs = std::filesystem;

// Each test works in its own root folder named after the test, with the folder under test at
// root/app.
class FileUtilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fp_testing::TestRootFolder(std::string("fileutility-") +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    folder_ = root_ / "app";
    fs::create_directories(folder_);
    // Records from earlier tests would otherwise count in the box checks.
    plat::Prompt::ClearRecords();
  }
  void TearDown() override {
    plat::Prompt::ResetPolicy();
    std::error_code ignored;
    // Owner permissions are added back on the root before it is removed; the error_code overloads
    // keep cleanup from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }
  static void Write(const fs::path& path, bool readOnly = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    // Read-only here means no write bit for owner, group or others.
    if (readOnly) fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                                  fs::perm_options::remove);
  }
  static void Answer(plat::PromptAnswer answer) {
    // Every prompt from now on returns this answer until TearDown resets the policy.
    plat::Prompt::SetPolicy([answer](const plat::PromptRecord&) { return answer; });
  }
  fs::path root_, folder_;
};

TEST_F(FileUtilityTest, ReadOnlyFileFollowsTheAnswer) {
  struct Case {
    const char* name;
    plat::PromptAnswer answer;
    bool unattended;
    bool kept;
    bool aborted;
    int code;
  };
  // DeletePath reports success in every case; declining or cancelling keeps the file and sets
  // Aborted but leaves the error code 0, and unattended runs keep it without any box.
  const Case cases[] = {
      {"yes deletes", plat::PromptAnswer::Yes, false, false, false, 0},
      {"no keeps", plat::PromptAnswer::No, false, true, true, 0},
      {"cancel keeps with code 0", plat::PromptAnswer::Cancel, false, true, true, 0},
      {"unattended keeps without a box", plat::PromptAnswer::Yes, true, true, true, 0},
  };
  for (const Case& c : cases) {
    Write(folder_ / "1L.jpg", true);
    // Each case starts with no recorded boxes and a fresh CFileUtility, so Aborted and the error
    // of the previous case do not carry over.
    plat::Prompt::ClearRecords();
    Answer(c.answer);
    CFileUtility files;
    files.SetUnattended(c.unattended);
    EXPECT_TRUE(files.DeletePath(folder_.string(), "1L.jpg")) << c.name;
    EXPECT_EQ(fs::exists(folder_ / "1L.jpg"), c.kept) << c.name;
    EXPECT_EQ(files.Aborted(), c.aborted) << c.name;
    EXPECT_EQ(files.LastErrorCode(), c.code) << c.name;
    const auto boxes = plat::Prompt::Records();
    if (c.unattended) {
      EXPECT_TRUE(boxes.empty()) << c.name;
    } else {
      ASSERT_EQ(boxes.size(), 1u) << c.name;
      EXPECT_EQ(boxes[0].text, "1L.jpg is read olny. Do you want delete it?");
      EXPECT_EQ(boxes[0].caption, "Warning");
      EXPECT_EQ(boxes[0].buttons, plat::PromptButtons::YesNoCancel);
      EXPECT_EQ(boxes[0].icon, plat::PromptIcon::Question);
    }
    if (c.answer == plat::PromptAnswer::Cancel) {
      EXPECT_EQ(files.LastErrorText(), std::generic_category().message(0));
    }
  }
}

TEST_F(FileUtilityTest, WithoutAskingReadOnlyFilesGo) {
  Write(folder_ / "1R.jpg", true);
  CFileUtility files;
  // With asking turned off a read-only file is deleted and no box is shown.
  files.SetAsk(false);
  EXPECT_TRUE(files.DeletePath(folder_.string(), "1R.jpg"));
  EXPECT_FALSE(fs::exists(folder_ / "1R.jpg"));
  EXPECT_TRUE(plat::Prompt::Records().empty());
}

TEST_F(FileUtilityTest, FolderTreesAndMissingPaths) {
  Write(folder_ / "images" / "a.jpg");
  Write(folder_ / "images" / "deep" / "b.jpg");
  Write(folder_ / "kept" / "c.jpg", true);
  Write(folder_ / "kept" / "d.jpg");
  Answer(plat::PromptAnswer::No);
  CFileUtility files;
  // A whole tree, nested folders included, goes in one call.
  EXPECT_TRUE(files.DeletePath(folder_.string(), "images"));
  EXPECT_FALSE(fs::exists(folder_ / "images"));

  // A folder that keeps a declined file stays, without an error.
  EXPECT_TRUE(files.DeletePath(folder_.string(), "kept"));
  EXPECT_TRUE(fs::exists(folder_ / "kept" / "c.jpg"));
  EXPECT_FALSE(fs::exists(folder_ / "kept" / "d.jpg"));
  EXPECT_TRUE(files.Aborted());

  // A later failure is still reported: the decline applied to its own call.
  EXPECT_FALSE(files.DeletePath(folder_.string(), "missing"));
  // A missing name reports ENOENT with the matching system text.
  EXPECT_EQ(files.LastErrorCode(), ENOENT);
  EXPECT_EQ(files.LastErrorText(), std::generic_category().message(ENOENT));
  EXPECT_FALSE(files.Aborted());
}

TEST_F(FileUtilityTest, NamesOutsideTheFolderAreRefused) {
  Write(root_ / "outside.txt");
  Write(folder_ / "sub" / "inner.txt");
  // Each name points outside the folder or into a subfolder: parent and current references, empty,
  // either kind of separator, an absolute path.
  const char* names[] = {"../outside.txt", "..", ".", "", "sub/inner.txt", "sub\\inner.txt", "/etc/passwd",
                         "..\\outside.txt"};
  for (const char* name : names) {
    CFileUtility files;
    EXPECT_FALSE(files.DeletePath(folder_.string(), name)) << name;
    EXPECT_EQ(files.LastErrorCode(), EINVAL) << name;
    // The same names are refused as the source and, with the existing sub as source, as the target
    // of a rename.
    EXPECT_FALSE(files.Rename(folder_.string(), name, "moved")) << name;
    EXPECT_FALSE(files.Rename(folder_.string(), "sub", name)) << name;
  }
  EXPECT_TRUE(fs::exists(root_ / "outside.txt"));
  EXPECT_TRUE(fs::exists(folder_ / "sub" / "inner.txt"));
  // An embedded NUL makes a name not plain even though its bytes hold no separator.
  EXPECT_FALSE(IsPlainFileName(std::string_view("a\0b", 3)));
  EXPECT_TRUE(IsPlainFileName("1L.jpg"));
}

TEST_F(FileUtilityTest, LinksAreRemovedNeverFollowed) {
  Write(root_ / "elsewhere" / "precious.txt");
  // Both links point to a folder outside: one sits directly in the folder, one inside a tree being
  // deleted.
  fs::create_directory_symlink(root_ / "elsewhere", folder_ / "link");
  fs::create_directories(folder_ / "tree");
  fs::create_directory_symlink(root_ / "elsewhere", folder_ / "tree" / "link");
  CFileUtility files;
  EXPECT_TRUE(files.DeletePath(folder_.string(), "tree"));
  EXPECT_TRUE(files.DeletePath(folder_.string(), "link"));
  // symlink_status looks at the link itself; exists on the path alone would follow it to the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "link")));
  EXPECT_FALSE(fs::exists(folder_ / "tree"));
  // The target's file surviving shows neither deletion went through the links.
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "precious.txt"));
}

TEST_F(FileUtilityTest, NamesAreFoundWithoutCase) {
  Write(folder_ / "Photo.JPG");
  CFileUtility files;
  // A lower-case name finds the file stored with capitals.
  EXPECT_TRUE(files.DeletePath(folder_.string(), "photo.jpg"));
  EXPECT_FALSE(fs::exists(folder_ / "Photo.JPG"));
}

TEST_F(FileUtilityTest, RenameNeverOverwrites) {
  Write(folder_ / "1.jpg");
  Write(folder_ / "1L.jpg");
  CFileUtility files;
  // An existing target gives EEXIST and leaves both files; a missing source gives ENOENT.
  EXPECT_FALSE(files.Rename(folder_.string(), "1.jpg", "1L.jpg"));
  EXPECT_EQ(files.LastErrorCode(), EEXIST);
  EXPECT_EQ(files.LastErrorText(), std::generic_category().message(EEXIST));
  EXPECT_FALSE(files.Rename(folder_.string(), "none.jpg", "2L.jpg"));
  EXPECT_EQ(files.LastErrorCode(), ENOENT);
  ASSERT_TRUE(files.DeletePath(folder_.string(), "1L.jpg"));
  // Once the target is gone the same rename succeeds.
  EXPECT_TRUE(files.Rename(folder_.string(), "1.jpg", "1L.jpg"));
  EXPECT_TRUE(fs::exists(folder_ / "1L.jpg"));
  EXPECT_FALSE(fs::exists(folder_ / "1.jpg"));
  EXPECT_FALSE(GetCurrentFolder().empty());
}

}  // namespace
}  // namespace clientparts
