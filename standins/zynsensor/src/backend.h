// What stands behind the swipe-sensor API: the simulation, or the swipe-sensor
// service. The exported C calls only check their arguments and dispatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zynTANDEM_Sensor.h"

namespace zynsim {

// How long GetFingerprint sleeps between two looks at the capture.
inline constexpr uint32_t kPollMs = 20;
// The size of the zero-filled data kinds a capture does not fill.
inline constexpr size_t kSpareDataBytes = 16;

class SensorBackend {
 public:
  virtual ~SensorBackend() = default;
  virtual int Initialize(uint32_t* state) = 0;
  virtual int Uninitialize() = 0;
  virtual int Open(int access, ZynSensorHandle* handle) = 0;
  virtual int Close(ZynSensorHandle handle) = 0;
  virtual int IsAvailable(ZynSensorHandle handle) = 0;
  virtual int SetCaptureMode(ZynSensorHandle handle, int mode) = 0;
  virtual int StartCapture(ZynSensorHandle handle, bool raw, SwipeCaptureRecord* record) = 0;
  virtual int CaptureStatus(ZynSensorHandle handle, SwipeCaptureRecord* record) = 0;
  virtual int StopCapture(ZynSensorHandle handle) = 0;
  virtual int FingerPosition(ZynSensorHandle handle, FingerPositionRecord* position) = 0;
  // Hands out a copy of one data kind of the finished capture (malloc-ed).
  virtual int FingerprintData(SwipeCaptureRecord* record, int kind, void** data, uint32_t* size,
                              uint32_t* extra) = 0;
  virtual int FreeData(void* data) = 0;
  virtual int FreeCapture(SwipeCaptureRecord* record) = 0;
  virtual int GetFingerprint(SwipeCaptureRecord* record, uint32_t timeoutMs, ZynCaptureCallback callback) = 0;
  virtual int CancelGetFingerprint() = 0;
  virtual std::string SensorInfo() = 0;
  virtual std::string Configuration(ZynSensorHandle handle, bool* unterminated) = 0;
};

// The backend in use (the simulation until an initialisation chose another).
SensorBackend& CurrentBackend();
// Chooses the backend at an initialisation (the setting, or the service when
// one runs) and makes it the one in use.
SensorBackend& InitializingBackend();

}  // namespace zynsim
