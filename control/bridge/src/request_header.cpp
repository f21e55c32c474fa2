#include "request_header.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace palvexbridge {
namespace {

bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c));
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The body length a Content-Length value gives: a decimal number, or a list of
// members that all give the same number; none for anything else.
std::optional<uint64_t> LengthValue(std::string_view value) {
  std::optional<uint64_t> length;
  for (;;) {
    const size_t comma = value.find(',');
    const std::string_view member = TrimBlanks(value.substr(0, comma));
    uint64_t n = 0;
    const auto [end, error] = std::from_chars(member.data(), member.data() + member.size(), n);
    if (member.empty() || error != std::errc() || end != member.data() + member.size() || (length && *length != n))
      return std::nullopt;
    length = n;
    if (comma == std::string_view::npos) return length;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

size_t RequestHeader::Take(std::string_view data) {
  size_t taken = 0;
  while (taken < data.size() && state_ == State::Reading) {
    const char c = data[taken++];
    if (++bytes_ > maxBytes_) {
      Refuse(400);
    } else if (cr_) {
      cr_ = false;
      if (c != '\n') {
        Refuse(400);  // a CR alone
      } else if (TakeLine(line_)) {
        line_.clear();
      }
    } else if (c == '\r') {
      cr_ = true;
    } else if (c == '\n') {
      Refuse(400);  // an LF alone
    } else {
      line_ += c;
    }
  }
  return taken;
}

// False when the line was refused.
bool RequestHeader::TakeLine(std::string_view line) {
  if (lines_ > 0 && line.empty()) {  // the blank line: the header is whole
    text_ += "Content-Length: " + std::to_string(BodyLength()) + "\r\n\r\n";
    state_ = State::Whole;
    return true;
  }
  if (++lines_ > maxLines_) {
    Refuse(400);
    return false;
  }
  if (lines_ > 1) return TakeField(line);
  // The request line: the library checks its parts; no control byte may hide in it.
  if (line.empty() || std::any_of(line.begin(), line.end(), IsControl)) {
    Refuse(400);
    return false;
  }
  text_.append(line).append("\r\n");
  return true;
}

bool RequestHeader::TakeField(std::string_view line) {
  // A name of token characters right before the colon: a line that starts
  // with a blank (folded onto the one before) or has one before the colon is
  // no field.
  const size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimBlanks(colon == std::string_view::npos ? "" : line.substr(colon + 1));
  if (colon == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar) ||
      std::any_of(value.begin(), value.end(), [](char c) { return c != '\t' && IsControl(c); })) {
    Refuse(400);
    return false;
  }
  if (SameNoCase(name, "Transfer-Encoding")) {
    Refuse(411);
    return false;
  }
  if (SameNoCase(name, "Content-Encoding")) {  // the decoded body would have no bound
    Refuse(415);
    return false;
  }
  // Every answer is whole and uncoded: a part list or a coding of it would
  // cost the server far more than the request did.
  if (SameNoCase(name, "Range") || SameNoCase(name, "If-Range") || SameNoCase(name, "Accept-Encoding")) return true;
  if (SameNoCase(name, "Content-Length")) {
    // Every one must give the same length; the rewritten header gives it once.
    const std::optional<uint64_t> length = LengthValue(value);
    if (!length || (length_ && *length_ != *length)) {
      Refuse(400);
      return false;
    }
    length_ = length;
    return true;
  }
  text_.append(name).append(": ").append(value).append("\r\n");
  return true;
}

}  // namespace palvexbridge
