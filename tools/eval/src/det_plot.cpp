// The DET curve image: both axes logarithmic from 0.01% to 100%, and beside
// the plot a table of the security levels with their rates.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "fpeval/report.h"

namespace fpeval {
namespace {

constexpr int kSize = 640, kLeft = 80, kTop = 40, kPlot = 520;
constexpr int kTableLeft = kLeft + kPlot + 30, kWidth = kTableLeft + 270;
constexpr double kLowest = 1e-4;
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kLabelScale = 0.4;

// Rates of 0 sit on the axis.
int Axis(double rate, bool vertical) {
  const double v = std::log10(std::max(rate, kLowest)) - std::log10(kLowest);  // 0 .. 4
  const int offset = static_cast<int>(std::lround(v / 4 * kPlot));
  return vertical ? kTop + kPlot - offset : kLeft + offset;
}

cv::Point At(double fmr, double fnmr) { return {Axis(fmr, false), Axis(fnmr, true)}; }

// The box a text takes when drawn with its baseline's left end at `origin`.
cv::Rect TextBox(const std::string& text, cv::Point origin) {
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, kFont, kLabelScale, 1, &baseline);
  return {origin.x - 1, origin.y - size.height - 1, size.width + 2, size.height + baseline + 2};
}

// Labels of markers that may lie close together or on one another: levels at
// one spot share one label ("3, 4, 5"), and each label takes the first place
// around its marker, stepping further out, that overlaps no label placed
// before it, no marker, not the curve and nothing outside the plot.
class LabelLayout {
 public:
  void AddObstacle(const cv::Rect& r) { taken_.push_back(r); }
  void AddCurve(const std::vector<cv::Point>& line) { curve_ = line; }

  // Where to draw `text` (its baseline origin) for a marker at `at`.
  cv::Point Place(const std::string& text, cv::Point at) {
    const cv::Rect area(kLeft + 1, kTop + 1, kPlot - 2, kPlot - 2);
    const cv::Size size = TextBox(text, {0, 0}).size();
    std::vector<cv::Point> candidates;
    for (int step = 0; step <= 8; ++step) {
      const int dy = 14 * step;
      for (int sign : {1, -1}) {
        if (step == 0 && sign < 0) continue;
        candidates.push_back(at + cv::Point(8, 4 + sign * dy));                // right
        candidates.push_back(at + cv::Point(-8 - size.width, 4 + sign * dy));  // left
      }
      if (step == 0) {
        candidates.push_back(at + cv::Point(-size.width / 2, -8));   // above
        candidates.push_back(at + cv::Point(-size.width / 2, 18));   // below
      }
    }
    for (const cv::Point& origin : candidates) {
      const cv::Rect box = TextBox(text, origin);
      if ((box & area) != box) continue;
      if (std::any_of(taken_.begin(), taken_.end(), [&](const cv::Rect& r) { return (r & box).area() > 0; })) continue;
      if (Crosses(box)) continue;
      taken_.push_back(box);
      return origin;
    }
    taken_.push_back(TextBox(text, candidates.front()));
    return candidates.front();
  }

 private:
  bool Crosses(const cv::Rect& box) const {
    const cv::Rect around(box.x - 2, box.y - 2, box.width + 4, box.height + 4);
    for (size_t i = 0; i < curve_.size(); ++i) {
      cv::Point a = curve_[i], b = curve_[i + 1 < curve_.size() ? i + 1 : i];
      if (cv::clipLine(around, a, b)) return true;
    }
    return false;
  }

  std::vector<cv::Rect> taken_;
  std::vector<cv::Point> curve_;
};

}  // namespace

bool DetPlotNameUsable(const std::string& path, std::string& error) {
  bool usable = false;
  try {
    usable = cv::haveImageWriter(path);
  } catch (const cv::Exception&) {
    usable = false;
  }
  if (!usable) error = path + ": not an image file name (use .png)";
  return usable;
}

bool WriteDetPlot(const std::string& path, const EvalResult& r, std::string& error) {
  cv::Mat image(kSize, kWidth, CV_8UC3, cv::Scalar(255, 255, 255));
  const cv::Scalar grid(220, 220, 220), ink(0, 0, 0);
  const char* labels[] = {"0.01%", "0.1%", "1%", "10%", "100%"};
  for (int d = 0; d <= 4; ++d) {
    const double rate = std::pow(10.0, d - 4);
    cv::line(image, At(rate, kLowest), At(rate, 1), grid);
    cv::line(image, At(kLowest, rate), At(1, rate), grid);
    cv::putText(image, labels[d], At(rate, kLowest) + cv::Point(-18, 20), cv::FONT_HERSHEY_SIMPLEX, 0.4, ink);
    cv::putText(image, labels[d], At(kLowest, rate) + cv::Point(-60, 4), cv::FONT_HERSHEY_SIMPLEX, 0.4, ink);
  }
  cv::rectangle(image, At(kLowest, 1), At(1, kLowest), ink);
  cv::putText(image, "FMR", {kLeft + kPlot / 2 - 15, kSize - 30}, cv::FONT_HERSHEY_SIMPLEX, 0.5, ink);
  cv::putText(image, "FNMR", {10, kTop - 10}, cv::FONT_HERSHEY_SIMPLEX, 0.5, ink);
  cv::putText(image, r.engine + " on " + r.set, {kLeft, 25}, cv::FONT_HERSHEY_SIMPLEX, 0.5, ink);

  // From one threshold to the next only the comparisons of one score change
  // sides: impostors alone move FMR, genuine ones alone move FNMR, and a tie of
  // both moves both at once. A tie is the straight step between its two ends in
  // rates (what breaking the tie at random would give), bent by the log axes;
  // it passes through no corner, which would be an operating point that no
  // threshold gives.
  std::vector<cv::Point> line;
  for (size_t i = 0; i < r.curve.size(); ++i) {
    const RatePoint& to = r.curve[i];
    if (i > 0 && to.fmr != r.curve[i - 1].fmr && to.fnmr != r.curve[i - 1].fnmr) {
      const RatePoint& from = r.curve[i - 1];
      constexpr int kSteps = 256;
      for (int k = 1; k < kSteps; ++k) {
        const double a = static_cast<double>(k) / kSteps;
        line.push_back(At(from.fmr + a * (to.fmr - from.fmr), from.fnmr + a * (to.fnmr - from.fnmr)));
      }
    }
    line.push_back(At(to.fmr, to.fnmr));
  }
  if (line.size() > 1) cv::polylines(image, line, false, cv::Scalar(200, 60, 0), 2, cv::LINE_AA);
  LabelLayout layout;
  layout.AddCurve(line);
  const cv::Scalar levelInk(0, 110, 0), levelMarker(0, 140, 0), eerInk(0, 0, 220);
  // Levels at one spot of the plot: one marker, one label naming them all. A
  // level is a point of the plot only where both its rates are computed.
  std::vector<std::pair<cv::Point, std::string>> spots;
  for (const LevelRates& l : r.rates.computed ? r.levels : std::vector<LevelRates>{}) {
    const cv::Point at = At(l.fmr, l.fnmr);
    auto spot = std::find_if(spots.begin(), spots.end(), [&](const auto& s) {
      return std::abs(s.first.x - at.x) <= 3 && std::abs(s.first.y - at.y) <= 3;
    });
    if (spot == spots.end())
      spots.emplace_back(at, l.level);
    else
      spot->second += ", " + l.level;
  }
  for (const auto& [at, names] : spots) layout.AddObstacle(cv::Rect(at.x - 5, at.y - 5, 11, 11));
  // A tie at the crossing leaves no EER to mark.
  if (r.rates.HasEer()) {
    const cv::Point eer = At(r.rates.eer, r.rates.eer);
    cv::circle(image, eer, 5, eerInk, 2);
    layout.AddObstacle(cv::Rect(eer.x - 6, eer.y - 6, 13, 13));
    cv::putText(image, "EER", layout.Place("EER", eer), kFont, kLabelScale, eerInk);
  }
  for (const auto& [at, names] : spots) {
    cv::circle(image, at, 4, levelMarker, cv::FILLED);
    const cv::Point origin = layout.Place(names, at);
    const cv::Rect box = TextBox(names, origin);
    // A label moved away from its marker is tied to it by a thin line.
    const cv::Point near(std::clamp(at.x, box.x, box.x + box.width - 1), std::clamp(at.y, box.y, box.y + box.height - 1));
    if (std::hypot(near.x - at.x, near.y - at.y) > 12) cv::line(image, at, near, levelMarker, 1, cv::LINE_AA);
    cv::putText(image, names, origin, kFont, kLabelScale, levelInk);
  }

  // The table beside the plot: every level's rates as figures, and the EER.
  int y = kTop + 12;
  if (!r.levels.empty()) {
    cv::putText(image, "security level", {kTableLeft, y}, kFont, kLabelScale, ink);
    cv::putText(image, "FMR", {kTableLeft + 110, y}, kFont, kLabelScale, ink);
    cv::putText(image, "FNMR", {kTableLeft + 180, y}, kFont, kLabelScale, ink);
    for (const LevelRates& l : r.levels) {
      y += 18;
      if (y > kTop + kPlot - 40) break;
      cv::circle(image, {kTableLeft + 4, y - 4}, 4, levelMarker, cv::FILLED);
      cv::putText(image, l.level, {kTableLeft + 14, y}, kFont, kLabelScale, levelInk);
      cv::putText(image, LevelFmr(r, l), {kTableLeft + 110, y}, kFont, kLabelScale, ink);
      cv::putText(image, LevelFnmr(r, l), {kTableLeft + 180, y}, kFont, kLabelScale, ink);
    }
  }
  if (const std::string missing = MissingPairs(r.scores); !missing.empty()) {
    y += 30;
    cv::putText(image, "no curve: " + missing, {kTableLeft, y}, kFont, kLabelScale, ink);
  }
  if (r.rates.HasEer()) {
    y += 30;
    cv::circle(image, {kTableLeft + 4, y - 4}, 5, eerInk, 2);
    cv::putText(image, "EER " + Percent(r.rates.eer), {kTableLeft + 14, y}, kFont, kLabelScale, eerInk);
  }
  try {
    if (cv::imwrite(path, image)) return true;
  } catch (const cv::Exception& e) {
    error = path + ": " + e.what();
    return false;
  }
  error = path + ": cannot write image";
  return false;
}

}  // namespace fpeval
