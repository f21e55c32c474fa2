#include "match/state.h"

#include "common/settings_file.h"
#include "common/watched_settings.h"

namespace ridge::match {
namespace {

constexpr const char* kIniFile = ".\\ridgematch.ini";

}  // namespace

// Every verification takes the threshold in force from the file; it is
// parsed again only when it has changed. Callers hold the state lock.
int ReadLevelThreshold(int level) {
  static auto* levels = new WatchedSettings(
      kIniFile, "SECURITY",
      {{"LEVEL0", kDefaultLevelThresholds[0]}, {"LEVEL1", kDefaultLevelThresholds[1]},
       {"LEVEL2", kDefaultLevelThresholds[2]}, {"LEVEL3", kDefaultLevelThresholds[3]},
       {"LEVEL4", kDefaultLevelThresholds[4]}, {"LEVEL5", kDefaultLevelThresholds[5]}});
  return levels->Get(static_cast<std::size_t>(level));
}

State& GetState() {
  static State* state = [] {
    auto* s = new State;
    s->angleTolerance = ReadIniInt(kIniFile, "ANGLE", "THRESHOLD", kDefaultAngleTolerance);
    s->qualityThreshold = ReadIniInt(kIniFile, "QUALITY", "THRESHOLD", 0);
    s->templateKey = ReadTemplateKey(kIniFile);
    // The level's threshold is read when a verification needs it, not here.
    return s;
  }();
  return *state;
}

std::recursive_mutex& StateLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

void SetLevel(State& state, int level) {
  state.level = level;
  state.threshold = ReadLevelThreshold(level);
  state.directThreshold = false;
}

void SetDirectThreshold(State& state, int threshold) {
  state.threshold = threshold;
  state.directThreshold = true;
}

}  // namespace ridge::match
