/*
 * Places images and template texts in blocks shared with another process, touching shared bytes
 * only through the plat::shared helpers. An image is stored as bottom-up 24-bit rows, each padded
 * to a multiple of four bytes; PublishImage writes the pixels before the sides, and PublishedImage
 * checks the sides against the block's size before CopyPublishedRows uses them. Templates sit in
 * fixed left and right areas, each with its own size field.
 */
#include "serverlink/layouts.h"

#include <algorithm>
#include <vector>

#include "plat/shared_access.h"

namespace serverlink {

namespace shared = plat::shared;

int ExpandGreyToRgbRows(uint8_t* dest, size_t destSize, const uint8_t* grey, int width, int height) {
  if (!dest || !grey || width <= 0 || height <= 0) return -1;
  const size_t row = 3 * static_cast<size_t>(width);
  // Width 5 gives a 15-byte row, 1 byte of padding and a 16-byte stride; the padding bytes are not
  // written.
  const size_t padding = (4 - row % 4) % 4, stride = row + padding;
  // Dividing instead of multiplying keeps stride times height from overflowing.
  if (stride > destSize / static_cast<size_t>(height)) return -1;
  // Each row is made here and copied in whole.
  std::vector<uint8_t> rgb(row);
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = grey + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) rgb[3 * x] = rgb[3 * x + 1] = rgb[3 * x + 2] = src[x];
    // Grey row y lands at row height - 1 - y, so the first grey row ends up last.
    shared::CopyIn(dest + static_cast<size_t>(height - 1 - y) * stride, rgb.data(), row);
  }
  return static_cast<int>(padding);
}

bool PublishImage(ControlImageBlock& block, const uint8_t* grey, int width, int height) {
  const int padding = ExpandGreyToRgbRows(block.pixels, sizeof block.pixels, grey, width, height);
  if (padding < 0) return false;
  shared::Write(&block.width, width);
  shared::Write(&block.height, height);
  shared::Write(&block.rowPadding, padding);
  // This fits an int because the pixel area already accepted stride times height bytes.
  shared::Write(&block.byteSize, (3 * width + padding) * height);
  return true;
}

std::optional<ImageSides> PublishedImage(const ControlImageBlock& block) {
  // A zero first pixel byte counts as nothing published.
  if (shared::Read(&block.pixels[0]) == 0) return std::nullopt;
  // The sides are bounded by the area first, so that no product below overflows.
  constexpr int64_t kArea = static_cast<int64_t>(kImagePixelBytes);
  const int64_t width = shared::Read(&block.width), height = shared::Read(&block.height);
  const int64_t padding = shared::Read(&block.rowPadding);
  if (width <= 0 || height <= 0 || width > kArea / 3 || height > kArea ||
      padding != RgbRowPadding(static_cast<int>(width)))
    return std::nullopt;
  const int64_t stride = 3 * width + padding;
  // byteSize must agree exactly with the sides, so sides that disagree with the size written for
  // them are refused.
  if (stride * height > kArea || shared::Read(&block.byteSize) != stride * height) return std::nullopt;
  return ImageSides{static_cast<int>(width), static_cast<int>(height)};
}

// The sides must come from PublishedImage; rows are flipped back so the top row lands at to, each
// destination row pitch bytes after the one before.
void CopyPublishedRows(const ControlImageBlock& block, ImageSides sides, uint8_t* to, size_t pitch) {
  const size_t row = 3 * static_cast<size_t>(sides.width);
  const size_t stride = row + static_cast<size_t>(RgbRowPadding(sides.width));
  for (size_t r = 0; r < static_cast<size_t>(sides.height); ++r)
    shared::CopyOut(to + (static_cast<size_t>(sides.height) - 1 - r) * pitch, block.pixels + r * stride, row);
}

bool PutTemplateText(ControlDataBlock& block, bool left, std::string_view text) {
  char area[sizeof block.leftData] = {};
  // Text longer than the area is refused with nothing written; shorter text is followed by zeros
  // up to the area's end.
  if (text.size() > sizeof area) return false;
  std::copy_n(text.data(), text.size(), area);
  shared::CopyIn(left ? block.leftData : block.rightData, area, sizeof area);
  shared::Write(left ? &block.leftSize : &block.rightSize, static_cast<int32_t>(text.size()));
  return true;
}

std::string TemplateText(const ControlDataBlock& block, bool left) {
  const int32_t area = static_cast<int32_t>(sizeof block.leftData);
  // A stored size outside 0 to the area's length is clamped into that range.
  const int32_t size = std::clamp<int32_t>(shared::Read(left ? &block.leftSize : &block.rightSize), 0, area);
  std::string text(static_cast<size_t>(size), '\0');
  shared::CopyOut(text.data(), left ? block.leftData : block.rightData, text.size());
  return text;
}

void ClearTemplate(ControlDataBlock& block, bool left) {
  shared::Fill(left ? block.leftData : block.rightData, 0, sizeof block.leftData);
  shared::Write(left ? &block.leftSize : &block.rightSize, 0);
}

}  // namespace serverlink
