// What both routes refuse before any traffic: a text that would not fit or
// holds a NUL, templates larger than the 1024-byte areas, an identification
// without a capture or with a location that holds "|".
#pragma once

#include <cstddef>

#include "serverlink/exchange.h"

namespace serverlink {

inline constexpr size_t kMaxTemplateBytes = 1024;

LinkFailure CheckRequest(const ExchangeRequest& request, size_t textCapacity);

}  // namespace serverlink
