// The "||||"-separated fields of a request or header text.
#pragma once

#include <string>
#include <vector>

namespace idserver {

inline std::vector<std::string> SplitFields(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find("||||", start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 4;
  }
}

}  // namespace idserver
