// A page's request body read as JSON within bounds, by a reader that builds
// the value as it goes: nothing nested deeper than kMaxJsonDepth levels; no
// array of more elements than any argument of the control may have (such an
// array is kept as an empty object, which no argument takes, and its elements
// are read but not kept); no number longer than kMaxNumberText characters.
// Every byte the reading holds is counted before it is held, whatever the
// token: a token's text is never copied to be looked at, and a string is
// decoded straight into the room that keeps it. The reading gives up at once
// when no more memory may be had, and asks whether to stop at least once for
// each kStopStride bytes it reads, inside a token as between tokens, so that
// neither a body's size nor its shape keeps a stop waiting.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "json_values.h"

namespace palvexbridge {

// Deepest nesting a page's call may have: {"member": ..., "args": [[bytes]]}
// needs three levels; a little room is left.
inline constexpr int kMaxJsonDepth = 8;
// The longest number: far more than any value the control takes has, so that
// its conversion is short whatever a body holds.
inline constexpr size_t kMaxNumberText = 4096;

struct BodyLimits {
  // Counts more bytes of memory the reading takes; false when no more may be
  // had. None: nothing is counted.
  std::function<bool(size_t)> take;
  // Asked as the reading goes; once it answers true, the reading ends.
  // None: the reading runs to its end.
  std::function<bool()> stop;
};

// The most text read between two questions whether to stop.
inline constexpr size_t kStopStride = 64 * 1024;

struct ParsedBody {
  enum class End { Whole, Malformed, OutOfMemory, Stopped } end = End::Malformed;
  Json value;       // when Whole
  size_t read = 0;  // bytes of the text read when it ended
};

ParsedBody ParseBody(std::string_view text, const BodyLimits& limits);

}  // namespace palvexbridge
