/*
 * Reads and edits INI-style text files one call at a time, with no parsed state held between
 * calls. Every getter reloads and reparses the whole file, and every setter or delete runs a
 * locked read-modify-write through Edit. Profile keeps only the resolved path. Section and key
 * names are trimmed of blanks before they are matched. Writers change the text in place, so lines
 * they do not touch keep their bytes, and new lines take the file's own line ending.
 */
#include "plat/profile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "atomic_file.h"
#include "ini_text.h"
#include "nocase.h"
#include "plat/paths.h"

namespace fs = std::filesystem;

namespace plat {
namespace {

using detail::IniLine;
using Kind = detail::IniLine::Kind;

// The file as it is now; a missing or unreadable file reads as empty.
std::string Load(const fs::path& path) {
  std::string text;
  // An empty path reads as empty without touching the disk; any result other than Ok also clears
  // whatever was partly read.
  if (path.empty() || detail::ReadWholeFile(paths::FindNoCase(path), text) != detail::FileRead::Ok) text.clear();
  return text;
}

// Strips one matching pair of double or single quotes, so "a b" in quotes gives a b and '' gives
// an empty value; a lone or mismatched quote such as 'x" is kept as written.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Returns nullopt only when no entry matches, so an entry with an empty value reads as an empty
// string and does not fall back to the caller's default.
std::optional<std::string> Lookup(const fs::path& path, std::string_view section, std::string_view key) {
  const std::string text = Load(path);
  const auto lines = detail::ParseIni(text);
  const IniLine* entry = detail::FindEntry(lines, detail::TrimBlanks(section), detail::TrimBlanks(key));
  if (!entry) return std::nullopt;
  return std::string(Unquote(entry->value));
}

// The explicit length makes the NUL one of the searched characters; built from the bare literal,
// the view would stop at that NUL and hold only CR and LF.
bool HasLineBreakOrNul(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Names that could not be read back as written are refused.
bool ValidSection(std::string_view section) {
  // A ']' inside the name would end the header early when the file is read again.
  return !section.empty() && !HasLineBreakOrNul(section) && section.find(']') == std::string_view::npos;
}
// An '=' would split the key from its value, and a leading '[' or ';' would make the line read
// back as a header or comment instead of an entry.
bool ValidKey(std::string_view key) {
  return !key.empty() && !HasLineBreakOrNul(key) && key.find('=') == std::string_view::npos &&
         key.front() != '[' && key.front() != ';';
}

// Runs a locked edit of the file; the lock is taken on the file's folder, which must exist.
bool Edit(const fs::path& path, const std::function<detail::EditResult(std::string&)>& edit) {
  // An empty path comes from a blank name given to Resolve, so every write on such a Profile
  // fails.
  if (path.empty()) return false;
  fs::path target = paths::FindNoCase(path);
  std::error_code ec;
  // A linked file is changed where it really lives; the link stays.
  if (fs::is_symlink(target, ec)) target = fs::weakly_canonical(target, ec);
  // A bare file name has no parent, so the current folder is checked and locked.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, ec)) return false;
  // The second argument LockedEdit passes is ignored here; the edit sees only the text.
  return detail::LockedEdit(target, folder, [&](std::string& text, bool) { return edit(text); });
}

// Removes every entry named `key` (all of them when `key` is empty) in every
// section named `section`, and the section headers too when `withHeaders`.
bool RemoveLines(std::string& text, std::string_view section, std::string_view key, bool withHeaders) {
  // Each parsed line carries its offsets into text, so kept lines are copied byte for byte,
  // terminators included.
  const auto lines = detail::ParseIni(text);
  std::string kept;
  kept.reserve(text.size());
  bool inSection = false, removed = false;
  for (const IniLine& line : lines) {
    bool drop = false;
    if (line.kind == Kind::Section) {
      // Lines before the first header never match and are always kept; a header with another name
      // ends the match, and a repeat of the same name starts it again.
      inSection = detail::EqualNoCase(line.name, section);
      drop = inSection && withHeaders;
    } else if (inSection) {
      // With headers, every line under a matching header goes too, comments and blank lines
      // included, not just entries.
      drop = withHeaders || (line.kind == Kind::Entry && detail::EqualNoCase(line.name, key));
    }
    if (drop) {
      removed = true;
    } else {
      kept.append(text, line.begin, line.next - line.begin);
    }
  }
  // When nothing matched, text is left as it was, so the caller can keep the file unwritten.
  if (removed) text = std::move(kept);
  return removed;
}

}  // namespace

Profile::Profile(std::string_view path) : path_(Resolve(path)) {}

fs::path Profile::Resolve(std::string_view path) {
  // A blank name yields an empty path, which Load reads as empty and Edit refuses.
  if (detail::TrimBlanks(path).empty()) return {};
  // A bare name with no slash, backslash or colon, such as game.ini, is placed in
  // paths::WindowsFolder(); anything else, like C:\Data\game.ini or data/game.ini, goes through
  // paths::ToLinux.
  if (path.find_first_of("\\/:") == std::string_view::npos) return paths::FindNoCase(paths::WindowsFolder() / std::string(path));
  return paths::ToLinux(path);
}

int Profile::GetInt(std::string_view section, std::string_view key, int defaultValue) const {
  const auto value = Lookup(path_, section, key);
  // A missing or empty value gives the default, but a value that is present and not numeric, such
  // as "abc", gives 0.
  if (!value || value->empty()) return defaultValue;
  std::string_view text = *value;
  bool negative = false;
  if (text.front() == '-' || text.front() == '+') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  uint32_t number = 0;  // wraps on overflow, as the Windows call does
  // Digits are read up to the first other character, so "12px" gives 12 and "+" alone gives 0.
  for (char c : text) {
    if (c < '0' || c > '9') break;
    number = number * 10u + static_cast<uint32_t>(c - '0');
  }
  // Negation is done in unsigned arithmetic: "-5" reads 5, becomes 4294967291, and the cast back
  // to int yields -5.
  if (negative) number = 0u - number;
  return static_cast<int>(number);
}

std::size_t Profile::GetString(std::string_view section, std::string_view key, std::string_view defaultValue,
                               char* buffer, std::size_t bufferSize) const {
  // With no buffer room nothing is written, not even a terminator, and 0 is returned.
  if (buffer == nullptr || bufferSize == 0) return 0;
  const std::string value = GetString(section, key, defaultValue);
  // One byte is held back for the terminator: with bufferSize 4 and value "hello", "hel" is copied
  // and 3 is returned.
  const std::size_t count = std::min(value.size(), bufferSize - 1);
  std::memcpy(buffer, value.data(), count);
  buffer[count] = '\0';
  return count;
}

std::string Profile::GetString(std::string_view section, std::string_view key, std::string_view defaultValue) const {
  // A stored value is returned as found; only the default has its trailing blanks trimmed.
  if (auto value = Lookup(path_, section, key)) return *value;
  while (!defaultValue.empty() && detail::IsBlank(defaultValue.back())) defaultValue.remove_suffix(1);
  return std::string(defaultValue);
}

bool Profile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // Trimming comes before validation, so "  Main " is checked, matched and written as "Main".
  section = detail::TrimBlanks(section);
  key = detail::TrimBlanks(key);
  if (!ValidSection(section) || !ValidKey(key) || HasLineBreakOrNul(value)) return false;
  return Edit(path_, [&](std::string& text) {
    // New lines take the file's current line ending, so a file with CRLF lines stays CRLF.
    const std::string nl(detail::LineEnding(text));
    const auto lines = detail::ParseIni(text);
    if (const IniLine* entry = detail::FindEntry(lines, section, key)) {
      // The line keeps its key as stored and its terminator; only the value changes.
      const std::size_t keyAt = static_cast<std::size_t>(entry->name.data() - text.data());
      std::size_t bodyEnd = entry->end;
      // A CR before the LF is kept as part of the terminator, so a CRLF line stays CRLF after its
      // value changes.
      if (bodyEnd > entry->begin && text[bodyEnd - 1] == '\r') --bodyEnd;
      const std::string line = text.substr(keyAt, entry->name.size()) + "=" + std::string(value);
      // Everything from the line start up to the terminator is replaced, so blanks before the key
      // and anything after the old value are dropped.
      text.replace(entry->begin, bodyEnd - entry->begin, line);
      return detail::EditResult::Write;
    }
    const std::string entryLine = std::string(key) + "=" + std::string(value) + nl;
    // Insert after the last entry of the first matching section, or after its header.
    const IniLine* after = nullptr;
    bool inSection = false, seen = false;
    for (const IniLine& line : lines) {
      if (line.kind == Kind::Section) {
        // Scanning stops at the next header after the first matching section, so a later section
        // with the same name never receives the entry.
        if (seen && inSection) break;
        inSection = detail::EqualNoCase(line.name, section);
        if (inSection) {
          seen = true;
          after = &line;
        }
      } else if (inSection && line.kind == Kind::Entry) {
        // Only entries move the insertion point, so the new entry goes right after the last entry
        // and before any comments that follow it.
        after = &line;
      }
    }
    if (after) {
      std::size_t at = after->next;
      std::string insert = entryLine;
      // next equals end only on a final line without a terminator, so a line break goes first to
      // keep that line whole.
      if (after->next == after->end) insert = nl + insert;  // the line had no terminator
      text.insert(at, insert);
      return detail::EditResult::Write;
    }
    // With no such section, the file is made to end with a line break, and a blank line is added
    // when the last line holds text, before the new header and entry.
    if (!text.empty() && text.back() != '\n') text += nl;
    if (!text.empty() && !lines.empty() && !detail::TrimBlanks(text.substr(lines.back().begin)).empty()) text += nl;
    text.append("[").append(section).append("]").append(nl).append(entryLine);
    return detail::EditResult::Write;
  });
}

bool Profile::WriteInt(std::string_view section, std::string_view key, int value) {
  // std::to_string writes plain decimal, so -7 becomes "-7", which GetInt reads back unchanged.
  return WriteString(section, key, std::to_string(value));
}

bool Profile::DeleteKey(std::string_view section, std::string_view key) {
  section = detail::TrimBlanks(section);
  key = detail::TrimBlanks(key);
  if (section.empty() || key.empty()) return false;
  return Edit(path_, [&](std::string& text) {
    // Keep leaves the file untouched when no matching entry was found.
    return RemoveLines(text, section, key, false) ? detail::EditResult::Write : detail::EditResult::Keep;
  });
}

bool Profile::DeleteSection(std::string_view section) {
  section = detail::TrimBlanks(section);
  if (section.empty()) return false;
  return Edit(path_, [&](std::string& text) {
    // The empty key is never compared, because withHeaders drops every line in the section.
    return RemoveLines(text, section, {}, true) ? detail::EditResult::Write : detail::EditResult::Keep;
  });
}

std::vector<std::string> Profile::Sections() const {
  const std::string text = Load(path_);
  std::vector<std::string> names;
  for (const IniLine& line : detail::ParseIni(text)) {
    if (line.kind != Kind::Section) continue;
    // Names come in file order; a repeat that differs only in case is listed once, in the spelling
    // seen first.
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return detail::EqualNoCase(n, line.name); })) {
      names.emplace_back(line.name);
    }
  }
  return names;
}

std::vector<std::string> Profile::Keys(std::string_view section) const {
  section = detail::TrimBlanks(section);
  const std::string text = Load(path_);
  std::vector<std::string> names;
  bool inSection = false;
  // Keys are gathered from every section with this name, each listed once in the spelling seen
  // first.
  for (const IniLine& line : detail::ParseIni(text)) {
    if (line.kind == Kind::Section) {
      inSection = detail::EqualNoCase(line.name, section);
    } else if (inSection && line.kind == Kind::Entry &&
               std::none_of(names.begin(), names.end(), [&](const std::string& n) { return detail::EqualNoCase(n, line.name); })) {
      names.emplace_back(line.name);
    }
  }
  return names;
}

}  // namespace plat
