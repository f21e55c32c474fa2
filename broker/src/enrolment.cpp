/*
 * Rates one scanner image by extracting its minutiae into a sample and scoring them, and picks
 * which of three samples to keep through the matcher's selection call.
 */
#include "enrolment.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "ridgematch.h"
#include "ridgext.h"

namespace devbroker {

EnrolmentSample RateSample(const std::vector<uint8_t>& image) {
  EnrolmentSample s;
  auto sensorImage = std::make_unique<SensorImage>();
  std::memcpy(sensorImage->pixels, image.data(), std::min(image.size(), sizeof sensorImage->pixels));
  s.count = ridgextGetMinutiae(sensorImage.get(), s.block.data(), 60);
  // A failed or empty extraction keeps the defaults, quality -1 and value 0, so Usable() rejects
  // the sample.
  if (s.count > 0) {
    s.quality = ridgextQualityLevel(s.block.data(), s.count);
    s.value = ridgextQualityLevelValue();
  }
  return s;
}

int SelectBest(std::array<EnrolmentSample, 3>& samples) {
  SampleEntry entries[3];
  for (int i = 0; i < 3; ++i) entries[i] = SampleEntry{samples[i].block.data(), samples[i].count};
  const int k = ridgematchSelectMinutiae(entries, 3);
  return k >= 0 && k <= 2 ? k : -1;
}

}  // namespace devbroker
