// The vendor sensor classes, each driving one sensor family through the
// vendor library it loads by name at construction.
#pragma once

#include <cstdint>

#include "bio_sensor.h"
#include "plat/library.h"
#include "zynTANDEM_Sensor.h"

namespace hollis {

// Loads `name` beside this library and binds every entry point of `names`
// into `slots`, all or nothing; false (and the library closed) when any is missing.
bool BindLibrary(plat::Library& library, const char* name, const char* const* names, void** slots, int count);

// The swipe sensor through the swipe-sensor API (zynTANDEM_Sensor.dll).
class COstrel_ZYN101 : public CBioSensor {
 public:
  COstrel_ZYN101();
  ~COstrel_ZYN101() override;
  int Open(int keepCallbacks) override;
  void Close() override;
  int Read(BioImage*) override { return error_; }
  int BlockRead(BioImage*, int) override { return error_; }
  int StartRead(BioImage* image, int timeout) override { return GenericStartRead(image, timeout); }
  int CheckRead() override { return GenericCheckRead(); }
  void StopRead(int wait) override;
  int ReadThreadProc(BioImage* image, const NotifyEntry* table, int count) override;

  static constexpr int kWidth = 280;
  static constexpr int kHeight = 400;
  static constexpr uint32_t kPollMs = 50;
  static constexpr uint32_t kAttemptMs = 20000;
  static constexpr uint32_t kStopWaitMs = 6000;

 private:
  struct Api {
    int (*zynInitialize)(int, uint32_t*);
    int (*zynUninitialize)();
    int (*zynOpenSensor)(int, int, int, ZynSensorHandle*);
    int (*zynCloseSensor)(ZynSensorHandle);
    int (*zynCapture)(ZynSensorHandle, SwipeCaptureRecord*);
    int (*zynCaptureStatus)(ZynSensorHandle, SwipeCaptureRecord*);
    int (*zynStopCapture)(ZynSensorHandle);
    int (*zynFreeCapturedFingerprint)(SwipeCaptureRecord*);
  };
  plat::Library library_;
  Api api_{};
};

}  // namespace hollis
