// Scanners of the scanner plug-in libraries (libusbscanplug.so and the like):
// the manager loads each configured plug-in by its Windows name from its own
// folder, lists the plug-in's devices, and drives one scanner object per
// capture through the object's slot table.
//
// Every call into a plug-in runs on the plug-in's own thread of the manager,
// which therefore owns every hidden window of its objects. Objects deliver
// with synchronous callbacks (on their capture threads), which the manager
// copies into its queue. Between calls the thread lists the devices every
// 100 ms: a capturing scanner that vanishes is reported unplugged and its
// capture ended; when it comes back the capture starts again.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/library.h"
#include "scanner_device.h"
#include "scanplug/scanner.h"

namespace scanhub {

// The plug-in names the manager loads: the lines of
// "<settings root>/standins/scanhub.plugins" ("usbscanplug" for
// usbscanplug.dll); blank lines and lines starting with '#' are skipped, and a
// name of anything but letters, digits and '_' is ignored (a name never leads
// to another folder). No file: no plug-ins, the built-in simulation serves.
std::vector<std::string> ConfiguredPlugins();

// One scanner object of a plug-in, destroyed through slot 0; one method per slot.
class PluginObject {
 public:
  explicit PluginObject(scanplug::IFPScanner* object) : object_(object) {}
  ~PluginObject();
  PluginObject(const PluginObject&) = delete;
  PluginObject& operator=(const PluginObject&) = delete;

  scanplug::HRESULT WaitForImage(int32_t ms, int32_t* width, int32_t* height, uint8_t* buffer, int32_t length);
  scanplug::HRESULT StartCapturing(int32_t limitMs);
  scanplug::HRESULT StartCapturing();
  scanplug::HRESULT StopCapturing();
  scanplug::HRESULT SaveImage(const char16_t* path);
  scanplug::HRESULT GetMode(int32_t* mode);
  scanplug::HRESULT SetMode(int32_t mode);
  // The object's id as 8-bit text; empty when it has none.
  std::string GetID();
  scanplug::HRESULT SetDeviceID(const std::u16string& id);
  scanplug::HRESULT SetMonitor(const scanplug::MonitorRecord& record);
  scanplug::HRESULT SetSyncCallbacks(bool on);
  scanplug::HRESULT GetParameter(int32_t id, plat::Variant* value);
  scanplug::HRESULT SetParameter(int32_t id, plat::Variant* value);
  scanplug::HRESULT OnStart();
  scanplug::HRESULT OnStop();
  int32_t CaptureLoop();

 private:
  scanplug::IFPScanner* object_;
};

class PluginSource;

class PluginScanner : public ScannerDevice {
 public:
  PluginScanner(PluginSource& source, std::string id) : source_(source), id_(std::move(id)) {}
  ~PluginScanner() override;

  std::string Id() const override { return id_; }
  bool IsPlugged() const override;
  int Start(DeviceSink& sink) override;
  void Stop() override;

 private:
  friend class PluginSource;
  static void OnImage(void* context, int32_t width, int32_t height, uint8_t* pixels);
  static void OnStatus(void* context, int32_t code);
  static void OnEvent(void* context, int32_t code);
  // On the plug-in thread: a new object that captures into the current sink.
  int StartObject();
  void StopObject();

  PluginSource& source_;
  const std::string id_;
  mutable std::mutex mutex_;  // the sink, the listing and the resolution (read by capture threads)
  DeviceSink* sink_ = nullptr;
  bool listed_ = true;
  int resolution_ = 500;
  // Plug-in thread only.
  std::unique_ptr<PluginObject> object_;
  bool capturing_ = false;  // started by the manager and not stopped, even while unplugged
};

class PluginSource : public ScannerSource {
 public:
  // Loads "<name>.dll" from the manager's folder, initialises it and lists its
  // devices; a plug-in that cannot be loaded lists none.
  // `asker`: an address inside the manager, whose folder is searched first.
  PluginSource(const std::string& name, const void* asker);
  ~PluginSource() override;  // ends captures, terminates and unloads the plug-in

  std::vector<ScannerDevice*> Devices() const override;
  bool Loaded() const { return loaded_; }
  const scanplug::Exports& Exports() const { return exports_; }
  // Runs `task` on the plug-in thread and waits for it (its exception comes back).
  void Run(const std::function<void()>& task);

 private:
  friend class PluginScanner;
  struct Task {
    const std::function<void()>* run = nullptr;
    bool done = false;
    std::exception_ptr failure;
  };
  void Work();
  // Plug-in thread: lists the devices and follows them in the capturing scanners.
  void Refresh();

  const std::string name_;
  plat::Library library_;
  scanplug::Exports exports_;
  bool loaded_ = false;

  mutable std::mutex mutex_;  // the tasks, the stop flag and the scanner list
  std::condition_variable wake_;
  std::deque<Task*> tasks_;
  bool quit_ = false;
  std::vector<std::unique_ptr<PluginScanner>> scanners_;  // every device seen while loaded
  std::thread thread_;
};

}  // namespace scanhub
