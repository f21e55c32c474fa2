// The simulated device bus: devices plugged by tests and the demo, each
// answered by its model in this process.
#include <algorithm>
#include <list>

#include "devices/backends.h"
#include "nocase.h"

namespace plat {
namespace devices {
namespace {

// A device as Plug recorded it. Unplug erases the list element, but channels opened on it keep
// their own shares of `model` and `removed`, so both outlive the record.
struct Plugged {
  Guid interfaceClass;
  DeviceInterface info;
  std::shared_ptr<SimulatedDevice> model;
  // Set when unplugged; an open channel keeps the record alive.
  std::shared_ptr<bool> removed = std::make_shared<bool>(false);
  // Handles that opened channels on the device. They are held weakly, so an unplug can abort their
  // requests without keeping the handles alive. Expired entries are pruned on each open.
  std::list<std::weak_ptr<Abortable>> owners;
};

// All plugged devices behind one mutex. Every read or change of `devices`, and every read or write
// of a `removed` flag, takes `m`.
struct Bus {
  std::mutex m;
  std::list<Plugged> devices;

  // Paths match ignoring case, so "ABC" and "abc" name the same device. The caller holds `m`. The
  // pointer points into the list and stays valid until that element is erased.
  Plugged* find(std::string_view path) {
    for (auto& d : devices)
      if (detail::EqualNoCase(d.info.path, path)) return &d;
    return nullptr;
  }
};

// Allocated once and never destroyed, so channels still alive at exit find a live bus and mutex.
Bus& bus() {
  static auto* b = new Bus;
  return *b;
}

// A channel to a simulated device. Control, Read and Write each check that the device is still
// plugged, then pass the request to the model.
class SimulatedChannel : public Channel {
 public:
  SimulatedChannel(std::shared_ptr<SimulatedDevice> model, std::shared_ptr<bool> removed)
      : model_(std::move(model)), removed_(std::move(removed)) {}

  bool Present() const override {
    std::lock_guard lock(bus().m);
    return !*removed_;
  }

  uint32_t Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                   uint32_t& bytes, const CancelSignal& cancel) override {
    bytes = 0;
    {
      std::lock_guard lock(bus().m);
      if (*removed_) return kErrorDeviceNotConnected;
    }
    // The model is called after the bus lock is released, so a slow model does not hold up
    // plugging, unplugging or the other channels.
    const uint32_t status = model_->Control(code, in, out, bytes, cancel);
    // The count the model reports is clamped to the buffer: a model that claims 100 bytes into a
    // 64-byte buffer yields 64.
    bytes = std::min<uint32_t>(bytes, static_cast<uint32_t>(out.size()));
    return status;
  }

  void Issued(uint32_t code, std::span<const uint8_t> in, const CancelSignal& cancel) override {
    // Passed on with no presence check and no status.
    model_->Issued(code, in, cancel);
  }

  uint32_t Read(std::span<uint8_t> out, uint32_t& bytes, const CancelSignal& cancel) override {
    bytes = 0;
    if (!Present()) return kErrorDeviceNotConnected;
    const uint32_t status = model_->Read(out, bytes, cancel);
    bytes = std::min<uint32_t>(bytes, static_cast<uint32_t>(out.size()));
    return status;
  }

  uint32_t Write(std::span<const uint8_t> in, uint32_t& bytes, const CancelSignal& cancel) override {
    bytes = 0;
    if (!Present()) return kErrorDeviceNotConnected;
    const uint32_t status = model_->Write(in, bytes, cancel);
    bytes = std::min<uint32_t>(bytes, static_cast<uint32_t>(in.size()));
    return status;
  }

 private:
  std::shared_ptr<SimulatedDevice> model_;
  std::shared_ptr<bool> removed_;
};

}  // namespace

// Copies of the matching records are taken under the lock, so the caller holds no references into
// the list.
std::vector<DeviceInterface> SimulatedInterfaces(const Guid& interfaceClass) {
  std::lock_guard lock(bus().m);
  std::vector<DeviceInterface> out;
  for (const auto& d : bus().devices)
    if (d.interfaceClass == interfaceClass) out.push_back(d.info);
  return out;
}

std::optional<DeviceInterface> SimulatedInterface(std::string_view path) {
  std::lock_guard lock(bus().m);
  if (const Plugged* d = bus().find(path)) return d->info;
  return std::nullopt;
}

// Returns null when no device has the path. Records `owner` so that Unplug can abort its requests.
std::unique_ptr<Channel> OpenSimulated(std::string_view path, std::weak_ptr<Abortable> owner) {
  std::lock_guard lock(bus().m);
  Plugged* d = bus().find(path);
  if (!d) return nullptr;
  // Pruning expired owners here keeps the list from growing with every handle that opened and
  // closed the device.
  d->owners.remove_if([](const std::weak_ptr<Abortable>& w) { return w.expired(); });
  d->owners.push_back(std::move(owner));
  return std::make_unique<SimulatedChannel>(d->model, d->removed);
}

}  // namespace devices

// The defaults: a model that overrides only Control answers reads and writes with
// kErrorInvalidFunction and zero bytes, and ignores issued requests.
void SimulatedDevice::Issued(uint32_t, std::span<const uint8_t>, const CancelSignal&) {}

uint32_t SimulatedDevice::Read(std::span<uint8_t>, uint32_t& bytes, const CancelSignal&) {
  bytes = 0;
  return kErrorInvalidFunction;
}

uint32_t SimulatedDevice::Write(std::span<const uint8_t>, uint32_t& bytes, const CancelSignal&) {
  bytes = 0;
  return kErrorInvalidFunction;
}

bool SimulatedBus::Plug(const Guid& interfaceClass, std::string_view path, std::string_view friendlyName,
                        std::string_view description, std::shared_ptr<SimulatedDevice> model) {
  // Refuses an empty path, a missing model, and a path already plugged in any letter case.
  if (path.empty() || !model) return false;
  auto& b = devices::bus();
  {
    std::lock_guard lock(b.m);
    if (b.find(path)) return false;
    devices::Plugged d;
    d.interfaceClass = interfaceClass;
    d.info = {std::string(path), std::string(friendlyName), std::string(description)};
    d.model = std::move(model);
    b.devices.push_back(std::move(d));
  }
  // Announced after the lock is released, so any bus query reached from it can take `m`.
  devices::AnnounceInterfaceChange(interfaceClass);
  return true;
}

// Returns false when no device has the path.
bool SimulatedBus::Unplug(std::string_view path) {
  auto& b = devices::bus();
  std::list<std::weak_ptr<devices::Abortable>> owners;
  Guid interfaceClass;
  {
    std::lock_guard lock(b.m);
    auto it = std::find_if(b.devices.begin(), b.devices.end(),
                           [&](const devices::Plugged& d) { return detail::EqualNoCase(d.info.path, path); });
    if (it == b.devices.end()) return false;
    *it->removed = true;
    interfaceClass = it->interfaceClass;
    // Moved out so the aborts can run after the lock is dropped.
    owners = std::move(it->owners);
    b.devices.erase(it);
  }
  // Outside the bus lock: a handle's abort takes the handle's own lock.
  for (auto& w : owners)
    if (auto owner = w.lock()) owner->AbortAll(kErrorDeviceNotConnected);
  devices::DeviceRemoved(path);
  devices::AnnounceInterfaceChange(interfaceClass);
  return true;
}

}  // namespace plat
