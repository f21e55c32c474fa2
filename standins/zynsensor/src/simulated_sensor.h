// The simulated swipe sensor: a finger that arrives, rests, swipes at the
// scripted speed and lifts, on the process clock (so a virtual clock drives it).
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend.h"
#include "zynsim/swipe_model.h"
#include "zynsim.h"

namespace zynsim {

// Simulated backend with host-only controls; the members below lock_ are guarded by it.
class SimulatedSensor : public SensorBackend {
 public:
  SimulatedSensor();
  int Initialize(uint32_t* state) override;
  int Uninitialize() override;
  int Open(int access, ZynSensorHandle* handle) override;
  int Close(ZynSensorHandle handle) override;
  int IsAvailable(ZynSensorHandle handle) override;
  int SetCaptureMode(ZynSensorHandle handle, int mode) override;
  int StartCapture(ZynSensorHandle handle, bool raw, SwipeCaptureRecord* record) override;
  int CaptureStatus(ZynSensorHandle handle, SwipeCaptureRecord* record) override;
  int StopCapture(ZynSensorHandle handle) override;
  int FingerPosition(ZynSensorHandle handle, FingerPositionRecord* position) override;
  int FingerprintData(SwipeCaptureRecord* record, int kind, void** data, uint32_t* size, uint32_t* extra) override;
  int FreeData(void* data) override;
  int FreeCapture(SwipeCaptureRecord* record) override;
  int GetFingerprint(SwipeCaptureRecord* record, uint32_t timeoutMs, ZynCaptureCallback callback) override;
  int CancelGetFingerprint() override;
  std::string SensorInfo() override;
  std::string Configuration(ZynSensorHandle handle, bool* unterminated) override;

  // SetFinger's pixels are used from the next StartCapture, while a new script's timing fields
  // apply to a running capture at once.
  void SetScript(const ZynSimScript& script);
  void SetFinger(const uint8_t* pixels);
  ZynSimCounters Counters();
  void Reset();

 private:
  static constexpr ZynSensorHandle kHandle = 0x5A01;
  int64_t Elapsed() const;  // since the capture start
  bool FingerOn(int64_t t) const;
  bool Complete(int64_t t) const;
  int SwipeMs() const;
  bool AvailableLocked() const;
  bool ValidHandle(ZynSensorHandle handle) const { return open_ && handle == kHandle; }
  void FillRecord(SwipeCaptureRecord* record);

  mutable std::mutex lock_;
  ZynSimScript script_{};
  // 256 x 300 grey pixels, the source of each capture's swipe and image lines.
  std::vector<uint8_t> finger_;
  ZynSimCounters counters_{};
  bool initialized_ = false;
  bool open_ = false;
  bool capturing_ = false;
  bool rawCapture_ = false;
  bool cancel_ = false;
  // Process-clock time of the latest StartCapture; Elapsed measures from it.
  uint64_t startMs_ = 0;
  // Set by the first capture and cleared only by Reset; until then disconnectAfterMs has no
  // effect.
  bool everStarted_ = false;
  SwipeData swipe_;
  // Image lines at the scripted width, which a non-raw capture's record points into.
  std::vector<uint8_t> imageLines_;
  // Blocks from FingerprintData not yet freed; their count becomes the outstandingData counter.
  std::set<void*> handedOut_;
};

}  // namespace zynsim
