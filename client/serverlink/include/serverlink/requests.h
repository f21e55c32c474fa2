// Request and header texts of the identification-server protocol. Fields are
// separated by "||||". A field that holds "|" or a NUL, or a text that would
// not fit the caller's capacity, is refused: nothing is ever cut silently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace serverlink {

inline constexpr std::string_view kSeparator = "||||";

enum class RequestError { None, TooLong, BadField };

struct RequestText {
  RequestError error = RequestError::None;
  std::string text;
  explicit operator bool() const { return error == RequestError::None; }
};

// "VI||||ID": is the ID registered (answer: the finger numbers, or "-1").
RequestText CheckIdRequest(std::string_view id, size_t capacity);
// "E" or "U" + "||||ID||||PL.jpg<>left||||PR.jpg<>right".
RequestText EnrolRequest(char operation, std::string_view id, std::string_view prefix, int leftFinger,
                         int rightFinger, size_t capacity);
// "I||||PL.jpg<>2<>3<>500||||PR.jpg<>2<>3<>500".
RequestText IdentifyRequest(std::string_view prefix, size_t capacity);
// "V||||ID||||PL.jpg<>2<>3<>500||||PR.jpg<>2<>3<>500".
RequestText VerifyRequest(std::string_view id, std::string_view prefix, size_t capacity);
RequestText DeleteRequest(std::string_view id, size_t capacity);                        // "D||||ID"
RequestText ChangeRequest(std::string_view oldId, std::string_view newId, size_t capacity);  // "C||||old||||new"
RequestText CacheRequest();                                                              // "CACHE||||CACHE"
// The LOCAL identification request: "I||||" + location + "L.jpg<>2<>3<>500||||blank".
RequestText LocalIdentifyRequest(std::string_view location, size_t capacity);

// Template header: "L||||size||||1", with the minutia count "L||||size||||count||||1".
std::string TemplateHeader(char side, uint32_t size, int32_t count, bool withCount);
// Identification header: "A||||size||||location", with the count "A||||size||||count||||location".
std::string IdentificationHeader(uint32_t size, int32_t count, std::string_view location, bool withCount);

// True when `field` may stand between separators.
bool IsValidField(std::string_view field);

}  // namespace serverlink
