// Process-wide state of the extraction library: sensor mode, deviation
// thresholds, FILTER, the template key and the legacy parameters.
#pragma once

#include <atomic>
#include <string>

namespace ridge::ext {

struct Thresholds {
  int threshold;     // [DEVIATION] THRESHOLD, swipe family
  int thresholdKus;  // [DEVIATION] THRESHOLD_KUS, every other family
  int subThreshold;  // [DEVIATION] SUB_THRESHOLD, second attempt
};

inline constexpr int kDefaultThreshold = 34;
inline constexpr int kDefaultThresholdKus = 24;
inline constexpr int kDefaultSubThreshold = 12;
inline constexpr int kDefaultFilter = 1;
inline constexpr int kSwipeThreshold = 18;  // ridgextSetDevThreshold(1)

inline constexpr int kModeNone = 0, kModeCard = 2, kModeUsb = 4, kModeSwipe = 512;
// The sensor mode of a flag word: card, else USB, else the first swipe sensor, else none.
int SensorModeOf(int flags);

enum class ThresholdKey { Threshold, ThresholdKus, SubThreshold };

// Reads one threshold key of .\ridgext.ini (its default when absent).
int ReadThreshold(ThresholdKey key);

struct State {
  std::atomic<int> mode{512};
  std::atomic<int> flags{0};
  std::atomic<int> threshold{kDefaultThreshold};
  std::atomic<int> thresholdKus{kDefaultThresholdKus};
  std::atomic<int> subThreshold{kDefaultSubThreshold};
  std::atomic<int> filter{kDefaultFilter};
  std::atomic<int> qualityValue{0};
  std::string templateKey;  // set once at load
};

// The state, with the INI values read on first use (the library reads them
// when it is loaded).
State& GetState();

// Legacy extractor parameters and the pre-filter set of ridgextGetMinutiaeOld.
struct LegacyParameters {
  int lowOffset = -8;
  int highOffset = 8;
  double radius = 12.0;
  double deviation = 8.0;
  int minLabelled = 24696;
  int minQualitySum = 2040;
  int prefilterLow = -1;
  int prefilterHigh = 1;
  double prefilterDeviation = 0.0;
};

}  // namespace ridge::ext
