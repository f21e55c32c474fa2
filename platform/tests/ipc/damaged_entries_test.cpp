// Another member of the group changes an object's entry in the machine's
// table: the handles that opened the object notice (Intact() is false), every
// operation on them fails with Damaged, and a wait on them ends in failure
// instead of sleeping on, also a wait that was asleep when the entry changed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "plat/shared_memory.h"
#include "written_table.h"

namespace plat::ipc {
namespace {

struct Damage {
  const char* label;
  void (*apply)(ObjectEntry& e);
};
const Damage kDamages[] = {
    {"renamed", [](ObjectEntry& e) { e.name[0] ^= 0x20; }},
    {"kind changed", [](ObjectEntry& e) { e.kind = static_cast<uint8_t>(Kind::Event); }},
    {"generation changed", [](ObjectEntry& e) { ++e.generation; }},
    {"maximum changed", [](ObjectEntry& e) { e.maximum = 0; }},
    {"zeroed", [](ObjectEntry& e) { std::memset(static_cast<void*>(&e), 0, sizeof e); }},
};

TEST(DamagedEntries, AHandleNoticesAChangedEntryAndNoWaitSleepsOnIt) {
  WrittenTable table;
  ASSERT_TRUE(table.Mapped());
  int round = 0;
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.label);
    const std::string name = "Global\\" + UniqueName("damaged") + "-" + std::to_string(round++);
    Semaphore semaphore = Semaphore::Create(name, 0, 2);
    ASSERT_TRUE(semaphore.Valid());
    EXPECT_TRUE(semaphore.Intact());
    ObjectEntry& entry = table->objects[semaphore.slot()];
    auto waiter = std::async(std::launch::async, [&] { return Wait(semaphore, kInfinite); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // most likely asleep now
    ObjectEntry saved;
    std::memcpy(static_cast<void*>(&saved), &entry, sizeof entry);
    d.apply(entry);
    const bool ended = waiter.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {  // releases a waiter left asleep, so that the test ends
      std::memcpy(static_cast<void*>(&entry), &saved, sizeof entry);
      semaphore.Release(1);
    }
    EXPECT_TRUE(ended) << "the wait that slept ends";
    EXPECT_EQ(waiter.get(), WaitStatus::Failed);
    EXPECT_FALSE(semaphore.Intact());
    ObjectError error = ObjectError::None;
    EXPECT_FALSE(semaphore.Release(1, nullptr, &error));
    EXPECT_EQ(error, ObjectError::Damaged) << ToString(error);
    EXPECT_EQ(Wait(semaphore, 0), WaitStatus::Failed);
    EXPECT_FALSE(semaphore.Duplicate().Valid());
  }
  const std::string name = "Global\\" + UniqueName("damaged-mapping");
  SharedMemory memory = SharedMemory::Create(name, 4096);
  ASSERT_TRUE(memory.Valid());
  table->objects[memory.slot()].size = uint64_t{1} << 30;
  ObjectError error = ObjectError::None;
  EXPECT_EQ(memory.Map(0, &error), nullptr) << "a mapping whose size was changed";
  EXPECT_EQ(error, ObjectError::Damaged) << ToString(error);
}

// Every holder of an object is marked free by another member, and a handle
// that another process then closes ends the object: the handles still open
// on it no longer reach whatever takes its place.
TEST(DamagedEntries, AnObjectEndedUnderItsHandlesIsNoticed) {
  WrittenTable table;
  ASSERT_TRUE(table.Mapped());
  const std::string name = "Global\\" + UniqueName("unheld");
  Event event = Event::Create(name, true, false);
  ASSERT_TRUE(event.Valid());
  const uint32_t slot = event.slot();
  for (HolderEntry& h : table->holders)
    if (h.used == kHolderHeld && h.object == slot) h.used = kHolderFreed;
  const pid_t closer = RunChild([&] { return Event::Open(name).Valid() ? 0 : 1; });
  ASSERT_EQ(JoinChild(closer), 0);
  EXPECT_FALSE(event.Intact());
  // Whatever object now lives in the slot (most likely another of this name).
  bool existed = true;
  Event after = Event::Create(name, true, false, &existed);
  ASSERT_TRUE(after.Valid());
  EXPECT_FALSE(existed);
  EXPECT_FALSE(event.Set());
  EXPECT_EQ(Wait(after, 0), WaitStatus::TimedOut) << "the old handle did not signal the new object";
  EXPECT_EQ(Wait(event, 0), WaitStatus::Failed);
}

}  // namespace
}  // namespace plat::ipc
