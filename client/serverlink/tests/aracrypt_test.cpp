/*
 * Checks Scramble and ARACrypt against fixed known answers and shows the operation is its own
 * inverse. Further tests pin down how a key is normalised: an empty key means the configured
 * default, shorter keys repeat up to twelve characters, and longer keys are cut to twelve. Key
 * characters of 0x80 or above are sign-extended into their four-character register. The output
 * never contains a NUL and has the input's length. Each call on one ARACrypt object restarts the
 * keystream, and TransformBuffer stops at the first NUL.
 */
#include "serverlink/aracrypt.h"

#include <gtest/gtest.h>

#include <string>

namespace serverlink {
namespace {

// Known answers computed by an independent implementation of the scrambler.
struct KnownAnswer {
  // Shown by SCOPED_TRACE, so a failing case is identified by name.
  const char* name;
  std::string key;
  std::string plain;
  std::string scrambled;
};

// The length is given explicitly, so every byte, whatever its value, is part of the string.
const std::string kGreeting("\xb7\x02\x6e\xd9\x3a\x58\xc4\x91\x0f\xe6\x7d\x2b", 12);
// Its fourth and twelfth characters are 0x80 or above; HighKeyCharactersAreSignExtended relies on
// this.
const std::string kHighKey("\x41\x42\x43\x80\x10\x20\x30\xff\x7f\x01\x90\xc3", 12);

// These cover the empty (default) key, a twelve-byte greeting key, keys of one, eleven and twelve
// characters, and a key with high characters.
const KnownAnswer kKnownAnswers[] = {
    {"default_key", "", "Hello, server",
     "\xf7\x86\x6b\x64\x5d\xf9\x39\x82\x9a\x4f\x11\x41\x9b"},
    {"greeting_key", kGreeting, "VI||||12345", "\x50\x48\x4c\x90\x9a\x7d\x22\xc0\x1b\x2a\xf9"},
    {"one_char_key", "k", "abcdefghijklmnop",
     "\x18\x60\x18\x9b\x78\x55\x75\xb0\x89\xbc\x98\x89\x9f\x6e\x23\x8b"},
    {"eleven_char_key", "ABCDEFGHIJK", "E||||77||||1L.jpg<>1||||1R.jpg<>2",
     "\xc2\xf2\x1f\xf0\x9f\xfb\x3d\xb2\x4a\x59\x8f\x43\x49\xee\x57\x13\xaa\x19\xd8\x19\xb5\x92"
     "\x7b\x75\xc4\x79\x8f\x20\x8d\xbc\x24\x3e\x0e"},
    {"twelve_char_key", "ABCDEFGHIJKL", "SUCCESS", "\x4b\x25\x26\xcf\xa5\x5e\x46"},
    {"sign_extended_key", kHighKey, "-411", "\x1a\x94\x05\x31"},
};

TEST(ARACrypt, KnownAnswers) {
  for (const auto& c : kKnownAnswers) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Scramble(c.key, c.plain), c.scrambled);
    // Scrambling the scrambled text with the same key must give back the plain text.
    EXPECT_EQ(Scramble(c.key, c.scrambled), c.plain);  // the same operation undoes it
  }
}

TEST(ARACrypt, AllByteValuesUnderAShortKey) {
  std::string plain;
  // Bytes 1 through 255, leaving out 0.
  for (int b = 1; b < 256; ++b) plain.push_back(static_cast<char>(b));
  const std::string expected(
      "\x11\x8b\x96\x19\xde\xfb\xfa\x27\x8e\x75\x2b\xf3\xf5\x11\x34\xfb\x98\x66\x1e\x8a\xf3\x2d\xdc\x3d"
      "\x27\x25\x09\xdb\xff\xf7\x29\x56\x03\xdc\xed\x3c\xc4\xd8\x39\xce\x93\xe9\x21\xc1\x26\x3f\x2b\xf0"
      "\xff\x04\x08\x20\xfe\xeb\x03\xc2\xfd\x02\x1a\xc6\x8a\xe6\xcc\xbc\xa2\x49\x95\xa5\x7c\x4c\x68\xb0"
      "\xbf\xcb\x2c\x4f\x75\x65\x39\x2a\x37\xef\x46\x6a\x73\xac\x7c\x54\x40\xb5\x88\x5b\xb7\xb4\x50\xf3"
      "\xa0\xd3\x8d\x8c\xe0\xaa\x8c\xdc\x4d\xe5\x6e\x6b\x68\xb7\x60\xab\x76\x89\x1f\x69\x6c\xb2\x9d\x9f"
      "\xb4\x0b\x6b\xbe\x8d\x94\x58\x49\xf4\x4b\x71\x03\xb1\xa2\x05\x48\xfb\x8b\x64\x55\x6c\xb4\x60\x7b"
      "\x72\x65\x15\xac\x9e\x88\xa0\x79\x6e\x55\x46\xf3\x01\xf3\x93\xae\x58\x44\x8c\x52\x56\x30\x46\x76"
      "\xaa\x81\x57\x97\xaa\x45\x79\xc8\xad\x72\xbf\x7b\xb9\x4b\xcc\xb0\x93\x96\x94\x7e\xc8\x38\xc5\xd0"
      "\x72\x52\xfa\x43\x2e\x15\x03\x35\xec\x5b\x42\x1c\x2c\xc3\x1c\x91\xe9\xc5\xfb\x37\x2f\xb0\x1c\x36"
      "\x0b\x1f\xf9\x35\x50\x58\xee\x7d\x20\xc8\xa6\x9b\x60\x13\x3b\xd9\x34\xea\xf4\xd5\x29\x98\x36\xfa"
      "\xc9\xfb\x17\x09\x16\x0a\xf0\x2d\xcd\x0c\x29\x6e\xc8\x95\xe4");
  std::string out = Scramble("key", plain);
  EXPECT_EQ(out, expected);
  // No NUL in the output and the same length, for every byte value.
  EXPECT_EQ(out.size(), plain.size());
  // No NUL appears even for input bytes that match their keystream byte;
  // ByteEqualToItsKeystreamBytePassesUnchangedBothWays shows such a byte passes through unchanged.
  EXPECT_EQ(out.find('\0'), std::string::npos);
  EXPECT_EQ(Scramble("key", out), plain);
}

TEST(ARACrypt, ShortKeysRepeatCyclicallyAndLongKeysUseTheirFirstTwelve) {
  const std::string text = "I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500";
  for (size_t len = 1; len <= 11; ++len) {
    SCOPED_TRACE(len);
    std::string key = std::string("pqrstuvwxyz").substr(0, len);
    std::string expanded;
    while (expanded.size() < 12) expanded.push_back(key[expanded.size() % len]);
    EXPECT_EQ(Scramble(key, text), Scramble(expanded, text));
  }
  // Characters after the twelfth are ignored, but the twelfth itself still changes the output.
  EXPECT_EQ(Scramble("ABCDEFGHIJKLmore", text), Scramble("ABCDEFGHIJKL", text));
  EXPECT_NE(Scramble("ABCDEFGHIJKM", text), Scramble("ABCDEFGHIJKL", text));
}

TEST(ARACrypt, EmptyKeyIsTheDefaultKeyAndTheDefaultIsASetting) {
  const std::string text = "CACHE||||CACHE";
  EXPECT_EQ(Scramble("", text), Scramble(DefaultCipherKey, text));
  // Another configured default key changes what an empty key means, and only that.
  EXPECT_EQ(Scramble("", text, "other-key"), Scramble("other-key", text));
  EXPECT_NE(Scramble("", text, "other-key"), Scramble("", text));
  EXPECT_EQ(Scramble("abc", text, "other-key"), Scramble("abc", text));
}

TEST(ARACrypt, HighKeyCharactersAreSignExtended) {
  // A fourth character of 0x80 or above sets the upper 24 bits of its register,
  // so the first three characters of that register no longer matter.
  std::string other = kHighKey;
  // Only characters the sign extension makes irrelevant are changed, so both keys must give the
  // same output.
  other[0] = 0x11, other[1] = 0x22, other[2] = 0x33;       // register A, fourth char 0x80
  other[8] = 0x55;                                           // register C, fourth char 0xC3
  const std::string text = "SUCCESS and then some more text";
  EXPECT_EQ(Scramble(other, text), Scramble(kHighKey, text));
  // Below 0x80 the first characters do count.
  std::string low = kHighKey, lowOther = kHighKey;
  // With the fourth character at 0x7F there is no sign extension, so changing the first character
  // must change the output.
  low[3] = 0x7F, lowOther[3] = 0x7F, lowOther[0] = 0x11;
  EXPECT_NE(Scramble(low, text), Scramble(lowOther, text));
}

TEST(ARACrypt, ByteEqualToItsKeystreamBytePassesUnchangedBothWays) {
  // Under the default key the first keystream byte is 'H' ^ 0xF7 = 0xBF.
  std::string text("\xbf" "abc");
  std::string once = Scramble("", text);
  EXPECT_EQ(once[0], '\xbf');
  EXPECT_EQ(Scramble("", once), text);
}

TEST(ARACrypt, EveryCallRestartsTheKeystreamAndBufferStopsAtItsNul) {
  // The same object is used for every call, to show that no keystream state carries over from one
  // call to the next.
  ARACrypt crypt;
  std::string first = "abcdef", second = "abcdef";
  crypt.TransformString("k1", first);
  crypt.TransformString("k1", second);
  EXPECT_EQ(first, second);

  char buffer[16] = "abc";
  // The buffer holds "abc", a NUL at index 3 and 'z' at index 4; the NUL and everything after it
  // must be left as they are.
  buffer[4] = 'z';
  crypt.TransformBuffer("k1", buffer);
  EXPECT_EQ(std::string(buffer, 3), first.substr(0, 3));
  EXPECT_EQ(buffer[3], '\0');
  EXPECT_EQ(buffer[4], 'z');

  std::string empty;
  crypt.TransformString("k1", empty);
  EXPECT_TRUE(empty.empty());
  std::string key;
  // GetKey reports the key of the last call.
  crypt.GetKey(key);
  EXPECT_EQ(key, "k1");
}

}  // namespace
}  // namespace serverlink
