// Device objects and the enumeration of the sensor's device interfaces.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "zyncomm.h"

namespace zynusb {
namespace {

// The interface class that enumeration lists, assembled from the header's four parts.
const plat::Guid kSensorClass{ZYN_SENSOR_CLASS_DATA1, ZYN_SENSOR_CLASS_DATA2, ZYN_SENSOR_CLASS_DATA3,
                              ZYN_SENSOR_CLASS_DATA4};

// Does nothing and reports success; deviceControl ignores the result and then checks once more
// whether the transfer has ended.
int defaultTimeoutHandler(zynCommDevice*) { return 1; }

// Each record gets its own event on the heap; a failed creation or allocation gives null, which
// zynCommNewDevice treats as failure.
plat::Event* newEvent() {
  plat::Event event = plat::Event::Create("", true, false);
  if (!event.Valid()) return nullptr;
  return new (std::nothrow) plat::Event(std::move(event));
}

// Copies text into a zero-terminated buffer of ZYN_NAME_BYTES bytes.
void copyName(char* out, const std::string& text) {
  // At most 255 bytes are copied so the terminator always fits: a 300-byte name is cut to its
  // first 255.
  const size_t n = std::min<size_t>(text.size(), ZYN_NAME_BYTES - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

// The handle as a device file, or null when the device is null, not yet connected (kInvalidHandle)
// or holds a null handle; every transfer passes through this check.
plat::DeviceFile* deviceFile(const zynCommDevice* device) {
  if (!device || device->hDevice == kInvalidHandle || !device->hDevice) return nullptr;
  return static_cast<plat::DeviceFile*>(device->hDevice);
}

}  // namespace zynusb

using namespace zynusb;

// The iterator over the sensor's interfaces: the list as it was when the
// iterator was made, and the current entry.
struct zynCommDeviceIterator {
  // Copied when the iterator is made, so devices that arrive later are not seen by it.
  std::vector<plat::DeviceInterface> list;
  // Index of the next entry zynCommNextDevice examines.
  size_t next = 0;
  // Fixed buffers filled from the current entry by copyName.
  char friendlyName[ZYN_NAME_BYTES] = {};
  char description[ZYN_NAME_BYTES] = {};
  // The path zynCommGetDeviceName returns; empty until the first entry is reached.
  std::string devicePath;
  std::string filter;
};

extern "C" PLAT_EXPORT zynCommDevice* zynCommNewDevice(void* context) {
  // Zero-initialised, so the remaining record fields and traceMask start at 0.
  auto* device = new (std::nothrow) zynCommDevice{};
  if (!device) {
    trace(kChUsbError, "zynCommNewDevice: out of memory");
    return nullptr;
  }
  device->hDevice = kInvalidHandle;
  device->ol.event = newEvent();
  device->ol2.event = newEvent();
  // Either event failing frees both, since deleting a null pointer does nothing.
  if (!device->ol.event || !device->ol2.event) {
    trace(kChUsbError, "zynCommNewDevice: cannot create the events");
    delete device->ol.event;
    delete device->ol2.event;
    delete device;
    return nullptr;
  }
  device->timeout = 500;
  device->timeoutHandler = defaultTimeoutHandler;
  device->context = context;
  trace(kChUsb, "zynCommNewDevice: device %p", static_cast<void*>(device));
  return device;
}

extern "C" PLAT_EXPORT void zynCommDeleteDevice(zynCommDevice* device) {
  if (!device) {
    ZYN_CHECK_FAILED("null device");
    return;
  }
  // Closing waits for the running transfers, which still complete into the
  // device's records and events: close the handle first.
  if (plat::DeviceFile* file = deviceFile(device)) {
    // Deleting the device file closes the handle.
    delete file;
    trace(kChUsb, "zynCommDeleteDevice: handle closed");
  }
  delete device->ol.event;
  delete device->ol2.event;
  trace(kChUsb, "zynCommDeleteDevice: device %p freed", static_cast<void*>(device));
  delete device;
}

extern "C" PLAT_EXPORT int zynCommConnectDevice(zynCommDevice* device, const char* devicePath) {
  if (!device || !devicePath) {
    ZYN_CHECK_FAILED("null device or path");
    return 0;
  }
  // A connected device refuses another path until it is deleted.
  if (device->hDevice != kInvalidHandle) {
    ZYN_CHECK_FAILED("device already connected");
    return 0;
  }
  try {
    plat::DeviceFile file = plat::DeviceFile::Open(devicePath);
    if (!file.Valid()) {
      trace(kChUsbError, "zynCommConnectDevice: cannot open %s. GetLastError = %u", devicePath, plat::GetLastError());
      return 0;
    }
    // The opened file moves onto the heap and the device owns it until zynCommDeleteDevice; a
    // failing allocation throws and is caught below.
    device->hDevice = new plat::DeviceFile(std::move(file));
    trace(kChUsb, "zynCommConnectDevice: connected to %s", devicePath);
    return 1;
  } catch (...) {
    trace(kChUsbError, "zynCommConnectDevice: out of memory");
    return 0;
  }
}

extern "C" PLAT_EXPORT zynCommDeviceIterator* zynCommNewDeviceIterator(const char* friendlyNameFilter) {
  // Enumeration needs zynCommInitializeLibrary to have been called and not yet undone.
  if (!libraryBound()) {
    trace(kChUsbError, "zynCommNewDeviceIterator: the library is not initialised");
    return nullptr;
  }
  try {
    auto* it = new zynCommDeviceIterator;
    // strnlen bounds the copy at ZYN_NAME_BYTES characters even when the caller's string lacks a
    // terminator.
    if (friendlyNameFilter) it->filter.assign(friendlyNameFilter, strnlen(friendlyNameFilter, ZYN_NAME_BYTES));
    it->list = plat::EnumerateDeviceInterfaces(kSensorClass);
    return it;
  } catch (...) {
    trace(kChUsbError, "zynCommNewDeviceIterator: out of memory");
    return nullptr;
  }
}

extern "C" PLAT_EXPORT int zynCommNextDevice(zynCommDeviceIterator* it) {
  if (!it) {
    ZYN_CHECK_FAILED("null iterator");
    return 0;
  }
  while (it->next < it->list.size()) {
    // The index moves past each entry examined, so a later call resumes after the last match and
    // skipped entries are not seen again.
    const plat::DeviceInterface& d = it->list[it->next++];
    copyName(it->friendlyName, d.friendlyName);
    copyName(it->description, d.description);
    it->devicePath = d.path;
    // The filter matches the friendly name exactly, case included.
    if (it->filter.empty() || it->filter == it->friendlyName) return 1;
  }
  // At the end the fields keep the last entry examined.
  return 0;
}

extern "C" PLAT_EXPORT void zynCommDeleteDeviceIterator(zynCommDeviceIterator* it) { delete it; }

extern "C" PLAT_EXPORT const char* zynCommGetDeviceName(zynCommDeviceIterator* it) {
  // The pointer stays valid until the next zynCommNextDevice call or the iterator's deletion.
  return it ? it->devicePath.c_str() : "";
}

extern "C" PLAT_EXPORT int zynCommGetFriendlyName(const char* devicePath, char* out) {
  if (!devicePath || !out) {
    ZYN_CHECK_FAILED("null path or buffer");
    return 0;
  }
  // out is emptied first, so every failure path leaves an empty string.
  out[0] = '\0';
  // An empty path succeeds with an empty name and no lookup.
  if (!*devicePath) return 1;
  try {
    auto found = plat::FindDeviceInterface(devicePath);
    if (!found) {
      trace(kChUsbError, "zynCommGetFriendlyName: no interface %s", devicePath);
      return 0;
    }
    copyName(out, found->friendlyName);
    return 1;
  } catch (...) {
    // A failure thrown during the lookup returns 0 without a trace.
    return 0;
  }
}
