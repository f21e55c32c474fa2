// Numbers read from settings and scripts the way C's atoi reads them.
#pragma once

#include <cstddef>
#include <string_view>

namespace clientparts {

// The leading decimal number of `text`: blanks (space, tab), an optional sign,
// then digits; whatever follows is ignored. Its size saturates at INT_MAX
// instead of overflowing. `used` receives the characters taken, 0 when no
// digit was found (the answer is then 0).
long long LeadingNumber(std::string_view text, std::size_t* used = nullptr);

}  // namespace clientparts
