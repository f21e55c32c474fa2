// Strings, parameters, error texts and the log of a plug-in library.
#include "kpl/plugin.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kpl/names.h"

namespace kpl {
namespace {

// Texts are loaded as the resource loader would: at most this many characters.
constexpr size_t kMaxStringLength = 512;

}  // namespace

// Linear search; the first entry with a matching id wins. Its text is cut at 512 characters.
std::optional<std::string> LoadString(const PluginTraits& traits, int32_t id) {
  for (const StringEntry& entry : traits.strings)
    if (entry.id == id) return std::string(entry.text, strnlen(entry.text, kMaxStringLength));
  return std::nullopt;
}

HRESULT GetPluginParameter(const PluginTraits& traits, int32_t id, plat::Variant* value) {
  if (!value) return plat::E_INVALIDARG;
  // The old content is freed before the id is checked, so even an E_NOTIMPL return leaves value
  // cleared.
  plat::VariantClear(value);
  const int32_t magnitude = id < 0 ? -id : id;
  // The sign is ignored here: 2 and -2 both pass; any other magnitude is not a plug-in parameter.
  if (magnitude != kParamKind && magnitude != kParamVersionHigh && magnitude != kParamVersionLow)
    return plat::E_NOTIMPL;
  if (id < 0) {
    // The name's string id is 4096 + magnitude, so id -3 looks up string 4099.
    const std::optional<std::string> name = LoadString(traits, kParamNameBase + magnitude);
    if (!name) return plat::E_INVALIDARG;
    value->vt = plat::VT_BSTR;
    value->bstrVal = plat::SysAllocString8(*name);
    return plat::S_OK;
  }
  if (magnitude == kParamKind) {
    value->vt = plat::VT_BSTR;
    // A missing kind text gives an empty BSTR, not an error.
    value->bstrVal = plat::SysAllocString8(LoadString(traits, kKindTextId).value_or(""));
    return plat::S_OK;
  }
  value->vt = plat::VT_I4;
  value->lVal = magnitude == kParamVersionHigh ? kVersionHigh : traits.versionLow;
  return plat::S_OK;
}

HRESULT SetPluginParameter(int32_t id) {
  const int32_t magnitude = id < 0 ? -id : id;
  // Known ids of either sign get E_FAIL and all others E_NOTIMPL, so a caller can tell read-only
  // from unknown.
  if (magnitude == kParamKind || magnitude == kParamVersionHigh || magnitude == kParamVersionLow)
    return plat::E_FAIL;
  return plat::E_NOTIMPL;
}

int32_t GetErrorText(const PluginTraits& traits, HRESULT result, char* buffer, int32_t length) {
  if (!buffer || length <= 0) return 0;
  // Cleared first, so every later early return leaves an empty string.
  buffer[0] = '\0';
  if (traits.vendorBase == 0) return 0;
  // Unsigned subtraction makes results below the base wrap to huge offsets that fail the 0xFF
  // test. Only base to base + 255 pass: base 0x80042400 plus 5 gives offset 5.
  const uint32_t offset = static_cast<uint32_t>(result) - static_cast<uint32_t>(traits.vendorBase);
  if (offset > 0xFF) return 0;
  // The string id is the distance from 0x80042000: result 0x80042405 looks up string 0x405 = 1029.
  const int32_t id = static_cast<int32_t>(static_cast<uint32_t>(result) - 0x80042000u);
  const std::optional<std::string> text = LoadString(traits, id);
  if (!text) return 0;
  // One byte is kept for the NUL: length 4 and a 10-character text copy 3 characters and return 3.
  const size_t copied = std::min(text->size(), static_cast<size_t>(length - 1));
  std::memcpy(buffer, text->data(), copied);
  buffer[copied] = '\0';
  return static_cast<int32_t>(copied);
}

void LogLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // No newline is added, so callers end their formats with \n.
  std::vfprintf(stderr, format, args);
  va_end(args);
}

std::string NarrowText(std::u16string_view text) {
  std::string narrow;
  narrow.reserve(text.size());
  // U+00E9 stays as the single byte 0xE9; U+20AC becomes '?'.
  for (char16_t c : text) narrow.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  return narrow;
}

std::u16string WideText(std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  // The unsigned char cast turns bytes 0x80 to 0xFF into U+0080 to U+00FF instead of
  // sign-extending them, so NarrowText gives the same bytes back.
  for (char c : text) wide.push_back(static_cast<unsigned char>(c));
  return wide;
}

std::string SanitisedName(std::string_view text) {
  std::string name(text);
  for (char& c : name) {
    // Only the ASCII ranges are kept and the length never changes: "Suspend_USB\1-2" becomes
    // "Suspend USB 1 2".
    const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!keep) c = ' ';
  }
  return name;
}

}  // namespace kpl
