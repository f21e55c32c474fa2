#include "ini_text.h"

#include "nocase.h"

namespace plat::detail {

std::vector<IniLine> ParseIni(std::string_view text) {
  std::vector<IniLine> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t newline = text.find('\n', begin);
    IniLine line;
    line.begin = begin;
    line.end = newline == std::string_view::npos ? text.size() : newline;
    line.next = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view body = TrimBlanks(text.substr(begin, line.end - begin));
    if (!body.empty() && body.front() == '[') {
      const std::size_t close = body.find(']');
      if (close != std::string_view::npos) {  // "[name" without its bracket is skipped
        line.kind = IniLine::Kind::Section;
        line.name = TrimBlanks(body.substr(1, close - 1));
      }
    } else if (!body.empty() && body.front() != ';') {
      const std::size_t equals = body.find('=');
      if (equals != std::string_view::npos) {
        line.name = TrimBlanks(body.substr(0, equals));
        std::string_view value = TrimBlanks(body.substr(equals + 1));
        value = value.substr(0, value.find('\0'));
        line.value = TrimBlanks(value);
        if (!line.name.empty()) line.kind = IniLine::Kind::Entry;
      }
    }
    lines.push_back(line);
    begin = line.next;
  }
  return lines;
}

std::string_view LineEnding(std::string_view text) {
  const std::size_t newline = text.find('\n');
  return newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r' ? "\r\n" : "\n";
}

const IniLine* FindEntry(const std::vector<IniLine>& lines, std::string_view section, std::string_view key) {
  bool inSection = false;
  for (const IniLine& line : lines) {
    if (line.kind == IniLine::Kind::Section) {
      inSection = EqualNoCase(line.name, section);
    } else if (inSection && line.kind == IniLine::Kind::Entry && EqualNoCase(line.name, key)) {
      return &line;
    }
  }
  return nullptr;
}

}  // namespace plat::detail
