// A request's header as the bridge reads it, the one reading of it that
// counts: the request line and the fields are checked line by line as they
// arrive, and the header is handed on rewritten from what was checked, so
// that the HTTP library behind it reads exactly that and nothing else.
//
// Every line must end with CR LF: a CR or an LF alone anywhere, a folded line,
// a field name that is no token (a space before the colon included), a
// control byte in a value, too many lines or bytes, and Content-Length fields
// that give no length or different lengths are refused (400). A body framed by
// a transfer coding is refused too (411): a body has one length, given by
// Content-Length (none given: 0), which the rewritten header gives once. A
// body in a content coding is refused (415) before a byte of it is decoded:
// decoded, it could be of any size. Range, If-Range and Accept-Encoding are
// left out of the rewritten header, so every answer is whole, sent once and
// uncoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palvexbridge {

class RequestHeader {
 public:
  enum class State { Reading, Whole, Refused };

  RequestHeader(size_t maxBytes, size_t maxLines) : maxBytes_(maxBytes), maxLines_(maxLines) {}

  // Takes bytes of the header from `data`; returns how many it took, which is
  // all of them while it reads on, and up to the blank line's LF once whole.
  size_t Take(std::string_view data);

  State state() const { return state_; }
  // Whether any byte came yet.
  bool Started() const { return bytes_ > 0; }
  // The HTTP status a refused header is answered with.
  int RefusalStatus() const { return refusal_; }
  // The whole header, rewritten: the request line, each field as "name: value"
  // (Content-Length once, with the body length), CR LF after each, a blank line.
  const std::string& Text() const { return text_; }
  // The body's length.
  uint64_t BodyLength() const { return length_.value_or(0); }

 private:
  bool TakeLine(std::string_view line);
  bool TakeField(std::string_view line);
  void Refuse(int status) {
    state_ = State::Refused;
    refusal_ = status;
  }

  const size_t maxBytes_, maxLines_;
  State state_ = State::Reading;
  int refusal_ = 0;
  size_t bytes_ = 0, lines_ = 0;
  std::string line_;  // the line being read, its CR LF not included
  bool cr_ = false;   // the last byte was a CR
  std::string text_;
  std::optional<uint64_t> length_;
};

}  // namespace palvexbridge
