// Swipe captures and finger queries through the API, each inside the call lock.
#pragma once

#include <cstdint>

#include "sensorimage.h"
#include "swipectl.h"

namespace swipe {

int RawCapture(SensorImage* image, uint32_t timeoutMs);                                 // FPSZYN_GetFPImage
int CaptureEx(SensorImage* image, uint32_t timeoutMs, SwipeCaptureCallback callback);   // FPSZYN_GetFPImageEx
int RawQuery(uint32_t timeoutMs);                                                       // FPSZYN_GetQueryFPImage
int QueryEx(uint32_t timeoutMs, SwipeCaptureCallback callback);                         // FPSZYN_GetQueryFPImageEx

// The image of a finished raw capture by the capture mode; 0 written, 104 not.
int BuildCapturedImage(SensorImage* image);
// SwipeStatus bits of a reconstruction (the pause bit aside).
uint32_t SwipeStatusBits(int rawLines, int outLines, const int32_t cnt[26]);

}  // namespace swipe
