/*
 * Turns a page's JSON arguments into the control's typed values, turns results back into JSON, and
 * describes the dispatch table and events for the page's script. ArgumentsFromJson picks each
 * argument's declared type, or text for a property, and hands it to Convert. Convert relies on
 * IntegerOf, TextOf and BytesOf, and a value none of them accepts fails the whole call with a
 * message naming the argument's position and type. ResultToJson, StatusName, MembersJson and
 * EventsJson go the other way, naming types and outcomes as the page sees them.
 */
#include "json_values.h"

#include <charconv>
#include <limits>

namespace palvexbridge {
namespace {

using palvexctl::ArgType;
using palvexctl::Value;

// Booleans become 1 or 0. An unsigned number above the int64 maximum is refused rather than
// wrapped.
std::optional<int64_t> IntegerOf(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Floats are taken only when whole and within ±9e15, where a double holds every integer
    // exactly: 3.0 gives 3, while 3.5 and 1e16 give nothing.
    if (d >= -9.0e15 && d <= 9.0e15 && d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    int64_t n = 0;
    // A leading '+' is skipped because from_chars does not accept one, so "+42" gives 42. "", "+",
    // " 5" and "12a" fail, since at least one character must be read and the whole text consumed.
    const char* first = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(first, s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size() && first != end) return n;
  }
  return std::nullopt;
}

std::optional<std::string> TextOf(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Floats are never turned into text; only integers and booleans are, so true becomes "1".
  if (v.is_number_integer() || v.is_boolean()) {
    if (const auto n = IntegerOf(v)) return std::to_string(*n);
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> BytesOf(const Json& v) {
  // An array longer than kMaxByteArray is refused before any element is read. Each element must be
  // a JSON integer 0..255, so [256] and [1.0] both fail.
  if (!v.is_array() || v.size() > kMaxByteArray) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(v.size());
  for (const Json& b : v) {
    if (!b.is_number_integer()) return std::nullopt;
    const int64_t n = b.get<int64_t>();
    if (n < 0 || n > 255) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(n));
  }
  return bytes;
}

std::optional<Value> Convert(ArgType type, const Json& v) {
  switch (type) {
    case ArgType::Text:
      if (auto t = TextOf(v)) return Value::Str(std::move(*t));
      return std::nullopt;
    case ArgType::Integer:
      if (auto n = IntegerOf(v)) return Value::Int(*n);
      return std::nullopt;
    case ArgType::Bytes:
      if (auto b = BytesOf(v)) return Value::Data(std::move(*b));
      return std::nullopt;
    case ArgType::Any:
      // For Any, objects and anything IntegerOf rejects fail; booleans and whole floats end up as
      // integers.
      if (v.is_null()) return Value{};
      if (v.is_string()) return Value::Str(v.get<std::string>());
      if (v.is_array()) {
        if (auto b = BytesOf(v)) return Value::Data(std::move(*b));
        return std::nullopt;
      }
      if (auto n = IntegerOf(v)) return Value::Int(*n);
      return std::nullopt;
  }
  return std::nullopt;
}

std::string_view TypeName(ArgType t) {
  switch (t) {
    case ArgType::Text: return "text";
    case ArgType::Integer: return "integer";
    case ArgType::Any: return "any";
    case ArgType::Bytes: return "bytes";
  }
  return "";
}

std::string_view ResultName(palvexctl::ResultType t) {
  switch (t) {
    case palvexctl::ResultType::None: return "none";
    case palvexctl::ResultType::Text: return "text";
    case palvexctl::ResultType::Short: return "short";
    case palvexctl::ResultType::Bool: return "bool";
    case palvexctl::ResultType::Bytes: return "bytes";
  }
  return "";
}

}  // namespace

std::optional<std::vector<Value>> ArgumentsFromJson(const palvexctl::Member& member, const Json& args,
                                                    std::string* error) {
  // A missing or null "args" means no arguments. The count is checked only as an upper bound, so
  // passing fewer than declared is not an error here.
  if (args.is_null()) return std::vector<Value>{};
  if (!args.is_array()) {
    *error = "\"args\" must be an array";
    return std::nullopt;
  }
  // A property takes nothing (read) or one text (write).
  const bool property = member.kind == palvexctl::MemberKind::Property;
  // A property takes at most one argument, converted as text whatever member.args declares.
  const size_t most = property ? 1 : member.args.size();
  if (args.size() > most) {
    *error = std::string(member.name) + " takes at most " + std::to_string(most) + " argument(s)";
    return std::nullopt;
  }
  std::vector<Value> values;
  for (size_t i = 0; i < args.size(); ++i) {
    const ArgType type = property ? ArgType::Text : member.args[i];
    std::optional<Value> v = Convert(type, args[i]);
    if (!v) {
      *error = "argument " + std::to_string(i + 1) + " of " + std::string(member.name) + " must be " +
               std::string(TypeName(type));
      return std::nullopt;
    }
    values.push_back(std::move(*v));
  }
  return values;
}

Json ResultToJson(const palvexctl::Member& member, const Value& result) {
  switch (result.type) {
    case Value::Type::Empty: return nullptr;
    case Value::Type::Integer:
      // A Bool result arrives as an integer, so any nonzero value becomes true.
      if (member.result == palvexctl::ResultType::Bool) return result.integer != 0;
      return result.integer;
    case Value::Type::Text: return result.text;
    case Value::Type::Bytes: return result.bytes;
  }
  return nullptr;
}

std::string_view StatusName(palvexctl::Status status) {
  using palvexctl::Status;
  switch (status) {
    case Status::Ok: return "ok";
    case Status::UnknownMember: return "unknown-member";
    case Status::BadArguments: return "bad-arguments";
    case Status::Refused: return "refused";
    case Status::TooLong: return "too-long";
    case Status::ClientNotReady: return "client-not-ready";
    case Status::Failed: return "failed";
    case Status::InvalidHandle: return "invalid-handle";
  }
  return "failed";
}

// An indent of -1 gives compact text on one line.
std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json MembersJson() {
  Json members = Json::array();
  for (const palvexctl::Member& m : palvexctl::Members()) {
    Json args = Json::array();
    for (ArgType t : m.args) args.push_back(TypeName(t));
    members.push_back({{"dispid", m.dispid},
                       {"name", m.name},
                       {"kind", m.kind == palvexctl::MemberKind::Property ? "property" : "method"},
                       {"args", args},
                       {"result", ResultName(m.result)}});
  }
  return members;
}

Json EventsJson() {
  Json events = Json::array();
  // Event ids are taken as the contiguous range from SendResult to OnError, each named by
  // EventName.
  for (int id = static_cast<int>(palvexctl::Event::SendResult); id <= static_cast<int>(palvexctl::Event::OnError); ++id)
    events.push_back({{"dispid", id}, {"name", palvexctl::EventName(static_cast<palvexctl::Event>(id))}});
  return events;
}

}  // namespace palvexbridge
