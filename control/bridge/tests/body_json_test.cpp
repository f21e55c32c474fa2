// A page's body read as JSON within bounds: malformed text and nesting past
// the bound are refused, what is whole reads as the JSON library reads it, an
// array longer than any argument may be is kept as an empty object, every
// byte the reading holds is counted before it is held, whatever the token,
// and the reading gives up when memory runs out or a stop is asked for, which
// it asks throughout every token.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "allocation_meter.h"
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
    bool deep = false;  // JSON, but nested too deep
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
      {"a minus alone", "[-]"},
      {"a plus", "[+1]"},
      {"a leading zero", "[01]"},
      {"a point without digits", "[1.]"},
      {"a point first", "[.5]"},
      {"an exponent without digits", "[1e+]"},
      {"a number beyond a double", "[1e400]"},
      {"a negative number beyond a double", "[-1" + std::string(400, '0') + "]"},
      {"a word cut short", "[tru]"},
      {"a word in capitals", "[True]"},
      {"a key that is no string", "{1: 2}"},
      {"a trailing comma in an object", R"({"a": 1,})"},
      {"a missing comma", "[1 2]"},
      {"a closing of the other kind", "[1}"},
      {"a short escape", R"(["\u00e"])"},
      {"an escape of no hex digits", R"(["\u00eg"])"},
      {"a low surrogate alone", R"(["\udc00"])"},
      {"a high surrogate before a letter", R"(["\ud800\u0041"])"},
      {"a high surrogate before text", R"(["\ud800ab"])"},
      {"an overlong NUL", "[\"\xC0\x80\"]"},
      {"an overlong slash", "[\"\xE0\x80\xAF\"]"},
      {"a surrogate in UTF-8", "[\"\xED\xA0\x80\"]"},
      {"a letter past U+10FFFF", "[\"\xF4\x90\x80\x80\"]"},
      {"a sequence cut by the quote", "[\"\xE2\x82\"]"},
      {"a lone continuation byte", "[\"\x80\"]"},
      {"a line break in a string", "[\"a\nb\"]"},
      {"a NUL byte", std::string("[1,\0 2]", 7)},
      {"a comment", "[1 /* one */]"},
      {"a string cut by the end", "[\"ab\\"},
      {"half a byte order mark", "\xEF\xBB[]"},
      {"ten arrays deep", Nested(10), true},
      {"a value in nine arrays", Nested(9, "1"), true},
      {"an object in nine arrays", Nested(9, "{}"), true},
      {"ten objects deep", R"({"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":1}}}}}}}}}})", true},
      {"very deep", Nested(100000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseBody(c.text, {}).end, ParsedBody::End::Malformed);
    EXPECT_EQ(Json::accept(c.text), c.deep) << "the JSON library reads it";
  }
  // A number longer than kMaxNumberText characters is refused, one of that
  // length is read.
  const std::string longest = "[0." + std::string(kMaxNumberText - 2, '5') + "]";
  EXPECT_EQ(ParseBody(longest, {}).end, ParsedBody::End::Whole);
  EXPECT_EQ(ParseBody("[0." + std::string(kMaxNumberText - 1, '5') + "]", {}).end, ParsedBody::End::Malformed);
}

TEST(BodyJson, AWholeBodyReadsAsTheJsonLibraryReadsIt) {
  const std::vector<std::string> texts = {
      R"({"member": "VerifyFingerData", "args": [[1, 2, 255], 3]})",
      R"({"member": 20, "args": ["caf\u00e9", -1, 1.5, true, null, {"a": [1]}], "member": "again"})",
      "[]", "{}", "\"text\"", "7", "null", " \t\r\n[ 1 , {\"a\" : [ ] } ] \n", Nested(9),
      // Numbers at the edges of what they are read as.
      "[0, -0, 0.0, -0.0, 1E2, 1e+2, 1e-2, 2.5E-3, 123456789012345678]",
      "[9223372036854775807, 9223372036854775808, -9223372036854775808, -9223372036854775809]",
      "[18446744073709551615, 18446744073709551616, 1" + std::string(300, '0') + "]",
      "[1.7976931348623157e308, 4.9e-324, 2.2250738585072014e-308, 1e-400, -1e-400, 0.1, 0." +
          std::string(400, '0') + "1, 123.456e-500, 0.000e999999999999999999]",
      "[0." + std::string(2000, '9') + ", 1" + std::string(300, '0') + ".5e-10]",
      // Every escape, letters of every length, and pairs of surrogates.
      R"(["\"\\\/\b\f\n\r\t", "\u0000\u001f\u00FF\u07ff\u0800\uffff", "\ud83d\ude00\uDBFF\uDFFF"])",
      "[\"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"]",
      // Keys: escaped, empty, and the same key twice (the last one holds).
      R"({"": 1, "\u0041": 2, "a\nb": {"x": 1, "x": [2]}})",
      "\xEF\xBB\xBF{\"after a byte order mark\": true}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 200));
    const ParsedBody parsed = ParseBody(text, {});
    ASSERT_EQ(parsed.end, ParsedBody::End::Whole);
    const Json expected = Json::parse(text);
    EXPECT_EQ(parsed.value, expected);
    EXPECT_EQ(Dump(parsed.value), Dump(expected));  // the same types too (integer, unsigned or float)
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

  // A long text counts for the room that keeps it.
  size_t forText = 0;
  const BodyLimits counting{[&](size_t bytes) {
                              forText += bytes;
                              return true;
                            },
                            nullptr};
  ASSERT_EQ(ParseBody("[\"" + std::string(1 << 20, 'a') + "\"]", counting).end, ParsedBody::End::Whole);
  EXPECT_GE(forText, 1u << 20);
}

TEST(BodyJson, AStopEndsTheReading) {
  bool stop = false;
  size_t asked = 0;
  const BodyLimits limits{[&](size_t) {
                            if (++asked == 2) stop = true;  // the stop comes while the reading is under way
                            return true;
                          },
                          [&] { return stop; }};
  // The stop is seen within a stride of the text.
  const ParsedBody parsed = ParseBody(Zeros(4 * kMaxByteArray), limits);
  EXPECT_EQ(parsed.end, ParsedBody::End::Stopped);
  EXPECT_LE(parsed.read, 2 * kStopStride);
  EXPECT_EQ(ParseBody("{}", limits).end, ParsedBody::End::Stopped);
}

// Bodies of one long token of each kind (and of many short ones), a few MiB
// each: what a page could send to make the reading hold or work on more than
// it counts.
struct LongBody {
  std::string name, text;
};
std::vector<LongBody> LongBodies() {
  constexpr size_t kSize = 1 << 20;
  std::string escapes, letters, strings = "[", members = "{", named = "{";
  while (escapes.size() < kSize) escapes += "\\u00e9\\n\\ud83d\\ude00";
  while (letters.size() < kSize) letters += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  while (strings.size() < kSize) strings += "\"" + std::string(100, 's') + "\",";
  for (int i = 0; members.size() < kSize; ++i) members += "\"k" + std::to_string(i) + "\":0,";
  for (int i = 0; named.size() < kSize; ++i) named += "\"" + std::to_string(i) + std::string(40, 'n') + "\":\"v\",";
  return {
      {"a number", "[" + std::string(kSize, '7') + "]"},
      {"a fraction", "[0." + std::string(kSize, '3') + "]"},
      {"an exponent", "[1e" + std::string(kSize, '0') + "1]"},
      {"a string", "[\"" + std::string(kSize, 'a') + "\"]"},
      {"a key", "{\"" + std::string(kSize, 'k') + "\": 1}"},
      {"escapes", "[\"" + escapes + "\"]"},
      {"letters of several bytes", "[\"" + letters + "\"]"},
      {"whitespace", "[" + std::string(kSize, ' ') + "1]"},
      {"many strings", strings + "1]"},
      {"many members", members + "\"end\":1}"},
      {"many members of long names", named + "\"end\":1}"},
      {"many numbers", Zeros(kSize / 2)},
  };
}

// Whatever the token, the reading holds no more memory than it has counted
// (and been granted) before: without a bound, and under one that runs out.
TEST(BodyJson, EveryByteTheReadingHoldsIsCounted) {
  // The reader's own few fixed allocations.
  constexpr size_t kSlack = 16 * 1024;
  for (const LongBody& body : LongBodies()) {
    for (const size_t bound : {SIZE_MAX, size_t{1} << 20}) {
      SCOPED_TRACE(body.name + (bound == SIZE_MAX ? ", no bound" : ", a bound of 1 MiB"));
      size_t granted = 0;
      const BodyLimits limits{[&](size_t bytes) {
                                if (bytes > bound - granted) return false;
                                granted += bytes;
                                return true;
                              },
                              nullptr};
      size_t peak;
      {
        testing::AllocationMeter meter;
        const ParsedBody parsed = ParseBody(body.text, limits);
        peak = meter.Peak();
      }
      EXPECT_LE(peak, granted + kSlack) << "held " << peak << " bytes, counted " << granted;
    }
  }
}

// The stop is asked throughout the reading, inside a token as between
// tokens: at least once for each kStopStride bytes read. A stop asked for
// ends the reading.
TEST(BodyJson, AStopIsAskedThroughoutEveryToken) {
  for (const LongBody& body : LongBodies()) {
    SCOPED_TRACE(body.name);
    size_t asked = 0;
    const ParsedBody parsed = ParseBody(body.text, {nullptr, [&] {
                                                      ++asked;
                                                      return false;
                                                    }});
    EXPECT_GE(asked, parsed.read / kStopStride) << parsed.read << " bytes read";
    size_t askedOnce = 0;
    EXPECT_EQ(ParseBody(body.text, {nullptr, [&] { return ++askedOnce > 1; }}).end,
              parsed.read > 2 * kStopStride ? ParsedBody::End::Stopped : parsed.end);
  }
}

}  // namespace
}  // namespace palvexbridge
