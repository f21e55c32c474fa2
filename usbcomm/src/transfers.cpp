// The common transfer, the bulk, vendor and control transfers, cancellation
// and the configuration.
#include <cstring>

#include "zyncomm.h"

namespace zynusb {
namespace {

// The words of the configuration record.
struct ConfigRecord {
  // Zero makes zynCommSelectSimpleConfiguration select again; preSelectConfiguration always sends
  // 0 here.
  uint32_t configured;
  uint32_t configIndex;
  // How many entries of the two arrays are used; preSelectConfiguration refuses more than 256.
  uint32_t numInterfaces;
  uint32_t interfaceNums[ZYN_MAX_INTERFACES];
  uint32_t altNums[ZYN_MAX_INTERFACES];
};
// Three words of 4 bytes plus two arrays of 256 words: 12 + 1024 + 1024 = 2060 bytes, the count
// getSelectedConfiguration insists on.
static_assert(sizeof(ConfigRecord) == ZYN_CONFIG_RECORD_BYTES);
static_assert(offsetof(ConfigRecord, interfaceNums) == 12);
static_assert(offsetof(ConfigRecord, altNums) == 1036);

// Cancels the request still running on the device's own record and waits for
// its end, so the record (and the caller's buffer) can serve again.
void endPending(plat::DeviceFile& file, zynCommDevice* device) {
  // Only the request on the device's own record is cancelled; requests on callers' records keep
  // running.
  file.CancelIo(&device->ol);
  uint32_t ignored = 0;
  // The blocking wait ensures the driver no longer writes the record or the buffer; the result is
  // discarded.
  file.OverlappedResult(&device->ol, &ignored, true);
}

// A transfer the caller waits for through its own record: started, and
// "pending" counts as success.
int startOverlapped(const char* name, zynCommDevice* device, uint32_t code, const void* input, uint32_t inputLength,
                    void* output, uint32_t outputLength, uint32_t* bytes, ZYN_OVERLAPPED* overlapped) {
  // Returns 1 while the transfer runs; the caller collects the count and status through
  // zynGetOverlappedResult with the same record, and its buffer must stay valid until then.
  plat::DeviceFile* file = deviceFile(device);
  if (!file) {
    trace(kChUsbError, "%s: device not connected", name);
    return 0;
  }
  // Immediate completion and a started request both count as success.
  if (file->Control(code, input, inputLength, output, outputLength, bytes, overlapped) ||
      plat::GetLastError() == plat::kErrorIoPending)
    return 1;
  trace(kChUsbError, "%s failed. GetLastError = %u", name, plat::GetLastError());
  return 0;
}

}  // namespace

// The blocking path for every transfer without a caller record. It starts the request on the
// device's own record and waits up to device->timeout ms. On success it logs the input and the
// returned bytes to the raw file. Because the record is shared, only one call may run per device
// at a time.
int deviceControl(zynCommDevice* device, uint32_t code, const void* input, uint32_t inputLength, void* output,
                  uint32_t outputLength, uint32_t* bytes) {
  plat::DeviceFile* file = deviceFile(device);
  if (!file) {
    ZYN_CHECK_FAILED("null device or invalid handle");
    return 0;
  }
  uint32_t localBytes = 0;
  // Callers that need no count still get a place for it, as the driver and the log both use one.
  if (!bytes) bytes = &localBytes;
  *bytes = 0;
  bool ok = file->Control(code, input, inputLength, output, outputLength, bytes, &device->ol);
  if (!ok) {
    if (plat::GetLastError() != plat::kErrorIoPending) {
      trace(kChUsbError, "DeviceIoControl(%#x) failed. GetLastError = %u", code, plat::GetLastError());
      return 0;
    }
    // Any status but Signaled, a time-out or a failed wait alike, is handled as a time-out below.
    const plat::WaitStatus waited = plat::Wait(*device->ol.event, device->timeout);
    if (waited == plat::WaitStatus::Signaled) {
      // The event is set, so the result is read without waiting.
      ok = file->OverlappedResult(&device->ol, bytes, false);
      if (!ok) trace(kChUsbError, "GetOverlappedResult(%#x) failed. GetLastError = %u", code, plat::GetLastError());
    } else if (!device->timeoutHandler) {
      // No handler: the transfer fails at once and the device is left as it
      // is. The request is ended so that neither the device's record nor the
      // caller's buffer is used after the return.
      trace(kChUsbError, "transfer %#x timed out after %u ms", code, device->timeout);
      endPending(*file, device);
      // The pending error code is what callers see for a time-out without a handler.
      plat::SetLastError(plat::kErrorIoPending);
      return 0;
    } else {
      // The handler's result is ignored; it may have let the request finish, which the non-waiting
      // check below finds out.
      device->timeoutHandler(device);
      ok = file->OverlappedResult(&device->ol, bytes, false);
      if (!ok) {
        const uint32_t error = plat::GetLastError();
        trace(kChUsbError, "transfer %#x timed out after %u ms. GetLastError = %u", code, device->timeout, error);
        // Errors other than "incomplete" mean the request ended with a failure, and they are
        // returned as they are.
        if (error == plat::kErrorIoIncomplete) {
          // The request still runs on the device's record: end it before the
          // record serves the reset (or the next transfer).
          endPending(*file, device);
          // The reset runs through deviceControl itself; skipping it for the reset code keeps a
          // reset that times out from resetting again without end.
          if (code != IOCTL_RESET_DEVICE) {
            trace(kChUsb, "resetting the device after a time-out");
            const int reset = deviceControl(device, IOCTL_RESET_DEVICE, nullptr, 0, nullptr, 0, nullptr);
            trace(kChUsb, "device reset %s", reset ? "done" : "failed");
          }
          // The nested reset overwrote the last error, so the time-out's own is put back for the
          // caller.
          plat::SetLastError(error);
        }
        return 0;
      }
    }
    if (!ok) return 0;
  }
  // Only finished transfers are logged, with the bytes actually returned; started overlapped
  // transfers are not logged.
  rawLog(code, input, inputLength, output, *bytes);
  return 1;
}

}  // namespace zynusb

using namespace zynusb;

extern "C" PLAT_EXPORT int zynCommBulkRead(zynCommDevice* device, uint32_t selector, uint32_t pipe, uint32_t flags,
                                           void* buffer, uint32_t length, uint32_t* bytes,
                                           ZYN_OVERLAPPED* overlapped) {
  if (!device || !buffer || !bytes) {
    ZYN_CHECK_FAILED("null device, buffer or byte counter");
    return 0;
  }
  const uint32_t input[3] = {selector, pipe, flags};
  // The code depends on the length alone: 4095 bytes use IOCTL_BULK_READ and 4096 or more use
  // IOCTL_BULK_READ_LARGE.
  const uint32_t code = length >= ZYN_LARGE_READ ? IOCTL_BULK_READ_LARGE : IOCTL_BULK_READ;
  // Pipes 32 and up are never traced, as the mask has 32 bits and a wider shift is undefined.
  const bool traced = pipe < 32 && ((device->traceMask >> pipe) & 1);
  const int ok = overlapped ? startOverlapped("IOCTL_BULK_READ", device, code, input, sizeof input, buffer, length,
                                              bytes, overlapped)
                            : deviceControl(device, code, input, sizeof input, buffer, length, bytes);
  // The trace follows the call, so "started" also covers a transfer still running on the caller's
  // record.
  if (traced) trace(kChUsb, "bulk read of %u bytes on pipe %u %s", length, pipe, ok ? "started" : "failed");
  return ok;
}

extern "C" PLAT_EXPORT int zynCommBulkWrite(zynCommDevice* device, uint32_t selector, uint32_t pipe,
                                            uint32_t flags, const void* buffer, uint32_t length,
                                            ZYN_OVERLAPPED* overlapped) {
  if (!device || !buffer) {
    ZYN_CHECK_FAILED("null device or buffer");
    return 0;
  }
  const uint32_t input[3] = {selector, pipe, flags};
  // The byte count of a write is not passed back to the caller.
  uint32_t bytes = 0;
  // The data travels in the output buffer, which the driver only reads.
  void* data = const_cast<void*>(buffer);
  const bool traced = pipe < 32 && ((device->traceMask >> pipe) & 1);
  const int ok = overlapped ? startOverlapped("IOCTL_BULK_WRITE", device, IOCTL_BULK_WRITE, input, sizeof input,
                                              data, length, &bytes, overlapped)
                            : deviceControl(device, IOCTL_BULK_WRITE, input, sizeof input, data, length, &bytes);
  if (traced) trace(kChUsb, "bulk write of %u bytes on pipe %u %s", length, pipe, ok ? "started" : "failed");
  return ok;
}

extern "C" PLAT_EXPORT int zynCommResetEndpoint(zynCommDevice* device, uint32_t a, uint32_t b) {
  const uint32_t input[2] = {a, b};
  return deviceControl(device, IOCTL_RESET_ENDPOINT, input, sizeof input, nullptr, 0, nullptr);
}

extern "C" PLAT_EXPORT int zynCommResetDevice(zynCommDevice* device) {
  return deviceControl(device, IOCTL_RESET_DEVICE, nullptr, 0, nullptr, 0, nullptr);
}

extern "C" PLAT_EXPORT int zynCommAcquireConfigLock(zynCommDevice* device) {
  return deviceControl(device, IOCTL_ACQUIRE_CONFIG_LOCK, nullptr, 0, nullptr, 0, nullptr);
}

extern "C" PLAT_EXPORT int zynCommReleaseConfigLock(zynCommDevice* device) {
  return deviceControl(device, IOCTL_RELEASE_CONFIG_LOCK, nullptr, 0, nullptr, 0, nullptr);
}

extern "C" PLAT_EXPORT int zynCommSelectConfiguration(zynCommDevice* device) {
  return deviceControl(device, IOCTL_SELECT_CONFIGURATION, nullptr, 0, nullptr, 0, nullptr);
}

extern "C" PLAT_EXPORT int zynCommSetFeature(zynCommDevice* device, uint16_t a, uint16_t b, uint16_t c) {
  const uint32_t input[3] = {a, c, b};
  return deviceControl(device, IOCTL_SET_FEATURE, input, sizeof input, nullptr, 0, nullptr);
}

extern "C" PLAT_EXPORT int zynCommGetDeviceDescriptor(zynCommDevice* device, void* buffer) {
  if (!buffer) {
    ZYN_CHECK_FAILED("null buffer");
    return 0;
  }
  uint32_t bytes = 0;
  // The request asks for exactly the descriptor's 18 bytes.
  if (!deviceControl(device, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, buffer, ZYN_DEVICE_DESCRIPTOR_BYTES, &bytes))
    return 0;
  // A transfer that succeeds but returns fewer than 18 bytes still fails, and the buffer holds
  // only what arrived.
  if (bytes < ZYN_DEVICE_DESCRIPTOR_BYTES) {
    trace(kChUsbError, "zynCommGetDeviceDescriptor: read short, cbRet %u, expected %u", bytes,
          ZYN_DEVICE_DESCRIPTOR_BYTES);
    return 0;
  }
  return 1;
}

extern "C" PLAT_EXPORT int zynCommGetConfigurationDescriptor(zynCommDevice* device, void* buffer, uint32_t length,
                                                             uint32_t* bytes) {
  if (!buffer || !bytes) {
    ZYN_CHECK_FAILED("null buffer or byte counter");
    return 0;
  }
  return deviceControl(device, IOCTL_GET_CONFIGURATION_DESCRIPTOR, nullptr, 0, buffer, length, bytes);
}

extern "C" PLAT_EXPORT int zynCommVendorRead(zynCommDevice* device, uint32_t w0, uint32_t w1, uint32_t w2,
                                             uint32_t w3, uint32_t w4, void* buffer, uint32_t length,
                                             ZYN_OVERLAPPED* overlapped) {
  if (!device || !buffer) {
    ZYN_CHECK_FAILED("null device or buffer");
    return 0;
  }
  // The sixth word is always zero.
  const uint32_t input[6] = {w0, w1, w2, w3, w4, 0};
  if (overlapped)
    return startOverlapped("IOCTL_VENDOR_READ", device, IOCTL_VENDOR_READ, input, sizeof input, buffer, length,
                           nullptr, overlapped);
  return deviceControl(device, IOCTL_VENDOR_READ, input, sizeof input, buffer, length, nullptr);
}

extern "C" PLAT_EXPORT int zynCommVendorWrite(zynCommDevice* device, uint32_t w0, uint32_t w1, uint32_t w2,
                                              uint32_t w3, uint32_t w4, const void* buffer, uint32_t length,
                                              ZYN_OVERLAPPED* overlapped) {
  if (!device || !buffer) {
    ZYN_CHECK_FAILED("null device or buffer");
    return 0;
  }
  const uint32_t input[6] = {w0, w1, w2, w3, w4, 0};
  void* data = const_cast<void*>(buffer);
  if (overlapped)
    return startOverlapped("IOCTL_VENDOR_WRITE", device, IOCTL_VENDOR_WRITE, input, sizeof input, data, length,
                           nullptr, overlapped);
  return deviceControl(device, IOCTL_VENDOR_WRITE, input, sizeof input, data, length, nullptr);
}

extern "C" PLAT_EXPORT int zynCommCancelIo(zynCommDevice* device) {
  // Unlike endPending, this cancels every request on the handle, callers' records included.
  plat::DeviceFile* file = deviceFile(device);
  if (!file) {
    ZYN_CHECK_FAILED("null device or invalid handle");
    return 0;
  }
  const bool ok = file->CancelIo();
  trace(kChUsb, "CancelIo %s", ok ? "done" : "failed");
  return ok ? 1 : 0;
}

extern "C" PLAT_EXPORT int zynGetOverlappedResult(zynCommDevice* device, ZYN_OVERLAPPED* overlapped,
                                                  uint32_t* bytes, int wait) {
  plat::DeviceFile* file = deviceFile(device);
  if (!file) {
    // The handle error is set here because no platform call was made to set one.
    plat::SetLastError(plat::kErrorInvalidHandle);
    return 0;
  }
  // A nonzero wait blocks until the request ends; zero reports an unfinished request at once.
  return file->OverlappedResult(overlapped, bytes, wait != 0) ? 1 : 0;
}

namespace zynusb {
namespace {

// Reads the selected configuration; the outputs are filled from the record
// even when its byte count is wrong (the result is 0 then).
int getSelectedConfiguration(zynCommDevice* device, ConfigRecord& record) {
  // Zeroed first, so the words a short read does not fill hold zeros rather than stack contents.
  std::memset(&record, 0, sizeof record);
  uint32_t bytes = 0;
  if (!deviceControl(device, IOCTL_GET_SELECTED_CONFIGURATION, nullptr, 0, &record, sizeof record, &bytes))
    return 0;
  // Exactly 2060 bytes are required; a short count fails, but the record keeps what arrived.
  if (bytes != sizeof record) {
    trace(kChUsbError, "Invalid byte count returned from IOCTL_GET_SELECTED_CONFIGURATION.");
    return 0;
  }
  return 1;
}

int preSelectConfiguration(zynCommDevice* device, const ConfigRecord& wanted) {
  if (wanted.numInterfaces > ZYN_MAX_INTERFACES) {
    trace(kChUsbError, "numInterfaces (%u) > 256", wanted.numInterfaces);
    return 0;
  }
  ConfigRecord record = wanted;
  // The record goes out with configured cleared, whatever the caller set.
  record.configured = 0;
  return deviceControl(device, IOCTL_PRESELECT_CONFIGURATION, &record, sizeof record, nullptr, 0, nullptr);
}

}  // namespace
}  // namespace zynusb

extern "C" PLAT_EXPORT int zynCommSelectSimpleConfiguration(zynCommDevice* device, uint32_t configIndex,
                                                            uint32_t interfaceNumber, uint32_t alternateSetting) {
  // The configuration lock brackets the read, the comparison and the selection, and it is released
  // on every path below, even after a failure.
  if (!zynCommAcquireConfigLock(device)) {
    trace(kChUsbError, "zynCommSelectSimpleConfiguration: cannot acquire the configuration lock");
    return 0;
  }
  ConfigRecord record;
  // A failed read selects nothing and gives 0; a read that already matches sends nothing and gives
  // 1.
  int result = getSelectedConfiguration(device, record);
  if (!result) {
    trace(kChUsbError, "zynCommSelectSimpleConfiguration: cannot read the selected configuration");
  } else if (!record.configured || record.configIndex != configIndex || record.interfaceNums[0] != interfaceNumber ||
             record.altNums[0] != alternateSetting) {
    // Only the first interface and alternate setting are compared and set. A selection of (index
    // 0, interface 0, setting 0) with a call for setting 1 sends a one-interface record with
    // setting 1, then selects it.
    record.configIndex = configIndex;
    record.numInterfaces = 1;
    record.interfaceNums[0] = interfaceNumber;
    record.altNums[0] = alternateSetting;
    result = preSelectConfiguration(device, record);
    if (!result) trace(kChUsbError, "zynCommSelectSimpleConfiguration: pre-select failed");
    // Selection runs only after a successful pre-select.
    if (result) {
      result = zynCommSelectConfiguration(device);
      if (!result) trace(kChUsbError, "zynCommSelectSimpleConfiguration: select failed");
    }
  }
  // A failed release is traced but does not change the result.
  if (!zynCommReleaseConfigLock(device)) trace(kChUsbError, "zynCommSelectSimpleConfiguration: cannot release the lock");
  return result;
}
