// The library's process-wide state.
#include <algorithm>
#include <mutex>

#include "device.h"

namespace mxi {

namespace {
Globals* gGlobals = nullptr;
std::once_flag gGlobalsMade;
}  // namespace

Globals& G() {
  std::call_once(gGlobalsMade, [] {
    gGlobals = new Globals;
    LoadShadowDefaults(gGlobals->shadow);
  });
  return *gGlobals;
}

// The state goes with the library: a caller that loads it by name may give it
// back and load it again without leaving the old state behind. At exit this
// runs after every static destructor of the process, which may still call in.
__attribute__((destructor)) static void ReleaseGlobals() {
  // A caller that never terminated leaves the device event thread running:
  // it ends before the state it uses goes.
  if (gGlobals) StopDeviceEvents();
  delete gGlobals;
  gGlobals = nullptr;
}

void ResetGlobals() {
  Globals& g = G();
  g.connected = false;
  g.chipType = 0;
  g.chipRevision = 0;
  g.chipState = ZX_CHIP_STANDBY;
  g.currentSetting = 0;
  g.totalSettings = 0;
  g.orientation = 0;
  g.columnFix = false;
  g.default48 = 12;
  g.default47 = 8;
  g.default46 = 7;
  g.deviceLost = false;
  g.saved132First = g.saved132Second = 0;
  g.width = 256;
  g.height = 360;
  g.window = Window{};
  g.pending.clear();
  g.directory.fill(0);
  g.badRows = LineList{};
  g.badColumns = LineList{};
  g.pixelDefects = PixelDefects{};
  g.settings.clear();
  g.calibrationKnown = false;
  std::fill(std::begin(g.calibration), std::end(g.calibration), 0.0);
}

}  // namespace mxi
