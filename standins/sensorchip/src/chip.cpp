/*
 * Simulates the sensor chip behind the FPS200 calls. A frame is the scripted light, scaled by the
 * stored finger image while a finger lies on, plus a small pseudo-random jitter. Dust spots and
 * dead pixels are then laid over it at fixed places. Every public method takes lock_ before
 * touching state. Reset restores the settings, built-in finger, an EEPROM of 0xFF bytes and the
 * noise seed, so the frames after a Reset repeat exactly.
 */
#include "chip.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sensorchip {
namespace {

constexpr int W = FPS200_WIDTH;
constexpr int H = FPS200_HEIGHT;
constexpr double kDustShade = 0.6;  // a dust spot passes this share of the light

}  // namespace

// Draws a synthetic print. Outside an ellipse centred at (128, 150) with half-axes 110 by 140 the
// image stays 255. Inside it, rings with a period of 9 around (128, 140), bent by a sine term,
// take values between 50 and 250.
std::vector<uint8_t> BuiltInFinger() {
  std::vector<uint8_t> image(static_cast<size_t>(W) * H, 255);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double dx = (x - 128) / 110.0, dy = (y - 150) / 140.0;
      if (dx * dx + dy * dy > 1.0) continue;
      const double r = std::hypot(x - 128.0, (y - 140.0) * 0.8) + 5.0 * std::sin(x / 21.0) * std::cos(y / 29.0);
      image[static_cast<size_t>(y) * W + x] = static_cast<uint8_t>(150 + 100 * std::cos(2.0 * M_PI * r / 9.0) > 255 ? 255 : 150 + 100 * std::cos(2.0 * M_PI * r / 9.0));
    }
  return image;
}

Chip::Chip() { Reset(); }

void Chip::Reset() {
  std::lock_guard guard(lock_);
  script_ = Fps200Script{};
  script_.connected = 1;
  counters_ = Fps200Counters{};
  // With the default settings A 14, B 2 and gain 12, Light gives (28+8+10)*(1+3) = 184 before the
  // offset.
  params_ = Fps200Parameters{14, 2, 12, 0, 0, 0, H - 1, W - 1};
  finger_ = BuiltInFinger();
  eeprom_.assign(FPS200_EEPROM_SIZE, 0xFF);
  noise_ = 12345;
}

// Restarts the frame count, so fingerFrames counts from the new script.
void Chip::SetScript(const Fps200Script& script) {
  std::lock_guard guard(lock_);
  script_ = script;
  counters_.frames = 0;
}

// Copies W*H bytes, so pixels must hold a full 256 by 300 image. A null pointer brings back the
// built-in finger.
void Chip::SetFinger(const uint8_t* pixels) {
  std::lock_guard guard(lock_);
  finger_ = pixels ? std::vector<uint8_t>(pixels, pixels + static_cast<size_t>(W) * H) : BuiltInFinger();
}

Fps200Counters Chip::Counters() {
  std::lock_guard guard(lock_);
  Fps200Counters c = counters_;
  c.applied = params_;
  return c;
}

bool Chip::Connected() {
  std::lock_guard guard(lock_);
  return script_.connected != 0;
}

// Called with lock_ held. For example, A 127, B 31 and gain 15 give (254+124+10)*4.75 = 1843, far
// above 255, so the frame clips to 255.
int Chip::Light() const {
  // Light of a white pixel before the converter clips it.
  return static_cast<int>((2 * params_.settingA + 4 * params_.settingB + 10) * (1.0 + params_.gain / 4.0)) +
         script_.brightnessOffset;
}

int Chip::Frame(uint8_t* frame) {
  std::lock_guard guard(lock_);
  if (!script_.connected || !frame) return 1;
  ++counters_.frames;
  // The firstPresetMean override replaces the light only at A 0, B 0 and gain 15.
  int light = Light();
  if (script_.firstPresetMean > 0 && params_.settingA == 0 && params_.settingB == 0 && params_.gain == 15)
    light = script_.firstPresetMean;
  // With fingerFrames 3, the finger shows in frames 1 to 3 and the 4th is bare. Frames are counted
  // since the last SetScript or Reset.
  const bool finger = script_.fingerOn && (script_.fingerFrames <= 0 || counters_.frames <= script_.fingerFrames);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // One linear congruential step per pixel. The jitter is taken from the high bits modulo 5,
      // shifted to the range -2 to 2.
      noise_ = noise_ * 1103515245u + 12345u;
      const int jitter = static_cast<int>((noise_ >> 16) % 5) - 2;
      double v = light;
      // With a finger on, a pixel gets light times finger/255, so ridges darken and white areas
      // keep the full light.
      if (finger) v = v * finger_[static_cast<size_t>(y) * W + x] / 255.0;
      frame[static_cast<size_t>(y) * W + x] = static_cast<uint8_t>(std::clamp(static_cast<int>(v) + jitter, 0, 255));
    }
  // Dust shades the light; dead pixels stay dark. Both sit at fixed places.
  uint32_t place = 777;
  // place restarts at 777 in every frame, so the spots land in the same places each time. Centres
  // stay at least 10 pixels from the edges, so each 3 by 3 block stays inside the frame.
  for (int i = 0; i < script_.dustSpots; ++i) {
    place = place * 1664525u + 1013904223u;
    const int cx = 10 + static_cast<int>((place >> 8) % (W - 20)), cy = 10 + static_cast<int>((place >> 20) % (H - 20));
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        uint8_t& p = frame[static_cast<size_t>(cy + dy) * W + cx + dx];
        p = static_cast<uint8_t>(std::min(255, static_cast<int>(light * kDustShade)));
      }
  }
  // Dead pixels continue the same place sequence after the dust, so changing the dust count moves
  // the dead pixels.
  for (int i = 0; i < script_.deadPixels; ++i) {
    place = place * 1664525u + 1013904223u;
    frame[static_cast<size_t>(5 + (place >> 20) % (H - 10)) * W + 5 + (place >> 8) % (W - 10)] = 0;
  }
  return 0;
}

// Settings above their maxima (127, 31, 15) are cut down rather than refused. The row and column
// window is stored as given.
int Chip::SetParameters(const Fps200Parameters* p) {
  std::lock_guard guard(lock_);
  if (!p) return 1;
  ++counters_.setInitParams;
  params_ = *p;
  params_.settingA = std::min<uint8_t>(params_.settingA, 127);
  params_.settingB = std::min<uint8_t>(params_.settingB, 31);
  params_.gain = std::min<uint8_t>(params_.gain, 15);
  return 0;
}

int Chip::SetGain(int gain) {
  std::lock_guard guard(lock_);
  params_.gain = static_cast<uint8_t>(std::clamp(gain, 0, 15));
  return 0;
}

int Chip::Led(int value) {
  std::lock_guard guard(lock_);
  ++counters_.ledCalls;
  counters_.lastLed = value;
  return 0;
}

// The call is counted even when disconnected, and then 1 is returned.
int Chip::Power(bool on) {
  std::lock_guard guard(lock_);
  ++(on ? counters_.powerOns : counters_.powerOffs);
  return script_.connected ? 0 : 1;
}

// Only the range is checked, widened to 64 bits so address plus count cannot overflow; for
// example, 250 and 6 pass but 250 and 7 fail. Nothing is read.
int Chip::EepromGet(int32_t address, int32_t count) {
  std::lock_guard guard(lock_);
  return address >= 0 && count >= 0 && address + static_cast<int64_t>(count) <= FPS200_EEPROM_SIZE ? 0 : 1;
}

// Stores the low byte of value, so 0x1FF is stored as 0xFF.
int Chip::EepromSet(int32_t address, int32_t value) {
  std::lock_guard guard(lock_);
  if (address < 0 || address >= FPS200_EEPROM_SIZE) return 1;
  eeprom_[static_cast<size_t>(address)] = static_cast<uint8_t>(value);
  return 0;
}

int Chip::EepromClear() {
  std::lock_guard guard(lock_);
  std::fill(eeprom_.begin(), eeprom_.end(), 0xFF);
  return 0;
}

}  // namespace sensorchip
