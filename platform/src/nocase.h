// The platform's text helpers: the case-blind compare (plat/text_case.h) and
// what its INI and registry code also needs.
#pragma once

#include <string>
#include <string_view>

#include "plat/text_case.h"

namespace plat::detail {

using plat::EqualNoCase;
using plat::LowerAscii;

inline std::string LowerCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

inline std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace plat::detail
