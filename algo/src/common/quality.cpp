/*
 * Rates n minutiae by their quality bytes: high bytes (192 and up) as a percentage of all bytes
 * less the low ones (48 and below), scaled, then banded into levels 0..4.
 */
#include "common/quality.h"

namespace ridge {
namespace {

constexpr int kHighQuality = 192;
constexpr int kLowQuality = 48;

int LevelOf(int value) {
  if (value >= 90) return 0;
  if (value >= 75) return 1;
  if (value >= 50) return 2;
  if (value >= 30) return 3;
  return 4;
}

}  // namespace

QualityRating RateTemplateQuality(const MinutiaRecord* records, int n) {
  long long total = 0, high = 0, low = 0;
  for (int i = 0; i < n; ++i) {
    const int q = records[i].quality;
    total += q;
    if (q >= kHighQuality) high += q;
    if (q <= kLowQuality) low += q;
  }
  QualityRating rating;
  if (total == 0) return rating;
  if (total == low) {
    rating.level = LevelOf(0);
    return rating;
  }
  long long v = high * 100 / (total - low);
  // With n 50, 80 becomes 80 x 1000 / 1250 = 64; with n 10, it becomes 80 x 100 / 150 = 53.
  if (n > 40)
    v = v * 1000 / (static_cast<long long>(n) * 25);
  else if (n < 20)
    v = v * 100 / ((40 - n) * 5);
  rating.value = static_cast<int>(v);
  rating.level = LevelOf(rating.value);
  return rating;
}

}  // namespace ridge
