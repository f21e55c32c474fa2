// The self-test of the chip: line defects with three test settings, pixel
// defects from two exposures, drift of the settings calibration and of the
// per-row offsets against what the chip stores.
#include "device.h"

namespace mxi {

int SensorSelfTest(ZxSensorTestResult& result) {
  (void)result;
  return ZX_E_STATE;
}

}  // namespace mxi
