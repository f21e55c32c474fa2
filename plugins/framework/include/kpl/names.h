// Texts of device ids: wide ids to 8-bit text, and names of kernel objects.
#pragma once

#include <string>
#include <string_view>

namespace kpl {

// A NUL-terminated wide text given by a caller (empty for null).
inline std::u16string_view WideView(const char16_t* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}
// Each wide character as one 8-bit character; characters above 0xFF become '?'.
std::string NarrowText(std::u16string_view text);
std::u16string WideText(std::string_view text);
// Every character that is not a digit or an ASCII letter becomes a blank, so a
// device id can name a kernel object (no backslash, no namespace prefix).
std::string SanitisedName(std::string_view text);

}  // namespace kpl
