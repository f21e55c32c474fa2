// Threads of one process that use the same shared bytes at once, as the
// service's threads do: the renewal check beside an answer being written,
// readers beside writers of a box, letters beside a clear. Under
// ThreadSanitizer every such pair must be seen as sharing the bytes; in every
// build what a reader takes under the box's lock is one whole record.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ipc_test_util.h"
#include "vutil/vshared.h"

namespace vutil {
namespace {

using plat::testing::UniqueName;

constexpr int kRounds = 2000;

// Runs `other` on a second thread while `body` runs on this one, until both end.
template <class Other, class Body>
void beside(Other other, Body body) {
  std::thread thread(other);
  body();
  thread.join();
}

// A record of `size` bytes, each of them `mark`.
std::vector<uint8_t> record(size_t size, int mark) { return std::vector<uint8_t>(size, static_cast<uint8_t>(mark)); }
bool whole(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes)
    if (b != bytes[0]) return false;
  return true;
}

TEST(SharedBytes, TheRenewalCheckBesideAnAnswerBeingWrittenSharesTheBytes) {
  // The execution thread checks the CommandBox's mapping while a unit's
  // thread writes an answer into it, under the box's lock.
  VSharedMemory box(10920, "Global\\" + UniqueName("box"));
  ASSERT_TRUE(box.valid());
  std::atomic<bool> done{false};
  beside(
      [&] {
        while (!done) box.renewIfDamaged();
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          const std::vector<uint8_t> answer = record(10920, i);
          ASSERT_TRUE(box.lock());
          EXPECT_TRUE(box.write(answer.data(), 10920));
          box.unlock();
        }
        done = true;
      });
}

TEST(SharedBytes, ReadersUnderTheLockTakeWholeRecordsWhileAnotherThreadWrites) {
  // Odd lengths and offsets: the copies begin and end between words.
  VSharedMemory memory(4099, "Global\\" + UniqueName("records"));
  ASSERT_TRUE(memory.valid());
  constexpr uint32_t kOffset = 3, kLength = 4093;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  beside(
      [&] {
        std::vector<uint8_t> seen(kLength);
        while (!done) {
          memory.lock();
          memory.read(seen.data(), kLength, nullptr, kOffset);
          memory.unlock();
          torn += !whole(seen);
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          memory.lock();
          if (i % 3 == 0) {
            memory.clear(kLength, kOffset);
          } else {
            const std::vector<uint8_t> bytes = record(kLength, i);
            memory.write(bytes.data(), kLength, nullptr, kOffset);
          }
          memory.unlock();
        }
        done = true;
      });
  EXPECT_EQ(torn.load(), 0);
}

TEST(SharedBytes, MailBoxCopiesBesideSendsAreWholeRecords) {
  VMailBox box(UniqueName("mail"), 776);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  beside(
      [&] {
        std::vector<uint8_t> seen(776);
        while (!done) {
          if (!box.lockAndCopy(seen.data())) continue;
          box.unlock();
          torn += !whole(seen);
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(box.sendMail(record(776, i).data()));
        done = true;
      });
  EXPECT_EQ(torn.load(), 0);
}

TEST(SharedBytes, LettersAppendedBesideClearsShareTheCount) {
  // The fill count is read before the box's lock is taken.
  VLetterBox box(UniqueName("letters"), 64, 4);
  std::atomic<bool> done{false};
  beside(
      [&] {
        while (!done) box.clear();
      },
      [&] {
        const std::vector<uint8_t> letter = record(64, 7);
        std::vector<uint8_t> seen(64);
        for (int i = 0; i < kRounds; ++i) {
          box.append(letter.data());
          EXPECT_LE(box.fillCount(), 4u);
          if (box.readSlot(0, seen.data())) {
            EXPECT_TRUE(whole(seen));
          }
        }
        done = true;
      });
}

TEST(SharedBytes, CountersSteppedByManyThreadsLoseNoStep) {
  SystemWideLONG counter(UniqueName("count"), 0);
  ASSERT_TRUE(counter.valid());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) counter.increment(), counter.value();
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter.value(), 4u * kRounds);
}

}  // namespace
}  // namespace vutil
