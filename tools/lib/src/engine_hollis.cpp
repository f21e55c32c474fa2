// The "hollis" engine: the multi-sensor SDK's extraction (up to 126 minutiae
// at 500 dpi, images up to 512 x 512) and its matcher, decided at the match
// thresholds of its three verification kinds.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "drivers.h"
#include "engine_factories.h"
#include "matcher.h"

namespace fptools {
namespace {

// Extract refuses larger images; ImageWidth and ImageHeight stay 0, so PrepareImage only resamples
// and never crops to this size.
constexpr int kMaxSide = 512;
constexpr int kSensorClass = 1;  // the dummy sensor's class: the engine's defaults
// Passed both to extraction and to GetCriteria, so the thresholds used in Compare belong to the
// same operation.
constexpr int kVerifyOperation = 6;

class HollisEngine : public Engine {
 public:
  std::string Name() const override { return "hollis"; }
  std::string Description() const override {
    return "multi-sensor SDK engine (images up to 512 x 512 at 500 dpi, up to 126 minutiae, kinds 1-3)";
  }

  // The descriptor always states 500 dpi, the default ImageDpi that PrepareImage has resampled to;
  // extraction fills a feature package, which is then unpacked into the minutiae buffer kept as
  // the template.
  bool Extract(const GreyImage& image, Template& out, std::string& error) override {
    if (image.width > kMaxSide || image.height > kMaxSide) {
      error = "image larger than 512 x 512";
      return false;
    }
    const hollis::ImageDescriptor descriptor = hollis::ImageDescriptor::Make(image.width, image.height, 500, 0);
    hollis::SensorDescriptor sensor;
    sensor.sensorClass = kSensorClass;
    sensor.count = hollis::kSensorValues;
    hollis::EngineParams params;
    params.f[0] = kVerifyOperation;
    params.f[1] = 1;
    std::vector<uint8_t> package(hollis::kFeaturePackageBytes);
    hollis::PackageHolder holder{hollis::kFeaturePackage, package.data(), int32_t(package.size())};
    if (hollis::ExtractFeatures(&descriptor, image.pixels.data(), &sensor, &params, &holder) < 0) {
      // The SDK leaves its failure code in the parameter block.
      error = "extraction failed (" + std::to_string(params.f[hollis::field::kCode]) + ")";
      return false;
    }
    hollis::ImageDescriptor back;
    uint8_t histogram[16];
    int32_t blocks[3];
    // Kept at full buffer size: MinutiaCount accepts only templates of exactly this length; the
    // histogram and block values are discarded.
    Template minutiae(hollis::kMinutiaeBufferBytes);
    if (hollis::UnpackFeatures(&holder, &back, minutiae.data(), histogram, blocks, &sensor) < 0) {
      error = "feature package unreadable";
      return false;
    }
    out = std::move(minutiae);
    return true;
  }

  // One score from the matcher at default parameters, then one decision per verification kind
  // 1..3, each accepting when the score reaches that kind's match threshold.
  bool Compare(const Template& a, const Template& b, Comparison& out, std::string& error) override {
    if (MinutiaCount(a) < 0 || MinutiaCount(b) < 0) {
      error = "not a hollis minutiae buffer (1024 bytes)";
      return false;
    }
    out = {};
    out.score = hollis::MatchMinutiae(a.data(), b.data(), hollis::MatchParams{});
    for (int kind = 1; kind <= 3; ++kind) {
      const hollis::QualityCriteria* c = hollis::GetCriteria(kVerifyOperation, kind, kSensorClass);
      out.decisions.push_back({std::to_string(kind), out.score >= c->match});
    }
    return true;
  }

  // The count is a 16-bit value at a fixed offset, copied out with memcpy so no aligned read is
  // needed; counts below 0 or above the SDK maximum give -1.
  int MinutiaCount(const Template& t) const override {
    if (t.size() != size_t(hollis::kMinutiaeBufferBytes)) return -1;
    int16_t n;
    std::memcpy(&n, t.data() + hollis::kMinutiaeCountOffset, 2);
    return n < 0 || n > hollis::kMaxMinutiae ? -1 : n;
  }

  // Minutiae are 8-byte records starting at byte 8, each beginning with row, column and direction
  // as 16-bit values.
  bool Minutiae(const Template& t, std::vector<Minutia>& out) const override {
    const int n = MinutiaCount(t);
    if (n < 0) return false;
    out.clear();
    for (int i = 1; i <= n; ++i) {
      int16_t v[3];
      std::memcpy(v, t.data() + 8 * i, 6);
      // Directions point along (row sin, column cos) in 504 steps; seen with y down that is clockwise.
      const double angle = -2 * M_PI * v[2] / 504;
      // Example: direction 126, a quarter of 504, gives -pi/2; 378 gives -3pi/2, which remainder
      // brings to pi/2, so angles stay within -pi..pi.
      out.push_back({double(v[1]), double(v[0]), std::remainder(angle, 2 * M_PI), MinutiaKind::Other});
    }
    return true;
  }
};

}  // namespace

// Registered as "hollis" in the engine list.
std::unique_ptr<Engine> CreateHollisEngine() { return std::make_unique<HollisEngine>(); }

}  // namespace fptools
