#include <cstdlib>
#include <cstring>

#include "config.h"

namespace capan {
namespace {

// '=' separates, so "maxNeigh = 5" yields two words, while ':' does not, so "maxNeigh:5" stays
// one.
bool IsSeparator(char c) { return c == '\t' || c == ' ' || c == '=' || c == ',' || c == ';'; }

// Environment expansion: parts split at "/" and "-"; a part that begins with "$"
// gives the variable's value (nothing when unset), the separators stay.
std::string Expand(const char* word) {
  std::string out;
  const char* p = word;
  while (true) {
    const char* end = p;
    while (*end && *end != '/' && *end != '-') ++end;
    std::string part(p, end);
    // "$HOME/cfg" gives the value of HOME followed by "/cfg"; with HOME unset, just "/cfg".
    if (!part.empty() && part[0] == '$') {
      if (const char* value = std::getenv(part.c_str() + 1)) out += value;
    } else {
      out += part;
    }
    if (!*end) break;
    out += *end;
    p = end + 1;
  }
  if (out.size() > static_cast<size_t>(kExpansionMax)) out.resize(kExpansionMax);
  return out;
}

}  // namespace

int configSplitLine(char* line, char** words, int maxWords, std::deque<std::string>& expansions) {
  for (const char* cut : {"#", "\n", "\r"})
    if (char* at = std::strpbrk(line, cut)) *at = '\0';
  int count = 0;
  bool inComment = false;
  char* p = line;
  while (*p) {
    while (*p && IsSeparator(*p)) ++p;
    if (!*p) break;
    char* word = p;
    while (*p && !IsSeparator(*p)) ++p;
    if (*p) *p++ = '\0';
    if (std::strcmp(word, "/*") == 0) {
      inComment = true;
      continue;
    }
    if (std::strcmp(word, "*/") == 0) {
      inComment = false;
      continue;
    }
    if (inComment) continue;
    if (count >= maxWords) return -1;
    if (count > 0 && std::strchr(word, '$')) {
      expansions.push_back(Expand(word));
      word = expansions.back().data();
    }
    words[count++] = word;
  }
  return count;
}

}  // namespace capan
