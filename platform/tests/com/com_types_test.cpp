// BSTR, SAFEARRAY and VARIANT: lengths, ownership and copies.
#include <gtest/gtest.h>

#include <cstring>

#include "plat/com.h"
#include "plat/com_types.h"

namespace {

using namespace plat;

// ToString writes the braced uppercase form. Parse also takes lowercase and a form without braces.
// It refuses empty text, empty braces, a missing closing brace, a non-hex digit, misplaced dashes
// and trailing text.
TEST(Guid, TextFormsRoundTripAndMalformedTextIsRefused) {
  const Guid g{0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(g.ToString(), "{12345678-9ABC-DEF0-0123-456789ABCDEF}");
  EXPECT_EQ(Guid::Parse("{12345678-9abc-def0-0123-456789abcdef}"), g);
  EXPECT_EQ(Guid::Parse("12345678-9ABC-DEF0-0123-456789ABCDEF"), g);
  for (const char* bad : {"", "{}", "{12345678-9ABC-DEF0-0123-456789ABCDEF", "12345678-9ABC-DEF0-0123-456789ABCDEG",
                          "123456789ABC-DEF0-0123-456789ABCDEF0", "{12345678-9ABC-DEF0-0123-456789ABCDE}x"})
    EXPECT_FALSE(Guid::Parse(bad).has_value()) << bad;
}

TEST(Bstr, LengthPrefixAndTextConversions) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {{"empty", ""}, {"ascii", "DevBroker"}, {"latin1", "\xE9t\xE9"}, {"nul inside", std::string("a\0b", 3)}};
  for (const auto& c : cases) {
    // The "nul inside" case has a length of 3, which shows that the length comes from the prefix
    // and not from a search for the terminator. Every string still ends with a terminator right
    // after its last character, and the byte length counts two bytes per character.
    BSTR b = SysAllocString8(c.text);
    ASSERT_NE(b, nullptr) << c.name;
    EXPECT_EQ(SysStringLen(b), c.text.size()) << c.name;
    EXPECT_EQ(SysStringByteLen(b), 2 * c.text.size()) << c.name;
    EXPECT_EQ(b[c.text.size()], u'\0') << c.name;
    EXPECT_EQ(BstrTo8Bit(b), c.text) << c.name;
    SysFreeString(b);
  }
  BSTR wide = SysAllocString(u"a\u20ACb");
  EXPECT_EQ(SysStringLen(wide), 3u);
  EXPECT_EQ(BstrTo8Bit(wide), "a?b");  // no 8-bit form for the euro sign
  SysFreeString(wide);
  // A null BSTR counts as empty text, and freeing it does nothing.
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(BstrTo8Bit(nullptr), "");
  SysFreeString(nullptr);
  // A request for 0x7FFFFFFF characters returns null instead of allocating.
  EXPECT_EQ(SysAllocStringLen(0x7FFFFFFFu), nullptr);
}

TEST(SafeArray, VectorBoundsLocksAndCopies) {
  // A vector with lower bound 0 and 500 elements has bounds 0 to 499.
  SafeArray* a = SafeArrayCreateVector(VT_UI1, 0, 500);
  ASSERT_NE(a, nullptr);
  int32_t lo = -1, hi = -1;
  EXPECT_EQ(SafeArrayGetLBound(a, &lo), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(a, &hi), S_OK);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 499);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(a, &data), S_OK);
  static_cast<uint8_t*>(data)[499] = 7;
  EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);  // still accessed
  EXPECT_EQ(SafeArrayUnaccessData(a), S_OK);
  // An unaccess with no matching access is refused with E_UNEXPECTED.
  EXPECT_EQ(SafeArrayUnaccessData(a), E_UNEXPECTED);
  // The copy is made after the lock is released. It has data of its own, so destroying the
  // original leaves the copy's byte 499 at 7.
  SafeArray* copy = SafeArrayCopy(a);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(copy->data)[499], 7);
  EXPECT_EQ(SafeArrayDestroy(a), S_OK);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);

  SafeArray* empty = SafeArrayCreateVector(VT_UI1, 0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SafeArrayGetUBound(empty, &hi), S_OK);
  // For an empty vector the upper bound is the lower bound minus one: 0 - 1 = -1.
  EXPECT_EQ(hi, -1);
  EXPECT_EQ(SafeArrayDestroy(empty), S_OK);

  EXPECT_EQ(SafeArrayCreateVector(VT_VARIANT, 0, 3), nullptr);  // element type not offered
  // A vector of 0x7FFFFFFF eight-byte elements is refused with null.
  EXPECT_EQ(SafeArrayCreateVector(VT_R8, 0, 0x7FFFFFFF), nullptr);
}

TEST(Variant, OwnsItsTextAndArrayAndCopiesDeeply) {
  Variant text;
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString8("ID42");
  Variant copy;
  ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
  // The copy gets a new BSTR with the same text, so each variant frees only its own string.
  EXPECT_NE(copy.bstrVal, text.bstrVal);
  EXPECT_EQ(BstrTo8Bit(copy.bstrVal), "ID42");

  Variant bytes;
  bytes.vt = VT_ARRAY | VT_UI1;
  bytes.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
  ASSERT_EQ(VariantCopy(&copy, &bytes), S_OK);  // frees the text copy first
  EXPECT_EQ(copy.vt, VT_ARRAY | VT_UI1);
  EXPECT_NE(copy.parray, bytes.parray);
  EXPECT_EQ(SafeArrayCount(copy.parray), 4u);

  int32_t target = 0;
  Variant ref;
  ref.vt = VT_BYREF | VT_I4;
  ref.byref = &target;
  EXPECT_EQ(VariantClear(&ref), S_OK);  // the caller's storage is not owned
  // Clearing a by-reference variant leaves only the type reset to VT_EMPTY.
  EXPECT_EQ(ref.vt, VT_EMPTY);
}  // no leak: the destructors clear

}  // namespace
