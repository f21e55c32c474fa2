// The capacitive-sensor analysis library as a tool engine: packed "APR9"
// templates from 256 x 360 images at 500 dpi, compared at security levels 1..5.
#include <algorithm>
#include <memory>

#include "capdev/analysis.h"
#include "engine_factories.h"
#include "fptools/engine.h"

namespace fptools {
namespace {

constexpr int kWidth = 256;
constexpr int kHeight = 360;
constexpr int kCapacitiveMaxMinutiae = 70;  // what the device interface asks for
constexpr int kCapacitiveLevels = 5;                  // security levels 1 (laxest) .. 5
constexpr int kLevelStep = 100;             // score per level; more than any count of pairs

class CapacitiveEngine : public Engine {
 public:
  std::string Name() const override { return "capacitive"; }
  std::string Description() const override {
    return "capacitive-sensor analysis library (APR9 templates, levels 1-5; score 100 x level + pairs)";
  }
  int ImageWidth() const override { return kWidth; }
  int ImageHeight() const override { return kHeight; }

  bool Extract(const GreyImage& image, Template& out, std::string& error) override {
    if (image.width != kWidth || image.height != kHeight) {
      error = "image must be 256 x 360";
      return false;
    }
    if (minuReadConfig(nullptr) != 0) {
      error = "extraction settings not loaded";
      return false;
    }
    std::vector<uint8_t> pixels = image.pixels;  // the extraction works in place
    Template tmpl(CAPAN_MAX_TEMPLATE_BYTES, 0);
    int count = 0;
    const int q = minuExtract(pixels.data(), kHeight, kWidth, tmpl.data(), &count, nullptr, 0, CAPAN_FORMAT_PACKED,
                              kCapacitiveMaxMinutiae);
    if (q < 0) {
      error = "extraction failed with " + std::to_string(q);
      return false;
    }
    tmpl.resize(static_cast<size_t>(minuTemplateSize(tmpl.data(), count)));
    out = std::move(tmpl);
    return true;
  }

  bool Compare(const Template& a, const Template& b, Comparison& out, std::string& error) override {
    Template ta = a, tb = b;  // matching may convert the byte order in place
    const int na = MinutiaCount(a), nb = MinutiaCount(b);
    if (na < 0 || nb < 0) {
      error = "not an APR9 template";
      return false;
    }
    matchReadConfig(nullptr);
    out = Comparison{};
    // The library gives, at each level, the number of paired minutiae when
    // it accepts and 0 when it refuses, and its stricter levels decide by
    // more than that number. The score ranks a pair first by the strictest
    // level up to which every level accepts it, then by the pairs found
    // there: 100 x level + pairs, 0 when level 1 refuses. A threshold at a
    // level's hundred then accepts what that level accepts, so each level's
    // rates lie on the DET curve drawn from the score.
    int level = 0, pairs = 0;
    for (int l = 1; l <= kCapacitiveLevels; ++l) {
      matchSetSecurityLevel(l);
      const int r = matchTemplatesChecked(ta.data(), ta.size(), na, tb.data(), tb.size(), nb);
      if (r < 0) {
        matchSetSecurityLevel(3);
        error = "malformed APR9 template";
        return false;
      }
      if (r > 0 && level == l - 1) {
        level = l;
        pairs = std::min(r, kLevelStep - 1);
      }
      out.decisions.push_back({std::to_string(l), r > 0});
    }
    matchSetSecurityLevel(3);
    out.score = level > 0 ? kLevelStep * level + pairs : 0;
    return true;
  }

  int MinutiaCount(const Template& t) const override {
    if (t.size() < 20 || minuTemplateValidate(t.data(), t.size(), -1) != 0) return -1;
    return t[11];
  }
};

}  // namespace

std::unique_ptr<Engine> CreateCapacitiveEngine() { return std::make_unique<CapacitiveEngine>(); }

}  // namespace fptools
