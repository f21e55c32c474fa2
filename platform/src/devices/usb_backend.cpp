// Real USB devices through libusb 1.0. An interface class maps to the devices
// with its registered ids; the path of such a device is
// "\\?\usb#vid_VVVV&pid_PPPP#BBB.AAA" (bus and address). The libusb context
// is made on first use; when it cannot be made there are no USB devices.
#include <libusb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <list>

#include "devices/backends.h"
#include "devices/usb_transfers.h"
#include "nocase.h"

namespace plat {
namespace devices {
namespace {

// A registration: attached devices whose descriptor has these vendor and product ids are listed
// under `interfaceClass`. Several registrations may name the same ids.
struct UsbClass {
  Guid interfaceClass;
  uint16_t vendorId;
  uint16_t productId;
  std::string friendlyName;  // empty: "USB device VVVV:PPPP"
};

// The registrations and the libusb context, both guarded by `m`.
struct UsbState {
  std::mutex m;
  std::list<UsbClass> classes;
  libusb_context* context = nullptr;
  bool tried = false;

  libusb_context* Context() {
    // libusb_init is tried only once. After a failure the context stays null, and every later call
    // sees no USB devices without trying again. The caller holds `m`.
    if (!tried) {
      tried = true;
      if (libusb_init(&context) != 0) context = nullptr;
    }
    return context;
  }
};

// Allocated once and never freed, so the context stays open for the life of the process.
UsbState& state() {
  static auto* s = new UsbState;
  return *s;
}

std::string UsbPath(uint16_t vid, uint16_t pid, uint8_t bus, uint8_t address) {
  char text[64];
  // Example: vid 0x1234, pid 0xabcd, bus 1, address 7 gives "vid_1234&pid_abcd#001.007" as its
  // tail. The hex is lower case, and lookups compare paths ignoring case.
  std::snprintf(text, sizeof text, "\\\\?\\usb#vid_%04x&pid_%04x#%03u.%03u", vid, pid, bus, address);
  return text;
}

// Calls `visit(device, descriptor, path, class)` for each attached device of a
// registered class (all classes when `only` is null) until it returns true.
template <class Visit>
void ForEachDevice(const Guid* only, Visit visit) {
  // The whole walk, `visit` included, runs under the state lock. The mutex is not recursive, so
  // `visit` must not call RescanUsb, UsbClassesOf or RegisterUsbInterfaceClass.
  std::lock_guard lock(state().m);
  libusb_context* context = state().Context();
  // With no registrations no device can match, so the bus is not enumerated.
  if (!context || state().classes.empty()) return;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
    bool stop = false;
    // The first registration whose ids match, and whose class matches when `only` is set, takes
    // the device. Later registrations with the same ids are not visited for it, so each device is
    // visited at most once per walk.
    for (const auto& c : state().classes) {
      if ((only && !(c.interfaceClass == *only)) || c.vendorId != desc.idVendor || c.productId != desc.idProduct)
        continue;
      const auto path = UsbPath(desc.idVendor, desc.idProduct, libusb_get_bus_number(list[i]),
                                libusb_get_device_address(list[i]));
      stop = visit(list[i], desc, path, c);
      break;
    }
    if (stop) break;
  }
  // A negative count means libusb made no list, so there is nothing to free. Unref 1 drops the
  // list's references; a handle opened in `visit` holds its own.
  if (count >= 0) libusb_free_device_list(list, 1);
}

DeviceInterface Describe(const libusb_device_descriptor& desc, const std::string& path, const UsbClass& c) {
  char name[64];
  // The description is always "USB device VVVV:PPPP". The friendly name is the registered one, or
  // that same text when none was registered.
  std::snprintf(name, sizeof name, "USB device %04x:%04x", desc.idVendor, desc.idProduct);
  return {path, c.friendlyName.empty() ? name : c.friendlyName, name};
}

// libusb's answer as the error code of a device request.
uint32_t UsbError(int rc) {
  // Errors not listed here, such as pipe, overflow or I/O errors, become kErrorIoDevice. NOT_FOUND
  // and INVALID_PARAM both count as bad parameters.
  switch (rc) {
    case 0: return kErrorSuccess;
    case LIBUSB_ERROR_NO_DEVICE: return kErrorDeviceNotConnected;
    case LIBUSB_ERROR_TIMEOUT: return kErrorTimeout;
    case LIBUSB_ERROR_BUSY: return kErrorBusy;
    case LIBUSB_ERROR_NOT_FOUND:
    case LIBUSB_ERROR_INVALID_PARAM: return kErrorInvalidParameter;
    case LIBUSB_ERROR_NO_MEM: return kErrorNoSystemResources;
    case LIBUSB_ERROR_NOT_SUPPORTED: return kErrorNotSupported;
    default: return kErrorIoDevice;
  }
}

// Time a control transfer may take; bulk transfers run in slices of 100 ms
// so that a cancelled request ends soon.
constexpr unsigned int kControlTimeoutMs = 5000;
// A cancellation is noticed at the next slice boundary, at most about 100 ms after it is
// signalled.
constexpr unsigned int kBulkSliceMs = 100;

// One opened device handle. It owns the handle and the interfaces it claims, and gives both back
// on destruction. `m_` guards the configuration lock flag, both configuration records and the
// claim flags.
class UsbChannel : public Channel {
 public:
  explicit UsbChannel(libusb_device_handle* handle) : handle_(handle) {}
  ~UsbChannel() override {
    // Releases only the interfaces this channel claimed, then closes the handle.
    for (uint32_t i = 0; i < claimed_.size(); ++i)
      if (claimed_[i]) libusb_release_interface(handle_, static_cast<int>(i));
    libusb_close(handle_);
  }

  // The driver's control codes, run as the transfers they stand for.
  uint32_t Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t& bytes,
                   const CancelSignal& cancel) override {
    bytes = 0;
    UsbTransfer t;
    // The code and its input are checked and turned into a transfer first. Nothing reaches the
    // device when that fails.
    if (const uint32_t error = MapUsbControlCode(code, in, static_cast<uint32_t>(out.size()), t)) return error;
    // A request already cancelled ends here with the cancel's reason, before any transfer.
    if (cancel.Cancelled()) return cancel.Reason();
    switch (t.kind) {
      case UsbTransfer::Kind::Bulk: {
        uint8_t endpoint = 0;
        if (const uint32_t error = Endpoint(t, endpoint)) return error;
        // The length is the output buffer's length, for writes too: these codes carry the data to
        // write in the output buffer.
        return Bulk(endpoint, out.data(), t.length, bytes, cancel);
      }
      case UsbTransfer::Kind::Control: {
        // The mapping caps the length at 0xFFFF, so the cast to uint16_t does not wrap.
        const int rc = libusb_control_transfer(handle_, t.requestType, t.request, t.value, t.index, out.data(),
                                               static_cast<uint16_t>(t.length), kControlTimeoutMs);
        if (rc < 0) return UsbError(rc);
        // Only reads report bytes. For a write, `rc` counts the bytes sent, not bytes placed in
        // the output buffer.
        bytes = t.toHost ? static_cast<uint32_t>(rc) : 0;
        return kErrorSuccess;
      }
      case UsbTransfer::Kind::ResetEndpoint: {
        uint8_t endpoint = 0;
        if (const uint32_t error = Endpoint(t, endpoint)) return error;
        return UsbError(libusb_clear_halt(handle_, endpoint));
      }
      case UsbTransfer::Kind::ResetDevice:
        return UsbError(libusb_reset_device(handle_));
      case UsbTransfer::Kind::AcquireConfigLock: {
        std::unique_lock lock(m_);
        while (configLocked_ && !cancel.Cancelled()) configFree_.wait_for(lock, std::chrono::milliseconds(50));
        // The flag is still set only when the wait ended by cancel. The cancel's reason is
        // returned and the lock stays with its holder.
        if (configLocked_) return cancel.Reason();
        configLocked_ = true;
        return kErrorSuccess;
      }
      case UsbTransfer::Kind::ReleaseConfigLock: {
        std::lock_guard lock(m_);
        configLocked_ = false;
        // Wakes every waiter. Each one rechecks the flag under `m_`, so only one of them takes the
        // lock.
        configFree_.notify_all();
        return kErrorSuccess;
      }
      case UsbTransfer::Kind::GetSelectedConfiguration: {
        std::lock_guard lock(m_);
        // Copies the whole 2060-byte record; the mapping already required an output buffer at
        // least that large.
        std::memcpy(out.data(), &selected_, sizeof selected_);
        bytes = sizeof selected_;
        return kErrorSuccess;
      }
      case UsbTransfer::Kind::PreselectConfiguration: {
        std::lock_guard lock(m_);
        // Only stored. Nothing reaches the device until SelectConfiguration applies it.
        preselected_ = t.config;
        havePreselected_ = true;
        return kErrorSuccess;
      }
      case UsbTransfer::Kind::SelectConfiguration:
        return Select();
      case UsbTransfer::Kind::SelectiveSuspend:
        // The kernel's runtime power management of the device decides; a
        // user-space driver has nothing to switch.
        return kErrorSuccess;
    }
    // Reached only when `kind` holds a value outside the enumerators.
    return kErrorInvalidFunction;
  }

  uint32_t Read(std::span<uint8_t> out, uint32_t& bytes, const CancelSignal& cancel) override {
    uint8_t in = 0, outEndpoint = 0;
    // Plain reads use the first bulk IN endpoint of the first interface. If that endpoint is
    // missing or cannot be claimed, the answer is kErrorNotSupported.
    if (!FirstBulkEndpoints(in, outEndpoint)) return (bytes = 0, kErrorNotSupported);
    return Bulk(in, out.data(), static_cast<uint32_t>(out.size()), bytes, cancel);
  }

  uint32_t Write(std::span<const uint8_t> in, uint32_t& bytes, const CancelSignal& cancel) override {
    uint8_t inEndpoint = 0, out = 0;
    if (!FirstBulkEndpoints(inEndpoint, out)) return (bytes = 0, kErrorNotSupported);
    return Bulk(out, const_cast<uint8_t*>(in.data()), static_cast<uint32_t>(in.size()), bytes, cancel);
  }

 private:
  // Claims an interface once.
  bool Claim(uint32_t interfaceNumber) {
    // Interface numbers of 32 or more cannot be tracked in `claimed_` and are refused. A failed
    // claim is not remembered, so the next call tries again.
    if (interfaceNumber >= claimed_.size()) return false;
    if (!claimed_[interfaceNumber])
      claimed_[interfaceNumber] = libusb_claim_interface(handle_, static_cast<int>(interfaceNumber)) == 0;
    return claimed_[interfaceNumber];
  }

  // The alternate setting selected for an interface (0 unless a selection said otherwise).
  uint32_t AltOf(uint32_t interfaceNumber) const {
    // The caller holds `m_`. Before any selection `numInterfaces` is 0, so every interface is at
    // alternate setting 0.
    for (uint32_t i = 0; i < selected_.numInterfaces && i < kMaxConfigInterfaces; ++i)
      if (selected_.interfaceNums[i] == interfaceNumber) return selected_.altNums[i];
    return 0;
  }

  // The endpoint of a pipe: its place among the endpoints of the interface's
  // current alternate setting; it must be a bulk endpoint of the transfer's
  // direction (for bulk transfers).
  uint32_t Endpoint(const UsbTransfer& t, uint8_t& endpoint) {
    // Takes `m_`, so the caller must not hold it. Example: interface 1, pipe 2, alternate 0 picks
    // the third endpoint of setting 0 of the interface numbered 1. Returns kErrorBusy when the
    // claim fails, and kErrorInvalidParameter for any other miss.
    std::lock_guard lock(m_);
    libusb_config_descriptor* config = nullptr;
    if (const int rc = libusb_get_active_config_descriptor(libusb_get_device(handle_), &config)) return UsbError(rc);
    uint32_t error = kErrorInvalidParameter;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& iface = config->interface[i];
      const uint32_t alt = AltOf(t.interfaceNumber);
      // Interfaces are matched by the number in their first alternate setting, not by their place
      // in the descriptor.
      if (iface.num_altsetting <= 0 || iface.altsetting[0].bInterfaceNumber != t.interfaceNumber) continue;
      // The first matching interface decides. Any mismatch from here on breaks out with
      // kErrorInvalidParameter instead of looking further.
      if (alt >= static_cast<uint32_t>(iface.num_altsetting)) break;
      const libusb_interface_descriptor& setting = iface.altsetting[alt];
      if (t.pipe >= setting.bNumEndpoints) break;
      const libusb_endpoint_descriptor& ep = setting.endpoint[t.pipe];
      const bool toHost = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
      // The low two attribute bits hold the endpoint's transfer type.
      const bool bulk = (ep.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK;
      // Reset-endpoint requests accept any endpoint of the interface, of either direction or type.
      if (t.kind == UsbTransfer::Kind::Bulk && (!bulk || toHost != t.toHost)) break;
      endpoint = ep.bEndpointAddress;
      // libusb transfers on an interface's endpoints need that interface claimed, so the claim is
      // made before the transfer.
      error = Claim(t.interfaceNumber) ? kErrorSuccess : kErrorBusy;
      break;
    }
    libusb_free_config_descriptor(config);
    return error;
  }

  // Applies the pre-selected configuration: the configuration the index
  // names, then each interface claimed with its alternate setting.
  uint32_t Select() {
    // A failure part way through leaves earlier interfaces claimed and possibly switched, but
    // `selected_` unchanged.
    std::lock_guard lock(m_);
    if (!havePreselected_) return kErrorInvalidParameter;
    libusb_config_descriptor* config = nullptr;
    const auto index = static_cast<uint8_t>(preselected_.configIndex);
    if (const int rc = libusb_get_config_descriptor(libusb_get_device(handle_), index, &config)) return UsbError(rc);
    const int value = config->bConfigurationValue;
    libusb_free_config_descriptor(config);
    int current = 0;
    // The configuration is set only when it differs from the current one, or when the current one
    // cannot be read. Example: index 0 has value 1 and the device is already at 1, so the set is
    // skipped.
    if (libusb_get_configuration(handle_, &current) != 0 || current != value) {
      if (const int rc = libusb_set_configuration(handle_, value)) return UsbError(rc);
    }
    for (uint32_t i = 0; i < preselected_.numInterfaces; ++i) {
      const uint32_t number = preselected_.interfaceNums[i];
      if (!Claim(number)) return kErrorBusy;
      if (const int rc = libusb_set_interface_alt_setting(handle_, static_cast<int>(number),
                                                          static_cast<int>(preselected_.altNums[i])))
        return UsbError(rc);
    }
    // Recorded only after every interface succeeded, so AltOf and GetSelectedConfiguration see the
    // last complete selection. `configured` becomes 1 whatever the pre-selection held.
    selected_ = preselected_;
    selected_.configured = 1;
    return kErrorSuccess;
  }

  // The first bulk IN and OUT endpoints of the first interface (plain reads and writes).
  bool FirstBulkEndpoints(uint8_t& in, uint8_t& out) {
    // Uses alternate setting 0 whatever was selected, and takes the first bulk endpoint of each
    // direction in descriptor order.
    std::lock_guard lock(m_);
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(handle_), &config) != 0) return false;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
      const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
      for (int i = 0; i < alt.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[i];
        if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
          // Zero means not found yet; a bulk endpoint's address is never 0, since that address is
          // the control endpoint.
          if (!in) in = ep.bEndpointAddress;
        } else if (!out) {
          out = ep.bEndpointAddress;
        }
      }
    }
    const int first = config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0
                          ? config->interface[0].altsetting[0].bInterfaceNumber
                          : 0;
    libusb_free_config_descriptor(config);
    // Both directions are required even for a one-way read or write. The claim is made only when
    // both exist.
    return in && out && Claim(static_cast<uint32_t>(first));
  }

  // A bulk transfer in slices, so that a cancelled request ends soon. A
  // short packet ends a read; one of no bytes takes a zero-length packet.
  uint32_t Bulk(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t& bytes, const CancelSignal& cancel) {
    // Each slice resumes at `data + bytes`, so bytes moved by a timed-out slice are kept and not
    // sent again.
    bytes = 0;
    const bool read = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    // A do-while, so a zero-length write still runs one transfer and sends a zero-length packet.
    do {
      if (cancel.Cancelled()) return cancel.Reason();
      int done = 0;
      const int rc = libusb_bulk_transfer(handle_, endpoint, data + bytes, static_cast<int>(length - bytes), &done,
                                          kBulkSliceMs);
      bytes += static_cast<uint32_t>(std::max(done, 0));
      // A timeout only ends a slice. Example: a 512-byte write that has sent 200 bytes goes on
      // with the other 312; a read that got 0 keeps waiting until cancelled.
      if (rc == LIBUSB_ERROR_TIMEOUT) continue;
      if (rc != 0) return UsbError(rc);
      // The first completed read ends the request even when it is shorter than asked. Writes loop
      // until every byte is sent.
      if (read) break;
    } while (bytes < length);
    return kErrorSuccess;
  }

  std::mutex m_;
  std::condition_variable configFree_;
  bool configLocked_ = false;
  bool havePreselected_ = false;
  UsbConfigRecord preselected_, selected_;
  // One flag per interface number, 0 to 31.
  std::array<bool, 32> claimed_{};
  libusb_device_handle* handle_;
};

}  // namespace

// Each attached device with ids registered for this class appears once.
std::vector<DeviceInterface> UsbInterfaces(const Guid& interfaceClass) {
  std::vector<DeviceInterface> out;
  ForEachDevice(&interfaceClass, [&](libusb_device*, const libusb_device_descriptor& desc, const std::string& path,
                                     const UsbClass& c) {
    out.push_back(Describe(desc, path, c));
    return false;
  });
  return out;
}

// Enumerates only to learn whether libusb can still list devices; the list is dropped. No context
// counts as success.
bool RescanUsb() {
  std::lock_guard lock(state().m);
  libusb_context* context = state().Context();
  if (!context) return true;  // no USB support here: nothing to look at
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) return false;
  libusb_free_device_list(list, 1);
  return true;
}

// Runs over every registered class. The first device whose path matches, ignoring case, ends the
// walk.
std::optional<DeviceInterface> UsbInterface(std::string_view path) {
  std::optional<DeviceInterface> found;
  ForEachDevice(nullptr, [&](libusb_device*, const libusb_device_descriptor& desc, const std::string& p,
                              const UsbClass& c) {
    if (!detail::EqualNoCase(p, path)) return false;
    found = Describe(desc, p, c);
    return true;
  });
  return found;
}

// Null when no device has the path or libusb_open fails. The walk stops at the match either way.
std::unique_ptr<Channel> OpenUsb(std::string_view path) {
  std::unique_ptr<Channel> channel;
  ForEachDevice(nullptr, [&](libusb_device* device, const libusb_device_descriptor&, const std::string& p,
                              const UsbClass&) {
    if (!detail::EqualNoCase(p, path)) return false;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) == 0) channel = std::make_unique<UsbChannel>(handle);
    return true;
  });
  return channel;
}

// Builds paths from the given bus and address without looking at the bus. There is one pair per
// matching registration, so ids registered under two classes give two pairs.
std::vector<std::pair<Guid, std::string>> UsbClassesOf(uint16_t vendorId, uint16_t productId, uint8_t bus,
                                                       uint8_t address) {
  std::vector<std::pair<Guid, std::string>> out;
  std::lock_guard lock(state().m);
  for (const UsbClass& c : state().classes)
    if (c.vendorId == vendorId && c.productId == productId)
      out.emplace_back(c.interfaceClass, UsbPath(vendorId, productId, bus, address));
  return out;
}

}  // namespace devices

// Registrations are only appended, and duplicates are kept. A registration made here is seen by
// the next walk.
void RegisterUsbInterfaceClass(const Guid& interfaceClass, uint16_t vendorId, uint16_t productId,
                               std::string_view friendlyName) {
  std::lock_guard lock(devices::state().m);
  devices::state().classes.push_back({interfaceClass, vendorId, productId, std::string(friendlyName)});
}

}  // namespace plat
