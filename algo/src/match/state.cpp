#include "match/state.h"

#include "common/settings_file.h"

namespace ridge::match {
namespace {

constexpr const char* kIniFile = ".\\ridgematch.ini";

}  // namespace

int ReadLevelThreshold(int level) {
  char key[] = "LEVEL0";
  key[5] = static_cast<char>('0' + level);
  return ReadIniInt(kIniFile, "SECURITY", key, kDefaultLevelThresholds[level]);
}

State& GetState() {
  static State* state = [] {
    auto* s = new State;
    s->angleTolerance = ReadIniInt(kIniFile, "ANGLE", "THRESHOLD", kDefaultAngleTolerance);
    s->qualityThreshold = ReadIniInt(kIniFile, "QUALITY", "THRESHOLD", 0);
    s->templateKey = ReadTemplateKey(kIniFile);
    s->threshold = ReadLevelThreshold(s->level);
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
