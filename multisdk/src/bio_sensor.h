// The sensor base: state, the background read on a thread of its own with a
// time-out, the table of notifications the read thread posts to caller
// windows or threads, image records, and the factory that builds the class
// of a sensor type code. Every vendor class derives from CBioSensor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "bio_image.h"
#include "plat/sync.h"
#include "plat/window.h"

namespace hollis {

// Sensor type codes.
enum SensorTypeCode : int32_t {
  kTypeDummy = 1000,
  kTypeAtmel = 1001,
  kTypeClearvane = 1003,
  kTypeFujitsu = 1004,
  kTypeAes2501 = 1005,
  kTypeMbf310 = 1006,
  kTypeZyn101 = 1007,
  kTypeUpekTcs3 = 1009,
};

enum SensorStatus : int32_t {
  kStatusLoaded = 1,
  kStatusOpen = 2,
  kStatusOpenFailed = 3,
  kStatusDestroyed = 4,
  kStatusLost = 5,
  kStatusDisconnected = 6,
  kStatusNoLibrary = 7,
};

// Results of the sensor operations.
enum SensorResult : int32_t {
  kOk = 0,
  kNoImage = -4,
  kTimedOut = -5,
  kAborted = -6,
  kBusy = -7,
  kDisconnected = -8,
  kNoRead = -9,
  kVendorFailure = -100,
  kResourceFailure = -101,
  kMissing = -102,
  kNotOpen = -103,
};

enum NotifyEvent : int32_t {
  BSSENSOR_NOTIFYEVENT_READDONE = 0,
  BSSENSOR_NOTIFYEVENT_READSTARTED = 1,
  BSSENSOR_NOTIFYEVENT_READABORTED = 2,
  BSSENSOR_NOTIFYEVENT_FIRSTTIMEOUT = 3,
  BSSENSOR_NOTIFYEVENT_TIMEOUT = 4,
  BSSENSOR_NOTIFYEVENT_GRABBEGIN = 5,
  BSSENSOR_NOTIFYEVENT_GRABEND = 6,
  BSSENSOR_NOTIFYEVENT_FINGERDETECTED = 8,
  BSSENSOR_NOTIFYEVENT_DEVCONNECTED = 9,
  BSSENSOR_NOTIFYEVENT_DEVDISCONNECTED = 10,
};

inline constexpr int kNotifyWindow = 1;
inline constexpr int kNotifyThread = 2;
inline constexpr int kNotifySlots = 10;

struct NotifyEntry {
  int32_t event = 0;
  int32_t kind = 0;
  int32_t message = 0;
  plat::Hwnd window = 0;
  uint32_t threadId = 0;
};

struct SensorState {
  int32_t status = 0, error = 0, vendorCode = 0;
};

class CBioSensor {
 public:
  CBioSensor(int typeCode, uint16_t width, uint16_t height);
  virtual ~CBioSensor();
  CBioSensor(const CBioSensor&) = delete;
  CBioSensor& operator=(const CBioSensor&) = delete;

  virtual void OnDeviceConnected();
  virtual void OnDeviceDisconnected();
  virtual int Open(int keepCallbacks) = 0;
  virtual void Close() = 0;
  virtual int Read(BioImage* image) = 0;
  virtual int BlockRead(BioImage* image, int milliseconds) = 0;
  virtual int StartRead(BioImage* image, int timeout) = 0;
  virtual int CheckRead() = 0;
  virtual void StopRead(int wait) = 0;
  virtual int ReadThreadProc(BioImage* image, const NotifyEntry* table, int count) = 0;
  virtual void DebugFileGeneration(int) {}
  virtual void FormatStatusMessage(int, char*, int) {}
  virtual void InjectResult(int) {}
  virtual void SetHeaterPreference(BioImage*, int) {}
  virtual void MirrorParentStatus() {}

  // 1 added, 0 when the table already holds ten entries.
  int AddWindowNotifyCB(int event, int message, plat::Hwnd window);
  int AddThreadNotifyCB(int event, int message, uint32_t threadId);
  void ClearCBTable();
  int NotifyCount() const { return count_; }
  // Posts the message of every entry of `event`, in table order; failed posts are dropped.
  void CheckAndFireNotify(const NotifyEntry* table, int count, int event);

  SensorState Status() const { return {status_.load(), error_.load(), vendorCode_.load()}; }
  int TypeCode() const { return typeCode_; }
  int LastEvent() const { return lastEvent_; }
  uint16_t Width() const { return width_; }
  uint16_t Height() const { return height_; }

  // A record with the sensor's geometry; nonzero arguments replace the requested values.
  BioImage* CreateImage(int requestedWidth, int requestedHeight, int requestedDpi) const;
  static void ReleaseImage(BioImage* image);

  bool ReadThreadAlive();

 protected:
  // Opens again a sensor that was lost or disconnected: 0, or Open's failure.
  int ReopenIfLost();
  // Runs a read on the thread and waits at most `ms` for it; a read still
  // running then is stopped and the result is -5 (vendorCode too).
  int ReadOnThreadAndWait(BioImage* image, int milliseconds);
  int GenericStartRead(BioImage* image, int timeout);
  int GenericCheckRead();
  void GenericStopRead(int wait);
  // Starts the read thread on `image`; false when it cannot be made.
  bool StartReadThread(BioImage* image);
  // Waits at most `ms` for the read thread; true when it has ended (and is forgotten).
  bool WaitReadThread(uint32_t ms);
  void JoinReadThread();
  void StartStopwatch();
  uint32_t ElapsedMs();

  int typeCode_;
  std::atomic<int32_t> status_{0}, error_{0}, vendorCode_{0};
  uint16_t width_, height_, dpi_ = 500;
  std::atomic<int32_t> stopRequested_{0};
  BioImage* target_ = nullptr;
  NotifyEntry table_[kNotifySlots] = {};
  int32_t count_ = 0;
  std::atomic<int32_t> lastEvent_{-1};
  int32_t readTimeout_ = -1;
  uint32_t watchStart_ = 0;
  bool watchStarted_ = false;

 private:
  std::thread thread_;
  plat::Event ended_;
};

// The sensor of a type code, or null for a code without a class. A sensor whose
// vendor library is missing is returned with status 7.
std::unique_ptr<CBioSensor> CreateSensor(int typeCode);

// The sensor without a device: it drives the read machinery and takes its
// result from InjectResult.
class CDummySensor : public CBioSensor {
 public:
  CDummySensor();
  ~CDummySensor() override;
  int Open(int keepCallbacks) override;
  void Close() override;
  int Read(BioImage* image) override;
  int BlockRead(BioImage* image, int milliseconds) override;
  int StartRead(BioImage* image, int timeout) override;
  int CheckRead() override;
  void StopRead(int wait) override;
  int ReadThreadProc(BioImage* image, const NotifyEntry* table, int count) override;
  void InjectResult(int code) override;

  static constexpr uint32_t kAttemptMs = 6000;

 private:
  plat::Event injected_;
};

// A sensor family whose vendor library is not available: it stays in status 7.
class CUnboundSensor : public CBioSensor {
 public:
  CUnboundSensor(int typeCode, uint16_t width, uint16_t height);
  int Open(int) override { return kMissing; }
  void Close() override {}
  int Read(BioImage*) override { return error_; }
  int BlockRead(BioImage*, int) override { return error_; }
  int StartRead(BioImage*, int) override { return kNotOpen; }
  int CheckRead() override { return kNotOpen; }
  void StopRead(int) override {}
  int ReadThreadProc(BioImage*, const NotifyEntry*, int) override { return kVendorFailure; }
};

}  // namespace hollis
