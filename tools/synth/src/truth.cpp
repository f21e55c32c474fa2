/*
 * Converts a finger and its impression to and from a JSON truth record holding the image size,
 * resolution, ridge period, minutiae, cores, deltas and contact mask, the mask stored row by row
 * as pairs of inclusive run ends. TruthToJson also records the finger and impression parameters,
 * which ReadTruth does not read back. ReadTruth checks sizes and runs while parsing and only
 * replaces the caller's Truth once the whole file has been read without error.
 */
#include "fpsynth/truth.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace fpsynth {
namespace {

using nlohmann::json;

constexpr int kMaxSide = 8192;  // larger than any print; bounds the mask a file can ask for

// Anything but an ending or a bifurcation is written as "other", and KindOf reads every unknown
// name back as Other.
const char* KindName(MinutiaKind kind) {
  switch (kind) {
    case MinutiaKind::Ending: return "ending";
    case MinutiaKind::Bifurcation: return "bifurcation";
    default: return "other";
  }
}

MinutiaKind KindOf(const std::string& name) {
  if (name == "ending") return MinutiaKind::Ending;
  if (name == "bifurcation") return MinutiaKind::Bifurcation;
  return MinutiaKind::Other;
}

// Each point becomes a two-element array [x, y]; PointsOf throws through at() on a shorter array,
// which ReadTruth reports as a bad file.
json Points(const std::vector<Point>& points) {
  json out = json::array();
  for (const Point& p : points) out.push_back({p.x, p.y});
  return out;
}

std::vector<Point> PointsOf(const json& j) {
  std::vector<Point> out;
  for (const auto& p : j) out.push_back({p.at(0).get<double>(), p.at(1).get<double>()});
  return out;
}

}  // namespace

// Copies the same fields TruthToJson writes, without going through JSON.
Truth TruthOf(const Finger& finger, const Impression& impression) {
  Truth t;
  t.width = impression.image.width;
  t.height = impression.image.height;
  t.dpi = impression.image.dpi;
  t.period = finger.period;
  t.minutiae = impression.minutiae;
  t.cores = impression.cores;
  t.deltas = impression.deltas;
  t.mask = impression.mask;
  return t;
}

std::string TruthToJson(const Finger& finger, const Impression& impression) {
  const ImpressionParams& p = impression.params;
  json j;
  j["width"] = impression.image.width;
  j["height"] = impression.image.height;
  j["dpi"] = impression.image.dpi;
  j["finger"] = {{"seed", finger.seed}, {"pattern", PatternName(finger.pattern)}, {"period", finger.period}};
  j["impression"] = {{"rotation", p.rotation}, {"dx", p.dx}, {"dy", p.dy}, {"distortion", p.distortion},
                     {"contact", p.contact}, {"contact_side", p.contactSide}, {"noise", p.noise},
                     {"moisture", p.moisture}, {"contrast", p.contrast}, {"seed", p.seed}};
  json minutiae = json::array();
  for (const Minutia& m : impression.minutiae)
    minutiae.push_back({{"x", m.x}, {"y", m.y}, {"angle", m.angle}, {"kind", KindName(m.kind)}});
  j["minutiae"] = std::move(minutiae);
  j["cores"] = Points(impression.cores);
  j["deltas"] = Points(impression.deltas);
  json mask = json::array();
  const int w = impression.image.width;
  for (int y = 0; y < impression.image.height; ++y) {
    json runs = json::array();
    const uint8_t* row = &impression.mask[static_cast<size_t>(y) * w];
    for (int x = 0; x < w; ++x)
      if (row[x] && (x == 0 || !row[x - 1])) {
        int end = x;
        while (end + 1 < w && row[end + 1]) ++end;
        runs.push_back(x);
        runs.push_back(end);
      }
    mask.push_back(std::move(runs));
  }
  j["mask"] = std::move(mask);
  return j.dump();
}

bool WriteTruth(const std::string& path, const Finger& finger, const Impression& impression, std::string& error) {
  std::ofstream out(path);
  out << TruthToJson(finger, impression) << "\n";
  // The stream state is tested after writing, so both a file that will not open and a failed write
  // are reported; error is untouched on success.
  if (!out) error = path + ": cannot write";
  return static_cast<bool>(out);
}

bool ReadTruth(const std::string& path, Truth& truth, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot open";
    return false;
  }
  try {
    // Parse errors, missing keys and wrong value types all throw and end in the catch below.
    const json j = json::parse(in);
    Truth t;
    t.width = j.at("width").get<int>();
    t.height = j.at("height").get<int>();
    t.dpi = j.at("dpi").get<int>();
    // Checked before the mask is allocated, which bounds it to 8192 by 8192 bytes.
    if (t.width <= 0 || t.height <= 0 || t.width > kMaxSide || t.height > kMaxSide || t.dpi <= 0 || t.dpi > 10000)
      throw std::runtime_error("bad size or resolution");
    t.period = j.at("finger").at("period").get<double>();
    for (const auto& m : j.at("minutiae"))
      t.minutiae.push_back({m.at("x").get<double>(), m.at("y").get<double>(), m.at("angle").get<double>(),
                            KindOf(m.at("kind").get<std::string>())});
    t.cores = PointsOf(j.at("cores"));
    t.deltas = PointsOf(j.at("deltas"));
    const json& mask = j.at("mask");
    // A row count other than the height would otherwise index past the array or leave rows unread.
    if (static_cast<int>(mask.size()) != t.height) throw std::runtime_error("mask has the wrong number of rows");
    t.mask.assign(static_cast<size_t>(t.width) * t.height, 0);
    for (int y = 0; y < t.height; ++y) {
      const json& runs = mask[y];
      if (runs.size() % 2) throw std::runtime_error("mask row with an odd number of run ends");
      for (size_t r = 0; r < runs.size(); r += 2) {
        const int x0 = runs[r].get<int>(), x1 = runs[r + 1].get<int>();
        // Each run must lie inside the row with its ends in order; runs may overlap, since filling
        // only sets pixels to 1.
        if (x0 < 0 || x1 < x0 || x1 >= t.width) throw std::runtime_error("mask run outside the print");
        // Fills x0 through x1, both included, matching the inclusive ends TruthToJson writes.
        std::fill(&t.mask[static_cast<size_t>(y) * t.width + x0], &t.mask[static_cast<size_t>(y) * t.width + x1] + 1, 1);
      }
    }
    truth = std::move(t);
    return true;
  } catch (const std::exception& e) {
    error = path + ": not a truth file (" + e.what() + ")";
    return false;
  }
}

}  // namespace fpsynth
