// Where a registered type library's path is kept: under
// TypeLib\{libid}\<version>\<locale>\linux64, the locale in lower-case
// hexadecimal without leading zeros (0x409: "409", neutral: "0").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace plat {

inline std::string TypeLibLocaleKey(uint32_t lcid) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", lcid);
  return text;
}

}  // namespace plat
