#include "stitch.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>


namespace hollis {
namespace {

const uint8_t* Slice(const StitchContext& c, int index) {
  return c.slices.data() + size_t(index) * size_t(c.config.sliceBytes);
}

const uint8_t* Row(const StitchContext& c, int index, int row) {
  return Slice(c, index) + size_t(row) * c.config.sliceWidth;
}

int RowCost(const StitchContext& c, const uint8_t* a, const uint8_t* b) {
  int cost = 0;
  for (int col = c.config.firstCol; col <= c.config.lastCol; ++col) cost += std::abs(int(a[col]) - int(b[col]));
  return cost;
}

// The stitch's messages go to the standard output.
void Say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}


// The best row offset of slice `next` against `previous` moving in `direction`, and its cost.
void EvaluatePair(const StitchContext& c, int previous, int next, int direction, int32_t* offset, int32_t* cost) {
  const StitchConfig& k = c.config;
  const int reference = direction == kDirectionDown ? k.downRefRow : k.upRefRow;
  int best = INT_MAX, bestRow = k.firstRow;
  for (int row = k.firstRow; row <= k.lastRow; ++row) {
    int sum = RowCost(c, Row(c, previous, reference), Row(c, next, row));
    if (k.twoRowMatch && reference + 1 < k.sliceHeight && row + 1 < k.sliceHeight)
      sum += RowCost(c, Row(c, previous, reference + 1), Row(c, next, row + 1));
    if (sum < best) {
      best = sum;
      bestRow = row;
    }
  }
  *offset = reference - bestRow;
  *cost = best;
  if (k.validate) {
    const int columns = (k.lastCol - k.firstCol + 1) * (k.twoRowMatch ? 2 : 1);
    if (best / columns > k.badMatchLevel) *offset = direction == kDirectionDown ? k.sliceHeight : -k.sliceHeight;
  }
}

void DiscardOverlaps(StitchContext& c) {
  c.processed = 0;
  c.kept.clear();
  c.totalRows = 0;
  c.shifts.clear();
  c.steps.clear();
  c.still = 0;
}

int RoundUp8(int v) { return (v + 7) / 8 * 8; }

}  // namespace

StitchConfig Aes2501StitchConfig() { return StitchConfig{}; }

void StitchReset(StitchContext& c, const StitchConfig* config) {
  if (config) c.config = *config;
  StitchConfig& k = c.config;
  if (k.sliceWidth < 50) k.sliceWidth = 218;
  if (k.sliceHeight < 5 || k.sliceHeight > 50) k.sliceHeight = 8;
  k.sliceBytes = int32_t(k.sliceHeight) * k.sliceWidth;
  if (k.firstRow >= k.sliceHeight) k.firstRow = 1;
  if (k.lastRow >= k.sliceHeight) k.lastRow = 6;
  if (k.downRefRow >= k.sliceHeight) k.downRefRow = 6;
  if (k.upRefRow >= k.sliceHeight) k.upRefRow = 1;
  if (k.firstCol >= k.sliceWidth) k.firstCol = 32;
  if (k.lastCol >= k.sliceWidth) k.lastCol = 185;
  // A default that does not fit a small slice is brought inside it, so no row or column is read past the slice.
  const uint16_t maxRow = uint16_t(k.sliceHeight - 1), maxCol = uint16_t(k.sliceWidth - 1);
  k.lastRow = std::min(k.lastRow, maxRow);
  k.downRefRow = std::min(k.downRefRow, maxRow);
  k.lastCol = std::min(k.lastCol, maxCol);
  if (k.firstRow > k.lastRow) std::swap(k.firstRow, k.lastRow);
  if (k.firstCol > k.lastCol) std::swap(k.firstCol, k.lastCol);
  if (k.maxShift < 0 || k.maxShift > 5) k.maxShift = 1;
  if (k.badMatchLevel < 30 || k.badMatchLevel >= 256) k.badMatchLevel = 72;
  if (k.stillLevel < 0 || k.stillLevel > 20) k.stillLevel = 3;
  if (k.maxSlices < 80 || k.maxSlices > 3200) k.maxSlices = 800;
  if (k.voteBias < 0 || k.voteBias > 10) k.voteBias = 8;
  if (k.stillLimit < 10 || k.stillLimit > 40) k.stillLimit = 35;
  if (k.rowLimit < 10 || k.rowLimit > 40) k.rowLimit = 210;
  const StitchConfig kept = c.config;
  c = StitchContext{};
  c.config = kept;
}

int StitchVoteDirection(StitchContext& c) {
  try {
    c.downOffsets.resize(size_t(std::max(c.count - 1, 0)));
    c.downCosts.resize(c.downOffsets.size());
    c.upOffsets.resize(c.downOffsets.size());
    c.upCosts.resize(c.downOffsets.size());
  } catch (const std::bad_alloc&) {
    Say("Out of memory!\n");
    return -1;
  }
  for (; c.pairs < c.count - 1; ++c.pairs) {
    const int p = c.pairs;
    EvaluatePair(c, p, p + 1, kDirectionDown, &c.downOffsets[p], &c.downCosts[p]);
    EvaluatePair(c, p, p + 1, kDirectionUp, &c.upOffsets[p], &c.upCosts[p]);
    // The cheaper direction's offset votes by its sign; equal costs do not vote.
    if (c.downCosts[p] == c.upCosts[p]) continue;
    const int32_t offset = c.downCosts[p] < c.upCosts[p] ? c.downOffsets[p] : c.upOffsets[p];
    if (offset > 0 && offset != c.config.sliceHeight)
      ++c.downVotes;
    else if (offset < 0 && offset != -c.config.sliceHeight)
      ++c.upVotes;
  }
  const int up = c.upVotes + (c.count / 20) * c.config.voteBias / 2;
  const int direction = c.downVotes > up ? kDirectionDown : c.downVotes < up ? kDirectionUp : kDirectionUnknown;
  if (c.direction != kDirectionNone && c.direction != direction) DiscardOverlaps(c);
  c.direction = direction;
  if (direction == kDirectionUnknown && !c.config.allowUnknownDirection) {
    Say("The direction is unknown!\n");
    return -1;
  }
  c.stage = std::max(c.stage, 1);
  return direction;
}

int StitchOverlapStep(StitchContext& c) {
  if (c.count == 0) {
    Say("No frames to be processed!\n");
    return -1;
  }
  if (c.direction == kDirectionNone && StitchVoteDirection(c) < 0) {
    Say("Failed to vote the direction!\n");
    return -1;
  }
  const StitchConfig& k = c.config;
  try {
    if (c.processed == 0) {
      c.kept.assign(1, 0);
      c.totalRows = k.sliceHeight;
      c.processed = 1;
    }
    // An undetermined direction is stitched as a swipe moving down, as the merge places it.
    const int reference = c.direction == kDirectionUp ? k.firstRow : k.lastRow;
    for (; c.processed < c.count; ++c.processed) {
      const int last = c.kept.back(), next = c.processed;
      int best = INT_MAX, worst = 0, bestRow = k.firstRow, bestShift = 0;
      for (int row = k.firstRow; row <= k.lastRow; ++row)
        for (int j = -k.maxShift; j <= k.maxShift; ++j) {
          const uint8_t* a = Row(c, last, reference);
          const uint8_t* b = Row(c, next, row);
          int cost = 0;
          for (int col = k.firstCol; col <= k.lastCol; ++col)
            if (col - j >= k.firstCol && col - j <= k.lastCol) cost += std::abs(int(a[col - j]) - int(b[col]));
          worst = std::max(worst, cost);
          if (cost <= best) {
            best = cost;
            bestRow = row;
            bestShift = j;
          }
        }
      // The next slice shows at column col what the kept one showed at col - j:
      // it lies j columns to the left of it.
      int shift = -bestShift, step = std::abs(reference - bestRow);
      bool still = false;
      if (k.validate && worst / k.sliceWidth < k.stillLevel) {
        still = true;
      } else if (k.validate && best / k.sliceWidth > k.badMatchLevel) {
        shift = 0;
        step = k.sliceHeight;
      } else if (step <= 1) {
        still = true;
      }
      if (still) {
        ++c.still;
        continue;
      }
      c.kept.push_back(next);
      c.shifts.push_back(shift);
      c.steps.push_back(step);
      c.totalRows += step;
      c.still = 0;
    }
  } catch (const std::bad_alloc&) {
    Say("Error: Out of memory!\n");
    return -1;
  }
  c.stage = 2;
  return c.still;
}

int StitchAddSlices(StitchContext& c, const uint8_t* slices, int n) {
  if (!slices || n < 0) return kStitchFailed;
  try {
    c.slices.insert(c.slices.end(), slices, slices + size_t(n) * size_t(c.config.sliceBytes));
  } catch (const std::bad_alloc&) {
    Say("Out of memory!\n");
    return kStitchFailed;
  }
  c.count += n;
  if (StitchOverlapStep(c) < 0) {
    Say("Failed to check overlapping!\n");
    return kStitchFailed;
  }
  if (c.count >= c.config.maxSlices) return kStitchFull;
  if (c.still >= c.config.stillLimit) return kStitchStill;
  return int(c.kept.size()) < c.config.rowLimit ? kStitchGoing : kStitchEnough;
}

int StitchMerge(StitchContext& c, uint8_t* buffer, int capacity, int* width, int* height) {
  *width = *height = 0;
  if (c.stage == 0 && StitchVoteDirection(c) < 0) return -1;
  if (c.stage < 2 && StitchOverlapStep(c) < 0) return -1;
  if (c.kept.empty()) {
    Say("Out of status!\n");
    return -1;
  }
  const StitchConfig& k = c.config;
  const int n = int(c.steps.size());
  // The steps to use: with validation the longest run between unmatched
  // slices (the first of equal ones); the run starts with the slice kept before its first step.
  int first = 0, end = n;
  if (k.validate) {
    int bestLength = -1;
    for (int start = 0; start <= n;) {
      int stop = start;
      while (stop < n && c.steps[stop] != k.sliceHeight) ++stop;
      if (stop - start > bestLength) {
        bestLength = stop - start;
        first = start;
        end = stop;
      }
      start = stop + 1;
    }
  }
  // The run ends early where the image would no longer fit the buffer.
  int low = 0, high = 0, position = 0, rows = k.sliceHeight;
  if (RoundUp8(k.sliceWidth) * rows > capacity) {
    Say("Failed to merge the image!\n");
    return -1;
  }
  for (int i = first; i < end; ++i) {
    const int nextPosition = position + c.shifts[i];
    const int nextLow = std::min(low, nextPosition), nextHigh = std::max(high, nextPosition);
    const int nextRows = rows + std::abs(c.steps[i]);
    if (int64_t(RoundUp8(k.sliceWidth + nextHigh - nextLow)) * nextRows > capacity) {
      end = i;
      break;
    }
    position = nextPosition;
    low = nextLow;
    high = nextHigh;
    rows = nextRows;
  }
  const int w = RoundUp8(k.sliceWidth + high - low), h = rows;
  if (w > 400) Say("The image is too big!\n");
  std::memset(buffer, 255, size_t(w) * h);
  const bool up = c.direction == kDirectionUp;
  // Row `r` of the image counted from the top (moving down) or from the bottom (moving up).
  auto place = [&](const uint8_t* row, int r, int x) {
    const int y = up ? h - 1 - r : r;
    std::memcpy(buffer + size_t(y) * w + x, row, k.sliceWidth);
  };
  const int base = c.kept[first];
  for (int r = 0; r < k.sliceHeight; ++r) place(Row(c, base, up ? k.sliceHeight - 1 - r : r), r, -low);
  int placed = k.sliceHeight, x = -low;
  for (int i = first; i < end; ++i) {
    const int slice = c.kept[i + 1], step = std::abs(c.steps[i]);
    x += c.shifts[i];
    // Moving down the new rows are the slice's last ones; moving up its first ones, placed upward.
    for (int s = 0; s < step; ++s)
      place(Row(c, slice, up ? step - 1 - s : k.sliceHeight - step + s), placed + s, x);
    placed += step;
  }
  *width = w;
  *height = h;
  return 0;
}

int Stitcher::StitchImage(const uint8_t* slices, int n, uint8_t* output, int capacity, int* width, int* height,
                          int* flip) {
  *width = *height = 0;
  *flip = 1;
  try {
    if (buffer_.size() < size_t(kBufferBytes)) buffer_.resize(kBufferBytes);
  } catch (const std::bad_alloc&) {
    Say("Out of memory!\n");
    return -1;
  }
  const StitchConfig config = Aes2501StitchConfig();
  StitchReset(context_, &config);
  if (StitchAddSlices(context_, slices, n) == kStitchFailed) return -1;
  int w = 0, h = 0;
  if (StitchMerge(context_, buffer_.data(), std::min(capacity, kBufferBytes), &w, &h) != 0) {
    Say("Failed to merge the image!\n");
    return -1;
  }
  std::memcpy(output, buffer_.data(), size_t(w) * h);
  *width = w;
  *height = h;
  *flip = context_.direction == kDirectionUp ? -1 : 1;
  return 0;
}

namespace {

// The first index from `from` and the last from `lastFrom` down whose sum lies
// below (8 x largest + 2 x smallest) / 10, or -1.
void PrintRange(const std::vector<int64_t>& sums, int from, int lastFrom, int* first, int* last) {
  *first = *last = -1;
  if (sums.empty()) return;
  const auto [low, high] = std::minmax_element(sums.begin(), sums.end());
  const int64_t threshold = (8 * *high + 2 * *low) / 10;
  for (int i = from; i < int(sums.size()); ++i)
    if (sums[i] < threshold) {
      *first = i;
      break;
    }
  for (int i = std::min(lastFrom, int(sums.size()) - 1); i >= 0; --i)
    if (sums[i] < threshold) {
      *last = i;
      break;
    }
}

}  // namespace

void FormatToFixSize(const uint8_t* source, int w, int h, uint8_t* target, int targetWidth, int targetHeight,
                     int flip) {
  const size_t total = size_t(targetWidth) * targetHeight;
  std::memset(target, 255, total);
  if (!source || w <= 0 || h <= 0) return;
  // Rows: a taller image keeps the print's rows, at most the middle targetHeight of them.
  int top = 0, rows = h;
  if (h > targetHeight) {
    std::vector<int64_t> sums(h, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) sums[y] += source[size_t(y) * w + x];
    // The print runs from its first dark row (row 2 counts as the top) up to
    // its last one, that row not included (to the bottom when it is row h - 2):
    // a single dark row keeps none, and so does a last dark row above the
    // first (only rows 0, 1 and h - 1 dark). Without a dark row every row is kept.
    int t = 0, u = 0;
    PrintRange(sums, 2, h - 2, &t, &u);
    if (t <= 2) t = 0;
    if (u < 0 || u == h - 2) u = h;
    top = t;
    rows = std::max(u - t, 0);
    if (rows > targetHeight) {
      top += (rows - targetHeight) / 2;
      rows = targetHeight;
    }
  }
  // Columns: a wider image keeps a window placed by the print's margins.
  int left = 0, columns = w;
  if (w > targetWidth) {
    std::vector<int64_t> sums(w, 0);
    for (int y = top; y < top + rows; ++y)
      for (int x = 0; x < w; ++x) sums[x] += source[size_t(y) * w + x];
    int j = 0, i = 0;
    PrintRange(sums, 0, w - 1, &j, &i);
    if (j < 0) j = 0;
    if (i < 0) i = w - 1;
    const int rightMargin = w - i, spare = w - targetWidth;
    left = j >= 2 * rightMargin ? spare : rightMargin < j ? spare / 2 : spare / 4;
    columns = targetWidth;
  }
  // Centred on white.
  const int y0 = (targetHeight - rows) / 2, x0 = (targetWidth - columns) / 2;
  for (int y = 0; y < rows; ++y)
    std::memcpy(target + size_t(y0 + y) * targetWidth + x0, source + size_t(top + y) * w + left, size_t(columns));
  if (flip > 0) std::reverse(target, target + total);
}

}  // namespace hollis
