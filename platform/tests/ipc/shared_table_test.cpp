// Shared table files: a file left by another build of the suite (another size,
// magic or version) is replaced by a fresh table instead of making every named
// object of its namespace fail, and processes racing to open such a file all
// end up in the same fresh table.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../test_folder.h"
#include "ipc_shared_table.h"
#include "ipc_test_util.h"

namespace plat::ipc {
namespace {

constexpr uint32_t kMagic = 0x54455354;  // "TEST"
constexpr uint32_t kVersion = 3;
constexpr size_t kSize = 4096;

void WriteBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A table file as this build writes it, with one field changed.
std::vector<uint8_t> TableBytes(uint32_t magic, uint32_t version, uint64_t size, size_t fileSize) {
  std::vector<uint8_t> bytes(fileSize, 0xAB);
  std::memcpy(bytes.data(), &magic, 4);
  std::memcpy(bytes.data() + 4, &version, 4);
  std::memcpy(bytes.data() + 8, &size, 8);
  return bytes;
}

TEST(SharedTable, ATableOfAnotherLayoutIsReplacedByAFreshOne) {
  const auto folder = plat::testing::UniqueFolder();
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"smaller file (an older build's table)", TableBytes(kMagic, kVersion - 1, 2048, 2048)},
      {"larger file", TableBytes(kMagic, kVersion, kSize * 2, kSize * 2)},
      {"same size, other version", TableBytes(kMagic, kVersion + 1, kSize, kSize)},
      {"same size, other magic", TableBytes(0x0BADF00D, kVersion, kSize, kSize)},
      {"same size, other recorded size", TableBytes(kMagic, kVersion, kSize + 1, kSize)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto file = folder / "table";
    WriteBytes(file, c.bytes);
    TableHeader* table = MapTable(file, kSize, kMagic, kVersion, 0600);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->magic.load(), kMagic);
    EXPECT_EQ(table->version, kVersion);
    EXPECT_EQ(table->size, kSize);
    const auto* body = reinterpret_cast<const uint8_t*>(table) + sizeof(TableHeader);
    EXPECT_EQ(body[0], 0) << "the fresh table starts zeroed, nothing of the old file is read";
    EXPECT_EQ(std::filesystem::file_size(file), kSize);
    { TableLock lock(table); }
    munmap(table, kSize);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"table"}) << "no temporary file is left";
  }
}

TEST(SharedTable, AValidTableIsKeptWithItsContents) {
  const auto folder = plat::testing::UniqueFolder();
  const auto file = folder / "table";
  TableHeader* first = MapTable(file, kSize, kMagic, kVersion, 0600);
  ASSERT_NE(first, nullptr);
  reinterpret_cast<uint8_t*>(first)[sizeof(TableHeader)] = 42;
  TableHeader* second = MapTable(file, kSize, kMagic, kVersion, 0600);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(second)[sizeof(TableHeader)], 42);
  munmap(first, kSize);
  munmap(second, kSize);
}

TEST(SharedTable, ProcessesRacingOverAStaleFileShareOneFreshTable) {
  const auto folder = plat::testing::UniqueFolder();
  const auto file = folder / "table";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    WriteBytes(file, TableBytes(kMagic, kVersion - 1, 2048, 2048));
    // Each child maps the table, adds one to a counter in it under its lock,
    // and reports the counter's address-independent value through its exit.
    constexpr int kChildren = 6;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
      children.push_back(plat::testing::RunChild([&] {
        TableHeader* table = MapTable(file, kSize, kMagic, kVersion, 0600);
        if (!table) return 1;
        TableLock lock(table);
        ++reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(table) + sizeof(TableHeader))[0];
        return 0;
      }));
    }
    for (pid_t child : children) EXPECT_EQ(plat::testing::JoinChild(child), 0);
    TableHeader* table = MapTable(file, kSize, kMagic, kVersion, 0600);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(table) + sizeof(TableHeader))[0],
              uint32_t(kChildren))
        << "every child counted in the one table that stayed";
    munmap(table, kSize);
  }
}

}  // namespace
}  // namespace plat::ipc
