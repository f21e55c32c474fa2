// Pressing a finger: geometry, contact area, skin moisture, contrast and noise.
#include <algorithm>
#include <cmath>

#include "detmath.h"
#include "parameters.h"
#include "stages.h"

namespace fpsynth {
namespace {

// Where each impression pixel comes from on the finger: the exact inverse on a
// coarse grid, interpolated in between (the map is smooth).
class InverseMap {
 public:
  // Grid nodes sit every kStep pixels, with two spare per axis: width 256 gives 34 columns. The
  // last pixel (255) uses nodes 31 and 32, so At never reads past the grid.
  InverseMap(const Transform& t, int width, int height) : gw_(width / kStep + 2), gh_(height / kStep + 2) {
    grid_.resize(static_cast<size_t>(gw_) * gh_);
    for (int gy = 0; gy < gh_; ++gy)
      for (int gx = 0; gx < gw_; ++gx) grid_[static_cast<size_t>(gy) * gw_ + gx] = t.Inverse({gx * 1.0 * kStep, gy * 1.0 * kStep});
  }
  // Blends the inverses at the four surrounding nodes. For x = 13, gx is 1 and fx is 5/8. Only
  // pixels inside the image are valid.
  Point At(int x, int y) const {
    const int gx = x / kStep, gy = y / kStep;
    const double fx = static_cast<double>(x - gx * kStep) / kStep, fy = static_cast<double>(y - gy * kStep) / kStep;
    const Point* r0 = &grid_[static_cast<size_t>(gy) * gw_ + gx];
    const Point* r1 = r0 + gw_;
    auto mix = [](double a, double b, double f) { return a + (b - a) * f; };
    return {mix(mix(r0[0].x, r0[1].x, fx), mix(r1[0].x, r1[1].x, fx), fy),
            mix(mix(r0[0].y, r0[1].y, fx), mix(r1[0].y, r1[1].y, fx), fy)};
  }

 private:
  static constexpr int kStep = 8;
  int gw_, gh_;
  std::vector<Point> grid_;
};

// A point outside the field reads -1, which is valley. Clamping to width - 2 lets a point on the
// last column use fx = 1 instead of reading a column past the edge.
float Bilinear(const std::vector<float>& field, int width, int height, Point p) {
  if (p.x < 0 || p.y < 0 || p.x > width - 1 || p.y > height - 1) return -1;
  const int x = std::min(static_cast<int>(p.x), width - 2), y = std::min(static_cast<int>(p.y), height - 2);
  const float fx = static_cast<float>(p.x - x), fy = static_cast<float>(p.y - y);
  const float* r0 = &field[static_cast<size_t>(y) * width + x];
  const float* r1 = r0 + width;
  const float top = r0[0] + (r0[1] - r0[0]) * fx, bottom = r1[0] + (r1[1] - r1[0]) * fx;
  return top + (bottom - top) * fy;
}

// Uses the nearest pixel; anything outside the image is not finger.
bool MaskAt(const std::vector<uint8_t>& mask, int width, int height, Point p) {
  const int x = static_cast<int>(std::nearbyint(p.x)), y = static_cast<int>(std::nearbyint(p.y));
  return x >= 0 && y >= 0 && x < width && y < height && mask[static_cast<size_t>(y) * width + x];
}

// Partial contact: the finger is in contact up to a line across `side`, placed
// so that the share `contact` of its extent along that direction touches.
struct ContactCut {
  double ux, uy, limit;
  // The line runs across the unit direction (ux, uy) at projection `limit`.
  double Reach(Point p) const { return limit - (p.x * ux + p.y * uy); }  // > 0 in contact
};

// The direction is (cos a, -sin a) because image rows run downwards. The finger's projections span
// lo..hi, and the cut sits at share `contact` of that span. For example, lo 20, hi 220 and contact
// 0.5 give a limit of 120.
ContactCut CutFor(const Finger& f, const ImpressionParams& p) {
  const double a = p.contactSide * kPi / 180;
  ContactCut cut{Cos(a), -Sin(a), 0};
  double lo = 1e300, hi = -1e300;
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x)
      if (f.mask[static_cast<size_t>(y) * f.width + x]) {
        const double s = x * cut.ux + y * cut.uy;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
      }
  const double contact = std::clamp(p.contact, 0.0, 1.0);
  // Full contact puts the limit out of reach, so no pixel is cut.
  cut.limit = contact >= 1 ? 1e300 : lo + contact * (hi - lo);
  return cut;
}

}  // namespace

// Each impression pixel is traced back to the finger. It is drawn only when that point is both in
// contact and inside the finger; every other pixel stays white (255) and outside the mask. The
// finger's truth is then moved forward by the same transform.
Impression MakeImpression(const Finger& f, const ImpressionParams& p) {
  using namespace params;
  const int w = f.width, h = f.height;
  Impression out;
  out.params = p;
  out.image.width = w;
  out.image.height = h;
  out.image.dpi = f.dpi;
  out.image.pixels.assign(static_cast<size_t>(w) * h, 255);
  out.mask.assign(static_cast<size_t>(w) * h, 0);

  const Transform transform(p, w, h);
  const InverseMap inverse(transform, w, h);
  const ContactCut cut = CutFor(f, p);
  // Draws come in a fixed order: patches, then pressure, then per-pixel noise in raster order.
  // Noise is drawn only when p.noise > 0.
  Random random(MixSeed(p.seed, 0x494D5052));
  // The breakage patches are about one and a half periods across, with a floor of 2: a period of 9
  // gives 13.
  const int cell = std::max(2, static_cast<int>(1.5 * f.period));
  const std::vector<float> patches = SmoothNoise(random, w, h, cell);
  const std::vector<float> pressure = SmoothNoise(random, w, h, static_cast<int>(kSmoothGrid * f.dpi / 500.0) + 1);

  const double moisture = std::clamp(p.moisture, -1.0, 1.0);
  const double contrast = std::clamp(p.contrast, 0.0, 1.0);
  // Only dry skin breaks. For moisture -0.5 this is 0.5 times kDryBreakage, taken off wherever a
  // patch is positive.
  const double breakage = moisture < 0 ? -moisture * kDryBreakage : 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const Point src = inverse.At(x, y);
      const double reach = cut.Reach(src);
      if (reach <= 0 || !MaskAt(f.mask, w, h, src)) continue;
      out.mask[i] = 1;
      // Dry skin loses ridge in patches, wet skin spreads it.
      double r = Bilinear(f.ridges, w, h, src) + moisture * kMoistureBias - breakage * std::max(0.f, patches[i]);
      // Maps the ridge value to a share of ink in [0, 1]; r = 0 gives 0.5.
      const double ridge = std::clamp(0.5 + 0.5 * kRidgeSharpness * r, 0.0, 1.0);
      // Ink fades over kContactEdge pixels next to the cut line. With no cut, reach is huge and
      // edge stays 1.
      const double edge = std::min(1.0, reach / kContactEdge);
      const double darkness = contrast * edge * (0.85 + 0.15 * pressure[i]);
      // A valley stays at kValleyGrey. A full ridge at full darkness reaches 0.
      double grey = kValleyGrey - ridge * darkness * kValleyGrey;
      if (p.noise > 0) grey += p.noise * random.Normal();
      out.image.pixels[i] = static_cast<uint8_t>(std::clamp(std::nearbyint(grey), 0.0, 255.0));
    }

  // A minutia is kept only when a ring of this radius around its new place lies in the new contact
  // area. This drops those near the cut or the finger's edge.
  const double margin = kBorderMargin * f.period;
  for (const Minutia& m : f.minutiae) {
    const Point q = transform.Forward({m.x, m.y});
    if (!InsideMask(out.mask, w, h, q.x, q.y, margin)) continue;
    out.minutiae.push_back({q.x, q.y, transform.ForwardAngle({m.x, m.y}, m.angle), m.kind});
  }
  // Cores and deltas are kept wherever they land inside the image, even outside the contact area.
  for (const auto& [from, to] : {std::pair{&f.cores, &out.cores}, std::pair{&f.deltas, &out.deltas}})
    for (const Point& s : *from) {
      const Point q = transform.Forward(s);
      if (q.x >= 0 && q.y >= 0 && q.x <= w - 1 && q.y <= h - 1) to->push_back(q);
    }
  return out;
}

// Seeded from the set seed, finger and impression, so each impression can be made on its own in
// any order. Contact is at least 1 - v.partial.
ImpressionParams RandomImpression(uint64_t seed, int finger, int impression, const Variation& v) {
  Random r(MixSeed(seed, static_cast<uint64_t>(finger), static_cast<uint64_t>(impression), 0x494D50));
  ImpressionParams p;
  p.rotation = r.Uniform(-v.rotation, v.rotation);
  p.dx = r.Uniform(-v.shift, v.shift);
  p.dy = r.Uniform(-v.shift, v.shift);
  p.distortion = r.Uniform(0, v.distortion);
  p.contact = 1 - r.Uniform(0, v.partial);
  p.contactSide = r.Uniform(0, 360);
  p.noise = r.Uniform(0, v.noise);
  p.moisture = r.Uniform(-v.moisture, v.moisture);
  p.contrast = r.Uniform(v.contrastLow, 1);
  p.seed = r.Next();
  return p;
}

}  // namespace fpsynth
