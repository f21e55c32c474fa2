// The built-in simulated scanner: a finger placed after a delay and again at
// an interval while capturing, as a test script says.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "scanhubsim.h"
#include "scanner_device.h"
#include "simfinger.h"

namespace scanhub {

using simfinger::Finger;

class SimulatedScanner : public ScannerDevice {
 public:
  SimulatedScanner(int index, const HbSimScanner& script);
  ~SimulatedScanner() override;

  std::string Id() const override { return id_; }
  bool IsPlugged() const override;
  int Start(DeviceSink& sink) override;
  void Stop() override;

  void SetFinger(Finger finger);  // empty: the default fingers
  // Plugs or unplugs now; the capturing sink hears of it.
  void Plug(bool plugged);

 private:
  void Run(DeviceSink* sink);
  DeviceImage NextImage();

  const HbSimScanner script_;
  const std::string id_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool plugged_;
  bool stop_ = false;
  bool running_ = false;
  DeviceSink* sink_ = nullptr;
  Finger finger_;
  int turn_ = 0;
  std::thread thread_;
};

// The simulated scanners, as the scripts attach them.
class SimulatedScanners : public ScannerSource {
 public:
  std::vector<ScannerDevice*> Devices() const override;
  // Replaces the scanners; returns the old ones (to be destroyed outside any lock).
  std::vector<std::unique_ptr<SimulatedScanner>> Replace(std::vector<std::unique_ptr<SimulatedScanner>> next);
  SimulatedScanner* At(int index) const;  // null outside the list

 private:
  std::vector<std::unique_ptr<SimulatedScanner>> scanners_;
};

}  // namespace scanhub
