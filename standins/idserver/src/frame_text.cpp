/*
 * Sorts a received text frame by its start: empty text is a confirmation, "L||||" or "R||||"
 * begins a template header, "A||||" an identification header, and anything else is left as the
 * request. A header's fields are checked before its numbers are trusted, and the broker's
 * four-field form also sets the minutia kind and count.
 */
#include "frame_text.h"

#include <vector>

#include "fields.h"

namespace idserver {
namespace {

// Only 1 to 7 plain decimal digits pass, so v stays below 10^7 and cannot overflow; a sign, a
// space or an empty field gives nullopt. For example, "0512" gives 512, and "1025" against a max
// of 1024 gives nullopt.
std::optional<long> Number(const std::string& s, long max) {
  if (s.empty() || s.size() > 7) return std::nullopt;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<FrameText> ClassifyFrame(const std::string& text) {
  FrameText f;
  if (text.empty()) {
    f.type = FrameText::Confirmation;
    return f;
  }
  const bool header = text.rfind("L||||", 0) == 0 || text.rfind("R||||", 0) == 0;
  const bool ident = text.rfind("A||||", 0) == 0;
  if (!header && !ident) return f;  // a request

  std::vector<std::string> fields = SplitFields(text);
  // Client: [L|R, size, 1] and [A, size, location]; broker: one more field, the count.
  if (fields.size() != 3 && fields.size() != 4) return std::nullopt;
  auto size = Number(fields[1], kMaxTemplateBytes);
  if (!size || *size == 0) return std::nullopt;
  f.type = header ? FrameText::TemplateHeader : FrameText::IdentificationHeader;
  f.side = text[0];
  f.size = static_cast<size_t>(*size);
  if (fields.size() == 4) {
    auto count = Number(fields[2], kMaxMinutiae);
    // Each minutia takes 6 bytes, so a count of 60 needs a size of at least 360: a count of 60
    // with a size of 300 is refused.
    if (!count || static_cast<size_t>(*count) * 6 > f.size) return std::nullopt;
    f.kind = TemplateKind::Minutia;
    f.count = static_cast<int32_t>(*count);
  }
  return f;
}

}  // namespace idserver
