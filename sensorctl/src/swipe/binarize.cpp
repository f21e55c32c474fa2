/*
 * Turns a capture of `lines` rows of `width` bytes into a grey image through the library's
 * binarized bitmap, which is read as three bytes per pixel.
 */
#include "swipe/binarize.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sensorimage.h"
#include "zynTANDEM_Sensor.h"

namespace swipe {

void BinarizeImage(const uint8_t* image, int lines, int width, uint8_t* out) {
  constexpr size_t kOutBytes = SENSOR_IMAGE_WIDTH * SENSOR_IMAGE_HEIGHT;
  if (!out) return;
  // The output is whitened first, so every early return leaves a white image.
  std::memset(out, 255, kOutBytes);
  if (!image || lines <= 0 || width <= 0 || lines > 4096 || width > 4096) return;
  SwipeCaptureRecord record{};
  record.version = 1;
  record.image = const_cast<uint8_t*>(image);
  record.lineCount = static_cast<uint32_t>(lines);
  record.lineWidth = static_cast<uint32_t>(width);
  record.request = 508;
  ZynBitmap* bitmap = nullptr;
  if (zynCreateBinarizedBitmap(&record, &bitmap) != ZYN_SUCCESS || !bitmap) return;
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(lines);
  std::vector<uint8_t> grey(w * h);
  if (bitmap->bits && bitmap->width == width && bitmap->height == lines) {
    for (size_t r = 0; r < h; ++r) {
      const uint8_t* row = bitmap->bits + r * 3 * w;
      for (size_t c = 0; c < w; ++c) {
        const uint8_t* p = row + 3 * c;  // blue, green, red
        // The weights add to 1024, so white stays at 255.
        grey[r * w + c] = static_cast<uint8_t>((306 * p[2] + 601 * p[1] + 117 * p[0]) / 1024);
      }
    }
  }
  zynDeleteBitmap(bitmap);
  // At most the output size is copied, so a smaller capture leaves the rest white.
  std::memcpy(out, grey.data(), std::min(kOutBytes, grey.size()));
}

}  // namespace swipe
