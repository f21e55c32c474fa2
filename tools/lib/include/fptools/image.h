// Grey fingerprint images for the tools: read through OpenCV, fitted to the size
// and resolution an engine needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fptools {

struct GreyImage {
  int width = 0;
  int height = 0;
  int dpi = 500;
  std::vector<uint8_t> pixels;  // row by row, 0 black to 255 white

  bool Empty() const { return width <= 0 || height <= 0; }
};

// Turns the image libraries' own messages off: OpenCV's log lines and what its
// codecs and libpng or libjpeg print of a file they cannot read; the tools
// report each failure themselves, naming the file. For programs, once their
// engines are made (making one may set OpenCV's log level again). While
// LoadImage reads a file, standard error of the whole process is closed off:
// programs that read images on one thread while another prints must not call it.
void SilenceImageLibraryLog();

// Reads any image file OpenCV can decode as 8-bit grey. On failure returns an
// empty image and sets `error`, which names the file.
GreyImage LoadImage(const std::string& path, int dpi, std::string* error);
bool SaveImage(const std::string& path, const GreyImage& image, std::string* error);

// Resamples to `dpi` (area interpolation when shrinking, linear when growing).
GreyImage Resample(const GreyImage& image, int dpi);
// Crops or pads (with white, 255) around the centre to exactly width x height.
GreyImage FitToSize(const GreyImage& image, int width, int height);

}  // namespace fptools
