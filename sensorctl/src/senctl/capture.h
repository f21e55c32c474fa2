// One capture step of sensor control and the finger-on test.
#pragma once

#include "senctl.h"

namespace senctl {

int GetImage(SensorImage* image, int* status);
int QueryFingerprintImage(SensorImage* image);
// Raw frame into an image: rows reversed, or with `rotate` each row mirrored.
void Orient(const SensorImage& raw, SensorImage& image, bool rotate);
// The finger query's callback (counts finger reports).
int FingerQueryCallback(int code, const void* data);

}  // namespace senctl
