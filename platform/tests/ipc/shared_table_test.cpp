// Shared table files: a file left by another build of the suite (another size,
// magic or version) is replaced by a fresh table instead of making every named
// object of its namespace fail, and processes racing to open such a file all
// end up in the same fresh table. Every process that may use a table may also
// write any byte of it or cut its file short: the lock and the mapping survive.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
    UnmapTable(table, kSize);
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
  UnmapTable(first, kSize);
  UnmapTable(second, kSize);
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
    UnmapTable(table, kSize);
  }
}

using plat::testing::JoinChild;
using plat::testing::RunChild;
using plat::testing::Signal;

constexpr size_t kLockOffset = 16;  // the table's lock, right after magic, version and size

template <class T>
void WriteAt(const std::filesystem::path& file, off_t offset, T value) {
  const int fd = open(file.c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, &value, sizeof value, offset), static_cast<ssize_t>(sizeof value));
  close(fd);
}

void PutBytes(TableHeader* table, size_t offset, const void* bytes, size_t count) {
  std::memcpy(reinterpret_cast<uint8_t*>(table) + offset, bytes, count);
}

// A pid that names no process: a child that has ended and been reaped.
pid_t PidOfNoProcess() {
  const pid_t child = RunChild([] { return 0; });
  JoinChild(child);
  return child;
}

// A process that holds the lock while another writes into the bytes of the
// lock: it lets go and takes the lock again without harm, and others take it
// after it. A lock whose word names a process that died, or one that keeps it
// beyond any update's length, is taken over.
TEST(SharedTable, TheLockWithstandsWritesIntoItsBytes) {
  const auto file = plat::testing::UniqueFolder() / "table";
  TableHeader* table = MapTable(file, kSize, kMagic, kVersion, 0600);
  ASSERT_NE(table, nullptr);
  {
    SCOPED_TRACE("bytes after the lock's first word, written while a process holds it");
    Signal holding, written;
    const pid_t holder = RunChild([&] {
      TableHeader* mine = MapTable(file, kSize, kMagic, kVersion, 0600);
      if (!mine) return 1;
      {
        TableLock lock(mine);
        if (!lock.Held()) return 2;
        holding.Notify();
        written.Await();
      }
      TableLock again(mine);
      return again.Held() ? 0 : 3;
    });
    ASSERT_TRUE(holding.Await());
    std::vector<uint8_t> garbage(16);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(0x41 + i);
    PutBytes(table, kLockOffset + 24, garbage.data(), garbage.size());
    written.Notify();
    EXPECT_EQ(JoinChild(holder), 0) << "the holder lets go and locks again (not killed by a signal)";
    TableLock lock(table);
    EXPECT_TRUE(lock.Held()) << "and the next process takes the lock";
  }
  // A process that sleeps holds nothing but is alive: the word names it.
  Signal started;
  const pid_t sleeper = RunChild([&] {
    started.Notify();
    pause();
    return 0;
  });
  ASSERT_TRUE(started.Await());
  struct Holder {
    const char* label;
    uint32_t pid;
  };
  const Holder holders[] = {
      {"a process that ended", static_cast<uint32_t>(PidOfNoProcess())},
      {"a live process that never lets go", static_cast<uint32_t>(sleeper)},
  };
  for (const Holder& h : holders) {
    SCOPED_TRACE(h.label);
    PutBytes(table, kLockOffset, &h.pid, sizeof h.pid);
    const pid_t locker = RunChild([&] {
      TableHeader* mine = MapTable(file, kSize, kMagic, kVersion, 0600);
      if (!mine) return 1;
      TableLock lock(mine);
      return lock.Held() ? 0 : 2;
    });
    EXPECT_EQ(JoinChild(locker), 0) << "the lock is taken over";
  }
  kill(sleeper, SIGKILL);
  JoinChild(sleeper);
  UnmapTable(table, kSize);
}

// A table that a process maps is kept where it lies whatever is written into
// its header, however its file is cut, whatever other name is given to it:
// the next process that opens it writes the header back and grows the file
// back, and finds the contents.
TEST(SharedTable, ATableInUseIsRepairedInPlaceNeverRefused) {
  struct Damage {
    const char* label;
    void (*apply)(const std::filesystem::path& file);
  };
  const Damage damages[] = {
      {"magic written", [](const auto& f) { WriteAt<uint32_t>(f, 0, 0x0BADF00D); }},
      {"version written", [](const auto& f) { WriteAt<uint32_t>(f, 4, kVersion + 7); }},
      {"size written", [](const auto& f) { WriteAt<uint64_t>(f, 8, kSize * 3); }},
      {"cut to half", [](const auto& f) { ASSERT_EQ(truncate(f.c_str(), kSize / 2), 0); }},
      {"a second name linked to it", [](const auto& f) { ASSERT_EQ(link(f.c_str(), (f.string() + "2").c_str()), 0); }},
  };
  int round = 0;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.label);
    const auto file = plat::testing::UniqueFolder("." + std::to_string(round++)) / "table";
    Signal mapped;
    const pid_t user = RunChild([&] {
      TableHeader* table = MapTable(file, kSize, kMagic, kVersion, 0600);
      if (!table) return 1;
      reinterpret_cast<uint8_t*>(table)[sizeof(TableHeader)] = 42;
      mapped.Notify();
      pause();
      return 0;
    });
    ASSERT_TRUE(mapped.Await());
    struct stat before{};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    d.apply(file);
    TableHeader* table = MapTable(file, kSize, kMagic, kVersion, 0600);
    EXPECT_NE(table, nullptr) << "not refused";
    if (table) {
      EXPECT_EQ(table->magic.load(), kMagic);
      EXPECT_EQ(table->version, kVersion);
      EXPECT_EQ(table->size, kSize);
      EXPECT_EQ(reinterpret_cast<uint8_t*>(table)[sizeof(TableHeader)], 42) << "the contents are kept";
      UnmapTable(table, kSize);
    }
    struct stat after{};
    EXPECT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file";
    EXPECT_EQ(after.st_size, static_cast<off_t>(kSize));
    kill(user, SIGKILL);
    JoinChild(user);
  }
}

// Another process cuts the file of a table that a process maps, to nothing or
// to one page: the process goes on without a signal, reads zeros where the
// cut took the data, and what it writes afterwards reaches every process.
TEST(SharedTable, AFileCutShortWhileMappedNeverKillsTheProcess) {
  constexpr size_t kBig = 64 * 1024, kFar = 40 * 1024;
  for (const off_t cut : {off_t{0}, off_t{4096}}) {
    SCOPED_TRACE("cut to " + std::to_string(cut));
    const auto file = plat::testing::UniqueFolder("." + std::to_string(cut)) / "table";
    Signal mapped, done;
    const pid_t user = RunChild([&] {
      TableHeader* table = MapTable(file, kBig, kMagic, kVersion, 0600);
      if (!table) return 1;
      auto* bytes = reinterpret_cast<volatile uint8_t*>(table);
      bytes[kFar] = 7;
      mapped.Notify();
      done.Await();
      if (bytes[kFar] != 0) return 2;
      bytes[kFar] = 9;
      TableLock lock(table);
      return lock.Held() ? 0 : 3;
    });
    ASSERT_TRUE(mapped.Await());
    ASSERT_EQ(truncate(file.c_str(), cut), 0);
    done.Notify();
    EXPECT_EQ(JoinChild(user), 0) << "the process reads zeros and goes on (135: killed by SIGBUS)";
    TableHeader* table = MapTable(file, kBig, kMagic, kVersion, 0600);
    ASSERT_NE(table, nullptr) << "the table is usable again";
    EXPECT_EQ(reinterpret_cast<uint8_t*>(table)[kFar], 9) << "the write after the cut is in the file";
    UnmapTable(table, kBig);
  }
}

}  // namespace
}  // namespace plat::ipc
