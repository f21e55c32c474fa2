// Thinning of the black ridges to one-pixel lines by two table-driven sub-passes,
// 64 pixels at a time on bit rows (1 black).
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "stages.h"

namespace clientengine {
namespace {

// The deletion table: a black pixel goes when its code is one of
//   7, 14, 15, 28, 30, 31, 56, 60, 62, 63, 67, 88, 97, 99, 112, 120, 124, 126,
//   131, 135, 143, 159, 191, 193, 195, 208, 216, 224, 225, 227, 240, 248, 252, 254
// where the code's bits from the highest are the neighbours NW, W, SW, S, SE, E,
// NE, N being black; the second sub-pass takes the opposite neighbour for each
// bit. Below, the same set as a sum of products, evaluated on 64 pixels at once.
uint64_t Deletable(uint64_t nw, uint64_t w, uint64_t sw, uint64_t s, uint64_t se, uint64_t e, uint64_t ne,
                   uint64_t n) {
  return (e & n & ne & s & se & ~w) | (e & s & se & sw & w & ~n) | (e & n & ne & ~s & ~sw & ~w) |
         (e & ne & se & ~nw & ~sw & ~w) | (e & s & se & ~n & ~nw & ~w) | (n & ne & w & ~e & ~s & ~se) |
         (n & nw & w & ~e & ~s & ~se) | (n & sw & w & ~e & ~s & ~se) | (nw & s & w & ~e & ~n & ~ne) |
         (s & se & sw & ~n & ~ne & ~nw) | (s & se & w & ~e & ~n & ~ne) | (s & sw & w & ~e & ~n & ~ne) |
         (n & ne & nw & ~s & ~se & ~sw & ~w) | (nw & sw & w & ~e & ~ne & ~s & ~se);
}

}  // namespace

void Thin(Image& n, int iterations) {
  const int w = n.width, h = n.height;
  if (w < 3 || h < 3) return;
  const int words = (w + 63) / 64;
  const size_t total = size_t(words) * h;
  thread_local std::vector<uint64_t> bits, src, interior;
  bits.assign(total, 0);
  src.resize(total);
  interior.assign(size_t(words), 0);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = n.row(y);
    uint64_t* b = bits.data() + size_t(y) * words;
    int x = 0;
#if defined(__SSE2__)
    // Sixteen pixels at a time, a quarter of a word.
    const __m128i black = _mm_setzero_si128();
    for (; x + 16 <= w; x += 16) {
      const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      b[x >> 6] |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(pixels, black)))) << (x & 63);
    }
#endif
    for (; x < w; ++x) b[x >> 6] |= uint64_t(row[x] == 0) << (x & 63);
  }
  for (int x = 1; x < w - 1; ++x) interior[size_t(x >> 6)] |= uint64_t(1) << (x & 63);
  std::vector<bool> rowActive[2] = {std::vector<bool>(h, true), std::vector<bool>(h, true)};
  for (int it = 0; it < iterations; ++it) {
    bool deleted = false;
    for (int pass = 0; pass < 2; ++pass) {
      std::memcpy(src.data(), bits.data(), total * sizeof(uint64_t));
      for (int y = 1; y < h - 1; ++y) {
        if (!rowActive[pass][y]) continue;
        const uint64_t* up = src.data() + size_t(y - 1) * words;
        const uint64_t* mid = up + words;
        const uint64_t* down = mid + words;
        uint64_t* out = bits.data() + size_t(y) * words;
        bool rowDeleted = false;
        for (int k = 0; k < words; ++k) {
          const uint64_t centre = mid[k] & interior[size_t(k)];
          if (!centre) continue;
          // Neighbour bits at x - 1 and x + 1 of each row, for the 64 pixels of word k.
          auto left = [&](const uint64_t* r) { return r[k] << 1 | (k > 0 ? r[k - 1] >> 63 : 0); };
          auto right = [&](const uint64_t* r) { return r[k] >> 1 | (k + 1 < words ? r[k + 1] << 63 : 0); };
          const uint64_t upLeft = left(up), upRight = right(up), leftOf = left(mid), rightOf = right(mid),
                         downLeft = left(down), downRight = right(down);
          const uint64_t gone = centre & (pass == 0 ? Deletable(upLeft, leftOf, downLeft, down[k], downRight, rightOf,
                                                                 upRight, up[k])
                                                    : Deletable(downRight, rightOf, upRight, up[k], upLeft, leftOf,
                                                                 downLeft, down[k]));
          if (!gone) continue;
          out[k] &= ~gone;
          rowDeleted = true;
          uint8_t* row = n.row(y) + size_t(k) * 64;
          for (uint64_t g = gone; g; g &= g - 1) row[std::countr_zero(g)] = 255;
        }
        if (!rowDeleted) rowActive[pass][y] = false;
        deleted |= rowDeleted;
      }
    }
    if (!deleted) break;
  }
}

}  // namespace clientengine
