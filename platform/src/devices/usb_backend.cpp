// Real USB devices through libusb 1.0. An interface class maps to the devices
// with its registered ids; the path of such a device is
// "\\?\usb#vid_VVVV&pid_PPPP#BBB.AAA" (bus and address). The libusb context
// is made on first use; when it cannot be made there are no USB devices.
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <list>

#include "devices/backends.h"
#include "nocase.h"

namespace plat {
namespace devices {
namespace {

struct UsbClass {
  Guid interfaceClass;
  uint16_t vendorId;
  uint16_t productId;
};

struct UsbState {
  std::mutex m;
  std::list<UsbClass> classes;
  libusb_context* context = nullptr;
  bool tried = false;

  libusb_context* Context() {
    if (!tried) {
      tried = true;
      if (libusb_init(&context) != 0) context = nullptr;
    }
    return context;
  }
};

UsbState& state() {
  static auto* s = new UsbState;
  return *s;
}

std::string UsbPath(uint16_t vid, uint16_t pid, uint8_t bus, uint8_t address) {
  char text[64];
  std::snprintf(text, sizeof text, "\\\\?\\usb#vid_%04x&pid_%04x#%03u.%03u", vid, pid, bus, address);
  return text;
}

// Calls `visit(device, descriptor, path)` for each attached device of a
// registered class (all classes when `only` is null) until it returns true.
template <class Visit>
void ForEachDevice(const Guid* only, Visit visit) {
  std::lock_guard lock(state().m);
  libusb_context* context = state().Context();
  if (!context || state().classes.empty()) return;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
    bool stop = false;
    for (const auto& c : state().classes) {
      if ((only && !(c.interfaceClass == *only)) || c.vendorId != desc.idVendor || c.productId != desc.idProduct)
        continue;
      const auto path = UsbPath(desc.idVendor, desc.idProduct, libusb_get_bus_number(list[i]),
                                libusb_get_device_address(list[i]));
      stop = visit(list[i], desc, path);
      break;
    }
    if (stop) break;
  }
  if (count >= 0) libusb_free_device_list(list, 1);
}

DeviceInterface Describe(const libusb_device_descriptor& desc, const std::string& path) {
  char name[64];
  std::snprintf(name, sizeof name, "USB device %04x:%04x", desc.idVendor, desc.idProduct);
  return {path, name, name};
}

class UsbChannel : public Channel {
 public:
  explicit UsbChannel(libusb_device_handle* handle) : handle_(handle) {}
  ~UsbChannel() override {
    if (claimed_) libusb_release_interface(handle_, 0);
    libusb_close(handle_);
  }

  uint32_t Control(uint32_t, std::span<const uint8_t>, std::span<uint8_t>, uint32_t& bytes,
                   const CancelSignal&) override {
    bytes = 0;
    return kErrorNotSupported;
  }

  uint32_t Read(std::span<uint8_t> out, uint32_t& bytes, const CancelSignal& cancel) override {
    return Bulk(true, out.data(), static_cast<uint32_t>(out.size()), bytes, cancel);
  }

  uint32_t Write(std::span<const uint8_t> in, uint32_t& bytes, const CancelSignal& cancel) override {
    return Bulk(false, const_cast<uint8_t*>(in.data()), static_cast<uint32_t>(in.size()), bytes, cancel);
  }

 private:
  // Finds the first bulk IN and OUT endpoints of the first interface and
  // claims it, once.
  bool Endpoints() {
    std::lock_guard lock(m_);
    if (claimed_) return true;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(handle_), &config) != 0) return false;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
      const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
      for (int i = 0; i < alt.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[i];
        if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
          if (!in_) in_ = ep.bEndpointAddress;
        } else if (!out_) {
          out_ = ep.bEndpointAddress;
        }
      }
    }
    libusb_free_config_descriptor(config);
    claimed_ = in_ && out_ && libusb_claim_interface(handle_, 0) == 0;
    return claimed_;
  }

  // A bulk transfer in slices of 100 ms, so that a cancelled request ends soon.
  uint32_t Bulk(bool read, uint8_t* data, uint32_t length, uint32_t& bytes, const CancelSignal& cancel) {
    bytes = 0;
    if (!Endpoints()) return kErrorNotSupported;
    while (bytes < length) {
      if (cancel.Cancelled()) return cancel.Reason();
      int done = 0;
      const int rc = libusb_bulk_transfer(handle_, read ? in_ : out_, data + bytes,
                                          static_cast<int>(length - bytes), &done, 100);
      bytes += static_cast<uint32_t>(std::max(done, 0));
      if (rc == LIBUSB_ERROR_TIMEOUT) continue;
      if (rc == LIBUSB_ERROR_NO_DEVICE) return kErrorDeviceNotConnected;
      if (rc != 0) return kErrorIoDevice;
      // A short packet ends a read.
      if (read) break;
    }
    return kErrorSuccess;
  }

  std::mutex m_;
  bool claimed_ = false;
  uint8_t in_ = 0;
  uint8_t out_ = 0;
  libusb_device_handle* handle_;
};

}  // namespace

std::vector<DeviceInterface> UsbInterfaces(const Guid& interfaceClass) {
  std::vector<DeviceInterface> out;
  ForEachDevice(&interfaceClass, [&](libusb_device*, const libusb_device_descriptor& desc, const std::string& path) {
    out.push_back(Describe(desc, path));
    return false;
  });
  return out;
}

std::optional<DeviceInterface> UsbInterface(std::string_view path) {
  std::optional<DeviceInterface> found;
  ForEachDevice(nullptr, [&](libusb_device*, const libusb_device_descriptor& desc, const std::string& p) {
    if (!detail::EqualNoCase(p, path)) return false;
    found = Describe(desc, p);
    return true;
  });
  return found;
}

std::unique_ptr<Channel> OpenUsb(std::string_view path) {
  std::unique_ptr<Channel> channel;
  ForEachDevice(nullptr, [&](libusb_device* device, const libusb_device_descriptor&, const std::string& p) {
    if (!detail::EqualNoCase(p, path)) return false;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) == 0) channel = std::make_unique<UsbChannel>(handle);
    return true;
  });
  return channel;
}

}  // namespace devices

void RegisterUsbInterfaceClass(const Guid& interfaceClass, uint16_t vendorId, uint16_t productId) {
  std::lock_guard lock(devices::state().m);
  devices::state().classes.push_back({interfaceClass, vendorId, productId});
}

}  // namespace plat
