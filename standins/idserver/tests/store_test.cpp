/*
 * Tests Store against a real database file in a per-test folder from TempFolderTest. Persons
 * written through one Store are read back by a second Store opened on the same path. Insert,
 * Update, Rename and Remove report whether the ID was present, and IDs containing quotes are
 * matched as plain text. InsertAll stores either every person or none, and unusable paths make the
 * constructor throw StoreError. The last test builds a world-writable sticky folder and checks
 * file modes, the refusal of symlinks and the refusal of files owned by another user.
 */
#include "store.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "private_files.h"

namespace idserver {
namespace {

class StoreTest : public testing::TempFolderTest {
 protected:
  std::string Path() const { return DbPath(); }
  // Left finger 1, right finger 3, Engine templates whose first byte is the seed and whose count
  // is 0, so tests can tell persons apart by left.bytes[0].
  static Person Make(const std::string& id, uint8_t seed) {
    return Person{id, 1, 3, Template{TemplateKind::Engine, {seed, 2, 3}, 0},
                  Template{TemplateKind::Engine, {seed, 5}, 0}};
  }
};

TEST_F(StoreTest, PersonsSurviveAReopen) {
  {
    // The inner scope destroys this Store before the second one opens the same path, so the reads
    // that follow come from the file and not from memory.
    Store s(Path());
    EXPECT_TRUE(s.Insert(Make("1", 9)));
    EXPECT_FALSE(s.Insert(Make("1", 8)));  // the ID is taken
    // Minutia templates of 500 bytes with count 27 check that kind and count survive the round
    // trip along with the bytes.
    Person minutia{"2", 0, 4, Template{TemplateKind::Minutia, std::vector<uint8_t>(500, 7), 27},
                   Template{TemplateKind::Minutia, std::vector<uint8_t>(500, 7), 27}};
    EXPECT_TRUE(s.Insert(minutia));
  }
  Store s(Path());
  auto p = s.Find("1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->leftFinger, 1);
  EXPECT_EQ(p->rightFinger, 3);
  EXPECT_EQ(p->left.bytes, (std::vector<uint8_t>{9, 2, 3}));
  EXPECT_EQ(p->right.bytes, (std::vector<uint8_t>{9, 5}));
  auto q = s.Find("2");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->left.kind, TemplateKind::Minutia);
  EXPECT_EQ(q->left.count, 27);
  EXPECT_EQ(s.All().size(), 2u);
}

TEST_F(StoreTest, UpdateRemoveAndRename) {
  Store s(Path());
  // Updating an ID that is not stored reports false instead of inserting it.
  EXPECT_FALSE(s.Update(Make("1", 1)));
  s.Insert(Make("1", 1));
  s.Insert(Make("2", 2));
  Person changed = Make("1", 4);
  changed.leftFinger = 0;
  EXPECT_TRUE(s.Update(changed));
  EXPECT_EQ(s.Find("1")->leftFinger, 0);
  // Target taken, then source missing, then a rename that keeps the record's templates: the left
  // bytes under "3" still start with the seed 4.
  EXPECT_EQ(s.Rename("1", "2"), Store::RenameResult::NewExists);
  EXPECT_EQ(s.Rename("9", "3"), Store::RenameResult::OldMissing);
  EXPECT_EQ(s.Rename("1", "3"), Store::RenameResult::Done);
  EXPECT_FALSE(s.Find("1"));
  EXPECT_EQ(s.Find("3")->left.bytes[0], 4);
  EXPECT_TRUE(s.Remove("3"));
  EXPECT_FALSE(s.Remove("3"));
}

TEST_F(StoreTest, IdsAreDataNeverSql) {
  Store s(Path());
  // The ID carries a quote, a statement separator and a comment marker; it must be stored, found
  // and removed as ordinary text.
  const std::string hostile = "1'; DROP TABLE persons; --";
  EXPECT_TRUE(s.Insert(Make(hostile, 1)));
  EXPECT_TRUE(s.Insert(Make("2", 2)));
  EXPECT_TRUE(s.Find(hostile));
  // An always-true condition used as an ID finds nothing, so lookups compare the whole string.
  EXPECT_FALSE(s.Find("1' OR '1'='1"));
  EXPECT_EQ(s.All().size(), 2u);
  EXPECT_TRUE(s.Remove(hostile));
  EXPECT_EQ(s.All().size(), 1u);
}

TEST_F(StoreTest, BulkInsertIsAllOrNothingAndBadFilesThrow) {
  Store s(Path());
  std::vector<Person> many;
  for (int i = 0; i < 100; ++i) many.push_back(Make(std::to_string(i), static_cast<uint8_t>(i)));
  EXPECT_TRUE(s.InsertAll(many));
  EXPECT_EQ(s.All().size(), 100u);
  // "5" is already among the first 100, so the second entry fails, and "500", inserted earlier in
  // the same call, must not remain.
  std::vector<Person> clash{Make("500", 1), Make("5", 1)};
  EXPECT_FALSE(s.InsertAll(clash));
  EXPECT_FALSE(s.Find("500"));  // rolled back

  // A path inside a missing folder, and a path that is a directory, both throw from the
  // constructor.
  EXPECT_THROW(Store((dir_ / "no" / "such" / "folder.db").string()), StoreError);
  std::filesystem::create_directories(dir_ / "not-a-file.db");
  EXPECT_THROW(Store((dir_ / "not-a-file.db").string()), StoreError);
}

// The enrolled persons' templates are theirs alone: the store and its journal
// are files that only the user reads, never files or links that someone else
// put at their names in a folder others may write.
TEST_F(StoreTest, TheStoreIsAFileOfTheUsersAlone) {
  const std::filesystem::path folder = fp_testing::FreshFolder("shared");
  // Mode 01777 makes the folder writable by everyone with the sticky bit set, like a shared
  // temporary folder.
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  // With the umask at 0, a mode of 0600 can only come from the store itself and not from a
  // restrictive umask; the old umask is put back after the loop.
  const mode_t umask = ::umask(0);
  // Round 0 creates the file and round 1 reopens it, so both creation and reuse must give 0600;
  // the two inserts are why two persons are counted afterwards.
  for (int round = 0; round < 2; ++round) {  // a new store, then the user's own
    Store s((folder / "mine.db").string());
    EXPECT_TRUE(s.Insert(Make(std::to_string(round), 1)));
    EXPECT_EQ(fp_testing::ModeOf(folder / "mine.db"), 0600u);
    // The journal is checked only when it exists, since it need not remain after a write.
    if (std::filesystem::exists(folder / "mine.db-journal")) {
      EXPECT_EQ(fp_testing::ModeOf(folder / "mine.db-journal"), 0600u);
    }
  }
  ::umask(umask);
  EXPECT_EQ(Store((folder / "mine.db").string()).All().size(), 2u);

  // The link points to a name that does not exist; opening must throw without creating
  // elsewhere.db through it.
  std::filesystem::create_symlink(folder / "elsewhere.db", folder / "link.db");
  EXPECT_THROW(Store((folder / "link.db").string()), StoreError);
  EXPECT_FALSE(std::filesystem::exists(folder / "elsewhere.db")) << "a link is never followed";
  // Giving a file to another user needs root, so without it the rest of the test is skipped.
  if (!fp_testing::MakeAnotherUsersFile(folder / "theirs.db") ||
      !fp_testing::MakeAnotherUsersFile(folder / "new.db-journal"))
    GTEST_SKIP() << "needs root to give a file to another user";
  EXPECT_THROW(Store((folder / "theirs.db").string()), StoreError);
  EXPECT_TRUE(fp_testing::IsStillAnotherUsersFile(folder / "theirs.db"));
  // A journal that another user made beside a new store would receive its pages.
  try {
    // The refusal may come from the constructor or from the first insert; either throw passes, and
    // an insert that completes fails the test.
    Store s((folder / "new.db").string());
    s.Insert(Make("1", 1));
    ADD_FAILURE() << "a store whose journal is another user's file is used";
  } catch (const StoreError&) {
  }
  EXPECT_TRUE(fp_testing::IsStillAnotherUsersFile(folder / "new.db-journal"));
}

}  // namespace
}  // namespace idserver
