// A page's body read as JSON within bounds: malformed text and nesting past
// the bound are refused, what is whole reads as the JSON library reads it, an
// array longer than any argument may be is kept as an empty object, and the
// reading gives up when memory runs out or a stop is asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "body_json.h"

namespace palvexbridge {
namespace {

std::string Nested(int depth, const std::string& inner = "") {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

std::string Zeros(size_t count) {
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
  return text + "]";
}

TEST(BodyJson, MalformedTextAndTooDeepNestingAreRefused) {
  struct Case {
    std::string name, text;
  };
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"cut short", R"({"member": )"},
      {"an open string", R"({"member": "Verify)"},
      {"a trailing comma", "[1,]"},
      {"no colon", R"({"member" 1})"},
      {"a wrong word", "nul"},
      {"two values", "1 2"},
      {"text after the value", "{} x"},
      {"a wrong escape", R"(["\x"])"},
      {"a lone surrogate", R"(["\ud800"])"},
      {"bytes that are no UTF-8", "[\"\xff\xfe\"]"},
      {"a control character in a string", "[\"a\x01\"]"},
      {"a number cut short", "[1e]"},
      {"ten arrays deep", Nested(10)},
      {"a value in nine arrays", Nested(9, "1")},
      {"an object in nine arrays", Nested(9, "{}")},
      {"ten objects deep", R"({"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":1}}}}}}}}}})"},
      {"very deep", Nested(100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseBody(c.text, {}).end, ParsedBody::End::Malformed);
  }
}

TEST(BodyJson, AWholeBodyReadsAsTheJsonLibraryReadsIt) {
  for (const std::string text :
       {std::string(R"({"member": "VerifyFingerData", "args": [[1, 2, 255], 3]})"),
        std::string(R"({"member": 20, "args": ["caf\u00e9", -1, 1.5, true, null, {"a": [1]}], "member": "again"})"),
        std::string("[]"), std::string("\"text\""), Nested(9)}) {
    SCOPED_TRACE(text);
    const ParsedBody parsed = ParseBody(text, {});
    ASSERT_EQ(parsed.end, ParsedBody::End::Whole);
    EXPECT_EQ(parsed.value, Json::parse(text));
  }
}

// An array of more elements than a byte array may have is no argument of
// the control: it is kept as an empty object (which no argument takes), and
// nothing after its first elements is kept; the bound itself is kept whole.
TEST(BodyJson, ArraysLongerThanAnyArgumentAreNotKept) {
  const ParsedBody longest = ParseBody(R"({"args": [)" + Zeros(kMaxByteArray) + "]}", {});
  ASSERT_EQ(longest.end, ParsedBody::End::Whole);
  EXPECT_EQ(longest.value["args"][0].size(), kMaxByteArray);

  const ParsedBody tooLong =
      ParseBody(R"({"args": [)" + Zeros(kMaxByteArray + 1) + R"(, 7], "member": [)" + Zeros(3 * kMaxByteArray) + "]}", {});
  ASSERT_EQ(tooLong.end, ParsedBody::End::Whole);
  EXPECT_EQ(tooLong.value["args"], Json::parse(R"([{}, 7])"));
  EXPECT_EQ(tooLong.value["member"], Json::array({Json::object()}));
}

// The memory the reading takes is asked for as it grows; when no more may be
// had the reading ends. Without a bound nothing is asked for.
TEST(BodyJson, MemoryIsCountedAndItsEndEndsTheReading) {
  const std::string text = R"({"member": "VerifyFingerData", "args": [)" + Zeros(60000) + "," + Zeros(60000) + "]}";
  size_t granted = 0;
  const BodyLimits unbounded{[&](size_t bytes) {
                               granted += bytes;
                               return true;
                             },
                             nullptr};
  ASSERT_EQ(ParseBody(text, unbounded).end, ParsedBody::End::Whole);
  // At least a slot for each of the 120,000 values was counted.
  EXPECT_GE(granted, 120000u * 16);

  size_t left = granted / 2;
  const BodyLimits half{[&](size_t bytes) {
                          if (bytes > left) return false;
                          left -= bytes;
                          return true;
                        },
                        nullptr};
  EXPECT_EQ(ParseBody(text, half).end, ParsedBody::End::OutOfMemory);

  // A long text counts for the reader's buffers as well as for the value.
  size_t forText = 0;
  const BodyLimits counting{[&](size_t bytes) {
                              forText += bytes;
                              return true;
                            },
                            nullptr};
  ASSERT_EQ(ParseBody("[\"" + std::string(1 << 20, 'a') + "\"]", counting).end, ParsedBody::End::Whole);
  EXPECT_GE(forText, 2u << 20);
}

TEST(BodyJson, AStopEndsTheReading) {
  std::atomic<bool> stop{false};
  size_t asked = 0;
  const BodyLimits limits{[&](size_t) {
                            if (++asked == 2) stop = true;  // the stop comes while the reading is under way
                            return true;
                          },
                          &stop};
  EXPECT_EQ(ParseBody(Zeros(kMaxByteArray), limits).end, ParsedBody::End::Stopped);
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ(ParseBody("{}", limits).end, ParsedBody::End::Stopped);
}

}  // namespace
}  // namespace palvexbridge
