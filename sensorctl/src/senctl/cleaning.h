// Image cleaning of card and USB frames and background removal of swipe images.
#pragma once

#include "senctl/state.h"

namespace senctl {

struct CleanResult {
  int mean = 255;        // of the interior after the cleaning
  int found = 0;         // 1 a finger lies on the sensor
  int dark = 255;
  int background = 0;
};

// Cleans src into dst, blending with (and updating) `clean`, the image kept from
// frame to frame. Returns the mean of src.
int CleanImage(const SensorImage& src, SensorImage& dst, SensorImage& clean, CleanResult* result);
// Removes the background of src into dst with the BKGMODE / ENHANCE settings;
// returns the mean of src. Works in its own scratch.
int RemoveBackground(const SensorImage& src, SensorImage& dst, int bkgMode, int enhance, CleanResult* result);

}  // namespace senctl
