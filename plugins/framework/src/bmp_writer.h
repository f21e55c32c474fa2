// The scanner's BMP file: 8-bit grey with a 256-entry palette.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kpl {

// Writes width x height pixels (row 0 at the top) as an uncompressed 8-bit BMP
// with a grey palette; rows padded to 4 bytes. False when the file cannot be
// written.
bool WriteGreyBmp(const std::filesystem::path& path, int32_t width, int32_t height, const uint8_t* pixels);

}  // namespace kpl
