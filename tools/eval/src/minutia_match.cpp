/*
 * Counts how many true minutiae an engine found, and maps points between the truth's image and the
 * engine's. MatchMinutiae pairs truth and detections greedily by distance. PlacementFor gives the
 * scale and offset an image gets on its way to the engine, which ToEngine and FromEngine apply in
 * opposite directions.
 */
#include <algorithm>
#include <cmath>
#include <tuple>

#include "fpeval/evaluation.h"

namespace fpeval {

MinutiaCount MatchMinutiae(const std::vector<fptools::Minutia>& truth, const std::vector<fptools::Minutia>& detected,
                           double radius, double angleDegrees) {
  constexpr double kPi = 3.14159265358979323846;
  const double angleLimit = angleDegrees * kPi / 180;
  std::vector<std::tuple<double, size_t, size_t>> pairs;
  for (size_t t = 0; t < truth.size(); ++t)
    for (size_t d = 0; d < detected.size(); ++d) {
      const double distance = std::hypot(truth[t].x - detected[d].x, truth[t].y - detected[d].y);
      if (distance > radius) continue;
      // A direction the engine does not give is not checked.
      if (angleDegrees < 180 && !std::isnan(truth[t].angle) && !std::isnan(detected[d].angle)) {
        // The gap is folded into 0 to pi: angles of 350 and 10 degrees differ by 340, folded to
        // 20. A limit of 180 degrees or more skips the angle check.
        double gap = std::fmod(std::fabs(truth[t].angle - detected[d].angle), 2 * kPi);
        if (gap > kPi) gap = 2 * kPi - gap;
        if (gap > angleLimit) continue;
      }
      pairs.emplace_back(distance, t, d);
    }
  // Closest pairs come first, and each minutia is used at most once: with t1 at distance 1 from d0
  // and t0 at 2 from d0 and 3 from d1, t1-d0 is taken first and then t0-d1.
  std::sort(pairs.begin(), pairs.end());
  std::vector<bool> truthUsed(truth.size()), detectedUsed(detected.size());
  MinutiaCount count{truth.size(), detected.size(), 0, 0};
  for (const fptools::Minutia& m : detected) count.undirected += std::isnan(m.angle);
  for (const auto& [distance, t, d] : pairs) {
    if (truthUsed[t] || detectedUsed[d]) continue;
    truthUsed[t] = detectedUsed[d] = true;
    ++count.matched;
  }
  return count;
}

Placement PlacementFor(int width, int height, int dpi, const fptools::Engine& engine) {
  // The same sizes as PrepareImage: resampled by the ratio of resolutions
  // (rounded, as OpenCV does), then centred in the engine's size.
  Placement p;
  int w = width, h = height;
  if (dpi > 0 && engine.ImageDpi() > 0 && dpi != engine.ImageDpi()) {
    const double scale = static_cast<double>(engine.ImageDpi()) / dpi;
    w = static_cast<int>(std::lround(width * scale));
    h = static_cast<int>(std::lround(height * scale));
  }
  p.scaleX = static_cast<double>(w) / width;
  p.scaleY = static_cast<double>(h) / height;
  if (engine.ImageWidth() > 0 && engine.ImageHeight() > 0) {
    // Integer division centres an odd difference by rounding toward zero.
    p.dx = (engine.ImageWidth() - w) / 2;
    p.dy = (engine.ImageHeight() - h) / 2;
  }
  return p;
}

fptools::Minutia Placement::ToEngine(const fptools::Minutia& m) const {
  // Pixel centres are mapped, not corners: at scale 2, pixel 0 goes to (0 + 0.5) * 2 - 0.5 = 0.5.
  return {(m.x + 0.5) * scaleX - 0.5 + dx, (m.y + 0.5) * scaleY - 0.5 + dy, m.angle, m.kind};
}

fptools::Minutia Placement::FromEngine(const fptools::Minutia& m) const {
  return {(m.x - dx + 0.5) / scaleX - 0.5, (m.y - dy + 0.5) / scaleY - 0.5, m.angle, m.kind};
}

}  // namespace fpeval
