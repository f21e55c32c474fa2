// What a received text frame is: an empty confirmation frame, a template
// header ("L"/"R", followed by raw bytes), an identification header ("A",
// followed by the capture bytes and answered at once) or the request itself.
// The callers' header forms tell the template kind: the device broker's carry
// one more field, the minutia count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "template_kind.h"

namespace idserver {

inline constexpr size_t kMaxTemplateBytes = 1024;
inline constexpr int32_t kMaxMinutiae = 60;

struct FrameText {
  enum Type { Confirmation, TemplateHeader, IdentificationHeader, Request } type = Request;
  char side = 0;            // 'L' or 'R' for a template header
  size_t size = 0;          // raw bytes that follow a header
  TemplateKind kind = TemplateKind::Engine;
  int32_t count = 0;        // minutia count of the broker's headers
};

// nullopt for a header whose numbers are malformed or out of range.
std::optional<FrameText> ClassifyFrame(const std::string& text);

}  // namespace idserver
