/*
 * Tests SharedMemory across processes, and the shared:: accessors on its views. Children started
 * with RunChild and reaped with JoinChild are ordered by named Events or testing::Signal, and
 * their exit codes tell which step failed. The tests cover creation and sizing, refusal of bad
 * arguments, lifetime after a holder is killed, and moves. They also cover what happens when
 * another process truncates or replaces a mapping's state file, which is located through DataFile.
 */
#include "plat/shared_memory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "../test_folder.h"
#include "ipc_test_util.h"
#include "ipc_object_store.h"
#include "store_files.h"
#include "plat/runtime.h"
#include "plat/shared_access.h"
#include "plat/sync.h"

namespace plat {
namespace {

using testing::JoinChild;
using testing::RunChild;
using testing::Signal;
using testing::UniqueName;

// Also true for size 0, since all_of over an empty range holds.
bool AllZero(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

TEST(SharedMemory, TwoProcessesSeeEachOthersWrites) {
  std::string name = "Local\\" + UniqueName("map");
  std::string ready = UniqueName("ready"), done = UniqueName("done");
  Event readyEvent = Event::Create(ready, false, false);
  Event doneEvent = Event::Create(done, false, false);
  // The child writes at offset 0 and waits for done, while the parent writes at offset 100 only
  // after ready. Each side thus reads the other's bytes once they are in place, and exit codes 1
  // to 3 name the failing step.
  pid_t child = RunChild([&] {
    bool existed = false;
    SharedMemory memory = SharedMemory::Create(name, 4096, &existed);
    auto* p = static_cast<char*>(memory.Map());
    if (!p) return 1;
    std::strcpy(p, "from the child");
    Event::Open(ready).Set();
    if (Wait(Event::Open(done), 10000) != WaitStatus::Signaled) return 2;
    return std::strcmp(p + 100, "from the parent") == 0 ? 0 : 3;
  });
  bool existed = false;
  SharedMemory memory = SharedMemory::Create(name, 4096, &existed);
  auto* p = static_cast<char*>(memory.Map());
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(Wait(readyEvent, 10000), WaitStatus::Signaled);
  EXPECT_STREQ(p, "from the child");
  std::strcpy(p + 100, "from the parent");
  doneEvent.Set();
  EXPECT_EQ(JoinChild(child), 0);
}

TEST(SharedMemory, CreatorZeroesAndOthersKeepItsSize) {
  std::string name = UniqueName("size");
  bool existed = true;
  // Size and MappedSize report 2584 exactly, though it is smaller than a 4096-byte page.
  SharedMemory first = SharedMemory::Create(name, 2584, &existed);
  ASSERT_TRUE(first.Valid());
  EXPECT_FALSE(existed);
  EXPECT_EQ(first.Size(), 2584u);
  void* view = first.Map();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(first.MappedSize(), 2584u);
  EXPECT_TRUE(AllZero(view, 2584));
  std::memset(view, 0x5A, 2584);

  // The size given to a second Create is ignored. A 10000-byte view fails with ViewTooLarge, while
  // a 100-byte one succeeds.
  SharedMemory second = SharedMemory::Create(name, 10000, &existed);
  EXPECT_TRUE(existed);
  EXPECT_EQ(second.Size(), 2584u) << "an existing mapping keeps its size";
  ObjectError error = ObjectError::None;
  EXPECT_EQ(second.Map(10000, &error), nullptr);
  EXPECT_EQ(error, ObjectError::ViewTooLarge);
  auto* bytes = static_cast<uint8_t*>(second.Map(100, &error));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[99], 0x5A) << "a later opener sees the contents, not zeros";
}

TEST(SharedMemory, RefusesBadSizesAndHandles) {
  ObjectError error = ObjectError::None;
  EXPECT_FALSE(SharedMemory::Create(UniqueName("zero"), 0, nullptr, &error).Valid());
  EXPECT_EQ(error, ObjectError::InvalidArgument);
  // A default-constructed SharedMemory has no object behind it, so even a zero-length Map is
  // refused.
  SharedMemory none;
  EXPECT_EQ(none.Map(0, &error), nullptr);
  EXPECT_EQ(error, ObjectError::InvalidArgument);
  EXPECT_FALSE(SharedMemory::Open(UniqueName("missing"), &error).Valid());
  EXPECT_EQ(error, ObjectError::NotFound);
}

TEST(SharedMemory, LivesUntilTheLastHandleAlsoAfterACrash) {
  std::string name = "Global\\" + UniqueName("crash");
  Signal written;
  // The creator blocks in pause until SIGKILL and so never closes its handle; the parent's Open
  // keeps the mapping alive.
  pid_t creator = RunChild([&] {
    SharedMemory memory = SharedMemory::Create(name, 64);
    auto* p = static_cast<char*>(memory.Map());
    std::strcpy(p, "kept");
    written.Notify();
    pause();
    return 0;
  });
  ASSERT_TRUE(written.Await());
  SharedMemory held = SharedMemory::Open(name);
  ASSERT_TRUE(held.Valid());
  kill(creator, SIGKILL);
  // JoinChild reports death by a signal as 128 plus its number, 137 for SIGKILL.
  EXPECT_EQ(JoinChild(creator), 128 + SIGKILL);
  {
    bool existed = false;
    SharedMemory again = SharedMemory::Create(name, 64, &existed);  // sweeps the dead creator
    EXPECT_TRUE(existed);
    EXPECT_STREQ(static_cast<char*>(again.Map()), "kept");
  }
  EXPECT_STREQ(static_cast<char*>(held.Map()), "kept");
  // Once the last live handle closes, the name is gone even though the killed creator never closed
  // its own, and the next Create reports existed false with zeroed bytes.
  held.Close();
  ObjectError error = ObjectError::None;
  EXPECT_FALSE(SharedMemory::Open(name, &error).Valid());
  EXPECT_EQ(error, ObjectError::NotFound);
  bool existed = true;
  SharedMemory fresh = SharedMemory::Create(name, 64, &existed);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(AllZero(fresh.Map(), 64));
}

TEST(SharedMemory, MoveKeepsTheView) {
  SharedMemory a = SharedMemory::Create("", 32);
  void* view = a.Map();
  SharedMemory b = std::move(a);
  // The moved-from object reports invalid, while the target keeps the same view address and size.
  EXPECT_FALSE(a.Valid());
  EXPECT_EQ(b.Data(), view);
  EXPECT_EQ(b.Size(), 32u);
}

// The state file of a machine-wide mapping: a header page, then the data.
std::filesystem::path DataFile(const std::string& name) {
  return plat::testing::StateFile(runtime::GlobalFolder(), name.substr(7));
}

// Another process cuts a mapping's data file while processes map it, to
// nothing or to one page: no process is killed, the data reads as zeros where
// the cut took it, and what is written afterwards is shared again.
TEST(SharedMemory, ADataFileCutShortWhileMappedNeverKillsTheProcess) {
  constexpr uint64_t kSize = 64 * 1024, kFar = 40 * 1024;
  // Cut 0 empties the file; the other cut keeps the header page plus one 4096-byte data page. Byte
  // 0 thus survives only the second cut, and the byte at 40 KiB lies beyond either.
  for (const off_t cut : {off_t{0}, off_t{ipc::kStatePage + 4096}}) {
    SCOPED_TRACE("cut to " + std::to_string(cut));
    const std::string name = "Global\\" + UniqueName("cut") + "-" + std::to_string(cut);
    SharedMemory memory = SharedMemory::Create(name, kSize);
    auto* bytes = static_cast<volatile uint8_t*>(memory.Map());
    ASSERT_NE(bytes, nullptr);
    bytes[0] = bytes[kFar] = 7;
    Signal cutDone;
    const pid_t user = RunChild([&] {
      cutDone.Await();
      // Byte 0 must read 7 only when the first data page was kept, and the far byte must read 0 in
      // both cases; otherwise the child exits with 2.
      if (bytes[0] != (cut > 0 ? 7 : 0) || bytes[kFar] != 0) return 2;
      bytes[kFar] = 9;
      return 0;
    });
    // cutDone holds the child back until the file has been truncated.
    ASSERT_EQ(truncate(DataFile(name).c_str(), cut), 0);
    cutDone.Notify();
    ASSERT_EQ(JoinChild(user), 0) << "the process reads zeros and goes on (135: killed by SIGBUS)";
    const pid_t opener = RunChild([&] {
      SharedMemory again = SharedMemory::Open(name);
      auto* view = static_cast<uint8_t*>(again.Map());
      return !view ? 1 : view[kFar] == 9 ? 0 : 2;
    });
    EXPECT_EQ(JoinChild(opener), 0) << "a process that maps it anew sees the write made after the cut";
    EXPECT_EQ(bytes[kFar], 9) << "and so does the creator's view";
  }
}

// A state file that is replaced by something else (a link to another file, a
// folder) is never opened as a mapping's: the name is not used and the
// linked file is left alone.
TEST(SharedMemory, ALinkInPlaceOfAStateFileIsRefused) {
  const auto folder = plat::testing::UniqueFolder();
  const auto target = folder / "private";
  struct Case {
    const char* label;
    int (*make)(const char* target, const char* name);
  };
  const Case cases[] = {
      {"a symbolic link", [](const char* t, const char* n) { return symlink(t, n); }},
      {"a folder", [](const char*, const char* n) { return mkdir(n, 0770); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    plat::testing::WriteFile(target, std::string(8192, 'P'));
    // &c - cases is the row's index, giving each case its own name.
    const std::string name = "Global\\" + UniqueName("link") + "-" + std::to_string(&c - cases);
    Signal made, done;
    const pid_t holder = RunChild([&] {
      SharedMemory memory = SharedMemory::Create(name, 4096);
      made.Notify();
      done.Await();
      return memory.Valid() ? 0 : 1;
    });
    ASSERT_TRUE(made.Await());
    // The holder ends whatever this test finds.
    struct EndHolder {
      Signal& done;
      pid_t holder;
      // Runs even when an ASSERT below returns early, so the holder child is released and reaped.
      ~EndHolder() {
        done.Notify();
        JoinChild(holder);
      }
    } end{done, holder};
    const auto data = DataFile(name);
    ASSERT_FALSE(data.empty());
    // The holder's state file is removed and a link or folder is made at its path while the holder
    // still has the mapping.
    ASSERT_EQ(unlink(data.c_str()), 0);
    ASSERT_EQ(c.make(target.c_str(), data.c_str()), 0);
    ObjectError error = ObjectError::None;
    SharedMemory opened = SharedMemory::Open(name, &error);
    // Should Open hand back a mapping, this writes X through it, which the target check below
    // would catch.
    if (opened.Valid() && opened.Map()) std::memset(opened.Data(), 'X', 4096);
    EXPECT_FALSE(opened.Valid()) << "refused";
    EXPECT_TRUE(plat::testing::ReadFile(target) == std::string(8192, 'P')) << "the linked file is untouched";
    // Removes the link or folder made for this case before the next one.
    std::filesystem::remove_all(data);
  }
}

// The shared copies move every byte they are given and no other, wherever the
// bytes begin and end in a word.
TEST(SharedAccess, CopiesAndFillsMoveExactlyTheirBytesAtEveryAlignment) {
  SharedMemory memory = SharedMemory::Create("Local\\" + UniqueName("access"), 256);
  auto* view = static_cast<uint8_t*>(memory.Map());
  ASSERT_NE(view, nullptr);
  uint8_t source[64], back[80], expected[80];
  for (size_t i = 0; i < sizeof source; ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
  // Offsets 0 to 8 cover each byte position within an 8-byte word, and (offset + length) % 5
  // shifts the source too. At most 8 + 40 = 48 bytes are touched, inside the 80 compared, so a
  // stray write shows as a changed guard byte.
  for (size_t offset = 0; offset < 9; ++offset)
    for (size_t length = 0; length <= 40; ++length) {
      std::memset(view, 0xEE, 128);
      shared::CopyIn(view + offset, source + (offset + length) % 5, length);
      std::memset(expected, 0xEE, sizeof expected);
      std::memcpy(expected + offset, source + (offset + length) % 5, length);
      ASSERT_EQ(std::memcmp(view, expected, sizeof expected), 0) << "in at " << offset << " for " << length;
      std::memset(back, 0x11, sizeof back);
      // CopyOut lands at back + 3 so the destination is misaligned too, and the 0x11 guard bytes
      // around it must stay.
      shared::CopyOut(back + 3, view + offset, length);
      std::memset(expected, 0x11, sizeof expected);
      std::memcpy(expected + 3, view + offset, length);
      ASSERT_EQ(std::memcmp(back, expected, sizeof back), 0) << "out of " << offset << " for " << length;
      shared::Fill(view + offset, 0x5A, length);
      std::memset(expected, 0xEE, sizeof expected);
      std::memset(expected + offset, 0x5A, length);
      ASSERT_EQ(std::memcmp(view, expected, sizeof expected), 0) << "fill at " << offset << " for " << length;
    }
  struct Packed {
    uint8_t tag;
    uint32_t value;
  } __attribute__((packed));
  // The packed struct puts value at view + 2, an address not aligned for a uint32_t, which Write
  // and Read must still handle.
  auto* field = reinterpret_cast<Packed*>(view + 1);
  shared::Write(&field->value, 0x12345678u);
  EXPECT_EQ(shared::Read(&field->value), 0x12345678u);
  auto* counter = reinterpret_cast<uint32_t*>(view + 128);
  shared::Store(counter, 0xFFFFFFFFu);
  // FetchAdd returns the old 0xFFFFFFFF and wraps the counter to 0, which Exchange then returns.
  EXPECT_EQ(shared::FetchAdd(counter, 1), 0xFFFFFFFFu);
  EXPECT_EQ(shared::Exchange(counter, 7), 0u);
  EXPECT_EQ(shared::Load(counter), 7u);
}

}  // namespace
}  // namespace plat
