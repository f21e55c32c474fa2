/*
 * Writes an 8-bit grey image as a BMP file. One packed struct holds the 14-byte file header, the
 * 40-byte info header and a 256-entry grey palette. The pixel rows are laid into one buffer bottom
 * row first, each padded to 4 bytes, and the whole buffer goes to the platform's private-file
 * writer in a single call. The static asserts pin the struct to the format's byte offsets.
 */
#include "bmp_writer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "plat/private_file.h"

namespace kpl {
namespace {

#pragma pack(push, 1)
struct BmpHeaders {
  char magic[2];
  uint32_t fileSize;
  uint16_t reserved1;
  uint16_t reserved2;
  uint32_t pixelOffset;
  uint32_t infoSize;
  int32_t width;
  int32_t height;
  uint16_t planes;
  uint16_t bitsPerPixel;
  uint32_t compression;
  uint32_t imageSize;
  int32_t xPixelsPerMetre;
  int32_t yPixelsPerMetre;
  uint32_t coloursUsed;
  uint32_t coloursImportant;
  uint8_t palette[256][4];
};
#pragma pack(pop)
// 14 header bytes + 40 info bytes + 256 four-byte palette entries = 1078, the offset where the
// pixels start.
static_assert(sizeof(BmpHeaders) == 1078);
static_assert(offsetof(BmpHeaders, pixelOffset) == 10);
static_assert(offsetof(BmpHeaders, infoSize) == 14);
static_assert(offsetof(BmpHeaders, width) == 18);
static_assert(offsetof(BmpHeaders, coloursUsed) == 46);
static_assert(offsetof(BmpHeaders, palette) == 54);

}  // namespace

bool WriteGreyBmp(const std::filesystem::path& path, int32_t width, int32_t height, const uint8_t* pixels) {
  // Rows round up to a multiple of 4 bytes: width 5 gives (5 + 3) & ~3 = 8.
  const uint32_t stride = (static_cast<uint32_t>(width) + 3) & ~3u;
  BmpHeaders headers{};
  headers.magic[0] = 'B';
  headers.magic[1] = 'M';
  // Width 5 and height 2 give 1078 + 8 * 2 = 1094; compression stays 0 (uncompressed) from the
  // zero initialisation.
  headers.fileSize = sizeof(BmpHeaders) + stride * static_cast<uint32_t>(height);
  headers.pixelOffset = sizeof(BmpHeaders);
  headers.infoSize = 40;
  headers.width = width;
  headers.height = height;
  headers.planes = 1;
  headers.bitsPerPixel = 8;
  headers.coloursUsed = 256;
  // Entry i gets blue, green and red all equal to i, so pixel value i shows grey level i; the
  // fourth byte stays zero.
  for (int i = 0; i < 256; ++i)
    for (int c = 0; c < 3; ++c) headers.palette[i][c] = static_cast<uint8_t>(i);

  // A positive height stores the bottom row first.
  std::vector<uint8_t> file(sizeof headers + static_cast<size_t>(stride) * static_cast<size_t>(height), 0);
  std::memcpy(file.data(), &headers, sizeof headers);
  // Source row y lands at file row height-1-y. With height 2, source row 1 goes to offset 1078 and
  // row 0 to 1078 + stride. Padding bytes keep the vector's zeros.
  for (int32_t y = height - 1, at = 0; y >= 0; --y, ++at)
    std::copy(pixels + static_cast<size_t>(y) * width, pixels + static_cast<size_t>(y + 1) * width,
              file.begin() + static_cast<std::ptrdiff_t>(sizeof headers + static_cast<size_t>(at) * stride));
  // True when WritePrivateFile returns a zero or false value.
  return !plat::WritePrivateFile(path, file);
}

}  // namespace kpl
