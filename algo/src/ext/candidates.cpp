/*
 * Finds minutia candidates on a thinned skeleton plane and prunes them. DetectCandidates scans the
 * interior and classifies each set pixel through a 256-entry table of neighbour codes, marking
 * candidates 3 and the rest 1. RemoveShortBranches starts from each candidate with exactly one
 * neighbour and follows the line with StepCode and MoveOf; if the walk stops within the step
 * limit, it erases the walked pixels. RemoveEdgeBlockCandidates drops candidates that lie in the
 * outermost foreground blocks of the direction map. The extractor runs detection again after
 * branch removal, because removal changes the skeleton.
 */
#include "ext/candidates.h"

#include <array>
#include <initializer_list>

#include "ext/thinning.h"

namespace ridge::ext {
namespace {

// Built once during static initialisation: each listed code gets 1 and every other code of the 256
// stays 0.
std::array<uint8_t, 256> MakeCandidateTable() {
  std::array<uint8_t, 256> t{};
  for (int code : {1,   2,   3,   4,   6,   8,   12,  16,  21,  24,  32,  37,  41,  42,  43,  45,  48,  53,  64,  69,
                   73,  74,  75,  77,  81,  82,  83,  84,  86,  89,  90,  96,  101, 105, 106, 128, 138, 146, 148,
                   149, 150, 154, 156, 162, 164, 165, 166, 168, 169, 170, 172, 178, 180, 190, 192, 202, 210, 212})
    t[code] = 1;
  return t;
}
const std::array<uint8_t, 256> kCandidateTable = MakeCandidateTable();

// Step-code neighbours in weight order 128 .. 1.
constexpr Step kStepOrder[8] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}};

bool Same(Step a, int dx, int dy) { return a.dx == dx && a.dy == dy; }

}  // namespace

// Masking to the low byte keeps any int inside the table, so a code of 257 reads entry 1.
bool IsCandidateCode(int code) { return kCandidateTable[code & 0xFF] != 0; }

// Bits are tested in kStepOrder order, index i carrying weight 128 >> i. If the only counted pixel
// is the one directly above, index 7 {0,-1} gives a code of 1.
int StepCode(const Plane& s, int x, int y, Step e1, Step e2, Step e3, Step e4) {
  int code = 0;
  for (int i = 0; i < 8; ++i) {
    const int dx = kStepOrder[i].dx, dy = kStepOrder[i].dy;
    // Only the low bit is tested, so candidate pixels marked 3 still count as skeleton.
    if (!(s.get(x + dx, y + dy) & 1)) continue;
    if (Same(e1, dx, dy) || Same(e2, dx, dy) || Same(e3, dx, dy) || Same(e4, dx, dy)) continue;
    code |= 128 >> i;
  }
  return code;
}

// Each one-neighbour code maps to the move onto that neighbour, and the four listed multi-bit
// codes map to the move shown beside them. Any other code, including 0, ends a walk.
bool MoveOf(int code, Step& move) {
  switch (code) {
    case 128: move = {-1, -1}; return true;
    case 64: case 74: move = {-1, 0}; return true;
    case 32: move = {-1, 1}; return true;
    case 16: case 146: move = {0, 1}; return true;
    case 8: move = {1, 1}; return true;
    case 4: case 164: move = {1, 0}; return true;
    case 2: move = {1, -1}; return true;
    case 1: case 41: move = {0, -1}; return true;
    default: return false;
  }
}

// The one-pixel frame is skipped, and any nonzero pixel counts as skeleton.
CandidateList DetectCandidates(Plane& s) {
  CandidateList list;
  for (int y = 1; y < kH - 1; ++y)
    for (int x = 1; x < kW - 1; ++x) {
      if (!s.at(x, y)) continue;
      if (IsCandidateCode(NeighbourCode(s, x, y))) {
        s.at(x, y) = 3;
        list.push_back({static_cast<int16_t>(x), static_cast<int16_t>(y)});
        // At the cap the scan returns at once, and the pixels after this one keep their previous
        // marks.
        if (static_cast<int>(list.size()) == kMaxCandidates) return list;
      } else {
        s.at(x, y) = 1;
      }
    }
  return list;
}

int RemoveShortBranches(Plane& s, const CandidateList& candidates) {
  const int n = static_cast<int>(candidates.size());
  // Too few or too many candidates are rejected before any pixel changes.
  if (n < kMinMinutiae || n > kMaxCandidates) return -1061;
  for (const Candidate& c : candidates) {
    Step only{};
    int neighbours = 0;
    for (const Step& d : kStepOrder)
      if (s.get(c.x + d.dx, c.y + d.dy) & 1) {
        only = d;
        ++neighbours;
      }
    // Only endings, with exactly one skeleton neighbour, are walked; other candidates are left as
    // they are.
    if (neighbours != 1) continue;
    struct Pixel {
      int x, y;
    };
    Pixel recorded[kSpurSteps + 1];
    int count = 0;
    int px = c.x, py = c.y;
    // The walk starts on the single neighbour. The pixel it came from is passed as the exclusion,
    // so the step code never points back.
    int x = c.x + only.dx, y = c.y + only.dy;
    recorded[count++] = {x, y};
    int stopCode = -1;
    // At most kSpurSteps moves are made, which with the first pixel fills recorded's kSpurSteps +
    // 1 slots.
    for (int moves = 0; moves < kSpurSteps; ++moves) {
      const int code = StepCode(s, x, y, {px - x, py - y});
      Step move;
      if (!MoveOf(code, move)) {
        stopCode = code;
        break;
      }
      px = x;
      py = y;
      x += move.dx;
      y += move.dy;
      recorded[count++] = {x, y};
    }
    if (stopCode < 0) continue;  // a long branch: nothing changes
    const int stopNeighbours = NeighbourCode(s, x, y);
    // A short branch always loses its candidate pixel.
    s.at(c.x, c.y) = 0;
    // When the stop pixel has a candidate neighbourhood and a nonzero step code, the walk ended on
    // a junction: the last recorded pixel, which is that junction, is kept. A zero code is a dead
    // end, and the whole piece, stop pixel included, is erased.
    const bool junction = IsCandidateCode(stopNeighbours) && stopCode != 0;
    for (int i = 0; i < count - (junction ? 1 : 0); ++i) s.at(recorded[i].x, recorded[i].y) = 0;
  }
  return 0;
}

// In each block row, the first non-background block from the left and the first from the right are
// marked; block columns are then done the same way from the top and the bottom. A row or column
// that is all background marks nothing.
void RemoveEdgeBlockCandidates(const BlockMap& dirs, CandidateList& candidates) {
  BlockMap edge;
  for (int by = 0; by < kBH; ++by) {
    for (int bx = 0; bx < kBW; ++bx)
      if (dirs.at(bx, by) != kBackground) {
        edge.at(bx, by) = 1;
        break;
      }
    for (int bx = kBW - 1; bx >= 0; --bx)
      if (dirs.at(bx, by) != kBackground) {
        edge.at(bx, by) = 1;
        break;
      }
  }
  for (int bx = 0; bx < kBW; ++bx) {
    for (int by = 0; by < kBH; ++by)
      if (dirs.at(bx, by) != kBackground) {
        edge.at(bx, by) = 1;
        break;
      }
    for (int by = kBH - 1; by >= 0; --by)
      if (dirs.at(bx, by) != kBackground) {
        edge.at(bx, by) = 1;
        break;
      }
  }
  for (Candidate& c : candidates)
    if (edge.at(c.x / kBlock, c.y / kBlock)) c.present = false;
  // Compact erases the entries cleared above and keeps the order of the rest.
  Compact(candidates);
}

}  // namespace ridge::ext
