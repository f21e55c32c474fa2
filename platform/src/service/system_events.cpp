// Watchers of the machine's device and power events. Each runs on a thread of
// its own and hands what it sees to the service dispatcher of this process
// (PostServiceControl); with no dispatcher running the events are dropped.
#include "plat/system_events.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

#include "devices/backends.h"
#include "plat/service.h"

namespace plat {
namespace {

// The 4-byte size, the 4-byte device type and 4 bytes left zero come first, so the 16-byte class
// starts at 12 and the name at 28.
constexpr size_t kBroadcastClassOffset = 12;
constexpr size_t kBroadcastNameOffset = 28;
constexpr uint32_t kDeviceTypeInterface = 5;
// The power thread waits at most this long on the bus before it checks `stopping` again, which
// bounds how long StopSystemEvents waits to join it.
constexpr int kPowerPollMs = 200;

// A whole unsigned number of the given base that fits `max`; false otherwise.
bool ParseNumber(std::string_view text, int base, uint32_t max, uint32_t* value) {
  if (text.empty()) return false;
  uint32_t v = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // Trailing text fails through the end check ("12x"), and so does a value above `max`, e.g. "300"
  // in base 10 with max 255.
  if (error != std::errc() || end != text.data() + text.size() || v > max) return false;
  *value = v;
  return true;
}

// The udev getters may return null; null becomes an empty view, which every later parse or
// comparison rejects.
std::string_view Text(const char* text) { return text ? std::string_view(text) : std::string_view(); }

// `m` guards starting and stopping. `stopFd` wakes the device thread's poll, and `stopping` is
// what the power thread checks.
struct Watchers {
  std::mutex m;
  bool started = false;
  SystemEventsStatus status;
  int stopFd = -1;
  std::atomic<bool> stopping{false};
  std::thread devices;
  std::thread power;
};

Watchers& watchers() {
  // This is made on first use and never freed, so the power thread's reference to it stays valid.
  static auto* w = new Watchers;
  return *w;
}

void PostDeviceControls(udev_device* device) {
  // Each control covers one interface class and path of the device.
  for (DeviceControl& control :
       UsbDeviceControls(Text(udev_device_get_action(device)), Text(udev_device_get_property_value(device, "PRODUCT")),
                         Text(udev_device_get_property_value(device, "BUSNUM")),
                         Text(udev_device_get_property_value(device, "DEVNUM")))) {
    // The notifications on the device's own handles first, as they concern
    // the handles the service holds.
    if (control.eventType == kDbtDeviceRemoveComplete) devices::DeviceRemoved(control.path);
    // The process's own notifications for the class hear of it too.
    devices::AnnounceInterfaceChange(control.interfaceClass);
    PostServiceControl(kControlDeviceEvent, control.eventType, std::move(control.broadcast));
  }
}

// Starts the udev monitor; its thread ends when the stop descriptor is set.
bool StartDevices(Watchers& w) {
  udev* context = udev_new();
  if (!context) {
    w.status.devicesError = "udev is not available";
    return false;
  }
  udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
  if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device") < 0 ||
      udev_monitor_enable_receiving(monitor) < 0) {
    w.status.devicesError = "the udev monitor cannot be opened";
    if (monitor) udev_monitor_unref(monitor);
    udev_unref(context);
    return false;
  }
  // The thread gets a copy of the descriptor, not a reference to `w`.
  const int stopFd = w.stopFd;
  w.devices = std::thread([context, monitor, stopFd] {
    pollfd fds[2] = {{udev_monitor_get_fd(monitor), POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      // EINTR retries the poll; any other poll error ends the thread, which then releases the
      // monitor and context.
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Any event on the stop descriptor ends the loop before another device is read.
      if (fds[1].revents) break;
      if (fds[0].revents & POLLIN) {
        if (udev_device* device = udev_monitor_receive_device(monitor)) {
          PostDeviceControls(device);
          udev_device_unref(device);
        }
      }
    }
    udev_monitor_unref(monitor);
    udev_unref(context);
  });
  return true;
}

// logind says PrepareForSleep(true) before the machine sleeps and
// PrepareForSleep(false) after it woke. A resume is reported as Windows does
// after a normal wake: resumed automatically, then resumed from suspend.
int OnPrepareForSleep(sd_bus_message* message, void*, sd_bus_error*) {
  int sleeping = 0;
  // An unreadable message is ignored; returning 0 lets sd-bus go on dispatching.
  if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
  if (sleeping) {
    PostServiceControl(kControlPowerEvent, kPbtApmSuspend);
  } else {
    PostServiceControl(kControlPowerEvent, kPbtApmResumeAutomatic);
    PostServiceControl(kControlPowerEvent, kPbtApmResumeSuspend);
  }
  return 0;
}

bool StartPower(Watchers& w) {
  sd_bus* bus = nullptr;
  int result = sd_bus_open_system(&bus);
  if (result < 0) {
    w.status.powerError = std::string("no system bus: ") + std::strerror(-result);
    return false;
  }
  result = sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "PrepareForSleep", OnPrepareForSleep, nullptr);
  if (result < 0) {
    w.status.powerError = std::string("logind cannot be watched: ") + std::strerror(-result);
    sd_bus_flush_close_unref(bus);
    return false;
  }
  w.power = std::thread([bus, &w] {
    while (!w.stopping.load()) {
      int processed = sd_bus_process(bus, nullptr);
      if (processed < 0) break;  // the bus went away
      // A positive count means more may be queued, so it processes again without waiting.
      if (processed > 0) continue;
      // A failed wait while stopping leaves the loop through its condition, not as an error.
      if (sd_bus_wait(bus, static_cast<uint64_t>(kPowerPollMs) * 1000) < 0 && !w.stopping.load()) break;
    }
    sd_bus_flush_close_unref(bus);
  });
  return true;
}

}  // namespace

std::vector<uint8_t> DeviceInterfaceBroadcast(const Guid& interfaceClass, std::string_view path) {
  // Two bytes per character plus a zero terminator: the path "ab" gives 28 + 2*3 = 34 bytes.
  std::vector<uint8_t> out(kBroadcastNameOffset + 2 * (path.size() + 1), 0);
  const auto size = static_cast<uint32_t>(out.size());
  std::memcpy(out.data(), &size, 4);
  std::memcpy(out.data() + 4, &kDeviceTypeInterface, 4);
  uint8_t* at = out.data() + kBroadcastClassOffset;
  std::memcpy(at, &interfaceClass.data1, 4);
  std::memcpy(at + 4, &interfaceClass.data2, 2);
  std::memcpy(at + 6, &interfaceClass.data3, 2);
  std::memcpy(at + 8, interfaceClass.data4, 8);
  // Each byte becomes the low byte of a 16-bit unit, and the high byte stays zero.
  for (size_t i = 0; i < path.size(); ++i) out[kBroadcastNameOffset + 2 * i] = static_cast<uint8_t>(path[i]);
  return out;
}

std::vector<DeviceControl> UsbDeviceControls(std::string_view action, std::string_view product,
                                             std::string_view busNumber, std::string_view deviceNumber) {
  uint32_t eventType = 0;
  // Any other action, such as "change", yields no controls.
  if (action == "add")
    eventType = kDbtDeviceArrival;
  else if (action == "remove")
    eventType = kDbtDeviceRemoveComplete;
  else
    return {};
  // PRODUCT is "vid/pid/bcd"; the release is not needed.
  const size_t first = product.find('/');
  // For "1a2b/3c4d/0100", first is 4 and second is 9, so the pid is the 4 characters between them.
  const size_t second = first == std::string_view::npos ? first : product.find('/', first + 1);
  if (second == std::string_view::npos) return {};
  uint32_t vid = 0, pid = 0, bcd = 0, bus = 0, address = 0;
  // All five fields must parse or nothing is reported. The release is checked but unused, and the
  // bus and device numbers are decimal, e.g. "001" gives 1.
  if (!ParseNumber(product.substr(0, first), 16, 0xFFFF, &vid) ||
      !ParseNumber(product.substr(first + 1, second - first - 1), 16, 0xFFFF, &pid) ||
      !ParseNumber(product.substr(second + 1), 16, 0xFFFF, &bcd) || !ParseNumber(busNumber, 10, 255, &bus) ||
      !ParseNumber(deviceNumber, 10, 255, &address))
    return {};
  std::vector<DeviceControl> out;
  // There is one control per class and path that devices::UsbClassesOf returns for the device.
  for (const auto& [interfaceClass, path] :
       devices::UsbClassesOf(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid), static_cast<uint8_t>(bus),
                             static_cast<uint8_t>(address)))
    out.push_back({eventType, DeviceInterfaceBroadcast(interfaceClass, path), path, interfaceClass});
  return out;
}

SystemEventsStatus StartSystemEvents() {
  Watchers& w = watchers();
  std::lock_guard lock(w.m);
  // A repeated start returns the first status. `started` stays true even when both watchers
  // failed, so StopSystemEvents still cleans up.
  if (w.started) return w.status;
  w.status = {};
  w.stopping = false;
  w.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without an eventfd neither watcher starts and `started` stays false, so a later call tries
  // again.
  if (w.stopFd < 0) {
    w.status.devicesError = w.status.powerError = "no event descriptor";
    return w.status;
  }
  w.started = true;
  w.status.devices = StartDevices(w);
  w.status.power = StartPower(w);
  return w.status;
}

void StopSystemEvents() {
  Watchers& w = watchers();
  std::lock_guard lock(w.m);
  if (!w.started) return;
  // This is set before the write so the power thread sees it within one wait.
  w.stopping = true;
  const uint64_t one = 1;
  // Writing 1 makes the eventfd readable, which wakes the device thread's poll.
  [[maybe_unused]] const ssize_t written = write(w.stopFd, &one, sizeof one);  // an eventfd write cannot block
  if (w.devices.joinable()) w.devices.join();
  if (w.power.joinable()) w.power.join();
  // The descriptor is closed only after both joins, so no thread polls a closed descriptor.
  close(w.stopFd);
  w.stopFd = -1;
  w.started = false;
  w.status = {};
}

}  // namespace plat
