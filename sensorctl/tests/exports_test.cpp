// Both libraries export exactly their entry points and nothing else.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "exported_names.h"

namespace {

// Each library's dynamic export table must equal its expected name set exactly. std::set equality
// fails on a missing entry and on any extra visible symbol alike, so a helper that is accidentally
// given default visibility breaks this test.
TEST(SensorControlExports, NothingButTheEntryPoints) {
  struct Library {
    const char* file;
    std::set<std::string> names;
  };
  // The SENCTL_FILE list holds seventeen senctl names. The SWIPECTL_FILE list holds fifteen:
  // fourteen FPSZYN calls plus FPSZYN_LockFailed.
  const Library libraries[] = {
      {SENCTL_FILE,
       {"senctlInit", "senctlOpenSensor", "senctlCloseSensor", "senctlCheckSensorConnect", "senctlSensorInformation",
        "senctlZYNsensorInformation", "senctlGetImage", "senctlQueryFingerprintImage", "senctlSetEventFunction",
        "senctlSetLed", "senctlSetParameter", "senctlSetUSBDeviceID", "senctlBackGroundClear", "senctlCheckDust",
        "senctlReadDB", "senctlWriteDB", "senctlClearDB"}},
      // FPSZYN_LockFailed tells senctl that a call gave up on the call lock.
      {SWIPECTL_FILE,
       {"FPSZYN_SensorPowerOn", "FPSZYN_SensorPowerOff", "FPSZYN_CheckSensorStatus", "FPSZYN_GetSensorInfo",
        "FPSZYN_GetDriverVersion", "FPSZYN_SetCaptureMode", "FPSZYN_SetOpenMode", "FPSZYN_SetLED",
        "FPSZYN_GetFPImage", "FPSZYN_GetFPImageEx", "FPSZYN_GetQueryFPImage", "FPSZYN_GetQueryFPImageEx",
        "FPSZYN_GetImageReconstruction", "FPSZYN_BinarizeImage", "FPSZYN_LockFailed"}},
  };
  for (const Library& library : libraries) {
    // The trace names the file, so a failing comparison shows which of the two libraries differs.
    SCOPED_TRACE(library.file);
    EXPECT_EQ(fp_testing::ExportedNames(library.file), library.names);
  }
}

}  // namespace
