// The backends behind DeviceFile: each finds interfaces and opens channels.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plat/devices.h"

namespace plat::devices {

// An open device in one backend. Control performs one request and blocks.
class Channel {
 public:
  virtual ~Channel() = default;
  // False once the device is gone: requests then fail at once.
  virtual bool Present() const { return true; }
  virtual uint32_t Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                           uint32_t& bytes, const CancelSignal& cancel) = 0;
  virtual uint32_t Read(std::span<uint8_t> out, uint32_t& bytes, const CancelSignal& cancel) = 0;
  virtual uint32_t Write(std::span<const uint8_t> in, uint32_t& bytes, const CancelSignal& cancel) = 0;
  // Told of each request in issue order before it runs (SimulatedDevice::Issued).
  virtual void Issued(uint32_t /*code*/, std::span<const uint8_t> /*in*/, const CancelSignal& /*cancel*/) {}
};

// Something that ends the running requests of an open handle (the simulated
// bus calls it when the device is unplugged).
class Abortable {
 public:
  virtual ~Abortable() = default;
  virtual void AbortAll(uint32_t reason) = 0;
};

// Sets the events of the notifications registered for the class.
void AnnounceInterfaceChange(const Guid& interfaceClass);

// Simulated bus.
std::vector<DeviceInterface> SimulatedInterfaces(const Guid& interfaceClass);
std::optional<DeviceInterface> SimulatedInterface(std::string_view path);
// Null when no simulated device has the path; `owner` is told of an unplug.
std::unique_ptr<Channel> OpenSimulated(std::string_view path, std::weak_ptr<Abortable> owner);

// libusb.
std::vector<DeviceInterface> UsbInterfaces(const Guid& interfaceClass);
std::optional<DeviceInterface> UsbInterface(std::string_view path);
std::unique_ptr<Channel> OpenUsb(std::string_view path);
// Lists the USB bus anew; false when it cannot be listed.
bool RescanUsb();
// The registered interface classes a USB device of these ids offers, each with
// the path that opens the device.
std::vector<std::pair<Guid, std::string>> UsbClassesOf(uint16_t vendorId, uint16_t productId, uint8_t bus,
                                                       uint8_t address);

// Open device files by handle (their DeviceFile's address): the path each
// opened and a token that expires when it is closed. None for a handle that is
// no open device file.
struct OpenFile {
  std::string path;
  std::weak_ptr<void> alive;
};
std::optional<OpenFile> FindOpenFile(uint64_t handle);

// The device at `path` went away: the device notifications on its open
// handles are delivered.
void DeviceRemoved(std::string_view path);

}  // namespace plat::devices
