// The sensor's exposure control: threshold calibration, full calibration
// toward a target grey, and the per-frame rules that steer exposure, gain and
// level while a finger lies on the sensor or the sensor is empty; then the
// border cleaning of each delivered frame. Its state lives for the process and
// is reset only when the device is opened.
#pragma once

#include <cstdint>

namespace usbscan {

enum class FrameResult { Good, Failed, Dropped };
enum class Direction { None, LevelUp, LevelDown, GainUp, GainDown, ExposureUp, ExposureDown };

struct ControlState {
  int level = 0, gain = 0, exposure = 0;
  int savedLevel = 0, savedGain = 0, savedExposure = 0;
  int calibrationTarget = 0;
  int frameTarget = 0;
  uint8_t background = 0;
  uint8_t lastMean = 0;      // b
  uint8_t previousMean = 0;  // pm
  int texture = 0;
  int previousTexture = 0;
  int settle = 0;
  bool jumpGuard = false;
  Direction memory = Direction::None;
  int control = 0;           // register 9 value (bit 0 cleared when written)
};

// After the device opened: the start values, the finger-detect threshold and
// the calibration toward the background grey.
void SetUpOpenedSensor();
// Reads one frame into `frame` (a full frame of bytes), steers the sensor and
// cleans the frame's borders.
FrameResult AcquireFrame(uint8_t* frame);

// Pieces, for tests of the rules.
ControlState& State();
void ResetControl(int level, int exposure, int gain);
int CalibrateThreshold();
bool FullCalibration(int& target, uint8_t* probe);
// The frame rules on a frame already read; false when the frame is dropped.
bool ApplyFrameRules(const uint8_t* frame);
// A move (choose level, gain or exposure) for mean m, magnitude and direction
// 0 (brighter) or 1 (darker); true when it wrote a register.
bool Move(int mean, int magnitude, int direction);
void CleanBorders(uint8_t* frame, bool textured);

}  // namespace usbscan
