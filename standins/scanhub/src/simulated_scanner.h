// The built-in simulated scanner: a finger placed after a delay and again at
// an interval while capturing, as a test script says.
#pragma once

#include <condition_variable>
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

}  // namespace scanhub
