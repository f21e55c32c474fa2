// Minutia candidates and the bridging of endings that face each other across
// a break in a ridge.
#pragma once

#include <vector>

#include "skeleton.h"

namespace hollis {

struct MinutiaCandidate {
  int y = 0, x = 0;
  int rough = 0;    // 0..503, pointing from the ridge out through the minutia
  int length = 0;   // the trace length L it was found with
  bool ending = true;
  int degrees = 0;  // measured direction, 0..359
  int quality = 0;
  bool drop = false;
};

// Whether the straight line between two pixels (the ends left out) crosses no skeleton pixel.
bool LineIsClear(const Skeleton& s, int y0, int x0, int y1, int x1);
// Sets the pixels of the straight line between two pixels, the ends included, as plain ridge.
void FillLine(Skeleton& s, int y0, int x0, int y1, int x1);

// The facing partner of candidate `self` among the candidates from index
// `from` on (`self` and `excluded` left out, dropped ones too), or -1.
int FindPartner(const std::vector<MinutiaCandidate>& list, int self, int from, int excluded, const Skeleton& s);

// Joins every candidate whose partner finds it in return: the break is filled
// with ridge and both are dropped.
void BridgeFacingEndings(std::vector<MinutiaCandidate>& list, Skeleton& s);

}  // namespace hollis
