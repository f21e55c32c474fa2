// The vendor sensor classes, each driving one sensor family through the
// vendor library it loads by name at construction.
#pragma once

#include <cstdint>

#include <mutex>
#include <thread>
#include <vector>

#include "ATSC63.h"
#include "FPCapture.h"
#include "FingerChip.h"
#include "FujCapture.h"
#include "iaapi.h"
#include "bio_sensor.h"
#include "mxi.h"
#include "plat/library.h"
#include "stitch.h"
#include "zynTANDEM_Sensor.h"

namespace hollis {

// Loads `name` beside this library and binds every entry point of `names`
// into `slots`, all or nothing; false (and the library closed) when any is missing.
// A C++-decorated name ("?NAME@@...") is also found by its plain function name,
// as a library built for ELF exports it ('@' there marks a symbol version).
bool BindLibrary(plat::Library& library, const char* name, const char* const* names, void** slots, int count);

// What the vendor classes share: their library, the reads of the sensor
// base, the common frame of Open and the shutdown of their destructors.
class CVendorSensor : public CBioSensor {
 public:
  using CBioSensor::CBioSensor;
  int Read(BioImage*) override { return error_; }
  int BlockRead(BioImage*, int) override { return error_; }
  int StartRead(BioImage* image, int timeout) override { return GenericStartRead(image, timeout); }
  int CheckRead() override { return GenericCheckRead(); }
  void StopRead(int wait) override { GenericStopRead(wait); }

 protected:
  // The common frame of Open: 0 when the device is open already, 1 when the
  // vendor's open sequence is to run (the notification table emptied unless
  // kept; a lost device closed first and a library given back at its loss
  // bound again), or -102 from any other status or a failed binding.
  int BeginOpen(int keepCallbacks);
  // The end of the vendor's open sequence: the vendor's result kept, and
  // `error` 0 (open), -8 (status 6, the device is away) or another failure (status 3).
  int EndOpen(int vendor, int error);
  // Binds the class's library again after a disconnection gave it back.
  virtual bool Bind() { return library_.IsOpen(); }
  // Stops the read, closes the device and gives the library back.
  void Shutdown();

  plat::Library library_;
};

// The swipe sensor through the swipe-sensor API (zynTANDEM_Sensor.dll).
class COstrel_ZYN101 : public CVendorSensor {
 public:
  COstrel_ZYN101();
  ~COstrel_ZYN101() override;
  int Open(int keepCallbacks) override;
  void Close() override;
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
  Api api_{};
};

// The UPEK TCS3 area sensor through its library (iaapi.dll).
class CUpekTCS3 : public CVendorSensor {
 public:
  CUpekTCS3();
  ~CUpekTCS3() override;
  int Open(int keepCallbacks) override;
  void Close() override;
  int Read(BioImage*) override {
    vendorCode_ = 0;
    return error_;
  }
  int ReadThreadProc(BioImage* image, const NotifyEntry* table, int count) override;

  static constexpr int kWidth = IA_WIDTH;
  static constexpr int kHeight = IA_HEIGHT;

 private:
  bool Bind() override;
  struct Api {
    int (*IAInitialize)(const IAMemoryFunctions*);
    int (*IAOpen)(const char*, int32_t*);
    int (*IAGrab)(int32_t, int32_t, int32_t, int32_t, IAImageBlock**, void*, void*);
    int (*IAInfo)(int32_t, void*);
    int (*IAClose)(int32_t);
    int (*IAFree)(void*);
    int (*IASetGUICallbacks)(int32_t, void*, void*, void*, void*);
    int (*IATerminate)();
  };
  Api api_{};
  int32_t device_ = 0;
};

// The Fujitsu area sensor through its library (FujCapture.dll).
class CFujitsuSensor : public CVendorSensor {
 public:
  CFujitsuSensor();
  ~CFujitsuSensor() override;
  int Open(int keepCallbacks) override;
  void Close() override;
  int ReadThreadProc(BioImage* image, const NotifyEntry* table, int count) override;

  static constexpr int kWidth = VFPS_WIDTH;
  static constexpr int kHeight = VFPS_HEIGHT;

 private:
  struct Api {
    int32_t (*VFPSselectSensor)(int32_t);
    int32_t (*VFPSinitialize)(int32_t, int32_t*, int32_t*, int32_t*, int32_t, int32_t);
    int32_t (*VFPSautosnap)(int32_t, uint8_t*, int32_t, int32_t, int32_t, uint8_t*, int32_t);
    int32_t (*VFPSgetImage)(int32_t, uint8_t*);
    int32_t (*VFPSclose)(int32_t);
  };
  Api api_{};
  int32_t (*statusText_)(int32_t, char*, int32_t) = nullptr;  // optional
};

// The Fujitsu MBF310 sensor through its library (FPCapture.dll). Its reads
// take their time-out in milliseconds, as the library does; a second thread
// tells the caller when a finger was seen.
class CFujitsuMBF310 : public CVendorSensor {
 public:
  CFujitsuMBF310();
  ~CFujitsuMBF310() override;
  int Open(int keepCallbacks) override;
  void Close() override;
  int StartRead(BioImage* image, int timeoutSeconds) override;
  int CheckRead() override;
  void StopRead(int wait) override;
  int ReadThreadProc(BioImage* image, const NotifyEntry* table, int count) override;

  static constexpr int kWidth = FMA_WIDTH;
  static constexpr int kHeight = FMA_HEIGHT;
  static constexpr int kDefaultTimeoutSeconds = 60000;  // a negative time-out: without limit in practice
  static constexpr int32_t kFirstMode = 0x210;
  static constexpr int32_t kNextMode = 0x10;

  int32_t ReadTimeoutMs() const { return readTimeout_; }

 private:
  void EndFingerWatch();
  struct Api {
    int32_t (*FMA_OpenSensor)(int32_t, int32_t*, int32_t*, int32_t*, int32_t);
    int32_t (*FMA_CloseSensor)(int32_t);
    int32_t (*FMA_SelectSensor)(int32_t, int32_t);
    int32_t (*FMA_FingerDetect)(int32_t);
    int32_t (*FMA_CaptureImage)(int32_t, uint8_t*, int32_t*, int32_t*, int32_t, int32_t);
  };
  Api api_{};
  std::atomic<int32_t> mode_{kNextMode};
  std::atomic<int32_t> fingerSeen_{0};
  plat::Event fingerEvent_, endEvent_;
  std::thread fingerWatch_;
};

// The capacitive sensor through the device interface mxi (mxi.dll).
class CClearvane : public CVendorSensor {
 public:
  CClearvane();
  ~CClearvane() override;
  int Open(int keepCallbacks) override;
  void Close() override;
  int Read(BioImage* image) override;
  int BlockRead(BioImage* image, int milliseconds) override;
  int ReadThreadProc(BioImage* image, const NotifyEntry* table, int count) override;

  static constexpr int kWidth = 256;
  static constexpr int kHeight = 360;
  static constexpr uint32_t kFrameBytes = uint32_t(kWidth) * kHeight;
  static constexpr uint32_t kNoFingerPauseMs = 300;

 private:
  bool Bind() override;
  struct Api {
    int32_t (*ZxInitialize)(uint32_t, uint32_t);
    int32_t (*ZxOpen)(ZxDeviceInfo*);
    int32_t (*ZxSetWindow)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
    int32_t (*ZxGrabBestSett)(uint8_t*, uint32_t);
    int32_t (*ZxQueryDevice)(uint32_t*);
    int32_t (*ZxClose)();
    int32_t (*ZxTerminate)();
  };
  Api api_{};
  ZxDeviceInfo device_{};
};

// The Atmel thermal swipe sensor through its library (FingerChip.dll).
class CAtmelSensor : public CVendorSensor {
 public:
  CAtmelSensor();
  ~CAtmelSensor() override;
  int Open(int keepCallbacks) override;
  void Close() override;
  int Read(BioImage* image) override;
  int BlockRead(BioImage* image, int milliseconds) override;
  void StopRead(int wait) override;
  int ReadThreadProc(BioImage* image, const NotifyEntry* table, int count) override;
  void DebugFileGeneration(int value) override;
  void FormatStatusMessage(int code, char* buffer, int size) override;
  void SetHeaterPreference(BioImage* image, int flag) override;

  static constexpr int kWidth = FC_WIDTH;
  static constexpr int kHeight = FC_HEIGHT;
  static constexpr uint32_t kOpenRetryMs = 10;
  static constexpr uint32_t kStopRepeatMs = 100;
  // An open that keeps asking to be retried gives up after this many tries.
  static constexpr int kOpenTries = 300;

 private:
  int GrabImage(BioImage* image);
  struct Api {
    int16_t (*DebugFileGeneration)(uint16_t, char*);
    int16_t (*GetDeviceInfo)(t_FC_DeviceInfo*);
    int16_t (*SetDeviceInfo)(t_FC_DeviceInfo*);
    int16_t (*OpenDevice)();
    int16_t (*CloseDevice)();
    int16_t (*FormatMessage)(int16_t, uint8_t*, uint32_t);
    int16_t (*GetImage)(uint8_t*, uint16_t, uint16_t, t_FC_ImageInfo*);
    int16_t (*StopAcquisition)();
    int16_t (*SetTemperatureManagement)(eThermalManag);
    int16_t (*SetSoftwareConfiguration)(t_FCSoftwareConfiguration*);
  };
  Api api_{};
  t_FC_ImageInfo info_{};
};

// The AES2501 swipe sensor through its library (ATSC63.dll). It has no read
// thread: a read is an acquisition of the library, which calls back with
// messages; at the end of the swipe its slices are stitched into the image.
class CAuthTecAES2501 : public CVendorSensor {
 public:
  CAuthTecAES2501();
  ~CAuthTecAES2501() override;
  int Open(int keepCallbacks) override;
  void Close() override;
  int StartRead(BioImage* image, int timeout) override;
  int CheckRead() override;
  void StopRead(int wait) override;
  int ReadThreadProc(BioImage*, const NotifyEntry*, int) override { return 0; }
  // One message of the library, on the library's thread.
  void ProcessAtCallbackMsg(ATMessage* message);

  static constexpr int kWidth = 224;
  static constexpr int kHeight = 400;
  static constexpr int kAcquisitionBytes = 640000;
  static constexpr int kSliceBufferBytes = 640000;
  static constexpr int kStitchedBytes = 600000;
  static constexpr int kOpenTries = 12;
  static constexpr uint32_t kOpenRetryMs = 1000;
  // A finished image with fewer pixels darker than kInkLevel holds no print.
  static constexpr int kInkLevel = 160;
  static constexpr int kMinInkPixels = kWidth * kHeight / 100;

 private:
  // The result of a finished swipe: its slices stitched into the target image.
  int FinishSwipe();
  void Complete(int error);
  struct Api {
    int32_t (*ATInit)();
    int32_t (*ATOpenSensorW)(const wchar_t*, int32_t);
    int32_t (*ATCloseSensor)();
    int32_t (*ATClose)();
    int32_t (*ATGetImageBufferSize)();
    int32_t (*ATGetImagePixelBufferSize)();
    int32_t (*ATBeginAcquireImage)(ATEventCallback, void*, int32_t, int32_t);
    int32_t (*ATAbortTransaction)();
    int32_t (*ATEndAcquireImage)(uint8_t*);
    int32_t (*ATCopyImagePixels)(const uint8_t*, uint8_t*, int32_t);
    int32_t (*ATGetImageXYSizes)(const uint8_t*, int32_t*, int32_t*);
    int32_t (*ATReleaseMessage)(ATMessage*);
    int32_t (*ATResample200)(const uint8_t*, uint8_t*, int32_t, int32_t);
    int32_t (*ATSetAsyncEventNotification)(int32_t);
    int32_t (*ATGetSliceData)(const uint8_t*, ATSliceRequest*, uint8_t*, uint8_t*);
    int32_t (*ATGetSwipeInfo)(const uint8_t*, int32_t*, int32_t*, int32_t*);
  };
  Api api_{};
  std::vector<uint8_t> acquisition_, slices_, stitched_, work_;
  Stitcher stitcher_;
  std::atomic<bool> started_{false};  // an acquisition runs
  std::atomic<bool> done_{false};     // a finished read not yet reported
  plat::Event completed_;
  // Held while a read starts and while a message is handled, so that the
  // start's notification comes before any of the library's.
  std::mutex gate_;
  // The notification table as it stood when the acquisition started: the
  // library's thread reads only this copy.
  NotifyEntry readTable_[kNotifySlots] = {};
  int readCount_ = 0;
};

}  // namespace hollis
