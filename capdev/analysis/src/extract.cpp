/*
 * Turns a greyscale image into minutiae and optionally a template and a picture. Extraction
 * allocates per-call grids and scratch rows, inverts and masks the image, then box-smooths it. It
 * computes the block orientation grid from the image, then either draws that grid or binarizes the
 * image and traces, filters and border-checks candidates. An optional quality gate may zero the
 * quality and drop the candidates before the template is written. Finally the image is reduced to
 * ridge and mark levels and, on request, copied inverted into the picture.
 */
#include <algorithm>
#include <new>
#include <vector>

#include "extract.h"
#include "template_format.h"

namespace capan {
namespace {

// Working storage of one extraction: scratch rows and the three block grids.
struct Workspace {
  // Four scratch rows, each max(rows, cols) long, so one row serves both row and column passes.
  std::vector<uint8_t> scratch;
  std::vector<uint8_t*> scratchRows;
  std::vector<uint8_t> orient, work;
  std::vector<int32_t> sums;
  std::vector<uint8_t*> orientRows, workRows;
  std::vector<int32_t*> sumRows;
};

// Each allocation failure returns its own error code. The grids start as kBackground and the sums
// as 0.
int Allocate(Workspace& w, int cols, int rows, int bcols, int brows) {
  const int line = std::max(rows, cols);
  try {
    w.scratchRows.resize(4);
  } catch (const std::bad_alloc&) {
    return kErrScratchTable;
  }
  try {
    w.scratch.resize(4 * static_cast<size_t>(line));
  } catch (const std::bad_alloc&) {
    return kErrScratchRows;
  }
  // Row pointers are taken after the final resize; resizing afterwards would leave them dangling.
  for (int i = 0; i < 4; ++i) w.scratchRows[i] = &w.scratch[static_cast<size_t>(i) * line];
  try {
    w.orientRows.resize(brows);
    w.workRows.resize(brows);
    w.sumRows.resize(brows);
  } catch (const std::bad_alloc&) {
    return kErrGridTable;
  }
  try {
    w.orient.assign(static_cast<size_t>(bcols) * brows, kBackground);
    w.work.assign(static_cast<size_t>(bcols) * brows, kBackground);
    w.sums.assign(static_cast<size_t>(bcols) * brows, 0);
  } catch (const std::bad_alloc&) {
    return kErrGrid;
  }
  for (int i = 0; i < brows; ++i) {
    w.orientRows[i] = &w.orient[static_cast<size_t>(i) * bcols];
    w.workRows[i] = &w.work[static_cast<size_t>(i) * bcols];
    w.sumRows[i] = &w.sums[static_cast<size_t>(i) * bcols];
  }
  return 0;
}

// Inverts the image so ridges become bright. Border widths are clamped to 0 through the image
// size, so borderTop -3 zeroes nothing and borderLeft 500 on 300 columns zeroes each row. The
// bands are zeroed before smoothing, using line as scratch.
void Prepare(uint8_t** img, int rows, int cols, const AlgParams& p, uint8_t* line) {
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) img[y][x] = static_cast<uint8_t>(255 - img[y][x]);
  auto clampTo = [](int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
  const int top = clampTo(p.borderTop, rows), bottom = clampTo(p.borderBottom, rows);
  const int left = clampTo(p.borderLeft, cols), right = clampTo(p.borderRight, cols);
  for (int y = 0; y < rows; ++y) {
    if (y < top || y >= rows - bottom) {
      std::fill(img[y], img[y] + cols, 0);
      continue;
    }
    std::fill(img[y], img[y] + left, 0);
    std::fill(img[y] + cols - right, img[y] + cols, 0);
  }
  imgBoxSmooth4(img, cols, rows, line);
}

}  // namespace

// Smooth, orient, filter and binarise, trace the ridge outlines, keep the true
// turns as minutiae and write them as an "APR9" template. Returns the orientation
// quality (0 when the quality gate failed) or a negative error.
int minuExtractImage(uint8_t** img, int rows, int cols, AlgParams& p, uint8_t* tmpl, int* count, uint8_t** picture,
                     int format, int flags, int maxCount) {
  // Zeroed first, so every early return reports no minutiae.
  if (count) *count = 0;
  // Contour points hold x and y in 16 bits; tiny images have no block to orient.
  if (cols > kMaxExtractSide || rows > kMaxExtractSide || cols < 2 * kBlock || rows < 2 * kBlock)
    return kErrImageSize;
  // A template holds every position found or is not written: none is cut to fit.
  const int most = format == kFormatRecords ? kMaxRecordSide : kMaxPackedSide;
  if (tmpl && (cols > most || rows > most)) return kErrImageSize;
  // One block more than the whole blocks covers the partial block at the edge: 300 columns give 22
  // block columns.
  const int bcols = cols / kBlock + 1, brows = rows / kBlock + 1;
  Workspace w;
  if (const int err = Allocate(w, cols, rows, bcols, brows)) return err;
  uint8_t** grid = w.orientRows.data();

  // The orientation must see the prepared image, and the binarization later overwrites that image
  // in place.
  Prepare(img, rows, cols, p, w.scratchRows[0]);
  imgBlockOrientation(img, cols, rows, kBlock, grid, bcols, brows, w.sumRows.data(), p.bgNoiseThresh, p);
  int q = minuSmoothOrientation(grid, w.workRows.data(), bcols, brows, p);

  MinuCandidate cand[kMaxCandidatesFound];
  int n = 0;
  // In orientation-drawing mode no candidates are traced, so n stays 0, and an enabled gate then
  // always fails.
  if (p.dirnFlag != 0) {
    minuDrawOrientation(img, cols, rows, grid, bcols, brows);
  } else {
    static constexpr int kGeometry[4] = {1, 3, 3, 7};
    imgDirectionalBinarize(grid, kBlock, cols, rows, kGeometry, w.scratchRows.data(), img);
    // Tracing runs only when a template is requested. Without one, n stays 0.
    if (tmpl) {
      n = minuTraceContours(img, cols, rows, cand, kMaxCandidatesFound);
      minuPostProcess(img, cols, rows, cand, n, p);
      minuBorderCheck(img, cols, rows, cand, n, p.boundAdjust, p.boundFlag, grid, kBlock, p);
    }
  }
  if (flags & kQualityGate) {
    if (!minuQualityGate(cand, n, q, grid, bcols, brows, cols, rows)) {
      q = 0;
      // A failed gate always zeroes the quality, but discards the candidates only when
      // kKeepOnGateFail is not set.
      if (!(flags & kKeepOnGateFail)) n = 0;
    }
  }
  int written = 0;
  if (tmpl) written = minuWriteTemplate(tmpl, cand, n, rows, cols, q, format, maxCount);
  if (count) *count = written;

  // Every ridge pixel becomes 128, so marks drawn at 255 stand out.
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      if (img[y][x]) img[y][x] = 128;
  if (picture) {
    if ((flags & kDrawMinutiae) && tmpl) minuDrawMarks(img, cols, rows, tmpl, written);
    // After inversion, background is 255, ridge is 127 and marks are 0.
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) picture[y][x] = static_cast<uint8_t>(255 - img[y][x]);
  }
  return q;
}

}  // namespace capan
