// Run-length coding of the orientation block of a template: row by row, cells
// 0..119 or 255 (none) in a grid with a row stride of 128.
#pragma once

#include <cstdint>

#include "byte_io.h"

namespace clientengine {

enum class StretchCoding { Greedy, Shortest };

// Codes `height` rows of `width` cells. The engine packer codes stretches of
// valid values greedily, the view packer by the shortest coding.
void EncodeOrientationRows(const uint8_t* grid, int width, int height, StretchCoding coding, ByteWriter& out);
// Decodes rows into `grid` (128 x 128, filled with 255 first); width and height
// at most 128. False when the input ends before the last row.
bool DecodeOrientationRows(ByteReader& in, int width, int height, uint8_t* grid);

// The orientation block: width - 1, height - 1, then the coded rows.
void WriteOrientationBlock(const uint8_t* grid, int width, int height, StretchCoding coding, ByteWriter& out);
// False when the block is cut short or wider or higher than 128.
bool ReadOrientationBlock(ByteReader& in, uint8_t* grid, int32_t& width, int32_t& height);

}  // namespace clientengine
