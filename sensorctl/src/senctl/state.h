// Process-wide state of sensor control and its settings (".\SENCTL.INI").
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "senctl.h"

namespace senctl {

inline constexpr int W = SENSOR_IMAGE_WIDTH;
inline constexpr int H = SENSOR_IMAGE_HEIGHT;
inline constexpr int kPixels = W * H;

struct Settings {
  int rawMode = 1, ledMode = 0, bkgMode = 1, enhance = 1, forceRotate = 0, firmUpdate = 0;
  int log1 = 0, log2 = 0;
  // The folder that holds the firmware updater and its "zynConfig"; empty: this
  // library's folder.
  std::filesystem::path firmwareFolder;
  static Settings Load();
};

struct ExposureState {
  int state = 0;  // 0 new, 1 adjusting, 3 too bright, 4 reset, 6 settled
  int coverage[2] = {0, 0};
  int index = 0;
  int lastA = -1, lastB = -1, lastGain = -1;
};

struct PlacementState {
  uint32_t start = 0, change = 0, evaluation = 0;
  int score = 0, best = 0, count = -1;
};

struct Images {
  SensorImage raw, clean, a, b, c, query, localMean, intermediate;
};

struct State {
  Settings settings;
  SensorFlags flags = 0;
  int osCode = 0;
  bool notConnected = false;
  SensorParameters current{};
  SensorParameters initial{};
  SensorEventCallback callback = nullptr;
  int user = 0;
  int timeoutMs = 10000;
  ExposureState exposure;
  PlacementState placement;
  int queryCounter = 0;
};

State& S();
// The work images, allocated (white) on first use.
Images& Work();
void Fill(SensorImage& image, uint8_t value);
// Fills the clean work image with white; safe from several threads at once.
void WhitenCleanImage();

}  // namespace senctl
