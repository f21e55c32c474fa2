// The machine's device and power events for a service: real USB devices coming
// and going (libudev) and suspend and resume (logind's PrepareForSleep over
// sd-bus), handed to this process's running service dispatcher as the device
// and power controls the Windows service control manager would send. The
// simulated device manager of the tests and the demo sends the same controls
// from another process with ControlService.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plat/com.h"
#include "plat/export.h"

namespace plat {

// Device event types (DBT_*) and power event types (PBT_*).
enum : uint32_t {
  kDbtDeviceArrival = 0x8000,
  kDbtDeviceQueryRemove = 0x8001,
  kDbtDeviceRemoveComplete = 0x8004,
  kPbtApmSuspend = 4,
  kPbtApmResumeSuspend = 7,
  kPbtApmResumeAutomatic = 18,
};

// DEV_BROADCAST_DEVICEINTERFACE_W: size, device type 5, the interface class at
// offset 12 and the path as a NUL-terminated wide string at offset 28.
PLAT_EXPORT std::vector<uint8_t> DeviceInterfaceBroadcast(const Guid& interfaceClass, std::string_view path);

struct DeviceControl {
  uint32_t eventType = 0;
  std::vector<uint8_t> broadcast;
  std::string path;      // the interface path the broadcast names
  Guid interfaceClass;   // the class the broadcast names
};

// The device controls that a kernel USB event stands for, from the event's
// properties as udev gives them: ACTION ("add" or "remove"), PRODUCT
// ("vid/pid/bcd" in hexadecimal), BUSNUM and DEVNUM (decimal). A removal also
// reaches the device notifications on the open handles of that path
// (RegisterDeviceNotification) when the watcher posts its controls. One control per
// interface class registered for the device's ids (RegisterUsbInterfaceClass),
// naming the device by the path that opens it. None for other actions,
// unregistered devices or malformed properties.
PLAT_EXPORT std::vector<DeviceControl> UsbDeviceControls(std::string_view action, std::string_view product,
                                                         std::string_view busNumber, std::string_view deviceNumber);

struct SystemEventsStatus {
  bool devices = false;  // the udev monitor runs
  bool power = false;    // subscribed to logind
  std::string devicesError;
  std::string powerError;
};

// Starts both watchers (once; later calls report the state). A machine without
// udev or a system bus gets the reason in the status; the service runs on.
PLAT_EXPORT SystemEventsStatus StartSystemEvents();
// Stops the watchers and waits for their threads.
PLAT_EXPORT void StopSystemEvents();

}  // namespace plat
