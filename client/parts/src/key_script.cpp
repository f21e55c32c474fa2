// The key-script interpreter.
#include <algorithm>
#include <cctype>
#include <cstdint>

#include "clientparts/key_script.h"
#include "clientparts/leading_number.h"
#include "plat/clock.h"

namespace clientparts {
namespace {

using plat::KEYEVENTF_EXTENDEDKEY;
using plat::KEYEVENTF_KEYUP;

// Keys that go out with the extended flag: the arrows and the navigation block.
bool IsExtendedKey(uint8_t vk) {
  switch (vk) {
    case 0x21: case 0x22: case 0x23: case 0x24: case 0x25:
    case 0x26: case 0x27: case 0x28: case 0x2D: case 0x2E:
      return true;
    default:
      return false;
  }
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (Upper(text[i]) != Upper(prefix[i])) return false;
  }
  return true;
}

uint32_t ToDelay(long long ms) { return ms <= 0 ? 0u : static_cast<uint32_t>(ms); }

}  // namespace

bool SendKeyScript::Send(std::string_view script, bool /*pump*/) {
  group_ = shift_ = alt_ = ctrl_ = win_ = false;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    switch (c) {
      case '+': ModifierDown(plat::VK_SHIFT, shift_); break;
      case '^': ModifierDown(plat::VK_CONTROL, ctrl_); break;
      case '%': ModifierDown(plat::VK_MENU, alt_); break;
      case '@': ModifierDown(plat::VK_LWIN, win_); break;
      case '(': group_ = true; break;
      case ')':
        group_ = false;
        ReleaseHeld();
        break;
      case '~':
        Enter();
        ReleaseHeld();
        break;
      case '{': {
        std::size_t close = script.find('}', i + 1);
        if (close == std::string_view::npos) close = script.size();
        if (close - i > kMaxBracedItem) {
          ReleaseAll();
          return false;
        }
        Braced(script.substr(i + 1, close - i - 1));
        i = close;  // an unterminated brace took the rest of the script
        break;
      }
      default: PressCharacter(c, 1); break;
    }
  }
  ReleaseAll();
  return true;
}

void SendKeyScript::ModifierDown(uint8_t vk, bool& held) {
  keyboard_.SendKey(vk, keyboard_.ScanCode(vk), 0);
  held = true;
}

// Key-up for each held modifier (Shift, Ctrl, Alt, Win), unless a group is open.
void SendKeyScript::ReleaseHeld() {
  if (group_) return;
  const struct {
    uint8_t vk;
    bool* held;
  } modifiers[] = {{plat::VK_SHIFT, &shift_}, {plat::VK_CONTROL, &ctrl_}, {plat::VK_MENU, &alt_}, {plat::VK_LWIN, &win_}};
  for (const auto& modifier : modifiers) {
    if (*modifier.held) keyboard_.SendKey(modifier.vk, keyboard_.ScanCode(modifier.vk), KEYEVENTF_KEYUP);
    *modifier.held = false;
  }
}

void SendKeyScript::ReleaseAll() {
  group_ = false;
  ReleaseHeld();
}

// "~": Enter at once, without the delay.
void SendKeyScript::Enter() {
  const uint16_t scan = keyboard_.ScanCode(plat::VK_RETURN);
  keyboard_.SendKey(plat::VK_RETURN, scan, 0);
  keyboard_.SendKey(plat::VK_RETURN, scan, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP);
}

// Before each key press: the one-shot delay once, else the default delay.
void SendKeyScript::Wait() {
  uint32_t ms = delays_.defaultMs;
  if (delays_.onceMs != 0) {
    ms = delays_.onceMs;
    delays_.onceMs = 0;
  }
  if (ms != 0) plat::Sleep(ms);
}

// A key value: the virtual-key code in the low byte, bits 8, 9 and 10 ask for
// Shift, Ctrl and Alt around it.
void SendKeyScript::PressKey(uint16_t value, int repeat) {
  const uint8_t vk = static_cast<uint8_t>(value & 0xFF);
  const struct {
    uint16_t bit;
    uint8_t vk;
  } around[] = {{0x100, plat::VK_SHIFT}, {0x200, plat::VK_CONTROL}, {0x400, plat::VK_MENU}};
  for (int n = 0; n < repeat; ++n) {
    Wait();
    for (const auto& modifier : around) {
      if (value & modifier.bit) keyboard_.SendKey(modifier.vk, keyboard_.ScanCode(modifier.vk), 0);
    }
    if (vk == plat::VK_NUMLOCK) {
      // Num Lock toggles by its own scan code with the extended flag.
      keyboard_.SendKey(vk, 0x45, KEYEVENTF_EXTENDEDKEY);
      keyboard_.SendKey(vk, 0x45, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP);
    } else {
      const uint32_t extended = IsExtendedKey(vk) ? KEYEVENTF_EXTENDEDKEY : 0;
      const uint16_t scan = keyboard_.ScanCode(vk);
      keyboard_.SendKey(vk, scan, extended);
      keyboard_.SendKey(vk, scan, extended | KEYEVENTF_KEYUP);
    }
    for (auto it = std::rbegin(around); it != std::rend(around); ++it) {
      if (value & it->bit) keyboard_.SendKey(it->vk, keyboard_.ScanCode(it->vk), KEYEVENTF_KEYUP);
    }
  }
}

// A character without a key on the layout is skipped.
void SendKeyScript::PressCharacter(char c, int repeat) {
  const int16_t scan = keyboard_.VkKeyScan(c);
  if (scan == -1) return;
  PressKey(static_cast<uint16_t>(scan), repeat);
  ReleaseHeld();
}

void SendKeyScript::Braced(std::string_view item) {
  if (StartsWithNoCase(item, "VKEY")) {
    const long long value = LeadingNumber(item.substr(4));
    PressKey(static_cast<uint16_t>(value & 0xFFFF), 1);
    ReleaseHeld();
    return;
  }
  if (StartsWithNoCase(item, "BEEP")) {
    // "BEEP freq ms"; without a blank after the frequency nothing happens.
    std::string_view rest = item.substr(4);
    if (rest.empty() || rest.front() != ' ') return;
    std::size_t used = 0;
    const long long frequency = LeadingNumber(rest.substr(1), &used);
    const std::size_t after = 1 + used;
    if (used == 0 || after >= rest.size() || rest[after] != ' ') return;
    const long long duration = LeadingNumber(rest.substr(after + 1));
    keyboard_.Beep(ToDelay(frequency), ToDelay(duration));
    return;
  }
  if (StartsWithNoCase(item, "APPACTIVATE")) {
    const std::string_view rest = item.substr(11);
    if (!rest.empty() && rest.front() == ' ') ActivateWindowByTitle(keyboard_, rest.substr(1));
    return;
  }
  if (StartsWithNoCase(item, "DELAY")) {
    const std::string_view rest = item.substr(5);
    if (!rest.empty() && rest.front() == '=') {
      delays_.defaultMs = ToDelay(LeadingNumber(rest.substr(1)));
    } else {
      delays_.onceMs = ToDelay(LeadingNumber(rest));
    }
    return;
  }
  // A name, then optionally one separator character and a repeat count.
  std::size_t nameEnd = 0;
  while (nameEnd < item.size() && (std::isalnum(static_cast<unsigned char>(item[nameEnd])) != 0)) ++nameEnd;
  const KeyName* key = FindKeyName(item.substr(0, nameEnd));
  if (key == nullptr) return;
  long long repeat = 1;
  if (nameEnd + 1 < item.size()) repeat = LeadingNumber(item.substr(nameEnd + 1));
  if (repeat <= 0) {
    ReleaseHeld();
    return;
  }
  if (key->character) {
    PressCharacter(static_cast<char>(key->value), static_cast<int>(repeat));
  } else {
    PressKey(key->value, static_cast<int>(repeat));
    ReleaseHeld();
  }
}

std::string LiteralKeyScript(std::string_view text) {
  std::string script;
  script.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '+': script += "{PLUS}"; break;
      case '^': script += "{CARET}"; break;
      case '%': script += "{PERCENT}"; break;
      case '@': script += "{AT}"; break;
      case '~': script += "{TILDE}"; break;
      case '(': script += "{LEFTPAREN}"; break;
      case ')': script += "{RIGHTPAREN}"; break;
      case '{': script += "{LEFTBRACE}"; break;
      case '}': script += "{RIGHTBRACE}"; break;
      default:
        // Control characters are no text: a reply must not press Enter, Tab or Backspace.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) script += c;
        break;
    }
  }
  return script;
}

}  // namespace clientparts
