/*
 * Builds the shared SwipeState at first use, with settings read from two INI files. It turns those
 * settings into the option sets of reconstruction and swipe check, and resets capture and position
 * records to zeros with version 1.
 */
#include "swipe/state.h"

#include <cstring>

#include "plat/profile.h"

namespace swipe {

SwipeSettings SwipeSettings::Load() {
  const plat::Profile ini(".\\FPSZYN.INI");
  const plat::Profile log(".\\DBGLOG.INI");
  SwipeSettings s;
  s.debug = ini.GetInt("SETTING", "DEBUG", 0);
  s.debugIr = ini.GetInt("SETTING", "DEBUG_IR", 0);
  s.bkgClrS1 = ini.GetInt("SETTING", "BKGCLRS1", 1);
  s.swipeChk = ini.GetInt("SETTING", "SWIPECHK", 0);
  s.deffThreshold = ini.GetInt("SETTING", "DEFF_THRESHOLD", 800);
  s.zeroThreshold = ini.GetInt("SETTING", "ZERO_THRESHOLD", 15);
  s.skipFrame = ini.GetInt("SETTING", "SKIP_FRAME", 40);
  s.swipeChkFilter = ini.GetInt("SETTING", "SWIPECHK_FILTER", 2);
  s.tiFilter = ini.GetInt("SETTING", "2TI_FILTER", 0);
  s.sensor = ini.GetInt("SETTING", "SENSOR", 0);
  s.predict = ini.GetInt("SETTING", "PREDICT", 1);
  s.negaPosi = ini.GetInt("SETTING", "NEGAPOSI", 0);
  s.effectImg = ini.GetInt("SETTING", "EFFECTIMG", 1);
  s.log1 = log.GetInt("SWIPECTL", "LOG1", 0);
  s.log2 = log.GetInt("SWIPECTL", "LOG2", 0);
  return s;
}

ReconstructOptions SwipeSettings::Reconstruct() const {
  // predict, negaposi and debug count only when set to exactly 1, so PREDICT=2 turns prediction
  // off; DEBUG_IR takes any nonzero value.
  return ReconstructOptions{sensor, predict == 1, negaPosi == 1, debug == 1, debugIr != 0};
}

SwipeCheckOptions SwipeSettings::Check() const {
  // DEBUG is likewise on only at 1.
  return SwipeCheckOptions{deffThreshold, zeroThreshold, swipeChkFilter, skipFrame, debug == 1};
}

SwipeState& State() {
  // Built at first use and kept until the process ends (the library's static
  // destructors may still need it).
  static SwipeState* state = [] {
    auto* s = new SwipeState();
    s->settings = SwipeSettings::Load();
    return s;
  }();
  return *state;
}

void ResetRecord(SwipeCaptureRecord& record) {
  // The fill clears version too, so it is set afterwards.
  std::memset(&record, 0, sizeof(record));
  record.version = 1;
}

void ResetPositions() {
  SwipeState& s = State();
  std::memset(&s.position1, 0, sizeof(s.position1));
  std::memset(&s.position2, 0, sizeof(s.position2));
  s.position1.version = s.position2.version = 1;
}

}  // namespace swipe
