// Text frames of the TCP route: the scrambled text's length as six characters
// ("%6d", in clear) followed by the text scrambled under the session key.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "serverlink/aracrypt.h"

namespace serverlink {

inline constexpr size_t kFrameHeaderSize = 6;
inline constexpr size_t kGreetingSize = 100;  // greeting and reply: at most 100 bytes
inline constexpr size_t kMaxFrameText = 999999;

// The frame of `text` (which holds no NUL) under `key`.
std::string BuildFrame(ARACrypt& crypt, std::string_view key, std::string_view text);

// The length in a received frame header: blanks then decimal digits, exactly
// six characters; nullopt for anything else.
std::optional<size_t> ParseFrameHeader(std::string_view header);

// The text of a received greeting or reply (up to its first NUL, at most 100
// bytes), unscrambled under `key`.
std::string UnscrambleText(ARACrypt& crypt, std::string_view key, const char* data, size_t size);

}  // namespace serverlink
