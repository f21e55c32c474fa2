// The client side of a unit's print mailbox against an answering side that
// this test plays: answers with byte counts the mailbox cannot hold or that
// cut a line give whole lines within the mailbox, and no answer is said.
#include <gtest/gtest.h>

#include <thread>

#include "plat/sync.h"
#include "print_mailbox.h"
#include "test_support.h"

namespace zynsvc {
namespace {

class PrintMailbox : public vutil::testing::PrivateRoot {
 protected:
  // Answers the next request with `bytesRead` and status 103, the data lines
  // numbered by their first byte.
  std::thread answerOnce(uint32_t bytesRead) {
    return std::thread([bytesRead] {
      vutil::VSharedMemory box(kBulkReadMailboxBytes, std::string(kBulkReadMailboxStem) + "3");
      plat::Event request = vutil::createNamedEvent(std::string(kBulkReadEventStem) + "3");
      plat::Event available = vutil::createNamedEvent(std::string(kBulkReadAvailableEventStem) + "3");
      if (plat::Wait(request, 60000) != plat::WaitStatus::Signaled) return;
      request.Reset();
      vutil::VLocker lock(box.mutex());
      if (!lock.lock(10000)) return;
      BulkReadHeader header{};
      box.read(&header, sizeof header);
      header.status = kStatusPrintReady;
      header.bytesRead = bytesRead;
      box.write(&header, sizeof header);
      for (uint32_t line = 0; line < 4; ++line) {
        const uint8_t mark = static_cast<uint8_t>(line + 1);
        box.write(&mark, 1, nullptr, sizeof header + line * kPrintLineBytes);
      }
      lock.unlock();
      available.Set();
    });
  }
};

TEST_F(PrintMailbox, AnswersBecomeWholeLinesWithinTheMailbox) {
  struct Case {
    uint32_t bytesRead;
    size_t bytes;
  };
  const Case cases[] = {{0, 0},
                        {5, 0},
                        {3 * kPrintLineBytes, 3 * kPrintLineBytes},
                        {3 * kPrintLineBytes + 10, 3 * kPrintLineBytes},
                        {0xFFFFFFFFu, kBulkReadDataBytes}};
  PrintMailboxClient client(3);
  ASSERT_TRUE(client.valid());
  for (const Case& c : cases) {
    std::thread service = answerOnce(c.bytesRead);
    BulkReadHeader header{};
    header.unitNumber = 3;
    std::vector<uint8_t> data;
    ASSERT_EQ(client.transact(header, &data, 60000), PrintMailboxClient::Result::Answered) << c.bytesRead;
    service.join();
    EXPECT_EQ(header.status, kStatusPrintReady);
    EXPECT_EQ(header.bytesRead, c.bytesRead) << "the header as the service wrote it";
    ASSERT_EQ(data.size(), c.bytes) << c.bytesRead;
    if (c.bytes >= 3 * kPrintLineBytes) EXPECT_EQ(data[2 * kPrintLineBytes], 3);
  }
}

TEST_F(PrintMailbox, NoAnswerIsSaidAfterTheTimeOut) {
  PrintMailboxClient client(4);
  BulkReadHeader header{};
  EXPECT_EQ(client.transact(header, nullptr, 100), PrintMailboxClient::Result::NoReply);
}

}  // namespace
}  // namespace zynsvc
