// The text of an INI file as lines: section headers, key=value entries and
// everything else (comments, blank and malformed lines), each with its place in
// the text so that an edit changes one line and keeps all the others.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plat::detail {

struct IniLine {
  enum class Kind { Other, Section, Entry };
  Kind kind = Kind::Other;
  std::string_view name;   // section name or key, trimmed
  std::string_view value;  // entry value, trimmed, cut at a NUL
  std::size_t begin = 0;   // offset of the line in the text
  std::size_t end = 0;     // offset of its terminator (or of the end of the text)
  std::size_t next = 0;    // offset of the following line
};

// Splits `text` into lines; views point into `text`.
std::vector<IniLine> ParseIni(std::string_view text);

// The line terminator the file uses ("\r\n" when its first line ends so).
std::string_view LineEnding(std::string_view text);

// The value of `key` in the first `section` that holds it, or nullptr.
const IniLine* FindEntry(const std::vector<IniLine>& lines, std::string_view section, std::string_view key);

}  // namespace plat::detail
