// The driver's transport: SensorComm, an abstract sensor link, and
// zynCommLib, its one implementation over the USB transport library loaded by
// name. It finds and opens the unit's device, exchanges numbered commands and
// replies over bulk pipes, runs print reads synchronously or asynchronously,
// cancels them, and keeps the sensor's selective suspend balanced around
// every transfer with the driver's own control codes, sent on the device
// handle of the library's device object. Every failure is a status code and a
// trace line; nothing throws out of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "plat/devices.h"
#include "plat/sync.h"
#include "streaming_reader.h"
#include "vutil/vthreads.h"
#include "zyncomm_binding.h"

namespace zynsvc {

inline constexpr uint32_t kIoctlDisableSuspend = 0x222400;
inline constexpr uint32_t kIoctlEnableSuspend = 0x222404;

// Print-read flags of bulkRead.
inline constexpr uint32_t kReadAsynchronous = 1;
inline constexpr uint32_t kReadStreaming = 2;
// A drain: the read takes what the sensor still sends and ends by its time-out
// as a matter of course, which is no failure.
inline constexpr uint32_t kReadDrain = 4;

class SensorComm {
 public:
  SensorComm();
  virtual ~SensorComm() = default;
  SensorComm(const SensorComm&) = delete;
  SensorComm& operator=(const SensorComm&) = delete;

  bool open(const char* filter, const char* devicePath);
  bool close();
  bool isOpen() const { return m_openCount.load() > 0; }
  uint32_t bulkRead(uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint8_t key, uint32_t flags,
                    int32_t* status);
  void saveGetPrintCmd(const uint8_t* command);
  const uint8_t* savedGetPrintCmd() const { return savedPrint_; }
  void setVersion(uint32_t major, uint32_t minor, uint32_t build) { version_[0] = major, version_[1] = minor, version_[2] = build; }
  void version(uint32_t& major, uint32_t& minor, uint32_t& build) const {
    major = version_[0], minor = version_[1], build = version_[2];
  }
  // The object every wait also watches; when it is signalled the wait ends with 126.
  void setAbortHandle(const plat::KernelObject* handle) { abort_ = handle; }
  const plat::KernelObject* getOSHandle() const { return abort_; }
  void setOwner(uintptr_t owner) { owner_ = owner; }

  virtual bool isSameHandle(const void* handle) = 0;
  virtual bool isSameDevice(const std::string& name) = 0;
  virtual uint32_t swapMessages(int32_t* status, const uint8_t* command, uint32_t commandLength,
                                uint8_t* reply, uint32_t replyLength, uint32_t timeoutMs) = 0;
  // Firmware before 2.12 cannot take a transfer of a multiple of 64 bytes.
  virtual uint32_t paddedLength(uint32_t length) { return length; }
  virtual uint32_t bulkReadCompletion(int32_t* status) = 0;
  virtual bool bulkReadAbort() = 0;
  virtual bool cancelIo() = 0;
  virtual std::string friendlyName() = 0;
  virtual std::string deviceName() = 0;
  virtual std::string transportName() = 0;
  virtual vutil::VMutex* bulkMutex() = 0;
  virtual vutil::VMutex* commandMutex() = 0;
  virtual int32_t enableSelectiveSuspend() = 0;
  virtual int32_t disableSelectiveSuspend() = 0;
  virtual int unitsAvailable(const char* filter) = 0;
  virtual bool deviceIoControl(uint32_t code, int32_t* status) = 0;
  virtual void* deviceHandle() = 0;

 protected:
  virtual uint32_t bulkReadImpl(uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint8_t key,
                                uint32_t flags, int32_t* status) = 0;
  virtual bool openImpl(const char* filter, const char* devicePath) = 0;
  virtual bool closeImpl() = 0;

  const plat::KernelObject* abort_ = nullptr;
  uintptr_t owner_ = 0;
  uint32_t version_[3] = {0, 0, 0};
  bool ioTransaction_ = false;
  std::atomic<int32_t> m_openCount{0};
  std::mutex openClose_;
  uint8_t savedPrint_[14] = {};
};

class zynCommLib : public SensorComm {
 public:
  zynCommLib(const std::string& libraryName, void* context, uint32_t commandPipe, uint32_t replyPipe,
             uint32_t printPipe, uint32_t unit);
  ~zynCommLib() override;

  bool isSameHandle(const void* handle) override;
  bool isSameDevice(const std::string& name) override;
  uint32_t swapMessages(int32_t* status, const uint8_t* command, uint32_t commandLength, uint8_t* reply,
                        uint32_t replyLength, uint32_t timeoutMs) override;
  uint32_t paddedLength(uint32_t length) override;
  uint32_t bulkReadCompletion(int32_t* status) override;
  bool bulkReadAbort() override;
  bool cancelIo() override;
  std::string friendlyName() override { return friendlyName_; }
  std::string deviceName() override { return devicePath_; }
  std::string transportName() override { return "Usb"; }
  vutil::VMutex* bulkMutex() override { return bulkMutex_.get(); }
  vutil::VMutex* commandMutex() override { return commandMutex_.get(); }
  int32_t enableSelectiveSuspend() override;
  int32_t disableSelectiveSuspend() override;
  int unitsAvailable(const char* filter) override;
  bool deviceIoControl(uint32_t code, int32_t* status) override;
  void* deviceHandle() override;
  bool isSameTransport(const std::string& libraryName, void* context) const;
  uint32_t enableCount() const { return m_enableCount.value(); }
  uint32_t disableCount() const { return m_disableCount.value(); }
  bool libraryLoaded() const { return binding_.loaded(); }

 protected:
  uint32_t bulkReadImpl(uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint8_t key, uint32_t flags,
                        int32_t* status) override;
  bool openImpl(const char* filter, const char* devicePath) override;
  bool closeImpl() override;

 private:
  bool reopenImpl(const char* devicePath);
  void resetImpl();
  uint32_t sendCommandImpl(const uint8_t* command, uint32_t length, uint32_t timeoutMs);
  uint32_t receiveReplyImpl(uint8_t* reply, uint32_t room, uint32_t timeoutMs);
  void balanceEnableds();
  void traceBalance(const char* where);
  // Cancels the request on that record and waits for its end, so that the
  // record and its buffer may serve again.
  void endRequest(ZYN_OVERLAPPED* overlapped);
  // Ends the print read still running (a transfer or a stream) and waits for
  // its end, so that the print record and the destination may serve again.
  void endPrintRead();
  bool hasDevice() const;

  ZynCommBinding binding_;
  std::string libraryName_;
  void* context_;
  std::string devicePath_, friendlyName_;
  uint32_t unit_;
  zynCommDevice* m_zynCommHandle = nullptr;
  zynCommDeviceIterator* iterator_ = nullptr;
  plat::Event commandEvent_, bulkEvent_;
  std::unique_ptr<vutil::VMutex> bulkMutex_, commandMutex_, openCloseMutex_;
  uint32_t commandPipe_, replyPipe_, printPipe_;
  ZYN_OVERLAPPED printOverlapped_{};
  bool printPending_ = false;
  std::shared_ptr<StreamStop> stream_;  // the streaming read in progress
  uint32_t printTimeout_ = 0, printStart_ = 0;
  uint32_t m_bufferLength = 0;
  uint8_t* printBuffer_ = nullptr;
  uint32_t selectiveSuspend_ = 0;
  vutil::VAtomicCounter m_enableCount, m_disableCount;
};

}  // namespace zynsvc
