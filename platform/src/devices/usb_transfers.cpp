// The swipe sensor driver's control codes as USB transfers (see the header).
#include "devices/usb_transfers.h"

#include <cstring>

#include "plat/devices.h"

namespace plat::devices {

namespace {

// Standard requests and request-type bits.
constexpr uint8_t kSetFeature = 3;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kToHost = 0x80;
constexpr uint8_t kTypeVendor = 0x40;
// Recipients are the low bits of a request type; values above 3 are refused.
constexpr uint8_t kRecipientLast = 3;  // device, interface, endpoint, other
constexpr uint16_t kDeviceDescriptor = 0x0100;
constexpr uint16_t kConfigurationDescriptor = 0x0200;
// The setup packet's length field is 16 bits.
constexpr uint32_t kMaxControlData = 0xFFFF;

// Reads the index-th 32-bit word in host byte order; memcpy reads it even when it is unaligned.
// The caller checks the input size first: index 3 needs 16 bytes.
uint32_t word(std::span<const uint8_t> in, size_t index) {
  uint32_t v;
  std::memcpy(&v, in.data() + index * 4, 4);
  return v;
}

bool fits16(uint32_t v) { return v <= 0xFFFF; }

}  // namespace

uint32_t MapUsbControlCode(uint32_t code, std::span<const uint8_t> in, uint32_t outLength, UsbTransfer& t) {
  // Reset first, so fields from a previous mapping never carry into this one, even on error.
  t = UsbTransfer{};
  // Sizes must match exactly: for a bulk code, 11 or 13 bytes are both refused.
  auto needs = [&](size_t bytes) { return in.size() == bytes; };
  switch (code) {
    case kIoctlBulkRead:
    case kIoctlBulkReadLarge:
    case kIoctlBulkWrite:
      // {selector (interface), pipe, flags}
      if (!needs(12)) return kErrorInvalidParameter;
      t.kind = UsbTransfer::Kind::Bulk;
      t.toHost = code != kIoctlBulkWrite;
      t.interfaceNumber = word(in, 0);
      t.pipe = word(in, 1);
      // The data length is the output buffer's, for writes too.
      t.length = outLength;
      // Interface numbers over 0xFFFF and pipes of 32 or more are refused here. The endpoint
      // lookup later checks the pipe against the device's descriptor.
      if (!fits16(t.interfaceNumber) || t.pipe >= 32) return kErrorInvalidParameter;
      return kErrorSuccess;
    case kIoctlSetFeature: {
      // {recipient, feature selector, index}
      if (!needs(12)) return kErrorInvalidParameter;
      const uint32_t recipient = word(in, 0), feature = word(in, 1), index = word(in, 2);
      if (recipient > kRecipientLast || !fits16(feature) || !fits16(index)) return kErrorInvalidParameter;
      t.kind = UsbTransfer::Kind::Control;
      // A standard, host-to-device request with no data stage, so the request type is the
      // recipient alone. Example: recipient 2 gives 0x02.
      t.requestType = static_cast<uint8_t>(recipient);
      t.request = kSetFeature;
      t.value = static_cast<uint16_t>(feature);
      t.index = static_cast<uint16_t>(index);
      return kErrorSuccess;
    }
    case kIoctlResetEndpoint:
      // {selector (interface), pipe}
      if (!needs(8)) return kErrorInvalidParameter;
      t.kind = UsbTransfer::Kind::ResetEndpoint;
      t.interfaceNumber = word(in, 0);
      t.pipe = word(in, 1);
      if (!fits16(t.interfaceNumber) || t.pipe >= 32) return kErrorInvalidParameter;
      return kErrorSuccess;
    case kIoctlGetDeviceDescriptor:
    case kIoctlGetConfigurationDescriptor:
      if (!in.empty()) return kErrorInvalidParameter;
      // A device descriptor needs an 18-byte buffer and always asks for exactly 18.
      if (code == kIoctlGetDeviceDescriptor && outLength < kDeviceDescriptorBytes) return kErrorInsufficientBuffer;
      if (outLength == 0) return kErrorInsufficientBuffer;
      t.kind = UsbTransfer::Kind::Control;
      t.toHost = true;
      t.requestType = kToHost;
      t.request = kGetDescriptor;
      t.value = code == kIoctlGetDeviceDescriptor ? kDeviceDescriptor : kConfigurationDescriptor;
      t.length = code == kIoctlGetDeviceDescriptor ? kDeviceDescriptorBytes
                                                   : (outLength > kMaxControlData ? kMaxControlData : outLength);
      return kErrorSuccess;
    case kIoctlResetDevice:
    case kIoctlSelectConfiguration:
    case kIoctlAcquireConfigLock:
    case kIoctlReleaseConfigLock:
    case kIoctlDisableSelectiveSuspend:
    case kIoctlEnableSelectiveSuspend:
      if (!in.empty()) return kErrorInvalidParameter;
      t.kind = code == kIoctlResetDevice           ? UsbTransfer::Kind::ResetDevice
               : code == kIoctlSelectConfiguration ? UsbTransfer::Kind::SelectConfiguration
               : code == kIoctlAcquireConfigLock   ? UsbTransfer::Kind::AcquireConfigLock
               : code == kIoctlReleaseConfigLock   ? UsbTransfer::Kind::ReleaseConfigLock
                                                   : UsbTransfer::Kind::SelectiveSuspend;
      // Only the suspend codes use `enable`; for the other codes it stays false.
      t.enable = code == kIoctlEnableSelectiveSuspend;
      return kErrorSuccess;
    case kIoctlGetSelectedConfiguration:
      if (!in.empty()) return kErrorInvalidParameter;
      // The answer is the whole 2060-byte record, so a shorter buffer is refused.
      if (outLength < kConfigRecordBytes) return kErrorInsufficientBuffer;
      t.kind = UsbTransfer::Kind::GetSelectedConfiguration;
      t.toHost = true;
      t.length = kConfigRecordBytes;
      return kErrorSuccess;
    case kIoctlPreselectConfiguration: {
      if (!needs(kConfigRecordBytes)) return kErrorInvalidParameter;
      // The record is copied whole, then checked. Example: a `numInterfaces` of 0 or 257 is
      // refused, and only the first `numInterfaces` entries are checked.
      std::memcpy(&t.config, in.data(), kConfigRecordBytes);
      if (t.config.numInterfaces == 0 || t.config.numInterfaces > kMaxConfigInterfaces || !fits16(t.config.configIndex))
        return kErrorInvalidParameter;
      for (uint32_t i = 0; i < t.config.numInterfaces; ++i)
        if (!fits16(t.config.interfaceNums[i]) || !fits16(t.config.altNums[i])) return kErrorInvalidParameter;
      t.kind = UsbTransfer::Kind::PreselectConfiguration;
      return kErrorSuccess;
    }
    case kIoctlVendorRead:
    case kIoctlVendorWrite: {
      // {recipient, request, value, index, reserved, 0}
      if (!needs(24)) return kErrorInvalidParameter;
      // Only the first four words are read; the last two are not looked at.
      const uint32_t recipient = word(in, 0), request = word(in, 1), value = word(in, 2), index = word(in, 3);
      if (recipient > kRecipientLast || request > 0xFF || !fits16(value) || !fits16(index) ||
          outLength > kMaxControlData)
        return kErrorInvalidParameter;
      t.kind = UsbTransfer::Kind::Control;
      t.toHost = code == kIoctlVendorRead;
      // Example: a vendor read with recipient 1 gives 0x80|0x40|1 = 0xC1; a vendor write to the
      // device gives 0x40.
      t.requestType = static_cast<uint8_t>((t.toHost ? kToHost : 0) | kTypeVendor | recipient);
      t.request = static_cast<uint8_t>(request);
      t.value = static_cast<uint16_t>(value);
      t.index = static_cast<uint16_t>(index);
      // The output buffer's length is the data length in both directions, and 0 means no data
      // stage.
      t.length = outLength;
      return kErrorSuccess;
    }
    default:
      // Any code not listed above is not one of the driver's.
      return kErrorInvalidFunction;
  }
}

}  // namespace plat::devices
