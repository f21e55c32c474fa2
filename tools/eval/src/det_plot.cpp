// The DET curve image: both axes logarithmic from 0.01% to 100%.
#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "fpeval/report.h"

namespace fpeval {
namespace {

constexpr int kSize = 640, kLeft = 80, kTop = 40, kPlot = 520;
constexpr double kLowest = 1e-4;

// Rates of 0 sit on the axis.
int Axis(double rate, bool vertical) {
  const double v = std::log10(std::max(rate, kLowest)) - std::log10(kLowest);  // 0 .. 4
  const int offset = static_cast<int>(std::lround(v / 4 * kPlot));
  return vertical ? kTop + kPlot - offset : kLeft + offset;
}

cv::Point At(double fmr, double fnmr) { return {Axis(fmr, false), Axis(fnmr, true)}; }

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
  cv::Mat image(kSize, kSize, CV_8UC3, cv::Scalar(255, 255, 255));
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
  // A tie at the crossing leaves no EER to mark.
  if (!r.tie.present) {
    cv::circle(image, At(r.rates.eer, r.rates.eer), 5, cv::Scalar(0, 0, 220), 2);
    cv::putText(image, "EER", At(r.rates.eer, r.rates.eer) + cv::Point(8, -6), cv::FONT_HERSHEY_SIMPLEX, 0.4,
                cv::Scalar(0, 0, 220));
  }
  for (const LevelRates& l : r.levels) {
    cv::circle(image, At(l.fmr, l.fnmr), 4, cv::Scalar(0, 140, 0), cv::FILLED);
    cv::putText(image, l.level, At(l.fmr, l.fnmr) + cv::Point(6, 12), cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(0, 110, 0));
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
