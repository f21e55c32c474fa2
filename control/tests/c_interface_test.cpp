// The C interface: only the listed names are exported; calls by DISPID and by
// name reach the same members; events reach the callback; bad handles, names
// and arguments are answered with codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exported_names.h"
#include "palvexctl.h"
#include "scripted_client.h"

namespace {

using palvexctl::testing::PumpUntil;
using palvexctl::testing::ScriptedClient;

// Builds a text-typed value that stores the caller's pointer, so the string must stay alive for
// every call that is given the value.
palvexctl_value Text(const char* t) {
  palvexctl_value v{};
  v.type = PALVEXCTL_TEXT;
  v.text = t;
  return v;
}

// The comparison is between sets, so the order of names does not matter, but any extra or missing
// export fails the test.
TEST(CInterface, ExportsOnlyItsEntryPoints) {
  const std::set<std::string> expected = {"palvexctl_create",        "palvexctl_destroy",
                                          "palvexctl_invoke",        "palvexctl_invoke_name",
                                          "palvexctl_get_property",  "palvexctl_set_event_callback",
                                          "palvexctl_pump",          "palvexctl_find_member",
                                          "palvexctl_draw"};
  // The names come from the built library file that PALVEXCTL_LIBRARY names, as read by the test
  // helper.
  EXPECT_EQ(fp_testing::ExportedNames(PALVEXCTL_LIBRARY), expected);
}

TEST(CInterface, CallsByDispidAndNameReachTheSameMember) {
  ScriptedClient client;
  palvexctl_control* control = palvexctl_create();
  ASSERT_NE(control, nullptr);
  std::vector<std::string> events;
  // The lambda captures nothing, so it converts to the plain function pointer the C callback
  // needs. The context pointer carries the events vector, and each event is recorded as its DISPID
  // followed by its name, e.g. "1SendResult".
  ASSERT_EQ(palvexctl_set_event_callback(
                control, [](void* context, int dispid, const char* name) {
                  static_cast<std::vector<std::string>*>(context)->push_back(std::to_string(dispid) + name);
                },
                &events),
            PALVEXCTL_OK);
  // For every request, the scripted client posts a register reply back to the window named in the
  // request. The reply text is "REGISTERED" only when the id is "1234".
  client.onRequest = [](const palvexctl::testing::SeenRequest& r) {
    const long window = r.ReplyWindow();
    ScriptedClient::Reply(static_cast<plat::Hwnd>(window), serverlink::control::WM_CLIENT_REGISTER, "VI",
                          r.id == "1234" ? "REGISTERED" : "NOT_REGISTERED");
  };

  const palvexctl_value id = Text("1234");
  // The lower-case name yields the same DISPID 46 that is invoked next, so lookup by name ignores
  // case.
  EXPECT_EQ(palvexctl_find_member("isregistered"), 46);
  // A null result pointer is accepted when the caller wants no return value.
  ASSERT_EQ(palvexctl_invoke(control, 46, &id, 1, nullptr), PALVEXCTL_OK);
  // The reply comes back as a window message, so each pump with a zero timeout serves whatever is
  // queued until both events have arrived.
  ASSERT_TRUE(PumpUntil([&] {
    palvexctl_pump(control, 0);
    return events.size() == 2;
  }));
  // One reply raises two events in order: SendResult (DISPID 1) and then OnRegister (DISPID 6).
  EXPECT_EQ(events, (std::vector<std::string>{"1SendResult", "6OnRegister"}));
  palvexctl_value result{};
  ASSERT_EQ(palvexctl_get_property(control, "result", &result), PALVEXCTL_OK);
  ASSERT_EQ(result.type, PALVEXCTL_TEXT);
  EXPECT_STREQ(result.text, "REGISTERED");

  const palvexctl_value other = Text("99");
  // The events vector is not cleared, so this second call is complete once the count reaches four.
  ASSERT_EQ(palvexctl_invoke_name(control, "IsRegistered", &other, 1, nullptr), PALVEXCTL_OK);
  ASSERT_TRUE(PumpUntil([&] {
    palvexctl_pump(control, 0);
    return events.size() == 4;
  }));
  // "RESULT" reaches the same property as "result" above, so property names ignore case too.
  ASSERT_EQ(palvexctl_get_property(control, "RESULT", &result), PALVEXCTL_OK);
  EXPECT_STREQ(result.text, "NOT_REGISTERED");

  // A property is written with one text and read back.
  const palvexctl_value value = Text("hello");
  // DISPID 72 with one text argument writes the property that is read back as "fingerprint".
  ASSERT_EQ(palvexctl_invoke(control, 72, &value, 1, nullptr), PALVEXCTL_OK);
  ASSERT_EQ(palvexctl_get_property(control, "fingerprint", &result), PALVEXCTL_OK);
  EXPECT_STREQ(result.text, "hello");

  // Results of other kinds.
  palvexctl_value index{};
  index.type = PALVEXCTL_INTEGER;
  index.integer = 11;
  // With no scanner list received, index 11 answers a single space.
  ASSERT_EQ(palvexctl_invoke_name(control, "GetScannerID", &index, 1, &result), PALVEXCTL_OK);
  EXPECT_STREQ(result.text, " ");
  // With no template captured, the result is an empty byte value rather than an error.
  ASSERT_EQ(palvexctl_invoke_name(control, "GetFingerData", nullptr, 0, &result), PALVEXCTL_OK);
  EXPECT_EQ(result.type, PALVEXCTL_BYTES);
  EXPECT_EQ(result.size, 0u);
  ASSERT_EQ(palvexctl_invoke_name(control, "IsClientRunning", nullptr, 0, &result), PALVEXCTL_OK);
  EXPECT_EQ(result.integer, 1);
  palvexctl_destroy(control);
}

// Every bad call must come back with its code, and none of them may reach the scripted client.
TEST(CInterface, BadCallsAreAnsweredWithCodes) {
  ScriptedClient client;
  palvexctl_control* control = palvexctl_create();
  ASSERT_NE(control, nullptr);
  palvexctl_value result{};
  const palvexctl_value id = Text("1");
  // A text-typed value whose text pointer stays null.
  palvexctl_value nullText{};
  nullText.type = PALVEXCTL_TEXT;
  palvexctl_value badType{};
  // A type value that the interface does not accept.
  badType.type = 17;
  palvexctl_value nullBytes{};
  // A byte-typed value that claims 5 bytes but has a null data pointer.
  nullBytes.type = PALVEXCTL_BYTES;
  nullBytes.size = 5;
  struct Case {
    int got, expected;
  };
  // All calls run while the vector is built, in order, before any result is checked. The cases
  // cover null handles, DISPIDs 0 and 73, unknown or null names, a method read as a property, a
  // null argument array with count 1, a count of -1, null text, an unknown type, null bytes, and
  // no argument for a one-argument member.
  const std::vector<Case> cases = {
      {palvexctl_invoke(nullptr, 46, &id, 1, &result), PALVEXCTL_E_HANDLE},
      {palvexctl_invoke(control, 0, nullptr, 0, &result), PALVEXCTL_E_UNKNOWN_MEMBER},
      {palvexctl_invoke(control, 73, nullptr, 0, &result), PALVEXCTL_E_UNKNOWN_MEMBER},
      {palvexctl_invoke_name(control, "NoSuchMethod", nullptr, 0, &result), PALVEXCTL_E_UNKNOWN_MEMBER},
      {palvexctl_invoke_name(control, nullptr, nullptr, 0, &result), PALVEXCTL_E_UNKNOWN_MEMBER},
      {palvexctl_get_property(control, "DoProcess", &result), PALVEXCTL_E_UNKNOWN_MEMBER},
      {palvexctl_invoke(control, 46, nullptr, 1, &result), PALVEXCTL_E_ARGUMENTS},
      {palvexctl_invoke(control, 46, &id, -1, &result), PALVEXCTL_E_ARGUMENTS},
      {palvexctl_invoke(control, 46, &nullText, 1, &result), PALVEXCTL_E_ARGUMENTS},
      {palvexctl_invoke(control, 46, &badType, 1, &result), PALVEXCTL_E_ARGUMENTS},
      {palvexctl_invoke(control, 43, &nullBytes, 1, &result), PALVEXCTL_E_ARGUMENTS},
      {palvexctl_invoke(control, 46, nullptr, 0, &result), PALVEXCTL_E_ARGUMENTS},
      {palvexctl_pump(nullptr, 0), PALVEXCTL_E_HANDLE},
      {palvexctl_set_event_callback(nullptr, nullptr, nullptr), PALVEXCTL_E_HANDLE},
      {palvexctl_find_member(nullptr), PALVEXCTL_E_UNKNOWN_MEMBER},
  };
  // The index in the message identifies which case failed.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
  // Serves any queued messages so that a request that slipped through would appear in
  // client.requests.
  palvexctl::testing::PumpPending();
  EXPECT_TRUE(client.requests.empty());
  palvexctl_destroy(control);
  // Destroying a null handle must be harmless.
  palvexctl_destroy(nullptr);
}

}  // namespace

namespace {

TEST(CInterface, DrawFillsTheCallersPixels) {
  palvexctl_control* control = palvexctl_create();
  ASSERT_NE(control, nullptr);
  // Three bytes per pixel: 3 × 24 × 18 = 1296 bytes.
  std::vector<unsigned char> pixels(3 * 24 * 18, 0);
  const auto size = static_cast<unsigned>(pixels.size());
  ASSERT_EQ(palvexctl_draw(control, 24, 18, 0, pixels.data(), size), PALVEXCTL_OK);
  // The control's picture, which is not a grey image.
  bool coloured = false;
  // Compares the first and third byte of each pixel. A grey image has them equal everywhere, so
  // any difference shows colour.
  for (size_t i = 0; i + 2 < pixels.size(); i += 3) coloured |= pixels[i] != pixels[i + 2];
  EXPECT_TRUE(coloured);
  struct Refusal {
    int width, height;
    unsigned size;
    int status;
  };
  // The refusals are: a buffer one byte short (1295), a zero width, a negative height, and a width
  // of 4097. The 4097 case needs only 12291 bytes, yet it is refused even with a 1 MiB buffer.
  const Refusal refusals[] = {{24, 18, size - 1, PALVEXCTL_E_ARGUMENTS}, {0, 18, size, PALVEXCTL_E_ARGUMENTS},
                              {24, -1, size, PALVEXCTL_E_ARGUMENTS},    {4097, 1, 1u << 20, PALVEXCTL_E_ARGUMENTS}};
  for (const Refusal& r : refusals)
    EXPECT_EQ(palvexctl_draw(control, r.width, r.height, 1, pixels.data(), r.size), r.status) << r.width << "x" << r.height;
  // A null pixel buffer is answered with the handle code, the same as a null control.
  EXPECT_EQ(palvexctl_draw(control, 24, 18, 1, nullptr, size), PALVEXCTL_E_HANDLE);
  EXPECT_EQ(palvexctl_draw(nullptr, 24, 18, 1, pixels.data(), size), PALVEXCTL_E_HANDLE);
  palvexctl_destroy(control);
}

}  // namespace
