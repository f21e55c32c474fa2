/*
 * Tests the shared-memory helpers: mappings, a cross-process counter, letter and mail boxes and
 * the print-buffer length clamp. Cross-process cases run a child through RunChild and collect its
 * exit code with JoinChild. The two sides hand over through Signal pairs, so each waits for the
 * other's step before it checks or exits. Every object name comes from UniqueName, so runs don't
 * meet each other's objects.
 */
#include "vutil/vshared.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ipc_test_util.h"
#include "plat/clock.h"
#include "plat/shared_memory.h"

namespace vutil {
namespace {

using plat::testing::JoinChild;
using plat::testing::RunChild;
using plat::testing::Signal;
using plat::testing::UniqueName;

// The child creates the mapping, so created() is true for it, and writes under the lock. It then
// waits on `checked` so that its mapping stays open while the parent opens the same name, sees
// created() false and reads.
TEST(VSharedMemory, TwoProcessesSeeTheSameBytesAndOnlyTheFirstClears) {
  const std::string name = "Global\\" + UniqueName("mem");
  Signal written, checked;
  pid_t child = RunChild([&] {
    VSharedMemory memory(64, name);
    if (!memory.valid() || !memory.created()) return 1;
    const char text[] = "from the child";
    memory.lock();
    memory.write(text, sizeof text);
    memory.unlock();
    written.Notify();
    checked.Await();
    return 0;
  });
  ASSERT_TRUE(written.Await());
  VSharedMemory memory(64, name);
  ASSERT_TRUE(memory.valid());
  EXPECT_FALSE(memory.created());
  // 15 bytes is the 14 characters of "from the child" plus the terminator, the same as sizeof text
  // on the writing side, so read reports exactly 15.
  char text[15] = {};
  uint32_t count = 0;
  EXPECT_TRUE(memory.read(text, sizeof text, &count));
  EXPECT_EQ(count, 15u);
  EXPECT_STREQ(text, "from the child");
  checked.Notify();
  EXPECT_EQ(JoinChild(child), 0);
}

// Copies into a 100-byte mapping are cut at its end. Length 100 at offset 90 moves 10 bytes.
// Offset 100 (the size) fails with 0. Length 200 at offset 0 moves 100. Offset 0xFFFFFFFF fails
// rather than wrapping around. Writes and reads follow the same rules.
TEST(VSharedMemory, CopiesStopAtTheEndOfTheMapping) {
  VSharedMemory memory(100, "Global\\" + UniqueName("ends"));
  ASSERT_TRUE(memory.valid());
  std::vector<uint8_t> bytes(200, 0xAB);
  struct Case { uint32_t length, offset; bool ok; uint32_t count; };
  const Case cases[] = {
      {100, 90, true, 10}, {100, 100, false, 0}, {0, 0, true, 0}, {50, 0, true, 50},
      {200, 0, true, 100}, {1, 0xFFFFFFFFu, false, 0},
  };
  for (const Case& c : cases) {
    // 77 is a sentinel: a call that left `count` untouched would show up here instead of as 0.
    uint32_t count = 77;
    EXPECT_EQ(memory.write(bytes.data(), c.length, &count, c.offset), c.ok) << c.offset;
    EXPECT_EQ(count, c.count) << c.length << "@" << c.offset;
    count = 77;
    EXPECT_EQ(memory.read(bytes.data(), c.length, &count, c.offset), c.ok) << c.offset;
    EXPECT_EQ(count, c.count) << c.length << "@" << c.offset;
  }
  // A null buffer fails and still resets the count from 5 to 0.
  uint32_t count = 5;
  EXPECT_FALSE(memory.write(nullptr, 10, &count));
  EXPECT_EQ(count, 0u);
}

// The 16-byte mapping is created under the name plus "_zynSharedMemory". Asking for 10920 bytes
// under that name is then refused whole: size 0, and no write, read or lock. Asking for 16 bytes
// fits and opens.
TEST(VSharedMemory, AnExistingSmallerMappingIsRefused) {
  const std::string name = "Global\\" + UniqueName("small");
  plat::SharedMemory small = plat::SharedMemory::Create(name + "_zynSharedMemory", 16);
  ASSERT_TRUE(small.Valid());
  VSharedMemory memory(10920, name);
  EXPECT_FALSE(memory.valid());
  EXPECT_EQ(memory.size(), 0u);
  char byte = 0;
  EXPECT_FALSE(memory.write(&byte, 1));
  EXPECT_FALSE(memory.read(&byte, 1));
  EXPECT_FALSE(memory.lock());
  VSharedMemory fits(16, name);
  EXPECT_TRUE(fits.valid());
}

// The parent holds the lock while the child tries to take it for 500 ms on a virtual clock. The
// child returns 0 only when that attempt fails, so success means the lock held across processes.
TEST(VSharedMemory, LockHoldsAcrossProcesses) {
  const std::string name = "Global\\" + UniqueName("locked");
  VSharedMemory memory(8, name);
  ASSERT_TRUE(memory.lock());
  pid_t child = RunChild([&] {
    plat::VirtualClock clock;
    plat::ScopedClock scoped(clock);
    VSharedMemory same(8, name);  // opening never waits for the lock
    if (!same.valid()) return 2;
    VLocker locker(same.mutex());
    return locker.lock(500) ? 1 : 0;
  });
  EXPECT_EQ(JoinChild(child), 0);
  memory.unlock();
}

// The first creator's 7 wins and the second's 5 is ignored. Trace: 7, increment to 8, decrement to
// 7, exchange(3) returns 7, value 3. Then 1000 increments in each process give 3 + 2000 = 2003, so
// no increment is lost between processes.
TEST(SystemWideLONG, FirstCreatorSetsTheValue) {
  const std::string name = UniqueName("counter");
  SystemWideLONG first(name, 7);
  SystemWideLONG second(name, 5);
  EXPECT_EQ(second.value(), 7u);
  EXPECT_EQ(first.increment(), 8u);
  EXPECT_EQ(second.decrement(), 7u);
  EXPECT_EQ(second.exchange(3), 7u);
  EXPECT_EQ(first.value(), 3u);
  pid_t child = RunChild([&] {
    SystemWideLONG other(name, 0);
    for (int i = 0; i < 1000; ++i) other.increment();
    return 0;
  });
  for (int i = 0; i < 1000; ++i) first.increment();
  EXPECT_EQ(JoinChild(child), 0);
  EXPECT_EQ(first.value(), 2003u);
}

// A box of 3 slots of 8 bytes refuses a fourth letter and a read of slot index 3. Its event is
// already set after the appends, so a zero wait returns Signaled. clear() sets the fill count back
// to 0.
TEST(VLetterBox, AcceptsAsManyLettersAsSlots) {
  VLetterBox box(UniqueName("letters"), 8, 3);
  const char letters[4][8] = {"one", "two", "three", "four"};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(box.append(letters[i])) << i;
  EXPECT_FALSE(box.append(letters[3]));
  EXPECT_EQ(box.fillCount(), 3u);
  char slot[8];
  ASSERT_TRUE(box.readSlot(2, slot));
  EXPECT_STREQ(slot, "three");
  EXPECT_FALSE(box.readSlot(3, slot));
  EXPECT_EQ(plat::Wait(box.event(), 0), plat::WaitStatus::Signaled);
  box.clear();
  EXPECT_EQ(box.fillCount(), 0u);
}

// Slots and fill count must fit the 32-bit size of a mapping: a box that does
// not is refused whole (no mapping, every letter refused, no count) and never
// writes into a box of the same name.
TEST(VLetterBox, ABoxLargerThanAMappingIsRefused) {
  struct Case {
    const char* name;
    int32_t slotSize, slotCount;
  };
  // 65536 x 65536 is 2^32, already past 32 bits. In the other cases the slots alone can fit, for
  // example 4 x 0x3FFFFFFF = 0xFFFFFFFC, and the box is still refused once its fill count is
  // added.
  const Case cases[] = {
      {"65536 x 65536", 65536, 65536},
      {"slots and count one past", 2, 0x7FFFFFFE},
      {"4 x 0x3FFFFFFF", 4, 0x3FFFFFFF},
      {"largest slot twice", 0x7FFFFFFF, 2},
      {"largest both", 0x7FFFFFFF, 0x7FFFFFFF},
  };
  const char letter[8] = "letter";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = UniqueName("huge");
    // A working box with one letter. Its fill count is checked after the block to show the refused
    // boxes never wrote into it.
    VLetterBox sound(name, 8, 3);
    ASSERT_TRUE(sound.append(letter));
    {
      VLetterBox huge(name + "x", c.slotSize, c.slotCount);
      // The refused box leaves no mapping behind under its name.
      EXPECT_FALSE(plat::SharedMemory::Open("Global\\" + name + "x_zynSharedMemory").Valid());
      EXPECT_FALSE(huge.append(letter));
      EXPECT_EQ(huge.fillCount(), 0u);
      char slot[8];
      EXPECT_FALSE(huge.readSlot(0, slot));
      // Same name as the working box but with oversized dimensions. Its append and clear must not
      // reach the working box, whose count stays 1.
      VLetterBox sharer(name, c.slotSize, c.slotCount);
      EXPECT_FALSE(sharer.append(letter));
      sharer.clear();
    }
    EXPECT_EQ(sound.fillCount(), 1u) << "the sound box of the same name is untouched";
  }
}

// The child sends a 32-byte record and exits. The parent waits up to 10 s on the box event, then
// copies the record under the box's lock and unlocks.
TEST(VMailBox, ARecordTravelsBetweenProcessesAndDestructionWakesTheReader) {
  const std::string name = UniqueName("mail");
  auto box = std::make_unique<VMailBox>(name, 32);
  pid_t child = RunChild([&] {
    VMailBox writer(name, 32);
    char record[32] = "a whole record";
    return writer.sendMail(record) ? 0 : 1;
  });
  ASSERT_EQ(JoinChild(child), 0);
  ASSERT_EQ(plat::Wait(box->event(), 10000), plat::WaitStatus::Signaled);
  char copy[32] = {};
  ASSERT_TRUE(box->lockAndCopy(copy));
  box->unlock();
  EXPECT_STREQ(copy, "a whole record");
  // The event is opened separately and reset so that it outlives the box. Being signaled after
  // box.reset() then shows that the destructor set it to wake a waiting reader.
  plat::Event event = plat::Event::Open("Global\\VMailBox_Event_" + name);
  event.Reset();
  box.reset();
  EXPECT_EQ(plat::Wait(event, 0), plat::WaitStatus::Signaled);
}

// Lengths are rounded down to a multiple of 292 and capped at 2920000 (10000 x 292). So 291 gives
// 0, 1000 gives 876 (3 x 292), 2920291 gives 2920000, and 0xFFFFFFFF also gives 2920000.
TEST(PrintBuffer, LengthsAreClampedToWholeLines) {
  struct Case { uint32_t asked, given; };
  const Case cases[] = {{0, 0}, {291, 0}, {292, 292}, {1000, 876}, {2920000, 2920000},
                        {2920291, 2920000}, {0xFFFFFFFFu, 2920000}};
  for (const Case& c : cases) EXPECT_EQ(clampPrintBufferLength(c.asked), c.given) << c.asked;
}

}  // namespace
}  // namespace vutil
