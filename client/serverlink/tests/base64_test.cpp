#include "serverlink/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace serverlink {
namespace {

std::string Decoded(CBase64& b) {
  return std::string(reinterpret_cast<const char*>(b.DecodedMessage()), b.DecodedLength());
}

struct Vector {
  std::string bytes;
  std::string text;
};

const Vector kVectors[] = {
    {"f", "Zg=="},       {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    {std::string("\x00\xff\x80\x01\x02", 5), "AP+AAQI="},
};

TEST(CBase64, StandardVectorsBothWays) {
  CBase64 b;
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.text);
    b.Encode(reinterpret_cast<const uint8_t*>(v.bytes.data()), static_cast<uint32_t>(v.bytes.size()));
    EXPECT_EQ(std::string(b.EncodedMessage()), v.text);  // NUL-terminated by the zeroed buffer
    EXPECT_EQ(b.EncodedLength(), v.text.size());
    b.Decode(v.text.c_str());
    EXPECT_EQ(Decoded(b), v.bytes);
  }
}

struct LenientCase {
  const char* name;
  std::string text;
  std::string bytes;
};

const LenientCase kLenient[] = {
    {"white_space_anywhere", "Zm9v\r\nY m\tFy\x0b\x0c\x07\x08", "foobar"},
    {"asterisk_like_plus", "QUJ*", std::string("\x41\x42\x7e", 3)},
    {"plus_itself", "QUJ+", std::string("\x41\x42\x7e", 3)},
    {"pad_first_places_like_slash", "==//", std::string("\xff\xff\xff", 3)},
    {"high_bit_alphabet", "\xda\xed\xb9\xf6", "foo"},  // 'Z'+128, 'm'+128, '9'+128, 'v'+128
    {"tail_of_three", "Zm9vYmE", "fooba"},
    {"tail_of_two", "Zm9vYg", "foob"},
    {"tail_of_one", "Zm9vY", "foo"},
    {"tail_with_pad", "Zm9vY=", "foo`"},  // two characters left: one byte, from "Y" and 0
    {"all_pads", "====", std::string("\xff", 1)},
    {"empty", "", ""},
};

TEST(CBase64, LenientDecoding) {
  CBase64 b;
  for (const auto& c : kLenient) {
    SCOPED_TRACE(c.name);
    b.Decode(c.text.c_str(), static_cast<uint32_t>(c.text.size()));
    EXPECT_EQ(Decoded(b), c.bytes);
  }
}

TEST(CBase64, NullTextsDoNothingAndEmptyInputAllocatesNothing) {
  CBase64 b;
  b.Encode(static_cast<const char*>(nullptr));
  b.Decode(static_cast<const char*>(nullptr));
  EXPECT_EQ(b.EncodedMessage(), nullptr);
  b.Encode("");
  EXPECT_EQ(b.EncodedLength(), 0u);
  EXPECT_EQ(b.EncodedMessage(), nullptr);
  EXPECT_EQ(b.EncodedCapacity(), 0u);
}

TEST(CBase64, CapacityGrowsInSteps_AndIsReused) {
  CBase64 b;
  std::vector<uint8_t> bytes(3000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  b.Encode(bytes.data(), 3000);
  EXPECT_EQ(b.EncodedLength(), 4000u);
  EXPECT_EQ(b.EncodedCapacity(), 8192u);
  EXPECT_EQ(b.DecodedCapacity(), 4096u);
  const char* firstBuffer = b.EncodedMessage();

  std::string text(b.EncodedMessage());
  CBase64 d;
  d.Decode(text.c_str());
  ASSERT_EQ(d.DecodedLength(), 3000u);
  EXPECT_EQ(std::vector<uint8_t>(d.DecodedMessage(), d.DecodedMessage() + 3000), bytes);

  // A smaller second encoding keeps the buffer, zeroed: no old text shows behind it.
  b.Encode("f");
  EXPECT_EQ(b.EncodedMessage(), firstBuffer);
  EXPECT_STREQ(b.EncodedMessage(), "Zg==");
  EXPECT_EQ(b.EncodedMessage()[5], '\0');
  // A buffer that holds n bytes is kept; growing makes it strictly larger than n.
  std::vector<uint8_t> big(4096, 0x41);
  b.Encode(big.data(), 4096);
  EXPECT_EQ(b.DecodedCapacity(), 4096u);
  CBase64 fresh;
  fresh.Encode(big.data(), 4096);
  EXPECT_EQ(fresh.DecodedCapacity(), 8192u);
}

// Buffer sizes are worked out in size_t: the largest inputs whose buffers a
// 32-bit capacity holds are taken, the next ones refused (an encoding needs
// 2n, a decoding n, each grown to the next multiple of 4096 above it).
TEST(CBase64, BufferSizesNearTheLimits) {
  struct Case {
    uint64_t n;
    std::optional<uint32_t> capacity;
    bool encodes, decodes;
  };
  const Case cases[] = {
      {0, 4096u, true, true},
      {4095, 4096u, true, true},
      {4096, 8192u, true, true},
      {0x7FFFF7FF, 0x80000000u, true, true},   // 2n = 0xFFFFEFFE: the largest encoding
      {0x7FFFF800, 0x80000000u, false, true},  // 2n = 0xFFFFF000 would grow past 32 bits
      {0xFFFFEFFF, 0xFFFFF000u, false, true},  // the largest decoding
      {0xFFFFF000, std::nullopt, false, false},
      {0xFFFFFFFF, std::nullopt, false, false},
      {uint64_t{1} << 40, std::nullopt, false, false},
      {~uint64_t{0}, std::nullopt, false, false},
      {~uint64_t{0} / 2 + 1, std::nullopt, false, false},  // 2n wraps to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.n);
    EXPECT_EQ(CBase64::GrownCapacity(c.n), c.capacity);
    EXPECT_EQ(CBase64::CanEncode(c.n), c.encodes);
    EXPECT_EQ(CBase64::CanDecode(c.n), c.decodes);
  }
}

// An input whose buffers cannot be made is refused before a byte of it is
// read (the input here is 16 bytes, whatever its length says), and the
// object holds nothing of an earlier result.
TEST(CBase64, InputsBeyondTheBuffersAreRefusedUnread) {
  const uint8_t bytes[16] = {'f', 'o', 'o'};
  const char text[16] = "Zm9v";
  struct Case {
    size_t n;
    bool decodeRefused;  // an encoding of every one of them is
  };
  const Case cases[] = {{0x7FFFF800, false}, {0xFFFFF000, true}, {0xFFFFFFFF, true}, {~size_t{0}, true}};
  CBase64 b;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.n);
    ASSERT_TRUE(b.Encode("foo"));
    EXPECT_FALSE(b.Encode(bytes, c.n));
    EXPECT_EQ(b.EncodedLength(), 0u);
    EXPECT_EQ(b.DecodedLength(), 0u);
    EXPECT_STREQ(b.EncodedMessage(), "");
    if (!c.decodeRefused) continue;
    ASSERT_TRUE(b.Decode("Zm9v"));
    EXPECT_FALSE(b.Decode(text, c.n));
    EXPECT_EQ(b.DecodedLength(), 0u);
    EXPECT_EQ(b.EncodedLength(), 0u);
    EXPECT_STREQ(b.EncodedMessage(), "");
  }
}

TEST(CBase64, RoundTripOfEveryLengthUpTo64) {
  CBase64 e, d;
  for (uint32_t n = 0; n <= 64; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> bytes(n);
    for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(255 - i * 13);
    e.Encode(bytes.data(), n);
    EXPECT_EQ(e.EncodedLength(), (n + 2) / 3 * 4);
    d.Decode(e.EncodedMessage() ? e.EncodedMessage() : "");
    EXPECT_EQ(std::vector<uint8_t>(d.DecodedMessage(), d.DecodedMessage() + d.DecodedLength()), bytes);
  }
}

}  // namespace
}  // namespace serverlink
