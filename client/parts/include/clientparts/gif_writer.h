// GIF files written with giflib: the client's animations are drawn with it
// when the program is built, and tests make their GIF fixtures with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace clientparts {

struct GifRgb {
  uint8_t red = 0, green = 0, blue = 0;
};

// One image of a GIF: a rectangle of palette indices placed on the canvas.
struct GifFrameImage {
  int left = 0, top = 0, width = 0, height = 0;
  int delay = -1;        // hundredths of a second; -1 writes no graphic control extension
  int disposal = 0;      // 0 none, 1 leave, 2 restore to background, 3 restore previous
  int transparent = -1;  // the palette index that draws nothing; -1 none
  std::vector<uint8_t> indices;  // width x height, rows top-down
};

struct GifPicture {
  int width = 0, height = 0;   // the logical screen
  std::vector<GifRgb> palette;  // the global colour table, 1 to 256 colours
  int background = 0;           // palette index of the background
  bool loop = false;            // plays for ever in other viewers (the "NETSCAPE2.0" extension)
  std::vector<GifFrameImage> frames;
};

// The GIF89a bytes of `picture`; empty, with the reason in `why`, when the
// picture is inconsistent (sizes, indices, palette) or cannot be encoded.
std::vector<uint8_t> EncodeGif(const GifPicture& picture, std::string* why = nullptr);

}  // namespace clientparts
