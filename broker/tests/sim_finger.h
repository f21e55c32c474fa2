// Prints for the simulated swipe sensor, swiped without waiting.
#pragma once

#include <cstdint>
#include <vector>

#include "fpsynth/synth.h"
#include "zynsim.h"

namespace devbroker::test {

// A print of a synthetic finger as the sensor would see it.
inline std::vector<uint8_t> Finger(uint64_t seed, uint64_t impression = 0) {
  const fpsynth::Finger finger = fpsynth::MakeFinger(seed);
  fpsynth::ImpressionParams params;
  params.seed = seed * 31 + impression;
  params.dx = static_cast<double>(impression % 3);
  return fpsynth::MakeImpression(finger, params).image.pixels;
}

// No ridges at all: the extraction finds nothing.
inline std::vector<uint8_t> BlankFinger() { return std::vector<uint8_t>(256 * 300, 200); }

// The default script with one change, e.g. no finger ever comes.
template <class Change>
void ScriptSensor(Change change) {
  ZynSimScript script;
  zynSimDefaultScript(&script);
  change(script);
  zynSimSetScript(&script);
}

// A fresh simulated sensor whose finger arrives and moves at once.
inline void QuickSwipes() {
  zynSimReset();
  ZynSimScript script;
  zynSimDefaultScript(&script);
  script.arriveMs = 20;
  script.restMs = 20;
  zynSimSetScript(&script);
}

}  // namespace devbroker::test
