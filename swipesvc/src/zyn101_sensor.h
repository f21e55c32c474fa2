// zyn101Sensor_zynsvc: the driver of the swipe-sensor family, one object per
// unit. It owns the unit's transport, frames every exchange as a numbered
// command and reply, keeps a cache of the sensor's parameters, opens, closes
// and re-opens the unit, configures it from the configuration text, requests
// prints and reads their lines into a client's buffer or its own print
// buffer, and processes its own prints into SensorData.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/devices.h"
#include "print_processing.h"
#include "sensor.h"
#include "sensor_comm.h"
#include "usb_ids.h"
#include "vutil/event_listener.h"
#include "vutil/varray.h"

namespace zynsvc {

// The sensor id (sensorId()) of the ZYN201.
inline constexpr uint16_t kModelZyn201 = 8;

// Little-endian fields of sensor commands and replies.
inline void put16(uint8_t* b, uint16_t v) { b[0] = static_cast<uint8_t>(v), b[1] = static_cast<uint8_t>(v >> 8); }
inline void put32(uint8_t* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
inline uint32_t get32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}

// Sensor command codes.
enum SensorCommand : uint16_t {
  kCmdUnknown = 0, kCmdReset = 1, kCmdGetVersion = 2, kCmdGetPrint = 3, kCmdGetParam = 4, kCmdSetParam = 5,
  kCmdGetConfiguration = 6, kCmdDownloadPatch = 7, kCmdGetRateData = 8, kCmdIspRequest = 9, kCmdProgramFlash = 10,
  kCmdEraseFlash = 11, kCmdLedStates = 12, kCmdLedEvent = 13, kCmdAbortPrint = 14, kCmdPeek = 18, kCmdPoke = 19,
  kCmdSpiTrans = 20, kCmdGpio = 21, kCmdGetFingerState = 22,
};
// The trace name of a command code ("BAD COMMAND" beyond the table).
const char* commandName(uint16_t code);

// Reply statuses of the sensor.
enum SensorReplyStatus : uint16_t {
  kReplyOk = 0, kReplyBadCommand = 1, kReplyShortCommand = 2, kReplyBadParameter = 3, kReplyBadValue = 4,
  kReplyBusy = 5, kReplyCalFailed = 9, kReplyOptionRefused = 10, kReplyNotReady = 12,
};

// A source of configuration text: a file or a block of memory.
class ConfigText {
 public:
  static std::unique_ptr<ConfigText> fromMemory(const char* text, size_t length);
  static std::unique_ptr<ConfigText> fromFile(const std::string& path);
  ~ConfigText();
  ConfigText(const ConfigText&) = delete;
  ConfigText& operator=(const ConfigText&) = delete;

  // Up to size - 1 characters of the next line; false at the end of the text.
  bool readLine(char* buffer, size_t size);
  bool readNumber(uint16_t& value);
  int nextChar();  // -1 at the end

 private:
  ConfigText() = default;
  std::FILE* file_ = nullptr;
  const char* data_ = nullptr;
  size_t length_ = 0, at_ = 0;
};

// The configuration text: the file the setting Zyn101\Config names, else the
// file "zyn101Config" beside the program, else the built-in text.
std::unique_ptr<ConfigText> openConfigText();
// The built-in configuration text.
const char* builtinConfigText();
size_t builtinConfigTextLength();

class zyn101Sensor_zynsvc;

// Holds the transport's bulk-read mutex for a pending print read on a thread
// of its own. The mutex belongs to the thread that takes it, while the
// completion or abort that ends the read may run on any thread: each of them
// lets the mutex go through this hold.
class PendingReadHold {
 public:
  PendingReadHold() = default;
  ~PendingReadHold();
  PendingReadHold(const PendingReadHold&) = delete;
  PendingReadHold& operator=(const PendingReadHold&) = delete;

  // Starts the holding thread, named for the trace, unless it runs: false when
  // the system gives none.
  bool start(const std::string& name);
  // Takes the mutex on the holding thread (started first); false when it could
  // not be had in time.
  bool take(vutil::VMutex* mutex, uint32_t timeoutMs);
  // Lets the mutex go; nothing when it is not held.
  void release();
  bool held() const;

 private:
  enum class Ask { None, Take, Release, Quit };
  void run();
  void ask(std::unique_lock<std::mutex>& lock, Ask what);

  std::mutex calls_;  // one take or release at a time
  mutable std::mutex m_;
  std::condition_variable changed_;
  Ask ask_ = Ask::None;
  bool held_ = false;
  vutil::VMutex* mutex_ = nullptr;
  uint32_t timeoutMs_ = 0;
  std::thread thread_;
};

// The driver's listener of the service's device and power events: a suspend
// leaves the sensor to be configured again, a resume configures it, the
// removal of its own unit closes it and its insertion re-opens it. Removal
// and insertion let the next listener hear of the event unless the driver
// itself made the device drop off (a reset or the firmware loader).
class zyn101Sensor_zynsvc_EventListener : public vutil::EventListener {
 public:
  explicit zyn101Sensor_zynsvc_EventListener(zyn101Sensor_zynsvc* driver);
  bool suspendEvent() override;
  bool resumedEvent() override;
  bool removedEvent(int32_t unitNumber) override;
  bool insertedEvent(int32_t unitNumber) override;

 private:
  zyn101Sensor_zynsvc* driver_;
};

class zyn101Sensor_zynsvc : public Sensor {
 public:
  zyn101Sensor_zynsvc(zynsvc_SensorGroup* group, const std::string& libraryName, const std::string& deviceClassName,
                      const std::string& deviceName, uint32_t unit);
  ~zyn101Sensor_zynsvc() override;

  // Installs this driver as the one the factory builds.
  static void install();
  // The units the transport library finds (devices with the friendly name).
  static int unitsPresent(const std::string& libraryName = "zynusb.DLL",
                          const std::string& friendlyName = kSensorFriendlyName);

  bool firmwareUpdateInfo(uint16_t& major, uint16_t& minor, bool& updateNeeded) override;
  void cancelIo() override;
  uint32_t bulkReadCompletion(int32_t* status) override;
  uint32_t bulkRead(uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint16_t ignoredWord, uint8_t ignoredByte,
                    int32_t* status, uint32_t lineCount, uint32_t trigger, uint32_t wait, uint32_t timeoutFlag,
                    uint32_t lineStatusOption, uint32_t printMode, uint8_t testPattern) override;
  bool isDeviceName(const std::string& name) override;
  void setUnitNumber(uint32_t unit) override;
  uint16_t sensorId() override { return cached(17); }
  uint16_t flexTapeSubId() override { return cached(84); }
  uint16_t chipType() override { return cached(46); }
  bool getConfiguration(uint8_t reply[38]) override;
  bool getVerisonString(vutil::VString* out) override;
  void firmwareVersion(bool& isp, uint16_t& major, uint16_t& minor, uint16_t& build) override;
  bool ispMode() override { return isp_; }
  bool reset() override;
  std::string modelName() override { return modelName_; }
  std::string deviceName() override;
  std::string familyName() override { return "zyn101"; }
  uintptr_t deviceHandle() override;
  bool open(int32_t* status, uint32_t unit, bool disableFlashUpdate, bool skipConfigure) override;
  bool isOpen() override;
  bool reopen(int32_t* status) override;
  void markUnconfigured() override;
  bool configureFromSource(int32_t* status) override;
  bool close() override;
  bool isCalibrating() override;
  bool abortPrintAcquisitionImpl() override;
  bool allSavedParameters(int16_t values[122], uint8_t flags[122]) override;
  int32_t sendCommandGetReply(const uint8_t* command, uint32_t length, uint8_t* reply, uint32_t room,
                              uint32_t* replyLength, uint32_t timeoutMs) override;
  bool deviceIOControl(uint32_t code, int32_t* status) override;
  int32_t enableSelectiveSuspend() override;
  int32_t disableSelectiveSuspend() override;
  bool switchToLoader() override;
  int unitsAvailable() override;
  bool fingerPresence(bool& present) override;

  // The command set.
  uint32_t sendReceiveMessage(int32_t* status, uint8_t* command, uint32_t commandLength, uint8_t* reply,
                              uint32_t replyLength, int32_t timeoutMs);
  bool GetParam(uint16_t id, int16_t* value);
  bool SetParam(uint16_t id, int16_t value);
  bool Peek(uint32_t address, uint32_t* value, uint8_t width);
  bool Poke(uint32_t address, uint32_t value, uint8_t width);
  bool ledStates(const uint16_t* values, uint32_t count);
  bool ledEvent(uint8_t event, uint8_t argument);
  bool sensorInformation(vutil::VString* out);
  // The chip type the sensor reports now (parameter 46), asked once more when
  // the first read fails; 0 (no chip) when neither read answers.
  int16_t chipTypeFromSensor();
  int32_t getRawDateData(uint8_t reply[36]);
  bool getSavedParameter(uint16_t id, int16_t* value);
  uint16_t imageColumnCount() const { return static_cast<uint16_t>(layout_.imageLast - layout_.imageFirst + 1); }
  uint16_t rateColumnCount() const { return static_cast<uint16_t>(layout_.rateLast - layout_.rateFirst + 1); }
  uint32_t printSeed() const { return seed_; }
  int32_t configureStatus() const { return m_configureStatus.load(); }
  bool configured() const { return configured_.load(); }
  int32_t lastSetParamStatus() const { return lastSetParamStatus_; }
  uint32_t nextSequenceNumber() const { return sequence_; }
  void setNextSequenceNumber(uint32_t value) { sequence_ = value; }
  zynCommLib* transport() { return comm_.get(); }
  zyn101Sensor_zynsvc_EventListener& listener() { return *listener_; }
  uint32_t unitNumber() const { return m_unitNumber; }
  bool expectingReenumeration() const { return expectingReenumeration_; }

  // Configuration from the text (none: only the stored status).
  int32_t configure(ConfigText* text, bool disableFlashUpdate);
  // Applies the manual calibration file the setting Zyn101\manualCalFile names.
  void applyManualCalibration();

  // The ZYN201's anti-spoof calibration: decides whether one is needed and
  // runs it on a thread of its own or here (wait); 100 or the failure.
  int32_t calibrate(bool wait);
  int32_t powerupCalibration();
  // Starts the calibration thread once per driver; 1.
  int startPowerupCalThread();
  bool calibrated() const { return calibrated_.load(); }
  uint16_t altLinePeriod() const { return altLinePeriod_.load(); }

  // Print acquisition into the driver's own buffer, and its processing.
  int32_t getRawFingerprintData(uint32_t trigger, uint32_t lines, uint32_t wait, uint32_t timeoutFlag,
                                int32_t* status, uint32_t lineStatusOption, uint32_t printMode);
  int32_t processPrintData(vutil::SensorData* data, uint32_t bytes);
  std::unique_ptr<vutil::ScanLine> GetScanLine(uint32_t printMode);
  void fingerPositionFromScan(vutil::SensorData& data, FingerPosition& out);
  void fingerPositionFromRateData(FingerPosition& out);
  void setProcessingLog(std::string* log) { processingLog_ = log; }
  // Raw-data capture: with all three set, each processing hands the caller a
  // copy of the unprocessed bytes (allocated with new[], the caller frees it),
  // its length and the print's requested line count.
  void setRawDataCapture(uint8_t** copy, uint32_t* length, uint32_t* lines) {
    rawCopy_ = copy, rawLength_ = length, rawLines_ = lines;
  }
  // The print buffer lent out: its bytes, size, filled count and line size;
  // each borrow counts one use, a return of that buffer uncounts it.
  bool borrowPrintBuffer(uint8_t** buffer, uint32_t* size, uint32_t* filled, uint32_t* lineSize);
  void returnPrintBuffer(const uint8_t* buffer);
  // Sets the keep flag; the buffer is freed first when either flag is set.
  void keepPrintBuffer(bool keep);
  uint32_t printBufferUses() const { return printUses_; }
  void setTestPattern(bool on) { testPattern_ = on; }
  // The print buffer: its bytes and the bytes the last read or processing filled.
  const std::vector<uint8_t>& printBuffer() const { return printBuffer_; }
  uint32_t printBytes() const { return printBytes_; }

 private:
  friend class Zyn201Calibration;
  void powerupCalThread();
  // Waits up to 60 s for the calibration thread to end.
  void endPowerupCalThread();
  int16_t cached(uint16_t id) const { return id < kParameterCount && valid_[id] ? params_[id] : 0; }
  int32_t startBulkRead(uint32_t trigger, uint32_t lineCount, uint32_t lineStatusOption, uint32_t printMode);
  bool sendSimple(uint16_t code, uint32_t replyLength, uint16_t* replyStatus);
  void fingerPositionFromProfile(const int* values, int count, FingerPosition& out);
  bool allocatePrintBuffer(uint32_t lines);
  int32_t runConfigure(ConfigText* text, bool disableFlashUpdate);
  bool downloadPatch(ConfigText* text, int32_t* status);
  void tuneUSBPower();
  // Parameter 20: non-zero while the sensor calibrates itself.
  static constexpr uint16_t kParamSelfCalibrating = 20;
  // Reads what the sensor still sends after an abort into the drain buffer:
  // one read of 11 ms.
  void drain();
  // Registers the open device's own removal notification (m_hDeviceNotification).
  void registerDeviceNotification();

  std::unique_ptr<zynCommLib> comm_;
  plat::DeviceNotifyHandle m_hDeviceNotification = 0;
  std::unique_ptr<zyn101Sensor_zynsvc_EventListener> listener_;
  uint32_t m_unitNumber = static_cast<uint32_t>(-1);
  uint32_t sequence_ = 1;
  vutil::VMutex commandLock_, abortLock_, printBufferLock_;
  vutil::VAtomicCounter bulkReadsInProgress_;
  bool bulkMutexTaken_ = false;  // by pendingHold_, for the pending read
  PendingReadHold pendingHold_;
  std::atomic<int32_t> m_configureStatus{103};
  std::atomic<bool> configured_{false};
  std::string modelName_ = "unknown";
  bool isp_ = false;
  uint16_t fwMajor_ = 0, fwMinor_ = 0, fwBuild_ = 0;
  uint16_t configMajor_ = 0, configMinor_ = 0;
  bool updateNeeded_ = false, flashBased_ = false;
  bool expectingReenumeration_ = false;
  bool disableFlashUpdate_ = false, skipConfigure_ = false;
  bool calWaitTimedOut_ = false;
  bool noModelMatched_ = false;
  ColumnLayout layout_;
  int16_t params_[kParameterCount] = {};
  uint8_t valid_[kParameterCount] = {};
  int16_t resetWait_ = 4000, offsetDivisor_ = 1, offsetBias_ = 128, keyByte_ = 0;
  // Print acquisition.
  std::vector<uint8_t> printBuffer_;
  std::vector<uint8_t> drainBuffer_;
  // Packed lines (parameter 85 of 1, 2 or 4 bits) are read here and unpacked
  // into the print buffer by the processing.
  std::vector<uint8_t> packedBuffer_;
  uint32_t printBytes_ = 0;
  uint32_t printUses_ = 0;
  bool keepPrintBuffer_ = false;
  uint32_t printMode_ = 0, printLines_ = 0;
  uint32_t seed_ = 0;
  bool lastReadUntriggeredReady_ = false;
  int32_t lastBulkStatus_ = 0;
  std::atomic<bool> notInCalibration_{true};
  std::atomic<bool> calibrated_{false};
  std::atomic<bool> calThreadRunning_{false};
  std::atomic<uint16_t> altLinePeriod_{0};
  std::thread calThread_;
  plat::Event calDone_;
  bool manualCalLoaded_ = false;
  int32_t lastStatus_ = 100, lastSetParamStatus_ = 0;
  bool testPattern_ = false;
  std::string* processingLog_ = nullptr;
  uint8_t** rawCopy_ = nullptr;
  uint32_t* rawLength_ = nullptr;
  uint32_t* rawLines_ = nullptr;
  std::string version_;
};

}  // namespace zynsvc
