/*
 * Measures one square region for the quality rating. It copies a sampled patch into the caller's
 * work buffer, smooths it with a 5 by 5 mean, and takes block directions and a binarised image
 * from the filters. These reduce to a dominant direction and its share, a count of connected
 * groups of marked pixels, and the interior's mean grey. Binarisation reuses the first four sample
 * rows as scratch, so it must follow the smoothing that reads them.
 */
#include <new>
#include <vector>

#include "filters.h"
#include "quality.h"

namespace capan {

// Direction histogram, ridge structure and grey level of one region x region square.
bool qualityMeasureRegion(uint8_t** img, int x0, int y0, const AlgParams& p, uint8_t* work, RegionMeasure& out) {
  const int side = p.region;
  const int step = p.samplelen > 0 ? p.samplelen : 1;
  try {
    uint8_t* const sample = work;
    std::vector<uint8_t> smooth(side * side), inverted(side * side), marks(side * side, 255);
    std::vector<uint8_t*> sampleRows(side), smoothRows(side), invRows(side);
    for (int i = 0; i < side; ++i) {
      sampleRows[i] = &sample[i * side];
      smoothRows[i] = &smooth[i * side];
      invRows[i] = &inverted[i * side];
    }
    // The caller keeps the region inside the image; with step 1 every pixel is copied.
    for (int j = 0; j < side; j += step)
      for (int i = 0; i < side; i += step) sample[j * side + i] = img[y0 + j][x0 + i];

    // 5 x 5 mean; the two outer rows and columns repeat their inner neighbours.
    for (int y = 2; y < side - 2; ++y)
      for (int x = 2; x < side - 2; ++x) {
        int sum = 0;
        for (int dy = -2; dy <= 2; ++dy)
          for (int dx = -2; dx <= 2; ++dx) sum += sample[(y + dy) * side + x + dx];
        smooth[y * side + x] = static_cast<uint8_t>(sum / 25);
      }
    for (int y = 2; y < side - 2; ++y) {
      uint8_t* r = smoothRows[y];
      // The side columns of the middle rows are filled first, so the top and bottom rows copied
      // afterwards carry filled corners.
      r[0] = r[1] = r[2];
      r[side - 1] = r[side - 2] = r[side - 3];
    }
    for (int x = 0; x < side; ++x) {
      smooth[x] = smooth[side + x] = smooth[2 * side + x];
      smooth[(side - 1) * side + x] = smooth[(side - 2) * side + x] = smooth[(side - 3) * side + x];
    }
    for (int k = 0; k < side * side; ++k) inverted[k] = static_cast<uint8_t>(255 - smooth[k]);

    int geometry[4];
    imgWindowGeometry(p.ridgeA, p.ridgeB, 1, 0, geometry);
    const int block = 2 * geometry[3];
    // Side 32 with block 8 gives a 5 by 5 grid, of which the histogram below uses only the first 4
    // by 4 blocks.
    const int bcols = side / block + 1, brows = side / block + 1;
    std::vector<uint8_t> grid(bcols * brows);
    std::vector<int32_t> sums(bcols * brows);
    std::vector<uint8_t*> gridRows(brows);
    std::vector<int32_t*> sumRows(brows);
    for (int i = 0; i < brows; ++i) {
      gridRows[i] = &grid[i * bcols];
      sumRows[i] = &sums[i * bcols];
    }
    imgBlockOrientation(smoothRows.data(), side, side, block, gridRows.data(), bcols, brows, sumRows.data(), 30, p);
    for (auto& g : grid)
      if (g == kNoDirection) g = kBackground;
    uint8_t* scratch[4] = {sampleRows[0], sampleRows[1], sampleRows[2], sampleRows[3]};
    imgDirectionalBinarize(gridRows.data(), block, side, side, geometry, scratch, invRows.data());
    for (int k = 0; k < side * side; ++k) marks[k] = inverted[k] == 255 ? 0 : 255;

    int hist[8] = {}, blocks = 0, defined = 0;
    for (int by = 0; by < brows - 1; ++by)
      for (int bx = 0; bx < bcols - 1; ++bx) {
        ++blocks;
        const int g = gridRows[by][bx];
        // Grid values of 8 or more count in blocks but not in the histogram.
        if (g < 8) {
          ++hist[g];
          ++defined;
        }
      }
    out.direction = 8;
    out.share = 0;
    if (defined > 0) {
      int best = 0;
      for (int k = 1; k < 8; ++k)
        if (hist[k] > hist[best]) best = k;
      out.direction = best;
      // Ties go to the lowest direction, and the factor 2 caps share at 0.5; 8 of 16 blocks give
      // 0.25.
      out.share = static_cast<float>(hist[best] / (2.0 * blocks + 0.000001));
    }

    // Connected groups of marked pixels with a one-row label buffer.
    std::vector<int> labels(side, 0);
    int next = 0, components = 0, merges = 0, marked = 0;
    for (int y = 3; y < side; y += step)
      for (int x = 0; x <= side - 6; x += step) {
        if (marks[y * side + x] != 0) {
          labels[x] = 0;
          continue;
        }
        ++marked;
        const int left = x >= step ? labels[x - step] : 0;
        const int up = labels[x];
        // labels holds the label seen at each column in the previous scanned row. When left and up
        // differ, up is renamed to left from this column rightward and one group is dropped from
        // the count.
        if (!left && !up) {
          labels[x] = ++next;
          ++components;
        } else if (left && up && left != up) {
          for (int k = x; k < side; ++k)
            if (labels[k] == up) labels[k] = left;
          ++merges;
          --components;
        } else {
          labels[x] = left ? left : up;
        }
      }
    out.components = components;
    out.merges = merges;
    // With step 1 the scan covers exactly side - 5 columns by side - 3 rows, which is 27 by 29 =
    // 783 pixels for side 32.
    out.marked = static_cast<float>(static_cast<double>(marked) / ((side - 5) * (side - 3)));

    int64_t sum = 0, count = 0;
    // The interior spans side - 10 pixels per axis; qualityEvaluate requires side >= 11, so count
    // is positive there.
    for (int y = y0 + 5; y <= y0 + side - 6; ++y)
      for (int x = x0 + 5; x <= x0 + side - 6; ++x) {
        sum += img[y][x];
        ++count;
      }
    out.mean = count ? static_cast<int>(sum / count) : 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace capan
