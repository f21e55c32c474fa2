// What the manager needs of one scanner: its id, and capture that reports
// images and plug events to a sink. The built-in simulated scanner is one;
// scanners of loaded plug-in libraries are others.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scanhub {

// One image as a scanner delivered it: the callback passes exactly these
// values on, so a scanner can also deliver malformed ones.
struct DeviceImage {
  bool nullId = false;
  bool nullPixels = false;
  int width = 0, height = 0, resolution = 500;
  std::vector<uint8_t> pixels;
};

class DeviceSink {
 public:
  virtual ~DeviceSink() = default;
  // Called on the scanner's own thread; the sink copies and returns at once.
  virtual void Image(const std::string& id, DeviceImage image) = 0;
  virtual void Plugged(const std::string& id, bool plugged) = 0;
};

class ScannerDevice {
 public:
  virtual ~ScannerDevice() = default;
  virtual std::string Id() const = 0;
  virtual bool IsPlugged() const = 0;
  // Starts capturing into `sink`; a negative answer when it cannot.
  virtual int Start(DeviceSink& sink) = 0;
  // Stops capturing: the sink is not called after this returns.
  virtual void Stop() = 0;
};

// Where scanners come from: the built-in simulation, and the scanner plug-in
// libraries a manager loads. The source owns its scanners.
class ScannerSource {
 public:
  virtual ~ScannerSource() = default;
  virtual std::vector<ScannerDevice*> Devices() const = 0;
};

}  // namespace scanhub
