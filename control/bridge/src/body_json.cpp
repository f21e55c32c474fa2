#include "body_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palvexbridge {
namespace {

// What the counting reckons for what is kept (erring high): a value in its
// container, with the slack of a growing array and, while it grows, its old
// storage beside the new; a string's own record besides its letters; an
// object's entry besides its name's letters; memory is asked for in grants of
// at least kGrant, not for each value.
constexpr size_t kValueBytes = 48;
constexpr size_t kTextBytes = 64;
constexpr size_t kEntryBytes = 128;
constexpr size_t kGrant = 64 * 1024;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A byte of a string that stands for itself: no quote, no escape, no control
// character, no part of a multi-byte sequence.
bool IsPlain(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
void AppendUtf8(std::string* out, uint32_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Reads the text and builds its value as it goes. It never copies a token to
// look at it: a number is converted where it lies, a string is decoded
// straight into the value that keeps it, its room counted before it is
// taken. The stop is asked at least once for each kStopStride bytes read,
// inside a token as between them.
class BoundedReader {
 public:
  BoundedReader(std::string_view text, const BodyLimits& limits)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), limits_(limits) {}

  ParsedBody Read() {
    const bool whole = Asked() && ReadText();
    ParsedBody parsed;
    parsed.end = whole ? ParsedBody::End::Whole : end_state_;
    if (whole) parsed.value = std::move(root_);
    parsed.read = static_cast<size_t>(p_ - begin_);
    return parsed;
  }

 private:
  // An open container; none where it is not built (it lies in, or is, an
  // array too long for any argument).
  struct Frame {
    Json* container;
    bool object;
  };

  // ---- the grammar ----

  bool ReadText() {
    // A byte order mark may begin the text.
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
    if (!ReadValue()) return false;
    // What follows a value: the next of its container, or the container's end.
    for (;;) {
      if (!SkipSpace()) return false;
      if (frames_.empty()) return p_ == end_ || Malformed();
      if (p_ == end_) return Malformed();
      const bool object = frames_.back().object;
      const char c = *p_++;
      if (c == (object ? '}' : ']')) {
        frames_.pop_back();
      } else if (c != ',') {
        return Malformed();
      } else if ((object && !ReadKey()) || !ReadValue()) {
        return false;
      }
    }
  }

  // A value; an object or array is opened, and read on by ReadText.
  bool ReadValue() {
    if (!SkipSpace()) return false;
    if (p_ == end_) return Malformed();
    switch (*p_) {
      case '{':
      case '[': {
        const bool object = *p_++ == '{';
        if (!Open(object)) return false;
        if (!SkipSpace()) return false;
        if (p_ < end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          frames_.pop_back();
          return true;
        }
        return (!object || ReadKey()) && ReadValue();
      }
      case '"': return ReadString(false);
      case 't': return Word("true") && Put(Json(true));
      case 'f': return Word("false") && Put(Json(false));
      case 'n': return Word("null") && Put(Json(nullptr));
      default: return ReadNumber();
    }
  }

  // A member's name and its colon; the value goes under that name.
  bool ReadKey() {
    if (!SkipSpace()) return false;
    if (p_ == end_ || *p_ != '"') return Malformed();
    if (!ReadString(true) || !SkipSpace()) return false;
    return (p_ < end_ && *p_++ == ':') || Malformed();
  }

  bool Word(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return Malformed();
    p_ += word.size();
    return true;
  }

  // A number: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool ReadNumber() {
    const char* first = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;  // a whole part that begins with 0 is 0
    } else if (!Digits()) {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      integer = false;
      if (!Digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integer = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return false;
    }
    if (static_cast<size_t>(p_ - first) > kMaxNumberText) return Malformed();
    std::optional<Json> value = NumberOf(first, p_, integer);
    return value ? Put(std::move(*value)) : Malformed();
  }

  // A run of one digit or more. False when there is none, when the number grows longer
  // than kMaxNumberText, or a stop was asked for.
  bool Digits() {
    if (p_ == end_ || !IsDigit(*p_)) return Malformed();
    const char* first = p_;
    for (;;) {
      const char* limit = std::min(stride_, Ahead(first, kMaxNumberText + 1));
      while (p_ < limit && IsDigit(*p_)) ++p_;
      if (p_ < limit || p_ == end_) return true;
      if (p_ - first > static_cast<ptrdiff_t>(kMaxNumberText)) return Malformed();
      if (!Asked()) return false;
    }
  }

  // The number's value as the JSON library gives it: an integer that fits
  // 64 bits as one (unsigned unless negative), anything else as a double;
  // none when it lies beyond a double's range. Numbers of kMaxNumberText
  // characters at most get here, so the conversion is short.
  static std::optional<Json> NumberOf(const char* first, const char* last, bool integer) {
    if (integer && *first == '-') {
      int64_t n = 0;
      if (const auto [end, ec] = std::from_chars(first, last, n); ec == std::errc() && end == last) return Json(n);
    } else if (integer) {
      uint64_t n = 0;
      if (const auto [end, ec] = std::from_chars(first, last, n); ec == std::errc() && end == last) return Json(n);
    }
    double d = 0;
    const auto [end, ec] = std::from_chars(first, last, d);
    if (ec == std::errc() && end == last) return Json(d);
    if (ec == std::errc::result_out_of_range && Tiny(first, last)) return Json(*first == '-' ? -0.0 : 0.0);
    return std::nullopt;
  }

  // Whether a number beyond a double's range is too small rather than too
  // large: its first significant digit lies below the units.
  static bool Tiny(const char* first, const char* last) {
    const auto run = [&](const char* p) {
      while (p < last && IsDigit(*p)) ++p;
      return p;
    };
    const auto nonzero = [](char c) { return c != '0'; };
    const char* whole = first + (*first == '-' ? 1 : 0);
    const char* p = run(whole);
    const char* wholeEnd = p;
    const char* fraction = p;
    if (p < last && *p == '.') p = run(fraction = p + 1);
    const char* fractionEnd = p;
    bool negative = false;
    long long exponent = 0;
    if (p < last) {  // 'e' or 'E'
      if (*++p == '-' || *p == '+') negative = *p++ == '-';
      for (; p < last; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 1000000LL);
    }
    const char* significant = std::find_if(whole, wholeEnd, nonzero);
    const long long magnitude = significant != wholeEnd
                                    ? wholeEnd - significant - 1
                                    : -(std::find_if(fraction, fractionEnd, nonzero) - fraction) - 1;
    return magnitude + (negative ? -exponent : exponent) < 0;
  }

  // A string (its opening quote at p_): the next value, or with `key` the
  // name of the next member. Its length is found first, so that the room it
  // takes is counted before it is taken, once (the decoded text is never
  // longer than the written); a string that is not kept is only checked.
  bool ReadString(bool key) {
    ++p_;
    const char* first = p_;
    const char* last = StringEnd();
    if (!last) return false;
    std::string text;
    const bool kept = Keeps();
    if (kept) {
      const size_t room = static_cast<size_t>(last - first);
      if (!Charge((key ? kEntryBytes : kValueBytes + kTextBytes) + room)) return false;
      text.reserve(room);
    }
    if (!Decode(last, kept ? &text : nullptr)) return false;
    ++p_;  // the closing quote
    if (key) {
      key_ = std::move(text);
      return true;
    }
    return Put(Json(std::move(text)), true);
  }

  // Where the string that begins at p_ ends (its closing quote), or null when
  // it does not end or a stop was asked for. Leaves p_ where it was.
  const char* StringEnd() {
    const char* p = p_;
    const char* checked = p_;
    for (;;) {
      const char* limit = Ahead(checked, kStopStride);
      while (p < limit && *p != '"') p += *p == '\\' ? 2 : 1;
      if (p < limit) return p;
      if (p >= end_) {
        p_ = end_;
        Malformed();
        return nullptr;
      }
      checked = p;
      if (limits_.stop && limits_.stop()) {
        Fail(ParsedBody::End::Stopped);
        return nullptr;
      }
    }
  }

  // Decodes the string's text up to `last` (its closing quote) into `out`
  // (none: only checks it), as the JSON library would: escapes, UTF-16
  // surrogate pairs, and UTF-8 that is well formed.
  bool Decode(const char* last, std::string* out) {
    while (p_ < last) {
      if (p_ >= stride_ && !Asked()) return false;
      const char* run = p_;
      const char* limit = std::min(last, stride_);
      while (p_ < limit && IsPlain(*p_)) ++p_;
      if (out) out->append(run, static_cast<size_t>(p_ - run));
      if (p_ == limit) continue;
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '\\') {
        if (!Escape(last, out)) return false;
      } else if (b < 0x20) {
        return Malformed();
      } else if (!Utf8(last, out)) {
        return false;
      }
    }
    return true;
  }

  bool Escape(const char* last, std::string* out) {
    ++p_;
    if (p_ >= last) return Malformed();
    const char c = *p_++;
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t code = 0;
        if (!Hex4(last, &code)) return Malformed();
        if (code >= 0xDC00 && code <= 0xDFFF) return Malformed();  // a low surrogate alone
        if (code >= 0xD800 && code <= 0xDBFF) {
          uint32_t low = 0;
          if (last - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return Malformed();
          p_ += 2;
          if (!Hex4(last, &low) || low < 0xDC00 || low > 0xDFFF) return Malformed();
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) AppendUtf8(out, code);
        return true;
      }
      default: return Malformed();
    }
    if (out) out->push_back(plain);
    return true;
  }

  bool Hex4(const char* last, uint32_t* code) {
    if (last - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const int v = HexValue(*p_++);
      if (v < 0) return false;
      *code = (*code << 4) | static_cast<uint32_t>(v);
    }
    return true;
  }

  // One multi-byte UTF-8 sequence, well formed (no overlong form, no
  // surrogate, nothing past U+10FFFF).
  bool Utf8(const char* last, std::string* out) {
    const auto b = static_cast<unsigned char>(*p_);
    int more;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return Malformed();
    }
    if (last - p_ <= more) return Malformed();
    for (int i = 1; i <= more; ++i) {
      const auto c = static_cast<unsigned char>(p_[i]);
      if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return Malformed();
    }
    if (out) out->append(p_, static_cast<size_t>(more + 1));
    p_ += more + 1;
    return true;
  }

  bool SkipSpace() {
    for (;;) {
      const char* limit = std::min(end_, stride_);
      while (p_ < limit && IsSpace(*p_)) ++p_;
      if (p_ < limit || p_ == end_) return true;
      if (!Asked()) return false;
    }
  }

  // ---- the stop and the memory ----

  // `count` bytes on from `from`, or the text's end where that comes first.
  const char* Ahead(const char* from, size_t count) const {
    return from + std::min(count, static_cast<size_t>(end_ - from));
  }
  // Asks whether to stop; the next question comes kStopStride bytes on.
  bool Asked() {
    stride_ = Ahead(p_, kStopStride);
    if (limits_.stop && limits_.stop()) return Fail(ParsedBody::End::Stopped);
    return true;
  }
  bool Fail(ParsedBody::End end) {
    end_state_ = end;
    return false;
  }
  bool Malformed() { return Fail(ParsedBody::End::Malformed); }
  bool Charge(size_t bytes) {
    used_ += bytes;
    if (!limits_.take || used_ <= granted_) return true;
    const size_t more = std::max(used_ - granted_, kGrant);
    if (!limits_.take(more)) return Fail(ParsedBody::End::OutOfMemory);
    granted_ += more;
    return true;
  }

  // ---- building ----

  // Whether the next value is kept: its container is built, and is no array
  // already as long as any argument may be.
  bool Keeps() const {
    if (frames_.empty()) return true;
    const Frame& top = frames_.back();
    return top.container && (top.object || top.container->size() < kMaxByteArray);
  }
  // Makes the next value's place (the member of the last name, or the
  // array's next element); null where it is not kept. An array that grows
  // past any argument is dropped here, for an empty object.
  Json* Place() {
    if (frames_.empty()) return &root_;
    Frame& top = frames_.back();
    if (!top.container) return nullptr;
    if (top.object) return &(*top.container)[std::move(key_)];
    if (top.container->size() >= kMaxByteArray) {
      *top.container = Json::object();
      top.container = nullptr;
      return nullptr;
    }
    top.container->push_back(nullptr);
    return &top.container->back();
  }
  // The next value; `counted` when its room was counted before it was read.
  bool Put(Json value, bool counted = false) {
    if (frames_.size() > static_cast<size_t>(kMaxJsonDepth)) return Malformed();
    if (!counted && Keeps() && !Charge(kValueBytes)) return false;
    if (Json* place = Place()) *place = std::move(value);
    return true;
  }
  // A container's pointer stays good while it is open: nothing is added to
  // the container around it until it closes.
  bool Open(bool object) {
    if (frames_.size() > static_cast<size_t>(kMaxJsonDepth)) return Malformed();
    if (Keeps() && !Charge(kValueBytes)) return false;
    Json* place = Place();
    if (place) *place = object ? Json::object() : Json::array();
    frames_.push_back({place, object});
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const char* stride_ = nullptr;  // where the stop is asked next
  const BodyLimits& limits_;
  Json root_;
  std::vector<Frame> frames_;
  std::string key_;
  size_t used_ = 0, granted_ = 0;
  ParsedBody::End end_state_ = ParsedBody::End::Malformed;
};

}  // namespace

ParsedBody ParseBody(std::string_view text, const BodyLimits& limits) { return BoundedReader(text, limits).Read(); }

}  // namespace palvexbridge
