/*
 * Runs the legacy pipeline on one image and turns the surviving candidates into minutia records.
 * ExtractLegacy calls Attempt, which builds the probes for the radius, smooths the image in place,
 * binarises, thins, builds and cleans the skeleton graph and selects candidates. ToRecords then
 * grades and orders those candidates. Only a kErrWeak result leads to a second attempt, with the
 * radius one larger. Any other error code, or a record count, ends the loop. The second attempt
 * smooths the same buffer again, because Attempt always smooths whatever image it is given.
 */
#include "legacy/extractor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "ext/views.h"
#include "legacy/binarisation.h"
#include "legacy/candidates.h"
#include "legacy/graph.h"
#include "legacy/parameters.h"
#include "legacy/probes.h"
#include "legacy/smoothing.h"
#include "legacy/thinning.h"

namespace ridge::legacy {
namespace {

constexpr uint8_t kTopQuality = 255;

// One attempt at radius R: the candidates in candidate-grid order, or a code.
int Attempt(uint8_t* image, double radius, const ext::LegacyParameters& p, bool views,
            std::vector<Candidate>& candidates) {
  Probes probes;
  // The probes are built before smoothing, so a radius without probes returns -2 and leaves the
  // image untouched.
  if (!BuildProbes(radius, probes)) return kErrNoProbe;
  const int ri = probes.ri;
  SmoothAlongRidges(image);
  if (views) ext::ShowImage(ext::kViewSmoothed, image);
  PixelPlane plane;
  // The deviation is squared and then truncated: a deviation of 2.5 gives 6.
  const BinarisationSettings binarisation{ri, static_cast<int>(p.deviation * p.deviation), p.lowOffset,
                                          p.highOffset, p.minLabelled};
  if (int rc = Binarise(image, binarisation, plane)) return rc;
  std::vector<uint8_t> labels(kImagePixels);
  auto show = [&](int slot) {
    if (!views) return;
    // Labels are copied out only when views are on, so a run without views pays nothing for them.
    plane.CopyLabels(labels.data());
    ext::ShowImage(slot, labels.data());
  };
  show(ext::kViewBinary);
  ThinLabels(plane);
  show(ext::kViewThinned);
  std::vector<NodePosition> nodes;
  // The short-edge limit is 5R rounded, and the pair limit is R² truncated. For R = 4 they are 20
  // units and 16.
  const GraphSettings graph{ri, RoundEven(5 * radius), static_cast<int>(radius * radius)};
  if (int rc = BuildAndCleanGraph(plane, graph, nodes)) return rc;
  show(ext::kViewSkeleton);
  candidates = SelectCandidates(plane, probes, nodes);
  return 0;
}

// Strongest first, then the quality-255 records nearest the centre first.
int ToRecords(std::vector<Candidate>& candidates, double radius, int minQualitySum,
              std::vector<MinutiaRecord>& out) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.strength > b.strength; });
  out.clear();
  int64_t sum = 0;
  for (const Candidate& c : candidates) {
    // Quality grows with the square root of strength over the radius. Strength 100 at radius 5
    // gives 10 × 256 / 5 = 512, which is clipped to 255.
    const double q = std::sqrt(double(c.strength)) * 256 / radius;
    const uint8_t quality = static_cast<uint8_t>(std::min(q, 255.0));
    sum += quality;
    out.push_back({static_cast<uint16_t>(c.x), static_cast<uint16_t>(c.y), DirectionByte(c.mvx, c.mvy), quality});
  }
  // The sum of the clipped qualities decides weakness. An empty candidate list sums to 0, so it is
  // weak whenever minQualitySum is positive.
  if (sum < minQualitySum) {
    out.clear();
    return kErrWeak;
  }
  auto centreDistance = [](const MinutiaRecord& r) {
    return std::abs(r.x - kWidth / 2) + std::abs(r.y - kHeight / 2);
  };
  // Quality never falls as strength rises, so after the strength sort the quality-255 records form
  // the head of the list. This exchange sort reorders only that head, by city-block distance from
  // (128, 150).
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t j = i + 1; j < out.size(); ++j)
      if (out[i].quality == kTopQuality && out[j].quality == kTopQuality &&
          centreDistance(out[j]) < centreDistance(out[i]))
        std::swap(out[i], out[j]);
  return static_cast<int>(out.size());
}

}  // namespace

bool RadiusServed(double radius) {
  if (!std::isfinite(radius)) return false;
  // With no probe circle, the run stops at BuildProbes with -2 before it reads any table, so the
  // radius counts as served.
  if (!HasProbeCircle(radius)) return true;
  if (!CircleFitsDistanceTable(radius) || !CircleFitsDistanceTable(radius + 1.0)) return false;
  return RoundEven(radius) >= kWindowNear - 1;
}

uint8_t DirectionByte(double vx, double vy) {
  // The angle times 128/π gives 256 steps a turn. The & 0xFF wraps negative angles: -π/2 gives
  // -64, which becomes 192.
  return static_cast<uint8_t>(RoundEven(std::atan2(vy, vx) * 128 / std::numbers::pi) & 0xFF);
}

LegacyRun ExtractLegacy(uint8_t* image, const ext::LegacyParameters& p, bool views,
                        std::vector<MinutiaRecord>& out) {
  LegacyRun run;
  out.clear();
  double radius = p.radius;
  // There are at most two attempts, and the radius grows by one after each.
  for (int attempt = 0; attempt < 2; ++attempt, radius += 1.0) {
    run.radii.push_back(radius);
    std::vector<Candidate> candidates;
    run.result = Attempt(image, radius, p, views, candidates);
    if (run.result == 0) run.result = ToRecords(candidates, radius, p.minQualitySum, out);
    if (run.result != kErrWeak) break;
  }
  return run;
}

}  // namespace ridge::legacy
