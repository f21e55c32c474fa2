// The interface through which the service drives one sensor unit, with the
// service layer around it: the factory, an open-for-business gate that lets a
// sensor be closed while other threads are inside it, ping and abort through
// that gate, the baseline read, default time-outs, the abort that ends the
// transport's waits, and the four baseline arrays.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "plat/sync.h"
#include "sensor_group.h"
#include "vutil/vcontainers.h"
#include "vutil/vthreads.h"

namespace zynsvc {

class Sensor;

struct FingerPosition {
  uint8_t position = 0;  // 0: no finger
  uint8_t width = 1;     // never 0
  uint8_t flags = 0;
  void reset() { *this = FingerPosition{}; }
  void set(uint8_t p, uint8_t w, uint8_t f) { position = p, width = w ? w : 1, flags = f; }
  bool noFinger() const { return position == 0; }
};

inline constexpr uint32_t kBaselineBytes = 292;
inline constexpr uint32_t kSwipeFamilyFlag = 0x2;

class Sensor {
 public:
  Sensor(zynsvc_SensorGroup* group, std::string libraryName, std::string deviceClassName,
         std::string deviceName);
  virtual ~Sensor();
  Sensor(const Sensor&) = delete;
  Sensor& operator=(const Sensor&) = delete;

  // Driver operations.
  virtual bool firmwareUpdateInfo(uint16_t& major, uint16_t& minor, bool& updateNeeded) = 0;
  virtual void cancelIo() = 0;
  virtual uint32_t bulkReadCompletion(int32_t* status) = 0;
  virtual uint32_t bulkRead(uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint16_t ignoredWord,
                            uint8_t ignoredByte, int32_t* status, uint32_t lineCount, uint32_t trigger,
                            uint32_t wait, uint32_t timeoutFlag, uint32_t lineStatusOption,
                            uint32_t printMode, uint8_t testPattern) = 0;
  virtual bool isDeviceName(const std::string& name) = 0;
  virtual void setUnitNumber(uint32_t unit) = 0;
  virtual uint16_t sensorId() = 0;
  virtual uint16_t flexTapeSubId() = 0;
  virtual uint16_t chipType() = 0;
  virtual bool getConfiguration(uint8_t reply[38]) = 0;
  // Only tests the link when `out` is null.
  virtual bool getVerisonString(vutil::VString* out) = 0;
  virtual void firmwareVersion(bool& isp, uint16_t& major, uint16_t& minor, uint16_t& build) = 0;
  virtual bool ispMode() = 0;
  virtual bool reset() = 0;
  virtual std::string modelName() = 0;
  virtual std::string deviceName() = 0;
  virtual std::string familyName() = 0;
  virtual uintptr_t deviceHandle() = 0;
  virtual bool open(int32_t* status, uint32_t unit, bool disableFlashUpdate, bool skipConfigure) = 0;
  virtual bool isOpen() = 0;
  virtual bool reopen(int32_t* status) = 0;
  // Marks the driver as needing configuration.
  virtual void markUnconfigured() = 0;
  // Configures the driver from its configuration source (the setting's file,
  // else the built-in text); false when there is none (status 111).
  virtual bool configureFromSource(int32_t* status) = 0;
  virtual bool close() = 0;
  virtual bool isCalibrating() = 0;
  virtual bool abortPrintAcquisitionImpl() = 0;
  // false when the driver holds no saved parameters (not configured).
  virtual bool allSavedParameters(int16_t values[122], uint8_t flags[122]) = 0;
  virtual int32_t sendCommandGetReply(const uint8_t* command, uint32_t length, uint8_t* reply,
                                      uint32_t room, uint32_t* replyLength, uint32_t timeoutMs) = 0;
  virtual bool deviceIOControl(uint32_t code, int32_t* status) = 0;
  virtual int32_t enableSelectiveSuspend() = 0;
  virtual int32_t disableSelectiveSuspend() = 0;
  virtual bool switchToLoader() = 0;
  // Units the transport sees.
  virtual int unitsAvailable() = 0;
  // The driver's finger-presence test: false when the sensor cannot tell,
  // else `present` says whether a finger lies on it.
  virtual bool fingerPresence(bool& present) = 0;

  // Service layer.
  bool ping();
  bool abortPrintAcquisition();
  // Ends the gate, releases every transport wait and waits for the calls in progress.
  void closeForBusiness();
  bool openForBusiness() const { return m_openForBusiness.load(); }
  int32_t readBaseline(uint32_t lines, uint8_t* destination, uint32_t mode);

  uint32_t commandTimeout() const { return 2000; }
  uint32_t singleLineTimeout() const { return 2000; }
  uint32_t readTimeout() const { return readTimeout_; }
  void setReadTimeout(uint32_t ms) { readTimeout_ = ms; }
  // The object every wait of the sensor's transport also watches.
  const plat::KernelObject& abortHandle() const { return abort_; }
  // Ends every transport wait of the sensor, those running and all later ones.
  void abortWaits() { abort_.Set(); }
  vutil::VAtomicCounter& callsInProgress() { return callsInProgress_; }
  bool baselinesValid() const { return baselinesValid_ != 0; }
  // Copies baseline array 1-4 (292 bytes); false for another index.
  bool copyBaseline(int index, uint8_t* destination) const;
  FingerPosition& fingerPosition() { return fingerPosition_; }
  const std::string& givenDeviceName() const { return givenDeviceName_; }
  const std::string& libraryName() const { return libraryName_; }
  const std::string& deviceClassName() const { return deviceClassName_; }

  // Builds the unit's driver through the installed creator and opens it.
  static Sensor* factory(zynsvc_SensorGroup* group, int32_t* status, const std::string& libraryName,
                         const std::string& deviceClassName, const std::string& deviceName,
                         int skipSensors, uint32_t familyFlags, bool disableFlashUpdate,
                         bool skipConfigure);
  using Creator = std::function<Sensor*(zynsvc_SensorGroup* group, const std::string& libraryName,
                                        const std::string& deviceClassName,
                                        const std::string& deviceName, int skipSensors)>;
  // The driver the factory builds (the simulated sensor until the real driver is installed).
  static void setCreator(Creator creator);

 protected:
  uint32_t baselinesValid_ = 0;
  uint8_t baselines_[4][kBaselineBytes] = {};

 private:
  vutil::VAtomicCounter printScansInProgress_;
  uint32_t readTimeout_ = 10000;
  FingerPosition fingerPosition_;
  zynsvc_SensorGroup* group_;
  std::string libraryName_, deviceClassName_, givenDeviceName_;
  std::atomic<bool> m_openForBusiness{true};
  vutil::VAtomicCounter callsInProgress_;
  // Stays set once set: however many waits watch it, and whatever woke one
  // before, each of them ends.
  plat::Event abort_ = plat::Event::Create("", true, false);
};

}  // namespace zynsvc
