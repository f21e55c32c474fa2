#include "serverlink/base64.h"

#include <gtest/gtest.h>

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
