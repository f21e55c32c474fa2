// The swipe API over a running swipe-sensor service: every call becomes a
// request in the service's CommandBox or its unit's print mailbox, as the
// real library speaks to zynsvc. A capture is one asynchronous print read of
// the unit, collected by completion requests; its 292-byte lines give the
// API's image (the image columns, ridges bright), raw lines and rate records.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend.h"

namespace zynsvc {
class CommandClient;
class PrintMailboxClient;
struct CommandBox;
}  // namespace zynsvc

namespace zynsim {

class ServiceSensor : public SensorBackend {
 public:
  ServiceSensor();
  ~ServiceSensor() override;
  // True when a service is running on this machine (its single-instance lock exists).
  static bool ServicePresent();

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

 private:
  static constexpr ZynSensorHandle kHandle = 0x5A11;
  enum class Read { Idle, Pending, Ready, Failed };

  bool ValidHandle(ZynSensorHandle handle) const { return open_ && handle == kHandle; }
  // The request record, its header cleared (kept: a box is 10,920 bytes).
  zynsvc::CommandBox& Box();
  // One CommandBox request for the unit; the service's status, or 0 without an answer.
  int32_t Ask(zynsvc::CommandBox& box, uint32_t type, uint32_t timeoutMs);
  int StartLocked(bool raw, SwipeCaptureRecord* record);
  Read PollLocked();
  void AbortLocked();
  void TakeLines(const std::vector<uint8_t>& data);
  void FillRecord(SwipeCaptureRecord* record);

  std::mutex lock_;
  std::unique_ptr<zynsvc::CommandClient> commands_;
  std::unique_ptr<zynsvc::PrintMailboxClient> mailbox_;
  std::unique_ptr<zynsvc::CommandBox> box_;
  uint32_t unit_ = 0;
  bool initialized_ = false;
  bool open_ = false;
  bool raw_ = false;
  bool cancel_ = false;
  Read read_ = Read::Idle;
  uint32_t printSequence_ = 0;
  uint32_t threadId_ = 0;
  uint32_t polls_ = 0;
  std::vector<uint8_t> image_;  // lines x 240, ridges bright
  std::vector<uint8_t> rates_;  // lines x 26
  uint32_t lines_ = 0;
  std::set<void*> handedOut_;
};

}  // namespace zynsim
