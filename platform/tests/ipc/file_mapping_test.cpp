// Shared mappings of files that another process may cut short: whatever that
// process does, the mapping stays shared with every other process of the file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "../test_folder.h"
#include "ipc_file_mapping.h"
#include "ipc_test_util.h"

namespace plat {
namespace {

using testing::JoinChild;
using testing::RunChild;
using testing::Signal;

constexpr size_t kBytes = 4 * 4096;

// A process cuts the file to nothing as fast as it can for a while, and this
// process keeps writing its mapping all that time. Once the cutter has ended,
// the writes of this process reach a mapping made anew, and the other's ours:
// the mapping never became memory of this process's own.
TEST(FileMapping, AFileCutInALoopStaysSharedOnceTheCutterEnds) {
  const std::string file = (testing::UniqueFolder() / "data").string();
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kBytes), 0);
  auto* bytes = static_cast<volatile uint32_t*>(ipc::MapFile(fd, kBytes));
  ASSERT_NE(bytes, nullptr);
  close(fd);

  Signal started;
  const pid_t cutter = RunChild([&] {
    started.Notify();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < until)
      if (truncate(file.c_str(), 0) != 0) return 1;
    return 0;
  });
  ASSERT_TRUE(started.Await());
  uint32_t written = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  while (std::chrono::steady_clock::now() < until) {
    ++written;
    bytes[0] = written;
    bytes[kBytes / 4 - 1] = written;
  }
  EXPECT_EQ(JoinChild(cutter), 0);

  bytes[0] = 0xC0FFEE;
  const int again = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(again, 0);
  struct stat st{};
  ASSERT_EQ(fstat(again, &st), 0);
  ASSERT_GE(st.st_size, static_cast<off_t>(kBytes)) << "grown back to the mapping's length";
  auto* fresh = static_cast<volatile uint32_t*>(mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, again, 0));
  ASSERT_NE(fresh, MAP_FAILED);
  close(again);
  EXPECT_EQ(fresh[0], 0xC0FFEEu) << "this process's write reaches the file";
  fresh[1] = 0xBEEF;
  EXPECT_EQ(bytes[1], 0xBEEFu) << "another mapping's write reaches this process";
  munmap(const_cast<uint32_t*>(fresh), kBytes);
  ipc::UnmapFile(const_cast<uint32_t*>(bytes), kBytes);
}

}  // namespace
}  // namespace plat
