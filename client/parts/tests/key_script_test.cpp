// The key-script interpreter against the recording keyboard.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "clientparts/key_injection.h"
#include "clientparts/key_script.h"
#include "plat/clock.h"
#include "plat/keyboard.h"
#include "plat/window.h"

namespace clientparts {
namespace {

using plat::KeyboardEvent;

// KeyLabel turns a virtual-key code into the short label the expected strings use. Named keys come
// first. Letters and digits appear as themselves, because their codes equal their ASCII
// characters. Any other code is written as two hex digits, so 0xBB gives "0xBB".
std::string KeyLabel(uint8_t vk) {
  switch (vk) {
    case plat::VK_SHIFT: return "Shift";
    case plat::VK_CONTROL: return "Ctrl";
    case plat::VK_MENU: return "Alt";
    case plat::VK_LWIN: return "Win";
    case plat::VK_RETURN: return "Enter";
    case plat::VK_TAB: return "Tab";
    case plat::VK_NUMLOCK: return "NumLock";
    case 0x26: return "Up";
    case 0x2E: return "Del";
    case 0x24: return "Home";
    default: break;
  }
  if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')) return std::string(1, static_cast<char>(vk));
  char text[8];
  // Eight bytes hold the longest output, such as "0xFF", plus its terminator.
  std::snprintf(text, sizeof text, "0x%02X", vk);
  return text;
}

// "Shift:d A:d A:u Shift:u"; extended keys carry "*", a key with another scan
// code than the keyboard's own "#45"; "[t=100]" marks the clock having moved.
std::string Describe(const std::vector<KeyboardEvent>& events, plat::Keyboard& keyboard, uint64_t startMs) {
  std::string text;
  uint64_t lastMs = startMs;
  for (const KeyboardEvent& event : events) {
    if (!text.empty()) text += ' ';
    // A time mark is written only when an event's time differs from the event before it, and it
    // shows the offset from startMs. So events at 1100, 1100 and 1200 with startMs 1000 give
    // "[t=100] ... [t=200]", and events at the start time carry no mark.
    if (event.timeMs != lastMs) {
      text += "[t=" + std::to_string(event.timeMs - startMs) + "] ";
      lastMs = event.timeMs;
    }
    switch (event.kind) {
      case KeyboardEvent::Kind::Key:
        text += KeyLabel(event.vk);
        if (event.flags & plat::KEYEVENTF_EXTENDEDKEY) text += '*';
        // A scan suffix appears only when the event's scan code differs from the one the keyboard
        // itself reports for that key. This lets a case show a key that was sent with an unusual
        // scan code.
        if (event.scan != keyboard.ScanCode(event.vk)) {
          char scan[8];
          std::snprintf(scan, sizeof scan, "#%X", event.scan);
          text += scan;
        }
        // The key-up flag tells a release from a press. Every key event therefore ends in ":u" or
        // ":d".
        text += (event.flags & plat::KEYEVENTF_KEYUP) ? ":u" : ":d";
        break;
      case KeyboardEvent::Kind::Beep:
        text += "Beep(" + std::to_string(event.frequency) + "," + std::to_string(event.duration) + ")";
        break;
      case KeyboardEvent::Kind::Activate:
        text += "Activate(" + event.title + ")";
        break;
    }
  }
  return text;
}

// Every test runs on a virtual clock that starts at 0, so event times are exact.
class KeyScriptTest : public ::testing::Test {
 protected:
  plat::VirtualClock clock_;
  // scoped_ is declared after clock_, so clock_ is constructed before scoped_ binds to it. Members
  // are destroyed in reverse order, so scoped_ also goes away first.
  plat::ScopedClock scoped_{clock_};
};

// Each case gives a script, the value Send must return and the Describe text of every event it
// produces. An empty events string means no event at all.
struct ScriptCase {
  const char* name;
  std::string script;
  bool result;
  std::string events;
};

const std::string kLongItem(kMaxBracedItem - 1, 'x');  // "{" + this + "}" spans exactly 300

// "{VKEY 321}" is 0x141, which is 'A' (0x41) plus the 0x100 bit, so Shift is held. 1601 is 0x641,
// so the 0x600 bits add Ctrl and Alt. The last three cases use kLongItem: an item of exactly 300
// characters names no key and is ignored, and one more character makes Send return false after the
// earlier events were already sent. Even then, a Shift that was pressed is still released.
const ScriptCase kScriptCases[] = {
    {"group keeps shift for both letters", "+(ab)c", true, "Shift:d A:d A:u B:d B:u Shift:u C:d C:u"},
    {"ctrl released after its key", "^a", true, "Ctrl:d A:d A:u Ctrl:u"},
    {"alt and win", "%@x", true, "Alt:d Win:d X:d X:u Alt:u Win:u"},
    {"capital letter types shift", "aB", true, "A:d A:u Shift:d B:d B:u Shift:u"},
    {"enter by name", "{ENTER}", true, "Enter:d Enter:u"},
    {"names without case", "{eNtEr}", true, "Enter:d Enter:u"},
    {"repeat count", "{TAB 3}", true, "Tab:d Tab:u Tab:d Tab:u Tab:d Tab:u"},
    {"repeat count zero", "{TAB 0}", true, ""},
    {"unknown name ignored", "{NOSUCHKEY}a", true, "A:d A:u"},
    {"plus by name", "{PLUS}", true, "Shift:d 0xBB:d 0xBB:u Shift:u"},
    {"left brace by name", "{LEFTBRACE}", true, "Shift:d 0xDB:d 0xDB:u Shift:u"},
    {"vkey with shift bit", "{VKEY 321}", true, "Shift:d A:d A:u Shift:u"},
    {"vkey with ctrl and alt bits", "{VKEY 1601}", true, "Ctrl:d Alt:d A:d A:u Alt:u Ctrl:u"},
    {"held modifier over a named key", "^{DEL}", true, "Ctrl:d Del*:d Del*:u Ctrl:u"},
    {"extended key", "{UP 2}", true, "Up*:d Up*:u Up*:d Up*:u"},
    {"num lock by its scan code", "{NUMLOCK}", true, "NumLock*:d NumLock*:u"},
    {"tilde is enter", "+~a", true, "Shift:d Enter:d Enter*:u Shift:u A:d A:u"},
    {"beep", "{BEEP 440 200}", true, "Beep(440,200)"},
    {"beep with a frequency alone", "{BEEP 440}", true, ""},
    {"minus and one", "-1", true, "0xBD:d 0xBD:u 1:d 1:u"},
    {"percent presses alt", "5%x", true, "5:d 5:u Alt:d X:d X:u Alt:u"},
    {"modifiers released at the end", "+", true, "Shift:d Shift:u"},
    {"open group released at the end", "(+ab", true, "Shift:d A:d A:u B:d B:u Shift:u"},
    {"character without a key skipped", "a\x01\xe9" "b", true, "A:d A:u B:d B:u"},
    {"unterminated brace takes the rest", "a{TAB 2", true, "A:d A:u Tab:d Tab:u Tab:d Tab:u"},
    {"unterminated brace ends the script", "{DEL", true, "Del*:d Del*:u"},
    {"item of 300 characters runs", "a{" + kLongItem + "}b", true, "A:d A:u B:d B:u"},
    {"item over 300 characters stops", "a{" + kLongItem + "x}b", false, "A:d A:u"},
    {"stop releases held modifiers", "+{" + kLongItem + "xx", false, "Shift:d Shift:u"},
};

// Each case gets a fresh keyboard and interpreter, so no held key or delay carries over. No case
// sets a delay, so startMs 0 gives no time marks.
TEST_F(KeyScriptTest, ScriptsGiveTheirKeyEvents) {
  for (const ScriptCase& c : kScriptCases) {
    plat::RecordingKeyboard keyboard;
    SendKeyScript keys(keyboard);
    EXPECT_EQ(keys.Send(c.script), c.result) << c.name;
    EXPECT_EQ(Describe(keyboard.Events(), keyboard, 0), c.events) << c.name;
  }
}

// The scripts go to one SendKeyScript in order, so delay settings from one script reach the next.
struct DelayCase {
  const char* name;
  std::vector<std::string> scripts;  // sent one after another on one object
  std::string events;
};

// Times are offsets from the clock's start at 1000. In "{DELAY=10}{DELAY 70}ab" the one-shot 70
// replaces the default before A, at t=70. B then waits the default 10, at t=80.
const DelayCase kDelayCases[] = {
    {"default delay before every key", {"{DELAY=100}abc"},
     "[t=100] A:d A:u [t=200] B:d B:u [t=300] C:d C:u"},
    {"one-shot delay before the next key only", {"{DELAY 500}ab"}, "[t=500] A:d A:u B:d B:u"},
    {"one-shot delay after blanks", {"{DELAY   40}a"}, "[t=40] A:d A:u"},
    {"one-shot delay wins over the default once", {"{DELAY=10}{DELAY 70}ab"},
     "[t=70] A:d A:u [t=80] B:d B:u"},
    {"modifiers go out without delay", {"{DELAY=100}+a"}, "Shift:d [t=100] A:d A:u Shift:u"},
    {"tilde goes out without delay", {"{DELAY=100}~"}, "Enter:d Enter*:u"},
    {"repeats wait each time", {"{DELAY=20}{TAB 2}"}, "[t=20] Tab:d Tab:u [t=40] Tab:d Tab:u"},
    {"default delay kept between scripts", {"{DELAY=50}", "a"}, "[t=50] A:d A:u"},
    {"delay of zero switches it off", {"{DELAY=50}", "{DELAY=0}ab"}, "A:d A:u B:d B:u"},
};

TEST(SendKeyScriptTest, DelaysRunOnThePlatformClock) {
  for (const DelayCase& c : kDelayCases) {
    // Each case gets its own clock starting at 1000, and Describe is given the same start, so
    // offsets stay exact and no case inherits time from another.
    plat::VirtualClock clock(1000);
    plat::ScopedClock scoped(clock);
    plat::RecordingKeyboard keyboard;
    SendKeyScript keys(keyboard);
    for (const std::string& script : c.scripts) EXPECT_TRUE(keys.Send(script)) << c.name;
    EXPECT_EQ(Describe(keyboard.Events(), keyboard, 1000), c.events) << c.name;
  }
}

// The characters a run of key events types on the US layout, "!" for a key
// typed with Ctrl, Alt or Win held (which no literal text may cause).
std::string TypedText(const std::vector<KeyboardEvent>& events) {
  // shift and other follow the modifier presses and releases seen so far in the run.
  std::string text;
  bool shift = false, other = false;
  for (const KeyboardEvent& event : events) {
    if (event.kind != KeyboardEvent::Kind::Key) continue;
    const bool down = (event.flags & plat::KEYEVENTF_KEYUP) == 0;
    if (event.vk == plat::VK_SHIFT) { shift = down; continue; }
    if (event.vk == plat::VK_CONTROL || event.vk == plat::VK_MENU || event.vk == plat::VK_LWIN) {
      // One flag covers Ctrl, Alt and Win, so releasing any of them clears it.
      other = down;
      continue;
    }
    // Only presses type. Releases and modifier keys add nothing.
    if (!down) continue;
    if (other) { text += '!'; continue; }
    // The loop maps a press back to a character. It takes the lowest character code whose
    // US-layout key has this code in its low byte and whose Shift bit matches the current Shift
    // state, skipping characters that would need Ctrl or Alt. A negative scan means the character
    // has no key, and a press with no match adds nothing.
    for (int c = 1; c < 128; ++c) {
      const int16_t scan = plat::UsLayoutKeyScan(static_cast<char>(c));
      if (scan >= 0 && (scan & 0xFF) == event.vk && ((scan & plat::kVkScanShift) != 0) == shift &&
          (scan & (plat::kVkScanCtrl | plat::kVkScanAlt)) == 0) {
        text += static_cast<char>(c);
        break;
      }
    }
  }
  return text;
}

TEST(SendKeyScriptTest, ResultTextIsTypedLiterally) {
  // Each entry contains script syntax such as braces, modifiers, DELAY, BEEP and APPACTIVATE, and
  // every one must come out as plain typed text.
  const std::string hostile[] = {
      "12345",
      "%{F4}",
      "^a{DEL}+(abc)~",
      "@r cmd{ENTER}",
      "{DELAY=100000}x",
      "{BEEP 440 200}{APPACTIVATE x}",
      "unterminated {" + std::string(400, 'x'),
      "}{)(~@%^+",
      "12\r\n\t\b\x7f" "34",
  };
  for (const std::string& result : hostile) {
    plat::VirtualClock clock;
    plat::ScopedClock scoped(clock);
    plat::RecordingKeyboard keyboard;
    KeyDelays delays;
    // An empty KeyTarget names no window and no scripts, so only the result itself is sent.
    EXPECT_TRUE(DeliverResultByKeys(keyboard, KeyTarget{}, result, delays)) << result;
    std::string text;  // control characters are left out
    for (char c : result)
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) text += c;
    EXPECT_EQ(TypedText(keyboard.Events()), text) << result;
    // The clock still reads 0 and every event is a key event. Together these show that no DELAY or
    // BEEP in the result ran.
    EXPECT_EQ(clock.NowMs(), 0u) << result;  // no delay crept in
    for (const KeyboardEvent& event : keyboard.Events()) {
      EXPECT_EQ(event.kind, KeyboardEvent::Kind::Key) << result;
    }
  }
}

TEST_F(KeyScriptTest, DeliveryActivatesThenFocusResultExecute) {
  // The window's title contains "Editor", which is the title the delivery below searches for.
  const plat::Hwnd target = plat::CreateWindow({"Notepad", "report.txt - Editor"}, plat::DefWindowProc);
  ASSERT_NE(target, 0u);
  plat::RecordingKeyboard keyboard;
  KeyDelays delays;
  // The target asks for activation by "Editor", then the "{HOME}" script, then the result "7+",
  // then "~". The expected events run in that order, and the result's "+" is typed as Shift with
  // 0xBB rather than used as a modifier.
  EXPECT_TRUE(DeliverResultByKeys(keyboard, {"Editor", "{HOME}", "~"}, "7+", delays));
  EXPECT_EQ(Describe(keyboard.Events(), keyboard, 0),
            "Activate(report.txt - Editor) Home*:d Home*:u 7:d 7:u Shift:d 0xBB:d 0xBB:u Shift:u "
            "Enter:d Enter*:u");
  EXPECT_TRUE(plat::IsWindowVisible(target));

  // A missing window is reported; the keys still go to the focused window.
  keyboard.Clear();
  // The return value is false because no window matches, yet the result "1" is still typed.
  EXPECT_FALSE(DeliverResultByKeys(keyboard, {"No Such Window", "", ""}, "1", delays));
  EXPECT_EQ(Describe(keyboard.Events(), keyboard, 0), "1:d 1:u");
  plat::DestroyWindow(target);
}

// A delivery goes on from the delays the dialog's earlier deliveries left and
// leaves its own: a one-shot delay set after a result holds back the first key
// of the next, the default delay every key after it, the result's included.
TEST(SendKeyScriptTest, DeliveriesGoOnFromTheDelaysTheyAreGiven) {
  plat::VirtualClock clock(1000);
  plat::ScopedClock scoped(clock);
  plat::RecordingKeyboard keyboard;
  KeyDelays delays;
  // The execute script sets a default delay of 20 and a one-shot delay of 300. Both are set after
  // the result, so they do not slow this delivery, and they are left in delays.
  EXPECT_TRUE(DeliverResultByKeys(keyboard, {"", "", "~{DELAY=20}{DELAY 300}"}, "1", delays));
  EXPECT_EQ(delays.defaultMs, 20u);
  EXPECT_EQ(delays.onceMs, 300u);
  keyboard.Clear();
  EXPECT_TRUE(DeliverResultByKeys(keyboard, {"", "{HOME}", ""}, "2", delays));
  // The second delivery starts at 1000. The one-shot 300 holds back Home until t=300, and the
  // default 20 puts "2" at t=320.
  EXPECT_EQ(Describe(keyboard.Events(), keyboard, 1000), "[t=300] Home*:d Home*:u [t=320] 2:d 2:u");
  // Using the one-shot delay resets it to zero.
  EXPECT_EQ(delays.onceMs, 0u);
}

TEST_F(KeyScriptTest, ActivationTakesExactTitleFirstThenContainedTitleOrClass) {
  // first is created before exact, and its title also contains "Editor". The first case therefore
  // shows that an exact title wins even over a window created earlier.
  const plat::Hwnd first = plat::CreateWindow({"EditorClass", "Orders - Editor"}, plat::DefWindowProc);
  const plat::Hwnd exact = plat::CreateWindow({"Other", "Editor"}, plat::DefWindowProc);
  ASSERT_NE(first, 0u);
  ASSERT_NE(exact, 0u);
  struct Case {
    const char* name;
    std::string title;
    std::optional<std::string> className;
    bool found;
    plat::Hwnd window;
  };
  const Case cases[] = {
      {"exact title wins over an earlier partial one", "Editor", std::nullopt, true, exact},
      {"contained title", "Orders", std::nullopt, true, first},
      {"contained class", "", std::string("orClass"), true, first},
      {"nothing matches", "Spreadsheet", std::nullopt, false, 0},
      {"contained title is case-sensitive", "orders", std::nullopt, false, 0},
      {"empty title and class", "", std::nullopt, false, 0},
  };
  for (const Case& c : cases) {
    plat::RecordingKeyboard keyboard;
    // The string_view points into c.className, which outlives the call.
    const std::optional<std::string_view> cls =
        c.className ? std::optional<std::string_view>(*c.className) : std::nullopt;
    EXPECT_EQ(ActivateWindowByTitle(keyboard, c.title, cls), c.found) << c.name;
    const auto events = keyboard.Events();
    if (c.found) {
      // A match produces exactly one event, the activation, and the test checks which window it
      // names.
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].window, c.window) << c.name;
    } else {
      EXPECT_TRUE(events.empty()) << c.name;
    }
  }
  // The script's own activation item.
  plat::RecordingKeyboard keyboard;
  SendKeyScript keys(keyboard);
  // "Orders" matches the window "Orders - Editor" by contained title.
  EXPECT_TRUE(keys.Send("{APPACTIVATE Orders}a"));
  EXPECT_EQ(Describe(keyboard.Events(), keyboard, 0), "Activate(Orders - Editor) A:d A:u");
  plat::DestroyWindow(first);
  plat::DestroyWindow(exact);
}

TEST(KeyNameTableTest, SortedWithoutCaseAndFound) {
  // The loop starts at 1, so it checks every neighbouring pair for strict ascending order and
  // looks up every entry except the first by its own name. The pointer returned must be that exact
  // table entry.
  ASSERT_EQ(KeyNameTable.size(), 71u);
  for (std::size_t i = 1; i < KeyNameTable.size(); ++i) {
    EXPECT_LT(KeyNameTable[i - 1].name, KeyNameTable[i].name) << KeyNameTable[i].name;
    EXPECT_EQ(FindKeyName(KeyNameTable[i].name), &KeyNameTable[i]);
  }
  ASSERT_NE(FindKeyName("numpad7"), nullptr);
  // A lowercase name finds the entry, 0x67.
  EXPECT_EQ(FindKeyName("numpad7")->value, 0x67);
  // A prefix of a name is not a match, and neither is an empty name.
  EXPECT_EQ(FindKeyName("NUMPAD"), nullptr);
  EXPECT_EQ(FindKeyName(""), nullptr);
}

}  // namespace
}  // namespace clientparts
