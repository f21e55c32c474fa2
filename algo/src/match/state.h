// Process-wide state and settings of the matcher library.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "ridgetypes.h"

namespace ridge::match {

inline constexpr int kLevels = 6;
inline constexpr int kDefaultLevel = 3;
inline constexpr int kDefaultLevelThresholds[kLevels] = {50, 100, 200, 700, 1500, 2500};
inline constexpr int kMaxDirectThreshold = 100000;
inline constexpr int kDefaultAngleTolerance = 11;
inline constexpr int kCoarseAngleTolerance = 35;
inline constexpr int kDefaultRotation = 5;
inline constexpr int kMaxRecords = 60;
inline constexpr int kMinRecords = 4;
inline constexpr int kPairingSlots = 60;

struct State {
  int level = kDefaultLevel;
  int threshold = kDefaultLevelThresholds[kDefaultLevel];
  bool directThreshold = false;  // a threshold given directly survives until a level is set
  int lastScore = 0;
  int angleTolerance = kDefaultAngleTolerance;  // [ANGLE] THRESHOLD
  int qualityThreshold = 0;                     // [QUALITY] THRESHOLD
  int rotation = kDefaultRotation;
  bool plainInput = false;
  bool coarseDirections = false;
  bool countGap = false;
  int p1 = 60000;
  double p2 = 0.42;
  int p3 = 9, p4 = 7, p5 = 44;
  // Given back by fp_ProcWorkGet2; every verification clears them to 0xFFFF.
  uint16_t pairingA[kPairingSlots] = {};
  uint16_t pairingB[kPairingSlots] = {};
  ProcWorkRecord* record = nullptr;
  std::string templateKey;
};

// The state (settings read on first use; the library reads them when it is
// loaded) and the lock every export holds.
State& GetState();
std::recursive_mutex& StateLock();

// [SECURITY] LEVELn of .\ridgematch.ini.
int ReadLevelThreshold(int level);
// Sets level 0..5 with its threshold.
void SetLevel(State& state, int level);
void SetDirectThreshold(State& state, int threshold);

}  // namespace ridge::match
