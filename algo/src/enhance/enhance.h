// The ridge enhancement path: contrast stretch, segmentation, optional spectral
// boost, gradient directions, ridge periods and period-tuned directional
// filtering, then the oriented binarisation of the classic chain.
#pragma once

#include <cstdint>

#include "ext/planes.h"

namespace ridge::enhance {

using ext::BlockMap;

// Ridge angle in radians of each filter-order direction code.
inline constexpr double kCodeRadians[8] = {0,
                                           3.14159265358979323846 / 4,
                                           3.14159265358979323846 / 2,
                                           3 * 3.14159265358979323846 / 4,
                                           3 * 3.14159265358979323846 / 8,
                                           3.14159265358979323846 / 8,
                                           7 * 3.14159265358979323846 / 8,
                                           5 * 3.14159265358979323846 / 8};
using ext::Plane;

// Fills output (0/1), codes (filter order, 255 background), mask (30, 255,
// 128) and directions (angle order, 255 background and ring). Returns 0, -1
// or -3 when scratch memory cannot be had.
int EnhanceRidgeImage(const Plane& source, int threshold, bool spectral, Plane& output, BlockMap& codes,
                      BlockMap& mask, BlockMap& directions);

// The stages, each on the 256 x 288 geometry.
void StretchContrast(Plane& image);
void SegmentByDeviation(const Plane& image, int threshold, BlockMap& mask);
void ErodeDilateMask(BlockMap& mask, int n);
void CloseMask(BlockMap& mask);
void MarkGaps(BlockMap& mask);
int RaiseSpectrum(Plane& image);
// In-place clipped box mean of radius 1..5 over a width x height map.
void BoxFilter(uint8_t* map, int width, int height, int radius);
// The same from a summed-area table, dividing every window: the plain form.
void BoxFilterPlain(uint8_t* map, int width, int height, int radius);
void EstimateBlockDirections(const Plane& image, BlockMap& codes);
// The same from 64-bit summed-area tables: the plain form the faster one is checked against.
void EstimateBlockDirectionsPlain(const Plane& image, BlockMap& codes);
void SmoothDirectionMap(BlockMap& codes, BlockMap& result);
void EstimateRidgePeriods(const Plane& image, BlockMap& periods, const BlockMap& codes);
// Period of one block, or -1 when its signature shows no two extrema. Blocks
// whose samples all lie inside skip the per-sample checks unless
// checkEverySample asks for the plain form.
int EstimateBlockPeriod(const Plane& image, int bx, int by, int code, bool checkEverySample = false);
void FilterByRidgeDirection(const Plane& source, Plane& destination, const BlockMap& codes, BlockMap& periods);
// The same one pixel at a time: the plain form the vector form is checked against.
void FilterByRidgeDirectionByPixel(const Plane& source, Plane& destination, const BlockMap& codes,
                                   BlockMap& periods);
// Filter-order code of an angle in degrees.
uint8_t SectorCode(double degrees);
// Coefficient c(T, s) of the directional filter for periods 6..12.
int FilterCoefficient(int period, int s);
int FilterRowSum(int period);

}  // namespace ridge::enhance
