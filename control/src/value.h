// A variant-like argument or result of the control's members: empty (a
// missing optional argument), an integer, a text or a byte array.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace palvexctl {

struct Value {
  enum class Type { Empty, Integer, Text, Bytes };
  Type type = Type::Empty;
  int64_t integer = 0;
  std::string text;
  std::vector<uint8_t> bytes;

  static Value Int(int64_t v) { Value r; r.type = Type::Integer; r.integer = v; return r; }
  static Value Str(std::string v) { Value r; r.type = Type::Text; r.text = std::move(v); return r; }
  static Value Data(std::vector<uint8_t> v) { Value r; r.type = Type::Bytes; r.bytes = std::move(v); return r; }
};

// Outcomes of a call; the numbers are those of the C interface.
enum class Status : int {
  Ok = 0,
  UnknownMember = -1,    // no member with that DISPID or name
  BadArguments = -2,     // wrong number or types of arguments
  Refused = -3,          // the arguments failed the member's checks (its message box shown); nothing sent
  TooLong = -4,          // a text does not fit the request it goes into; nothing sent
  ClientNotReady = -5,   // the capture client is not there to take the request; nothing sent
  Failed = -6,           // the member could not do its work (no image, file not written)
  InvalidHandle = -7,    // C interface only: a null control or result
};

}  // namespace palvexctl
