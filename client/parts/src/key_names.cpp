// The names a braced key-script item may give.
#include <algorithm>
#include <array>

#include "clientparts/key_script.h"

namespace clientparts {
namespace {

constexpr std::array<KeyName, 71> kNames{{
    {"ADD", 0x6B, false},        {"APPS", 0x5D, false},       {"AT", '@', true},
    {"BACKSPACE", 0x08, false},  {"BKSP", 0x08, false},       {"BREAK", 0x03, false},
    {"BS", 0x08, false},         {"CAPSLOCK", 0x14, false},   {"CARET", '^', true},
    {"CLEAR", 0x0C, false},      {"DECIMAL", 0x6E, false},    {"DEL", 0x2E, false},
    {"DELETE", 0x2E, false},     {"DIVIDE", 0x6F, false},     {"DOWN", 0x28, false},
    {"END", 0x23, false},        {"ENTER", 0x0D, false},      {"ESC", 0x1B, false},
    {"ESCAPE", 0x1B, false},     {"F1", 0x70, false},         {"F10", 0x79, false},
    {"F11", 0x7A, false},        {"F12", 0x7B, false},        {"F13", 0x7C, false},
    {"F14", 0x7D, false},        {"F15", 0x7E, false},        {"F16", 0x7F, false},
    {"F2", 0x71, false},         {"F3", 0x72, false},         {"F4", 0x73, false},
    {"F5", 0x74, false},         {"F6", 0x75, false},         {"F7", 0x76, false},
    {"F8", 0x77, false},         {"F9", 0x78, false},         {"HELP", 0x2F, false},
    {"HOME", 0x24, false},       {"INS", 0x2D, false},        {"LEFT", 0x25, false},
    {"LEFTBRACE", '{', true},    {"LEFTPAREN", '(', true},    {"LWIN", 0x5B, false},
    {"MULTIPLY", 0x6A, false},   {"NUMLOCK", 0x90, false},    {"NUMPAD0", 0x60, false},
    {"NUMPAD1", 0x61, false},    {"NUMPAD2", 0x62, false},    {"NUMPAD3", 0x63, false},
    {"NUMPAD4", 0x64, false},    {"NUMPAD5", 0x65, false},    {"NUMPAD6", 0x66, false},
    {"NUMPAD7", 0x67, false},    {"NUMPAD8", 0x68, false},    {"NUMPAD9", 0x69, false},
    {"PERCENT", '%', true},      {"PGDN", 0x22, false},       {"PGUP", 0x21, false},
    {"PLUS", '+', true},         {"PRTSC", 0x2A, false},      {"RIGHT", 0x27, false},
    {"RIGHTBRACE", '}', true},   {"RIGHTPAREN", ')', true},   {"RWIN", 0x5C, false},
    {"SCROLL", 0x91, false},     {"SEPARATOR", 0x6C, false},  {"SNAPSHOT", 0x2C, false},
    {"SUBTRACT", 0x6D, false},   {"TAB", 0x09, false},        {"TILDE", '~', true},
    {"UP", 0x26, false},         {"WIN", 0x5B, false},
}};

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Byte order without case: <0, 0, >0.
int CompareNoCase(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(AsciiUpper(a[i]));
    const unsigned char y = static_cast<unsigned char>(AsciiUpper(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

const std::span<const KeyName> KeyNameTable{kNames};

const KeyName* FindKeyName(std::string_view name) {
  const auto it = std::lower_bound(kNames.begin(), kNames.end(), name,
                                   [](const KeyName& entry, std::string_view key) {
                                     return CompareNoCase(entry.name, key) < 0;
                                   });
  if (it == kNames.end() || CompareNoCase(it->name, name) != 0) return nullptr;
  return &*it;
}

}  // namespace clientparts
