// The keyboard facility: the US layout, scan codes, the recording backend and,
// where a display is there, the XTest backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "plat/clock.h"
#include "plat/keyboard.h"

namespace plat {
namespace {

// Each expected value has the key code in its low byte and 0x100 when Shift is needed: 'a' gives
// 0x41 and 'A' 0x141. '\n' gives 0x20D, the key of '\r' with Shift. Control characters, DEL and
// bytes above 0x7F give -1.
TEST(KeyboardTest, UsLayoutGivesKeyAndShiftState) {
  struct Case {
    char c;
    int16_t scan;
  };
  const Case cases[] = {
      {'a', 0x41},  {'z', 0x5A},  {'A', 0x141}, {'0', 0x30},  {'9', 0x39},  {'!', 0x131}, {')', 0x130},
      {'@', 0x132}, {'^', 0x136}, {'+', 0x1BB}, {'=', 0xBB},  {'-', 0xBD},  {'_', 0x1BD}, {'{', 0x1DB},
      {'}', 0x1DD}, {'~', 0x1C0}, {'"', 0x1DE}, {' ', 0x20},  {'\t', 0x09}, {'\r', 0x0D}, {'\n', 0x20D},
      {'\x01', -1}, {'\x7f', -1}, {'\xe9', -1},
  };
  for (const Case& c : cases) EXPECT_EQ(UsLayoutKeyScan(c.c), c.scan) << static_cast<int>(c.c);
}

// ScanCode maps a virtual-key code to its set-one scan code and gives 0 where there is none, as
// the 0x07 case shows.
TEST(KeyboardTest, ScanCodesOfSetOne) {
  RecordingKeyboard keyboard;
  struct Case {
    uint8_t vk;
    uint16_t scan;
  };
  const Case cases[] = {{'A', 0x1E}, {'1', 0x02}, {VK_RETURN, 0x1C}, {VK_SHIFT, 0x2A}, {VK_NUMLOCK, 0x45},
                        {0x26, 0x48}, {0xBB, 0x0D}, {0x07, 0}};
  for (const Case& c : cases) EXPECT_EQ(keyboard.ScanCode(c.vk), c.scan) << static_cast<int>(c.vk);
}

TEST(KeyboardTest, RecordingKeepsEventsWithClockTimes) {
  VirtualClock clock(500);
  // ScopedClock makes the virtual clock the keyboard's time source, so each event records the
  // clock at its call: 500 for the press, and 525 after Advance(25).
  ScopedClock scoped(clock);
  RecordingKeyboard keyboard;
  EXPECT_TRUE(keyboard.SendKey('A', 0x1E, 0));
  clock.Advance(25);
  EXPECT_TRUE(keyboard.SendKey('A', 0x1E, KEYEVENTF_KEYUP));
  EXPECT_TRUE(keyboard.Beep(440, 200));
  // Activation fails and records nothing, which is why exactly three events follow.
  EXPECT_FALSE(keyboard.ActivateDesktopWindow("anything", ""));
  const auto events = keyboard.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].IsKey('A', false));
  EXPECT_EQ(events[0].timeMs, 500u);
  EXPECT_TRUE(events[1].IsKey('A', true));
  EXPECT_EQ(events[1].timeMs, 525u);
  EXPECT_EQ(events[2].kind, KeyboardEvent::Kind::Beep);
  EXPECT_EQ(events[2].frequency, 440u);
  keyboard.Clear();
  EXPECT_TRUE(keyboard.Events().empty());
}

TEST(KeyboardTest, WithoutDisplayTheRecordingBackendServes) {
  const char* saved = std::getenv("DISPLAY");
  // DISPLAY is restored at the end, and only if it was set before; EXPECT is used in between so
  // that a failure still reaches the restore.
  const std::string previous = saved ? saved : "";
  unsetenv("DISPLAY");
  EXPECT_EQ(OpenKeyboard()->Backend(), "recording");
  std::string why;
  EXPECT_EQ(OpenXTestKeyboard(&why, std::string(":987654")), nullptr);
  EXPECT_FALSE(why.empty());
  if (saved) setenv("DISPLAY", previous.c_str(), 1);
}

TEST(KeyboardTest, XTestBackendTypesOnARealDisplay) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    GTEST_SKIP() << "no display ($DISPLAY unset): the XTest backend is not exercised";
  }
  std::string why;
  std::unique_ptr<Keyboard> keyboard = OpenXTestKeyboard(&why);
  // Missing displays are skipped, not failed, so the test passes on machines without one.
  if (!keyboard) GTEST_SKIP() << "the XTest backend cannot open the display: " << why;
  EXPECT_EQ(keyboard->Backend(), "XTest");
  EXPECT_EQ(keyboard->VkKeyScan('a') & 0xFF, 'A');
  EXPECT_TRUE(keyboard->SendKey(VK_SHIFT, 0x2A, 0));
  // The release follows the press so that Shift is not left held on the real display.
  EXPECT_TRUE(keyboard->SendKey(VK_SHIFT, 0x2A, KEYEVENTF_KEYUP));
  EXPECT_FALSE(keyboard->ActivateDesktopWindow("no window has this title 0c9d", ""));
}

}  // namespace
}  // namespace plat
