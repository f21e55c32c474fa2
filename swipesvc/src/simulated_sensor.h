// A simulated swipe sensor behind the Sensor interface, for tests and the
// demo until the real driver is installed. Units come from a process-wide
// list of present devices. Commands are echoed back; a command that starts
// with kDelayCommand and a little-endian u32 keeps the sensor busy for that
// many milliseconds, cut short when the sensor is closed or aborted.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "sensor.h"

namespace zynsvc {

inline constexpr uint8_t kDelayCommand = 0xFE;

// The simulated machine's sensors, by device name (shared by every process),
// and the simulated device manager that tells the running service of their
// arrival and removal and of the machine's suspend and resume.
class SimulatedDevices {
 public:
  // False when the name is empty, too long or the machine is full (16 devices).
  static bool plug(const std::string& deviceName);
  static void unplug(const std::string& deviceName);
  static std::vector<std::string> present();
  static bool isPresent(const std::string& deviceName);

  static bool arrive(const std::string& deviceName);
  static bool depart(const std::string& deviceName);
  static bool power(uint32_t eventType);
  // A finger put on (or lifted from) the sensor of that device.
  static bool setFinger(const std::string& deviceName, bool on);
  static bool fingerOn(const std::string& deviceName);
};

class SimulatedSensor : public Sensor {
 public:
  SimulatedSensor(zynsvc_SensorGroup* group, const std::string& libraryName,
                  const std::string& deviceClassName, const std::string& deviceName);
  ~SimulatedSensor() override;

  // Installs the simulated sensor as the driver the factory builds.
  static void install();

  bool firmwareUpdateInfo(uint16_t& major, uint16_t& minor, bool& updateNeeded) override;
  void cancelIo() override;
  uint32_t bulkReadCompletion(int32_t* status) override;
  uint32_t bulkRead(uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint16_t ignoredWord,
                    uint8_t ignoredByte, int32_t* status, uint32_t lineCount, uint32_t trigger,
                    uint32_t wait, uint32_t timeoutFlag, uint32_t lineStatusOption, uint32_t printMode,
                    uint8_t testPattern) override;
  bool isDeviceName(const std::string& name) override;
  void setUnitNumber(uint32_t unit) override { unit_ = unit; }
  uint16_t sensorId() override { return 1; }
  uint16_t flexTapeSubId() override { return 0; }
  uint16_t chipType() override { return 1; }
  bool getConfiguration(uint8_t reply[38]) override;
  bool getVerisonString(vutil::VString* out) override;
  void firmwareVersion(bool& isp, uint16_t& major, uint16_t& minor, uint16_t& build) override;
  bool ispMode() override { return false; }
  bool reset() override { return present(); }
  std::string modelName() override { return "ZYN101 (simulated)"; }
  std::string deviceName() override;
  std::string familyName() override { return "zyn101"; }
  uintptr_t deviceHandle() override { return reinterpret_cast<uintptr_t>(this); }
  bool open(int32_t* status, uint32_t unit, bool disableFlashUpdate, bool skipConfigure) override;
  bool isOpen() override;
  bool reopen(int32_t* status) override;
  void markUnconfigured() override {}
  bool configureFromSource(int32_t* status) override {
    *status = present() ? 100 : 126;
    return true;
  }
  bool close() override;
  bool isCalibrating() override { return false; }
  bool abortPrintAcquisitionImpl() override;
  bool allSavedParameters(int16_t values[122], uint8_t flags[122]) override;
  int32_t sendCommandGetReply(const uint8_t* command, uint32_t length, uint8_t* reply, uint32_t room,
                              uint32_t* replyLength, uint32_t timeoutMs) override;
  bool deviceIOControl(uint32_t code, int32_t* status) override;
  int32_t enableSelectiveSuspend() override { return present() ? 100 : 126; }
  int32_t disableSelectiveSuspend() override { return present() ? 100 : 126; }
  bool switchToLoader() override { return false; }
  int unitsAvailable() override;
  bool fingerPresence(bool& present) override;

 private:
  bool present();
  std::mutex m_;
  std::string device_;
  bool open_ = false;
  uint32_t unit_ = 0;
};

}  // namespace zynsvc
