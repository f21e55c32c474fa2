#include "body_json.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace palvexbridge {
namespace {

// What the counting reckons (erring high): a value in its container, with
// the slack of a growing array; an object's entry besides its key; memory is
// asked for in grants of at least kGrant, not for each value.
constexpr size_t kValueBytes = 32;
constexpr size_t kEntryBytes = 96;
constexpr size_t kGrant = 64 * 1024;

// The reader's events (nlohmann's SAX interface), building the value.
class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit BoundedBuilder(const BodyLimits& limits) : limits_(limits) {}

  bool null() { return Put(Json(nullptr)); }
  bool boolean(bool b) { return Put(Json(b)); }
  bool number_integer(number_integer_t n) { return Put(Json(n)); }
  bool number_unsigned(number_unsigned_t n) { return Put(Json(n)); }
  bool number_float(number_float_t n, const string_t&) { return Put(Json(n)); }
  bool string(string_t& s) {
    // A string kept keeps the reader's buffer, grown by doubling.
    const size_t size = s.size();
    return Token(size) && Put(Json(std::move(s)), 2 * size);
  }
  bool binary(binary_t&) { return Fail(ParsedBody::End::Malformed); }  // JSON text has none
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool key(string_t& k) {
    if (!Going() || !Token(k.size()) || !Charge(kEntryBytes + 2 * k.size())) return false;
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return Fail(ParsedBody::End::Malformed);
  }

  ParsedBody Result(bool whole) {
    ParsedBody parsed;
    parsed.end = whole ? ParsedBody::End::Whole : end_;
    if (whole) parsed.value = std::move(root_);
    return parsed;
  }

 private:
  // An open container; none where it is not built (it lies in, or is, an
  // array too long for any argument).
  struct Frame {
    Json* container;
  };

  bool Fail(ParsedBody::End end) {
    end_ = end;
    return false;
  }
  bool Going() {
    if (limits_.stop && limits_.stop->load(std::memory_order_relaxed)) return Fail(ParsedBody::End::Stopped);
    return true;
  }
  bool Charge(size_t bytes) {
    used_ += bytes;
    if (!limits_.take || used_ <= granted_) return true;
    const size_t more = std::max(used_ - granted_, kGrant);
    if (!limits_.take(more)) return Fail(ParsedBody::End::OutOfMemory);
    granted_ += more;
    return true;
  }
  // The reader holds the longest text token so far twice (as read and as
  // decoded), each in a buffer grown by doubling.
  bool Token(size_t size) {
    if (size <= longestToken_) return true;
    const size_t more = 4 * (size - longestToken_);
    longestToken_ = size;
    return Charge(more);
  }
  // Where the next value goes; null where it is not built.
  Json* Slot() {
    if (frames_.empty()) return &root_;
    Json* c = frames_.back().container;
    if (!c) return nullptr;
    if (c->is_object()) return &(*c)[key_];
    if (c->size() >= kMaxByteArray) {
      *c = Json::object();
      frames_.back().container = nullptr;
      return nullptr;
    }
    c->push_back(nullptr);
    return &c->back();
  }
  bool Put(Json value, size_t extra = 0) {
    if (!Going()) return false;
    if (frames_.size() > static_cast<size_t>(kMaxJsonDepth)) return Fail(ParsedBody::End::Malformed);
    if (!Charge(kValueBytes + extra)) return false;
    if (Json* slot = Slot()) *slot = std::move(value);
    return true;
  }
  // A container's pointer stays good while it is open: nothing is added to
  // the container around it until it closes.
  bool Open(Json empty) {
    if (!Going()) return false;
    if (frames_.size() > static_cast<size_t>(kMaxJsonDepth)) return Fail(ParsedBody::End::Malformed);
    if (!Charge(kValueBytes)) return false;
    Json* slot = Slot();
    if (slot) *slot = std::move(empty);
    frames_.push_back({slot});
    return true;
  }
  bool Close() {
    if (!Going()) return false;
    frames_.pop_back();
    return true;
  }

  const BodyLimits& limits_;
  Json root_;
  std::vector<Frame> frames_;
  string_t key_;
  size_t used_ = 0, granted_ = 0, longestToken_ = 0;
  ParsedBody::End end_ = ParsedBody::End::Malformed;
};

}  // namespace

ParsedBody ParseBody(std::string_view text, const BodyLimits& limits) {
  BoundedBuilder builder(limits);
  const bool whole = Json::sax_parse(text.begin(), text.end(), &builder);
  return builder.Result(whole);
}

}  // namespace palvexbridge
