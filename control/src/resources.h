// The control's resources, found by number and type as the resource section
// of a Windows module gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace palvexctl {

// The control's picture: shown before the first capture and in design mode.
inline constexpr int kPictureResource = 215;
inline constexpr char kPictureResourceType[] = "JPG";

// The bytes of resource `id` of that type (type names without regard to case);
// nothing when the control has no such resource.
std::optional<std::span<const uint8_t>> FindResource(int id, std::string_view type);

// Generated at build time.
extern const uint8_t kPictureJpeg[];
extern const size_t kPictureJpegSize;

}  // namespace palvexctl
