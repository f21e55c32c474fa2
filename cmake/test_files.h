// File helpers for tests: a whole text file at once.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fp_testing {

// The file's text ("" when it cannot be read).
inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace fp_testing
