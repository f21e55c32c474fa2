// The control's values in the page's JSON. A script's arguments are turned
// into the types the member declares, as an automation call converts them: a
// number where a text is wanted becomes its decimal text, a decimal text where
// an integer is wanted becomes that integer; anything else is a type error.
// Byte arrays travel as arrays of numbers 0..255.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch_table.h"
#include "value.h"

namespace palvexbridge {

using Json = nlohmann::json;

// The most elements a byte array may have.
inline constexpr size_t kMaxByteArray = 1 << 16;

// The member's arguments, or nothing with the reason in `error`.
std::optional<std::vector<palvexctl::Value>> ArgumentsFromJson(const palvexctl::Member& member, const Json& args,
                                                               std::string* error);
// A member's result as the page receives it (null for none).
Json ResultToJson(const palvexctl::Member& member, const palvexctl::Value& result);
// The name of a call's outcome in the page's answers ("ok", "refused", ...).
std::string_view StatusName(palvexctl::Status status);
// JSON text of `value`. The control's texts are 8-bit: a byte that is not
// UTF-8 becomes U+FFFD instead of failing the answer.
std::string Dump(const Json& value);
// The dispatch table and the event names, for the page's script.
Json MembersJson();
Json EventsJson();

}  // namespace palvexbridge
