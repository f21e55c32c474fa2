// Zhang-Suen thinning: peels boundary pixels in two alternating sub-passes until
// only a one-pixel-wide, 8-connected skeleton is left.
#include "stages.h"

namespace fpsynth {

void Thin(std::vector<uint8_t>& image, int width, int height) {
  // The frame is cleared so every neighbour look-up stays inside the image.
  for (int x = 0; x < width; ++x) image[x] = image[static_cast<size_t>(height - 1) * width + x] = 0;
  for (int y = 0; y < height; ++y) image[static_cast<size_t>(y) * width] = image[static_cast<size_t>(y) * width + width - 1] = 0;
  std::vector<size_t> live, peel;
  for (size_t i = 0; i < image.size(); ++i)
    if (image[i]) live.push_back(i);
  bool changed = true;
  while (changed) {
    changed = false;
    for (int sub = 0; sub < 2; ++sub) {
      peel.clear();
      for (size_t i : live) {
        // Neighbours clockwise from north.
        const uint8_t p[8] = {image[i - width], image[i - width + 1], image[i + 1], image[i + width + 1],
                              image[i + width], image[i + width - 1], image[i - 1], image[i - width - 1]};
        int count = 0, transitions = 0;
        for (int k = 0; k < 8; ++k) {
          count += p[k];
          transitions += !p[k] && p[(k + 1) & 7];
        }
        if (count < 2 || count > 6 || transitions != 1) continue;
        const bool remove = sub == 0 ? !(p[0] && p[2] && p[4]) && !(p[2] && p[4] && p[6])
                                     : !(p[0] && p[2] && p[6]) && !(p[0] && p[4] && p[6]);
        if (remove) peel.push_back(i);
      }
      for (size_t i : peel) image[i] = 0;
      if (!peel.empty()) {
        changed = true;
        std::erase_if(live, [&](size_t i) { return !image[i]; });
      }
    }
  }
}

}  // namespace fpsynth
