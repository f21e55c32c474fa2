// Runs an engine over a set of prints: extracts every print, scores all genuine
// pairs (every two impressions of one finger) and the impostor pairs (the first
// impressions of every two fingers, or with `allImpostors` every two impressions
// of different fingers), and measures minutiae against known truth.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fpeval/dataset.h"
#include "fpeval/error_rates.h"
#include "fptools/engine.h"

namespace fpeval {

struct EvalOptions {
  int dpi = 500;               // resolution of image files
  // A print is read from its image; from its ISO record when it has no image or
  // when this is set, and the engine reads records.
  bool preferRecords = false;
  bool allImpostors = false;
  double matchRadius = 12;     // pixels of the engine's image
  double matchAngle = 30;      // degrees; 180 or more ignores direction
};

struct LevelRates {
  std::string level;
  double fmr = 0;
  double fnmr = 0;
};

struct MinutiaCount {
  size_t truth = 0;     // true minutiae inside the engine's image
  size_t detected = 0;  // found inside the known finger area
  size_t matched = 0;   // pairs within radius and angle, one to one
  size_t undirected = 0;  // detected without a direction: matched by position only
  double Precision() const { return detected ? static_cast<double>(matched) / detected : 0; }
  double Recall() const { return truth ? static_cast<double>(matched) / truth : 0; }
};

struct EvalResult {
  std::string engine;
  std::vector<std::string> engineWarnings;  // what the engine ran without (Engine::Warnings)
  std::string set;
  size_t prints = 0;           // readable prints
  size_t fromImages = 0;       // of them, read from an image
  size_t fromRecords = 0;      // and from an ISO record
  size_t fingers = 0;
  size_t unreadable = 0;
  size_t failedToExtract = 0;
  bool allImpostors = false;
  Scores scores;
  ErrorRates rates;  // with the tie where the EER would fall on tied scores
  std::vector<RatePoint> curve;
  std::vector<LevelRates> levels;
  std::vector<double> extractMs;
  std::vector<double> compareMs;
  size_t minutiaPrints = 0;  // prints measured against truth
  MinutiaCount minutiae;
  std::vector<std::string> problems;
};

using ProblemSink = std::function<void(const std::string&)>;
// How far a run is: `stage` is "extracting prints" (`done` of `total` prints)
// or "comparing pairs" (`done` of `total` pairs); called after each of them.
using ProgressSink = std::function<void(const char* stage, size_t done, size_t total)>;

// Problems (unreadable files, failed extractions or comparisons) go to `report`
// as they happen and into the result.
EvalResult Evaluate(fptools::Engine& engine, PrintSet& set, const EvalOptions& options, const ProblemSink& report = {},
                    const ProgressSink& progress = {});

// Counts one-to-one matches of detected against true minutiae, nearest pairs first;
// directions are compared where both minutiae have one.
MinutiaCount MatchMinutiae(const std::vector<fptools::Minutia>& truth, const std::vector<fptools::Minutia>& detected,
                           double radius, double angleDegrees);

// Where a point of an image of `width` x `height` at `dpi` lands in the image the
// engine gets (PrepareImage), and back.
struct Placement {
  double scaleX = 1, scaleY = 1, dx = 0, dy = 0;
  fptools::Minutia ToEngine(const fptools::Minutia& m) const;
  fptools::Minutia FromEngine(const fptools::Minutia& m) const;
};
Placement PlacementFor(int width, int height, int dpi, const fptools::Engine& engine);

}  // namespace fpeval
