/*
 * Reads the extraction library's settings from an INI file in the current directory and keeps them
 * in one process-wide State, which is created on first use.
 */
#include "ext/settings.h"

#include "common/scramble.h"
#include "common/settings_file.h"
#include "sensorimage.h"

namespace ridge::ext {
namespace {

constexpr const char* kIniFile = ".\\ridgext.ini";

}  // namespace

int SensorModeOf(int flags) {
  // The flags are checked in priority order, so a flag word with both the card and the USB bits
  // maps to card.
  if (flags & SENSOR_FLAG_CARD) return kModeCard;
  if (flags & SENSOR_FLAG_USB) return kModeUsb;
  if (flags & SENSOR_FLAG_SWIPE_S1) return kModeSwipe;
  return kModeNone;
}

int ReadThreshold(ThresholdKey key) {
  switch (key) {
    case ThresholdKey::Threshold: return ReadIniInt(kIniFile, "DEVIATION", "THRESHOLD", kDefaultThreshold);
    case ThresholdKey::ThresholdKus: return ReadIniInt(kIniFile, "DEVIATION", "THRESHOLD_KUS", kDefaultThresholdKus);
    case ThresholdKey::SubThreshold: return ReadIniInt(kIniFile, "DEVIATION", "SUB_THRESHOLD", kDefaultSubThreshold);
  }
  // Reached only for a key outside the three enumerators.
  return 0;
}

State& GetState() {
  // The function-local static is initialised once, even when first calls run concurrently, and the
  // State is never freed.
  static State* state = [] {
    auto* s = new State;
    s->threshold = ReadThreshold(ThresholdKey::Threshold);
    s->thresholdKus = ReadThreshold(ThresholdKey::ThresholdKus);
    s->subThreshold = ReadThreshold(ThresholdKey::SubThreshold);
    s->filter = ReadIniInt(kIniFile, "IMAGE", "FILTER", kDefaultFilter);
    s->templateKey = ReadTemplateKey(kIniFile);
    return s;
  }();
  return *state;
}

}  // namespace ridge::ext
