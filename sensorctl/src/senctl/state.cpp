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

Images& Work() {
  // Made on first use, once, whichever thread comes first.
  static Images* images = [] {
    auto* made = new Images();
    std::memset(made, 255, sizeof(Images));
    return made;
  }();
  return *images;
}

void WhitenCleanImage() {
  // Background clearing whitens the clean image, and extraction calls it from
  // many threads at once.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  Fill(Work().clean, 255);
}

}  // namespace senctl
