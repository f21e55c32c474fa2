/*
 * Looks a resource up by number and type in a one-entry table over the generated JPEG bytes; types
 * must match in length and compare without regard to case.
 */
#include "resources.h"

#include <strings.h>

namespace palvexctl {

std::optional<std::span<const uint8_t>> FindResource(int id, std::string_view type) {
  struct Resource {
    int id;
    std::string_view type;
    std::span<const uint8_t> bytes;
  };
  const Resource table[] = {{kPictureResource, kPictureResourceType, {kPictureJpeg, kPictureJpegSize}}};
  for (const Resource& r : table)
    if (r.id == id && r.type.size() == type.size() &&
        strncasecmp(r.type.data(), type.data(), type.size()) == 0)
      return r.bytes;
  return std::nullopt;
}

}  // namespace palvexctl
