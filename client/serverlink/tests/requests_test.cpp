/*
 * Tests the request texts and frame pieces the server link builds, with no network involved. Each
 * builder is called with fixed inputs and its text is compared with a literal string. The tests
 * also check that over-long texts and fields holding separators are refused rather than cut, that
 * route names parse whatever their case, that frame headers are built and parsed strictly, and
 * that link keys are read from a settings file with the built-in keys as defaults.
 */
#include "serverlink/requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plat/profile.h"
#include "serverlink/exchange.h"
#include "serverlink/frames.h"
#include "serverlink/link_parameters.h"
#include "test_files.h"

namespace serverlink {
namespace {

// The last argument of each builder is the length the finished text must fit, as the overflow test
// shows. Enrolment texts append "L.jpg" and "R.jpg" to the given path, each followed by its count.
TEST(Requests, TextsOfEveryRequest) {
  struct Case {
    const char* name;
    RequestText got;
    const char* text;
  } cases[] = {
      {"check", CheckIdRequest("1234", 303), "VI||||1234"},
      {"enrol", EnrolRequest('E', "77", "C:\\img\\1", 1, 3, 303), "E||||77||||C:\\img\\1L.jpg<>1||||C:\\img\\1R.jpg<>3"},
      {"update", EnrolRequest('U', "77", "1", 0, 4, 303), "U||||77||||1L.jpg<>0||||1R.jpg<>4"},
      {"identify", IdentifyRequest("1", 303), "I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500"},
      {"verify", VerifyRequest("4321", "4321", 299), "V||||4321||||4321L.jpg<>2<>3<>500||||4321R.jpg<>2<>3<>500"},
      {"delete", DeleteRequest("9", 303), "D||||9"},
      {"change", ChangeRequest("9", "10", 303), "C||||9||||10"},
      {"cache", CacheRequest(), "CACHE||||CACHE"},
      {"local_identify", LocalIdentifyRequest("7", 511), "I||||7L.jpg<>2<>3<>500||||blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A RequestText converts to true only when it was built without an error.
    EXPECT_TRUE(c.got);
    EXPECT_EQ(c.got.text, c.text);
  }
  // With the flag false the header is side, size and "1". With the flag true, the extra number
  // goes before the "1". The identification header works the same way with the ID in last place.
  EXPECT_EQ(TemplateHeader('L', 300, 0, false), "L||||300||||1");
  EXPECT_EQ(TemplateHeader('R', 500, 27, true), "R||||500||||27||||1");
  EXPECT_EQ(IdentificationHeader(300, 0, "7", false), "A||||300||||7");
  EXPECT_EQ(IdentificationHeader(500, 27, "1", true), "A||||500||||27||||1");
}

TEST(Requests, OverflowsAndSeparatorsAreRefusedNeverCut) {
  // The broker's 299 characters fit a verification for IDs of up to 84 characters.
  EXPECT_TRUE(VerifyRequest(std::string(84, '1'), std::string(84, '1'), 299));
  // Worked example: "V||||" (5) + 85 + "||||" (4) + 85+16 + "||||" (4) + 85+16 = 300, which is
  // over 299; with 84 the text is 297 and fits.
  RequestText tooLong = VerifyRequest(std::string(85, '1'), std::string(85, '1'), 299);
  EXPECT_EQ(tooLong.error, RequestError::TooLong);
  // A refused request carries no partial text that could be sent by mistake.
  EXPECT_TRUE(tooLong.text.empty());
  EXPECT_EQ(CheckIdRequest("12|34", 303).error, RequestError::BadField);
  EXPECT_EQ(ChangeRequest("9||||x", "10", 303).error, RequestError::BadField);
  EXPECT_EQ(EnrolRequest('E', "1", "a|b", 1, 1, 303).error, RequestError::BadField);
  // Built with an explicit length of 3 so that the embedded NUL stays in the ID.
  EXPECT_EQ(CheckIdRequest(std::string("1\0" "2", 3), 303).error, RequestError::BadField);
  // Only known kind letters are taken; 'X' counts as a bad field.
  EXPECT_EQ(EnrolRequest('X', "1", "1", 1, 1, 303).error, RequestError::BadField);
  EXPECT_EQ(LocalIdentifyRequest(std::string(500, 'p'), 511).error, RequestError::TooLong);
}

// Only the exact words match, in any case; a leading space or extra letters give Other.
TEST(Route, HandlerTextsCompareInUpperCase) {
  struct Case {
    const char* text;
    Route route;
  } cases[] = {{"SERVER", Route::Tcp}, {"server", Route::Tcp}, {"Local", Route::Local}, {"LOCAL", Route::Local},
               {"", Route::Other},     {" LOCAL", Route::Other}, {"SERVERX", Route::Other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseRoute(c.text), c.route);
  }
}

TEST(Frames, BuildAndParseHeaders) {
  ARACrypt crypt;
  std::string f7 = BuildFrame(crypt, "key", "1234567");
  EXPECT_EQ(f7.substr(0, 6), "     7");
  // Applying Scramble again with the same key returns the plain text.
  EXPECT_EQ(Scramble("key", f7.substr(6)), "1234567");
  EXPECT_EQ(BuildFrame(crypt, "key", std::string(123, 'x')).substr(0, 6), "   123");
  EXPECT_EQ(BuildFrame(crypt, "key", ""), "     0");

  // A valid header is exactly six characters: leading spaces, then decimal digits. A sign, an
  // inner space, hex, or any other width is refused.
  struct HeaderCase {
    const char* text;
    std::optional<size_t> value;
  } headers[] = {{"     0", 0},       {"   123", 123},        {"999999", 999999},     {"  12 3", std::nullopt},
                 {"      ", std::nullopt}, {"    -1", std::nullopt}, {"   12", std::nullopt}, {"1234567", std::nullopt},
                 {"  0x12", std::nullopt}};
  for (const auto& h : headers) {
    SCOPED_TRACE(h.text);
    EXPECT_EQ(ParseFrameHeader(h.text), h.value);
  }
}

TEST(LinkKeys, SettingsWithTheBuiltInKeysAsDefaults) {
  auto dir = fp_testing::TestRootFolder("serverlink-keys");
  auto ini = dir / "client.ini";
  {
    // The stream is a temporary, so the file is closed before Profile reads it.
    std::ofstream(ini) << "[Server]\nGreetingKey=0102030405060708090A0B0C\nCipherKey=zz\n";
  }
  plat::Profile profile(ini.string());
  LinkParameters p = LinkParameters::Client();
  std::string error;
  LoadLinkKeys(profile, "Server", p, &error);
  EXPECT_EQ(p.greetingKey, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"));
  // A key that is not valid hex leaves its default in place and is named in the error text.
  EXPECT_EQ(p.cipherKey, std::string(DefaultCipherKey));  // malformed: the built-in key stays
  EXPECT_NE(error.find("CipherKey"), std::string::npos);

  {
    std::ofstream(ini) << "[Server]\nGreetingKey=00112233445566778899AABB\n";
  }
  LinkParameters q = LinkParameters::Broker();
  // The error pointer may be null when the caller does not want the text.
  LoadLinkKeys(profile, "Server", q, nullptr);
  EXPECT_EQ(q.greetingKey, std::string(GreetingKey));  // a 00 byte is refused
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace serverlink
