#include "senctl/state.h"

#include <cstring>
#include <mutex>

#include "plat/profile.h"

namespace senctl {

Settings Settings::Load() {
  const plat::Profile ini(".\\SENCTL.INI");
  const plat::Profile log(".\\DBGLOG.INI");
  Settings s;
  s.rawMode = ini.GetInt("SETTING", "RAWMODE", 1);
  s.ledMode = ini.GetInt("SETTING", "LEDMODE", 0);
  s.bkgMode = ini.GetInt("SETTING", "BKGMODE", 1);
  s.enhance = ini.GetInt("SETTING", "ENHANCE", 1);
  s.forceRotate = ini.GetInt("SETTING", "FORCEROTATE", 0);
  s.firmUpdate = ini.GetInt("SETTING", "FIRMUPDATE", 0);
  s.firmwareFolder = ini.GetString("SETTING", "FIRMWAREDIR", "");
  s.log1 = log.GetInt("SENCTL", "LOG1", 0);
  s.log2 = log.GetInt("SENCTL", "LOG2", 0);
  return s;
}

State& S() {
  static State* state = [] {
    auto* s = new State();
    s->settings = Settings::Load();
    return s;
  }();
  return *state;
}

void Fill(SensorImage& image, uint8_t value) { std::memset(image.pixels, value, sizeof(image.pixels)); }

namespace {

// Guards the making of the work images, and the whitening of the clean image
// by background clearing, which extraction calls from many threads at once.
std::mutex& WorkLock() {
  static std::mutex lock;
  return lock;
}

Images& WorkLocked() {
  State& s = S();
  if (!s.images) {
    s.images = std::make_unique<Images>();
    std::memset(s.images.get(), 255, sizeof(Images));
  }
  return *s.images;
}

}  // namespace

Images& Work() {
  std::lock_guard<std::mutex> lock(WorkLock());
  return WorkLocked();
}

void WhitenCleanImage() {
  std::lock_guard<std::mutex> lock(WorkLock());
  Fill(WorkLocked().clean, 255);
}

}  // namespace senctl
