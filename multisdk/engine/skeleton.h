// The one-pixel skeleton of the ridges and its pixel labels.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace hollis {

// kCandidate marks an ending or a bifurcation taken as a minutia candidate.
enum Label : uint8_t { kNone = 0, kEnding = 1, kRidge = 2, kBifurcation = 3, kCrossing = 4, kCandidate = 5 };

// Neighbours in circular order: right, upper right, up, upper left, left, lower left, down, lower right.
inline constexpr int kNeighbourDy[8] = {0, -1, -1, -1, 0, 1, 1, 1};
inline constexpr int kNeighbourDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
// Bits of the neighbourhood code: upper right 1, right 2, lower right 4,
// down 8, lower left 16, left 32, upper left 64, up 128.
inline constexpr int kCodeBit[8] = {2, 1, 128, 64, 32, 16, 8, 4};

class Skeleton {
 public:
  Skeleton() = default;
  void Reset(int width, int height) {
    W = width;
    H = height;
    on.assign(size_t(width) * height, 0);
    label.assign(on.size(), kNone);
  }
  int W = 0, H = 0;
  std::vector<uint8_t> on;
  std::vector<uint8_t> label;

  bool Inside(int y, int x) const { return y >= 0 && x >= 0 && y < H && x < W; }
  bool Set(int y, int x) const { return Inside(y, x) && on[y * W + x]; }
  int Code(int y, int x) const {
    int code = 0;
    for (int k = 0; k < 8; ++k)
      if (Set(y + kNeighbourDy[k], x + kNeighbourDx[k])) code |= kCodeBit[k];
    return code;
  }
  int NeighbourCount(int y, int x) const;
  // Ending, ridge, bifurcation or crossing by the set/unset transitions
  // round the pixel; kNone for an unset pixel or any other count.
  uint8_t Classify(int y, int x) const;
  void Erase(int i) {
    on[i] = 0;
    label[i] = kNone;
  }
  void Relabel(int i) {
    const uint8_t l = Classify(i / W, i % W);
    label[i] = l;
    if (l == kNone) on[i] = 0;
  }
};

// Whether the thinning deletes a pixel of this neighbourhood code.
const std::array<bool, 256>& ThinningDeletes();
// The same rule with the neighbourhood turned a quarter turn.
const std::array<bool, 256>& TurnedThinningDeletes();

// Thins the set pixels (the outermost rows and columns left out) by scans
// until a scan deletes nothing.
void Thin(Skeleton& s);
// Labels every pixel 2 in from the border; the border is cleared.
void LabelSkeleton(Skeleton& s);

}  // namespace hollis
