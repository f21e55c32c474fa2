/* A library with the swipe-control entry names, to test the all-or-nothing
   binding; built once with every entry and once without the reconstruction. */
#define ENTRY(name) __attribute__((visibility("default"))) int name(void) { return 0; }
ENTRY(FPSZYN_GetDriverVersion)
ENTRY(FPSZYN_CheckSensorStatus)
ENTRY(FPSZYN_GetFPImage)
ENTRY(FPSZYN_GetQueryFPImage)
ENTRY(FPSZYN_GetFPImageEx)
ENTRY(FPSZYN_GetQueryFPImageEx)
ENTRY(FPSZYN_SetLED)
ENTRY(FPSZYN_SensorPowerOn)
ENTRY(FPSZYN_SensorPowerOff)
ENTRY(FPSZYN_GetSensorInfo)
ENTRY(FPSZYN_SetCaptureMode)
ENTRY(FPSZYN_SetOpenMode)
ENTRY(FPSZYN_BinarizeImage)
#ifndef WITHOUT_RECONSTRUCTION
ENTRY(FPSZYN_GetImageReconstruction)
#endif
