// The blocks other processes share, written by one thread and read by another
// at the same time through one view, as a peer process may write them at any
// moment: the LOCAL server block (a caller's request and a server's reply)
// and the browser control's template and image blocks. Under ThreadSanitizer
// every access of the codecs must be seen as a shared one; in every build
// what a reader takes stays within its areas.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ipc_test_util.h"
#include "pattern_bytes.h"
#include "plat/shared_memory.h"
#include "serverlink/layouts.h"
#include "serverlink/local_route.h"

namespace serverlink {
namespace {

using fp_testing::PatternBytes;
using plat::testing::UniqueName;

constexpr int kRounds = 300;

// Runs `writer` on a second thread while `reader` runs on this one until the
// writer has ended.
template <class Writer, class Reader>
void WhileWriting(Writer writer, Reader reader) {
  std::atomic<bool> done{false};
  std::thread thread([&] {
    writer();
    done = true;
  });
  while (!done) reader();
  thread.join();
}

template <class Block>
Block* MapBlock(plat::SharedMemory& memory, const std::string& stem) {
  memory = plat::SharedMemory::Create("Local\\" + UniqueName(stem), sizeof(Block));
  return static_cast<Block*>(memory.Map(sizeof(Block)));
}

TEST(SharedBlocks, LocalRequestsAndRepliesReadWhileTheyAreWritten) {
  plat::SharedMemory memory;
  auto* view = reinterpret_cast<uint8_t*>(MapBlock<ServerExchangeBlock>(memory, "local"));
  ASSERT_NE(view, nullptr);
  const LinkParameters client = LinkParameters::Client(), broker = LinkParameters::Broker();
  const std::vector<uint8_t> small = PatternBytes(300, 1), large = PatternBytes(1024, 7);
  const std::string longText(600, 'E'), shortText(20, 'V'), longReply(400, '4');
  size_t longest = 0, largest = 0, longestReply = 0;
  WhileWriting(
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          const bool odd = i % 2;
          LocalRequestWrite request;
          request.processId = static_cast<uint32_t>(i);
          request.text = odd ? longText : shortText;
          request.prints = true;
          request.left = odd ? large : small;
          request.right = odd ? small : large;
          if (odd) request.minutiaCount = static_cast<uint32_t>(i);
          WriteLocalRequest(view, request);
          WriteLocalReply(view, odd ? client : broker, odd ? longReply : "SUCCESS");
        }
      },
      [&] {
        const LocalRequest request = ReadLocalRequest(view);
        longest = std::max(longest, request.text.size());
        largest = std::max({largest, request.left.size(), request.right.size()});
        longestReply = std::max({longestReply, ReadLocalReply(view, client).size(), ReadLocalReply(view, broker).size()});
      });
  EXPECT_LE(longest, 511u);
  EXPECT_LE(largest, 1024u);
  EXPECT_LE(longestReply, 511u);
  EXPECT_EQ(ReadLocalReply(view, client), longReply.substr(0, 299));
}

TEST(SharedBlocks, ControlImagesAndTemplatesReadWhileTheyAreWritten) {
  plat::SharedMemory images, templates;
  auto* image = MapBlock<ControlImageBlock>(images, "image");
  auto* data = MapBlock<ControlDataBlock>(templates, "data");
  ASSERT_NE(image, nullptr);
  ASSERT_NE(data, nullptr);
  // Two images whose rows differ in length and padding.
  const std::vector<uint8_t> wide = PatternBytes(256 * 300, 1), narrow = PatternBytes(257 * 200, 3);
  const std::string longText(1024, 'L'), shortText(10, 's');
  std::vector<uint8_t> rows(kImagePixelBytes);
  size_t longest = 0;
  WhileWriting(
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          const bool odd = i % 2;
          EXPECT_TRUE(odd ? PublishImage(*image, narrow.data(), 257, 200) : PublishImage(*image, wide.data(), 256, 300));
          EXPECT_TRUE(PutTemplateText(*data, true, odd ? longText : shortText));
        }
      },
      [&] {
        if (const std::optional<ImageSides> sides = PublishedImage(*image)) {
          ASSERT_LE(3u * sides->width * sides->height, kImagePixelBytes);
          CopyPublishedRows(*image, *sides, rows.data(), 3u * sides->width);
        }
        longest = std::max(longest, TemplateText(*data, true).size());
        ClearTemplate(*data, true);
      });
  EXPECT_LE(longest, 1024u);
  // What the writer left last reads whole, top-down as the grey image was.
  const std::optional<ImageSides> last = PublishedImage(*image);
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->width, 257);
  ASSERT_EQ(last->height, 200);
  CopyPublishedRows(*image, *last, rows.data(), 3 * 257);
  for (size_t i = 0; i < narrow.size(); ++i)
    for (size_t c = 0; c < 3; ++c) ASSERT_EQ(rows[3 * i + c], narrow[i]) << "pixel " << i;
}

}  // namespace
}  // namespace serverlink
