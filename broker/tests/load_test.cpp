// What loading libdevbroker.so does before any object exists: the LOCAL route's
// objects and the request-queue pair are there at once.
#include <gtest/gtest.h>

#include "plat/library.h"
#include "plat/shared_memory.h"
#include "plat/sync.h"
#include "test_folder.h"

namespace {

class BrokerLoad : public plat::testing::PrivateRoot {};

TEST_F(BrokerLoad, LoadingMakesTheLocalObjects) {
  const char* events[] = {"HarbeckServerExec", "HarbeckServerDone", "Palvex-RequestQEvent"};
  const char* mutexes[] = {"HarbeckServerFree", "Palvex-RequestQ"};
  for (const char* name : events) ASSERT_FALSE(plat::Event::Open(name).Valid()) << name;
  for (const char* name : mutexes) ASSERT_FALSE(plat::Mutex::Open(name).Valid()) << name;
  ASSERT_FALSE(plat::SharedMemory::Open("HarbeckServerSharedMem").Valid());

  plat::LibraryError error = plat::LibraryError::None;
  // Kept loaded for the process: the broker's process-wide state outlives this test.
  static auto* broker = new plat::Library(plat::Library::OpenFile(DEVBROKER_LIBRARY, &error));
  ASSERT_TRUE(broker->IsOpen()) << plat::ToString(error) << " " << plat::Library::LastLoaderMessage();

  for (const char* name : events) {
    plat::Event event = plat::Event::Open(name);
    ASSERT_TRUE(event.Valid()) << name;
    EXPECT_EQ(plat::Wait(event, 0), plat::WaitStatus::TimedOut) << name << " is made not signalled";
  }
  for (const char* name : mutexes) {
    plat::Mutex mutex = plat::Mutex::Open(name);
    ASSERT_TRUE(mutex.Valid()) << name;
    EXPECT_EQ(mutex.Lock(0), plat::WaitStatus::Signaled) << name << " is made not owned";
    mutex.Release();
  }
  plat::SharedMemory block = plat::SharedMemory::Open("HarbeckServerSharedMem");
  ASSERT_TRUE(block.Valid());
  EXPECT_EQ(block.Size(), 2584u);
}

}  // namespace
