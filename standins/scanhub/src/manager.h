// The scanner manager: the initialisation count, the attached scanners of its
// sources (the scanner plug-in libraries it is configured with, loaded by the
// first initialisation and unloaded by the last finalisation; without any, the
// built-in simulation), which of them capture for whom, and the one thread
// that makes every callback.
//
// Scanners hand images and plug events to the manager's queue on their own
// threads; the callback thread takes them in order and calls the capture's
// callbacks. A capture that was stopped gets no callback that has not begun,
// and a stop waits for one that has (unless it is made from inside it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScanHub.h"
#include "scanhubsim.h"
#include "scanner_device.h"
#include "plugin_source.h"
#include "simulated_scanner.h"

namespace scanhub {

class Manager : public DeviceSink {
 public:
  // The one manager of the process (never destroyed).
  static Manager& Instance();

  int Initialize();
  int Finalize();
  int ScannerCount();
  int ScannerId(int index, char* buffer, int size);
  int StartCapturing(const char* id, HbImageCallback image, HbStatusCallback status, void* context);
  int StopCapturing(const char* id);
  int RemoveMonitor();

  // Scripting.
  int SetScanners(const HbSimScanner* scanners, int count);
  int SetFinger(int index, const uint8_t* pixels, int width, int height);
  int Plug(int index, bool plugged);
  void SetInitializeAnswer(int answer);
  HbSimCounters Counters();
  void Reset();

  // DeviceSink: from the scanners' threads.
  void Image(const std::string& id, DeviceImage image) override;
  void Plugged(const std::string& id, bool plugged) override;

 private:
  struct Capture {
    HbImageCallback image = nullptr;
    HbStatusCallback status = nullptr;
    void* context = nullptr;
  };
  struct Event {
    std::string id;
    bool isImage = false;
    int code = 0;
    DeviceImage image;
  };

  Manager();
  std::vector<const ScannerSource*> SourcesLocked() const;
  std::vector<ScannerDevice*> AttachedLocked() const;
  ScannerDevice* FindLocked(const std::string& id) const;
  // Ends every capture; called without the state lock.
  void StopAll();
  // Waits for a callback that is running now, unless it runs on this thread.
  void WaitForCallback();
  void Deliver();
  // Takes the loaded plug-ins out (to be destroyed outside the lock).
  std::vector<std::unique_ptr<PluginSource>> UnloadLocked();

  // The event queue has a lock of its own, which is never held while waiting,
  // so that a scanner's thread can always hand over and return.
  std::mutex queueMutex_;
  std::condition_variable queued_;
  std::deque<Event> queue_;
  std::mutex mutex_;  // everything below except the callback lock
  int references_ = 0;
  int initializeAnswer_ = 0;
  // Every scanner comes from a source: the loaded plug-ins, or the simulation
  // when no plug-in is configured.
  std::unique_ptr<SimulatedScanners> simulation_;
  std::vector<std::unique_ptr<PluginSource>> plugins_;
  bool pluginsConfigured_ = false;
  std::map<std::string, Capture> captures_;
  HbSimCounters counters_{};
  std::recursive_mutex callbackMutex_;  // held while a callback runs
  std::atomic<std::thread::id> callbackThread_;
};

}  // namespace scanhub
