// The keyboard facility's common part and its recording backend.
#include "plat/keyboard.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "plat/clock.h"

namespace plat {
namespace {

// Keys whose unshifted and shifted characters sit on one key of the US layout.
struct PunctuationKey {
  char plain;
  char shifted;
  uint8_t vk;
};
constexpr std::array<PunctuationKey, 11> kPunctuation{{{';', ':', 0xBA},
                                                       {'=', '+', 0xBB},
                                                       {',', '<', 0xBC},
                                                       {'-', '_', 0xBD},
                                                       {'.', '>', 0xBE},
                                                       {'/', '?', 0xBF},
                                                       {'`', '~', 0xC0},
                                                       {'[', '{', 0xDB},
                                                       {'\\', '|', 0xDC},
                                                       {']', '}', 0xDD},
                                                       {'\'', '"', 0xDE}}};
constexpr char kShiftedDigits[] = ")!@#$%^&*(";

struct ScanEntry {
  uint8_t vk;
  uint8_t scan;
};
// Set-1 scan codes of the keys a script can name or type.
constexpr ScanEntry kScanCodes[] = {
    {0x08, 0x0E}, {0x09, 0x0F}, {0x0D, 0x1C}, {0x10, 0x2A}, {0x11, 0x1D}, {0x12, 0x38}, {0x14, 0x3A},
    {0x1B, 0x01}, {0x20, 0x39}, {0x21, 0x49}, {0x22, 0x51}, {0x23, 0x4F}, {0x24, 0x47}, {0x25, 0x4B},
    {0x26, 0x48}, {0x27, 0x4D}, {0x28, 0x50}, {0x2C, 0x54}, {0x2D, 0x52}, {0x2E, 0x53}, {0x30, 0x0B},
    {0x31, 0x02}, {0x32, 0x03}, {0x33, 0x04}, {0x34, 0x05}, {0x35, 0x06}, {0x36, 0x07}, {0x37, 0x08},
    {0x38, 0x09}, {0x39, 0x0A}, {'A', 0x1E},  {'B', 0x30},  {'C', 0x2E},  {'D', 0x20},  {'E', 0x12},
    {'F', 0x21},  {'G', 0x22},  {'H', 0x23},  {'I', 0x17},  {'J', 0x24},  {'K', 0x25},  {'L', 0x26},
    {'M', 0x32},  {'N', 0x31},  {'O', 0x18},  {'P', 0x19},  {'Q', 0x10},  {'R', 0x13},  {'S', 0x1F},
    {'T', 0x14},  {'U', 0x16},  {'V', 0x2F},  {'W', 0x11},  {'X', 0x2D},  {'Y', 0x15},  {'Z', 0x2C},
    {0x5B, 0x5B}, {0x5C, 0x5C}, {0x5D, 0x5D}, {0x60, 0x52}, {0x61, 0x4F}, {0x62, 0x50}, {0x63, 0x51},
    {0x64, 0x4B}, {0x65, 0x4C}, {0x66, 0x4D}, {0x67, 0x47}, {0x68, 0x48}, {0x69, 0x49}, {0x6A, 0x37},
    {0x6B, 0x4E}, {0x6D, 0x4A}, {0x6E, 0x53}, {0x6F, 0x35}, {0x70, 0x3B}, {0x71, 0x3C}, {0x72, 0x3D},
    {0x73, 0x3E}, {0x74, 0x3F}, {0x75, 0x40}, {0x76, 0x41}, {0x77, 0x42}, {0x78, 0x43}, {0x79, 0x44},
    {0x7A, 0x57}, {0x7B, 0x58}, {0x90, 0x45}, {0x91, 0x46}, {0xBA, 0x27}, {0xBB, 0x0D}, {0xBC, 0x33},
    {0xBD, 0x0C}, {0xBE, 0x34}, {0xBF, 0x35}, {0xC0, 0x29}, {0xDB, 0x1A}, {0xDC, 0x2B}, {0xDD, 0x1B},
    {0xDE, 0x28}};

}  // namespace

int16_t UsLayoutKeyScan(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<int16_t>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<int16_t>(c | kVkScanShift);
  if (c >= '0' && c <= '9') return static_cast<int16_t>(c);
  for (int digit = 0; digit < 10; ++digit) {
    if (kShiftedDigits[digit] == c) return static_cast<int16_t>(('0' + digit) | kVkScanShift);
  }
  for (const PunctuationKey& key : kPunctuation) {
    if (key.plain == c) return key.vk;
    if (key.shifted == c) return static_cast<int16_t>(key.vk | kVkScanShift);
  }
  switch (c) {
    case ' ': return 0x20;
    case '\t': return VK_TAB;
    case '\r': return VK_RETURN;
    case '\n': return static_cast<int16_t>(VK_RETURN | kVkScanCtrl);  // Ctrl+Enter, as Windows answers
    case '\b': return VK_BACK;
    default: return -1;
  }
}

Keyboard::~Keyboard() = default;

uint16_t Keyboard::ScanCode(uint8_t vk) {
  for (const ScanEntry& entry : kScanCodes) {
    if (entry.vk == vk) return entry.scan;
  }
  return 0;
}

void Keyboard::WindowActivated(Hwnd, std::string_view) {}

bool RecordingKeyboard::SendKey(uint8_t vk, uint16_t scan, uint32_t flags) {
  KeyboardEvent event;
  event.kind = KeyboardEvent::Kind::Key;
  event.vk = vk;
  event.scan = scan;
  event.flags = flags;
  Add(std::move(event));
  return true;
}

int16_t RecordingKeyboard::VkKeyScan(char c) { return UsLayoutKeyScan(c); }

bool RecordingKeyboard::Beep(uint32_t frequency, uint32_t durationMs) {
  KeyboardEvent event;
  event.kind = KeyboardEvent::Kind::Beep;
  event.frequency = frequency;
  event.duration = durationMs;
  Add(std::move(event));
  return true;
}

bool RecordingKeyboard::ActivateDesktopWindow(std::string_view, std::string_view) { return false; }

void RecordingKeyboard::WindowActivated(Hwnd hwnd, std::string_view title) {
  KeyboardEvent event;
  event.kind = KeyboardEvent::Kind::Activate;
  event.window = hwnd;
  event.title = std::string(title);
  Add(std::move(event));
}

std::vector<KeyboardEvent> RecordingKeyboard::Events() const {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

void RecordingKeyboard::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  events_.clear();
}

void RecordingKeyboard::Add(KeyboardEvent event) {
  event.timeMs = CurrentClock().NowMs();
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back(std::move(event));
}

std::unique_ptr<Keyboard> OpenKeyboard() {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') {
    if (std::unique_ptr<Keyboard> keyboard = OpenXTestKeyboard()) return keyboard;
  }
  return std::make_unique<RecordingKeyboard>();
}

}  // namespace plat
