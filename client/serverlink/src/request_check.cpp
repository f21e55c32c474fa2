/*
 * Applies the request limits in order, text first, so a plain Request is never checked for
 * templates or location.
 */
#include "request_check.h"

#include "serverlink/requests.h"

namespace serverlink {

LinkFailure CheckRequest(const ExchangeRequest& r, size_t textCapacity) {
  if (r.text.size() > textCapacity || r.text.find('\0') != std::string::npos) return LinkFailure::BadRequest;
  if (r.kind == ExchangeKind::Request) return LinkFailure::None;
  // Every kind other than Request is held to the template limit on both sides.
  if (r.left.size() > kMaxTemplateBytes || r.right.size() > kMaxTemplateBytes) return LinkFailure::BadRequest;
  if (r.kind == ExchangeKind::Identification && (r.left.empty() || !IsValidField(r.location)))
    return LinkFailure::BadRequest;
  return LinkFailure::None;
}

}  // namespace serverlink
