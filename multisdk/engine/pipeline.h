// The extraction pipeline: one 8-bit grey image in, the engine's minutiae
// buffer (at most 126 minutiae at 500 dpi), a 16-bin histogram of minutia
// qualities and three block counts out. Lengths are given for 500 dpi and
// scaled by the image's resolution.
#pragma once

#include <cstdint>

namespace hollis {

struct PipelineParams {
  int mode = 0;            // 0; 1 for engine sensor class 1; 5 for class 11
  int outputFormat = 2;
  int maxMinutiae = 0;     // 0 means 126
  int sizeSelector = 0;
  int workingResolution = 0;
  int workingHeight = 0;
  int workingWidth = 0;
  bool copy = true;        // not read: the pipeline always works on its own copy of the pixels
};

struct BlockCounts {
  int32_t total = 0;
  int32_t foreground = 0;
  int32_t good = 0;
};

// `descriptor`: the 32-byte engine image descriptor {u16 width, u16 height,
// u16 resolution (0 = 500), ...} in host order; bytes 13 and 15 are marked
// when the pipeline has run. Returns the number of minutiae (0..126), or -1
// when the image is refused (resolution outside 200..500, a side outside 50..512).
int RunPipeline(uint8_t* descriptor, const uint8_t* pixels, uint8_t* minutiae, uint8_t histogram[16],
                BlockCounts& blocks, const PipelineParams& params);

}  // namespace hollis
