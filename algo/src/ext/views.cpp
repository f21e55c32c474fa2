/*
 * Keeps up to kViewSlots caller buffers in atomic slots, which start empty, and copies
 * intermediate images into the slots that are set.
 */
#include "ext/views.h"

#include <atomic>
#include <cstring>

namespace ridge::ext {
namespace {

std::atomic<uint8_t*> g_slots[kViewSlots];

}  // namespace

void RegisterView(int slot, uint8_t* buffer) {
  if (slot >= 0 && slot < kViewSlots) g_slots[slot].store(buffer);
}

void ShowView(int slot, const Plane& image, uint8_t fill) {
  uint8_t* out = g_slots[slot].load();
  if (!out) return;
  // The plane is copied as one block after kCropTop rows of fill, and every row from kCropTop + kH
  // to the end also gets fill.
  std::memset(out, fill, kSensorWidth * kCropTop);
  std::memcpy(out + kSensorWidth * kCropTop, image.data(), kPixels);
  const int below = kCropTop + kH;
  std::memset(out + kSensorWidth * below, fill, kSensorWidth * (kSensorHeight - below));
}

void ShowImage(int slot, const uint8_t* image) {
  if (uint8_t* out = g_slots[slot].load()) std::memcpy(out, image, kSensorWidth * kSensorHeight);
}

}  // namespace ridge::ext
