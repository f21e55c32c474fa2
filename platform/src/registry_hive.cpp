/*
 * Converts a hive between its line-based text form and RegHiveData, a map from lowercase key path
 * to RegKeyData holding the stored path spelling and values. Parse accepts only text Serialize
 * could have written: a fixed header line, escaped key headers and typed value lines, then an end
 * line whose count must match. Any deviation rejects the whole file. CreateKey, FindKey and
 * DeleteKey work on the lowercase map key, so lookups ignore case while output keeps the stored
 * spelling. Names and strings are escaped byte by byte, so delimiters and control bytes never
 * appear raw.
 */
#include "registry_hive.h"

#include <cstdio>
#include <utility>

#include "nocase.h"

namespace plat::detail {
namespace {

constexpr std::string_view kHeader = "fpsuite-registry 1";
// The limit applies to each backslash-separated part, not the whole path.
constexpr std::size_t kMaxKeyNameLength = 255;

// Covers control bytes, bytes outside printable ASCII, the escape marker itself and the quote and
// bracket delimiters, so an escaped name never contains a delimiter.
bool NeedsEscape(unsigned char c) { return c < 0x20 || c >= 0x7f || c == '%' || c == '"' || c == '[' || c == ']'; }

std::string Escape(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (NeedsEscape(c)) {
      // Lowercase hex after '%': a double quote, 0x22, becomes %22.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // An escape needs two more characters: "ab%4" fails at i 2 because i + 2 reaches the size.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (NeedsEscape(c)) {
      return std::nullopt;  // a raw byte that the writer would have escaped
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string DwordText(const std::string& data) {
  uint32_t v = 0;
  // Expects exactly four bytes, read little-endian, printed as eight lowercase hex digits: bytes
  // 2a 00 00 00 give 0000002a.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08x", v);
  return buffer;
}

// `"name"=type:data` into a value; false when anything is off.
bool ParseValue(std::string_view line, RegValue& value) {
  if (line.size() < 2 || line.front() != '"') return false;
  // Quotes inside a name are always escaped, so the first one after the opening quote closes the
  // name.
  const std::size_t close = line.find('"', 1);
  if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != '=') return false;
  auto name = Unescape(line.substr(1, close - 1));
  if (!name) return false;
  value.name = std::move(*name);
  const std::string_view rest = line.substr(close + 2);
  // The size check leaves room for both the four-character prefix and a closing quote, so the
  // prefix alone is rejected.
  if (rest.starts_with("sz:\"") && rest.size() >= 5 && rest.back() == '"') {
    auto text = Unescape(rest.substr(4, rest.size() - 5));
    if (!text) return false;
    value.type = RegType::String;
    value.data = std::move(*text);
    return true;
  }
  if (rest.starts_with("dword:")) {
    const std::string_view digits = rest.substr(6);
    // Exactly eight hex digits are needed; dword:0000002a gives 42, stored as bytes 2a 00 00 00.
    if (digits.size() != 8) return false;
    uint32_t v = 0;
    for (char c : digits) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    value.type = RegType::Dword;
    value.data.assign({static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)});
    return true;
  }
  if (rest.starts_with("hex:")) {
    std::string_view bytes = rest.substr(4);
    value.type = RegType::Binary;
    value.data.clear();
    // hex: with nothing after is an empty binary value; hex:0a,ff gives two bytes; a lone digit or
    // a trailing comma is rejected.
    while (!bytes.empty()) {
      if (bytes.size() < 2) return false;
      const int hi = HexDigit(bytes[0]), lo = HexDigit(bytes[1]);
      if (hi < 0 || lo < 0) return false;
      value.data += static_cast<char>(hi * 16 + lo);
      bytes.remove_prefix(2);
      if (!bytes.empty()) {
        if (bytes.front() != ',' || bytes.size() == 1) return false;
        bytes.remove_prefix(1);
      }
    }
    return true;
  }
  return false;
}

}  // namespace

RegValue* RegKeyData::Find(std::string_view name) {
  for (RegValue& value : values) {
    if (EqualNoCase(value.name, name)) return &value;
  }
  return nullptr;
}

const RegValue* RegKeyData::Find(std::string_view name) const { return const_cast<RegKeyData*>(this)->Find(name); }

std::optional<std::string> NormalizeKeyPath(std::string_view subkey) {
  std::string path;
  std::size_t start = 0;
  while (start <= subkey.size()) {
    std::size_t end = subkey.find('\\', start);
    if (end == std::string_view::npos) end = subkey.size();
    const std::string_view part = subkey.substr(start, end - start);
    // One over-long part rejects the whole path.
    if (part.size() > kMaxKeyNameLength) return std::nullopt;
    if (!part.empty()) {
      if (!path.empty()) path += '\\';
      path += part;
    }
    start = end + 1;
  }
  return path;
}

std::optional<RegHiveData> RegHiveData::Parse(std::string_view text) {
  RegHiveData hive;
  // Empty text is the missing-file case and gives an empty hive.
  if (text.empty()) return hive;
  std::size_t lines = 0;
  bool headerSeen = false, ended = false;
  RegKeyData* key = nullptr;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    // Every line, the end line included, must finish with a newline.
    if (newline == std::string_view::npos || ended) return std::nullopt;  // cut short, or text after the end
    const std::string_view line = text.substr(start, newline - start);
    start = newline + 1;
    if (!headerSeen) {
      if (line != kHeader) return std::nullopt;
      headerSeen = true;
    } else if (line.starts_with("end ")) {
      // The count covers key headers and value lines, not the first line or the end line: one key
      // with two values needs end 3.
      if (std::to_string(lines) != line.substr(4)) return std::nullopt;
      ended = true;
    } else if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      auto path = Unescape(line.substr(1, line.size() - 2));
      if (!path) return std::nullopt;
      auto normal = NormalizeKeyPath(*path);
      // A header must already be in normal form, so one with a doubled or trailing backslash is
      // refused.
      if (!normal || *normal != *path) return std::nullopt;
      // CreateKey also adds any parents that have no header of their own.
      key = &hive.CreateKey(*path);
      ++lines;
    } else {
      RegValue value;
      // A value line before any key header, or a name already in the key regardless of case,
      // rejects the file.
      if (!key || !ParseValue(line, value) || key->Find(value.name)) return std::nullopt;
      key->values.push_back(std::move(value));
      ++lines;
    }
  }
  if (!ended) return std::nullopt;
  return hive;
}

std::string RegHiveData::Serialize() const {
  std::string out(kHeader);
  out += '\n';
  std::size_t lines = 0;
  // Keys come out ordered by lowercase path, so a parent precedes its children; keys with no
  // values still get a header.
  for (const auto& [lower, key] : keys_) {
    out.append("[").append(Escape(key.path)).append("]\n");
    ++lines;
    for (const RegValue& value : key.values) {
      out.append("\"").append(Escape(value.name)).append("\"=");
      switch (value.type) {
        case RegType::String: out += "sz:\"" + Escape(value.data) + "\""; break;
        case RegType::Dword: out += "dword:" + DwordText(value.data); break;
        case RegType::Binary: {
          out += "hex:";
          char byte[4];
          for (std::size_t i = 0; i < value.data.size(); ++i) {
            std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(value.data[i]));
            // Bytes are comma-separated lowercase hex, so 0a and ff are written as hex:0a,ff and
            // an empty value as hex:.
            if (i) out += ',';
            out += byte;
          }
          break;
        }
      }
      out += '\n';
      ++lines;
    }
  }
  out += "end " + std::to_string(lines) + "\n";
  return out;
}

const RegKeyData* RegHiveData::FindKey(std::string_view path) const {
  const auto it = keys_.find(LowerCopy(path));
  return it == keys_.end() ? nullptr : &it->second;
}

RegKeyData* RegHiveData::FindKey(std::string_view path) { return const_cast<RegKeyData*>(std::as_const(*this).FindKey(path)); }

RegKeyData& RegHiveData::CreateKey(std::string_view path) {
  if (RegKeyData* existing = FindKey(path)) return *existing;
  std::string stored;  // a new key keeps the names of the parents that exist
  const std::size_t slash = path.rfind('\\');
  if (slash != std::string_view::npos) {
    // Recursion makes every parent first and reuses its stored spelling: with Software present,
    // creating SOFTWARE\App stores Software\App.
    stored = CreateKey(path.substr(0, slash)).path + "\\" + std::string(path.substr(slash + 1));
  } else {
    stored = std::string(path);
  }
  RegKeyData& key = keys_[LowerCopy(path)];
  key.path = std::move(stored);
  return key;
}

bool RegHiveData::DeleteKey(std::string_view path) {
  const std::string lower = LowerCopy(path);
  // If the key itself is absent, nothing is erased and any keys below it stay.
  if (keys_.erase(lower) == 0) return false;
  // Everything below sorts together after the prefix "key\".
  const std::string prefix = lower + "\\";
  auto it = keys_.lower_bound(prefix);
  while (it != keys_.end() && it->first.starts_with(prefix)) it = keys_.erase(it);
  return true;
}

std::vector<std::string> RegHiveData::SubkeyNames(std::string_view path) const {
  const std::string lower = LowerCopy(path);
  // For the root every key counts as below it; otherwise the path plus a backslash is the prefix.
  const std::string prefix = lower.empty() ? std::string() : lower + "\\";
  std::vector<std::string> names;
  for (const auto& [keyLower, key] : keys_) {
    // The root entry and the key itself are skipped; only names with no further backslash after
    // the prefix are direct children.
    if (keyLower.empty() || !keyLower.starts_with(prefix) || keyLower.size() == prefix.size()) continue;
    const std::string_view rest = std::string_view(key.path).substr(prefix.size());
    if (rest.find('\\') == std::string_view::npos) names.emplace_back(rest);
  }
  return names;
}

}  // namespace plat::detail
