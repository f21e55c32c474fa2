// What the swipe sensor driver's control codes mean on the wire: each code
// with its input buffer becomes one USB transfer (bulk, vendor or standard
// control) or one step of host-side configuration state. The libusb backend
// runs what this gives; the mapping itself is a pure function, so that the
// checks of every input buffer are tested without hardware.
#pragma once

#include <cstdint>
#include <span>

#include "plat/export.h"

namespace plat::devices {

// The driver's control codes (device type 0x22; the low two bits are the
// transfer type: 1 passes the data to the device in the output buffer).
enum : uint32_t {
  kIoctlBulkRead = 0x222000,
  kIoctlBulkReadLarge = 0x22200A,
  kIoctlBulkWrite = 0x22200D,
  kIoctlSetFeature = 0x222010,
  kIoctlResetEndpoint = 0x222018,
  kIoctlResetDevice = 0x22201C,
  kIoctlGetDeviceDescriptor = 0x222020,
  kIoctlGetConfigurationDescriptor = 0x222024,
  kIoctlSelectConfiguration = 0x222048,
  kIoctlAcquireConfigLock = 0x22205C,
  kIoctlReleaseConfigLock = 0x222060,
  kIoctlGetSelectedConfiguration = 0x222064,
  kIoctlPreselectConfiguration = 0x222068,
  kIoctlVendorRead = 0x22206C,
  kIoctlVendorWrite = 0x222071,
  kIoctlDisableSelectiveSuspend = 0x222400,
  kIoctlEnableSelectiveSuspend = 0x222404,
};

// The configuration record of the configuration codes: u32 words
// {configured, configIndex, numInterfaces, interfaceNums[256], altNums[256]}.
inline constexpr uint32_t kConfigRecordBytes = 2060;
inline constexpr uint32_t kMaxConfigInterfaces = 256;
inline constexpr uint32_t kDeviceDescriptorBytes = 18;

struct UsbConfigRecord {
  uint32_t configured = 0;
  uint32_t configIndex = 0;
  uint32_t numInterfaces = 0;
  uint32_t interfaceNums[kMaxConfigInterfaces] = {};
  uint32_t altNums[kMaxConfigInterfaces] = {};
};
static_assert(sizeof(UsbConfigRecord) == kConfigRecordBytes);

struct UsbTransfer {
  enum class Kind {
    Bulk,                      // on the pipe-th endpoint of an interface
    Control,                   // a control transfer on endpoint 0 (setup fields below)
    ResetEndpoint,             // clear the halt of the pipe-th endpoint
    ResetDevice,               // port reset
    SelectConfiguration,       // apply the pre-selected configuration
    AcquireConfigLock,         // host side: take the configuration lock
    ReleaseConfigLock,         // host side: give it back
    GetSelectedConfiguration,  // host side: answer the configuration record
    PreselectConfiguration,    // host side: keep `config` for the next select
    SelectiveSuspend,          // host side: allow (`enable`) or forbid the device's autosuspend
  };
  Kind kind = Kind::Control;
  bool toHost = false;  // direction of the data stage
  // Bulk and endpoint requests: the interface (selector) and its pipe (the
  // endpoint's place among the interface's endpoints, in descriptor order).
  uint32_t interfaceNumber = 0;
  uint32_t pipe = 0;
  uint32_t length = 0;  // data bytes of the transfer
  // Control setup.
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  bool enable = false;
  UsbConfigRecord config;
};

// Maps one control code with its input buffer and the length of its output
// buffer (the data to write, for the codes that pass data to the device).
// kErrorSuccess with `transfer` filled; kErrorInvalidFunction for a code the
// driver does not have; kErrorInvalidParameter for an input of the wrong size
// or with values out of range; kErrorInsufficientBuffer for an output buffer
// too small for the answer.
PLAT_EXPORT uint32_t MapUsbControlCode(uint32_t code, std::span<const uint8_t> in, uint32_t outLength,
                                       UsbTransfer& transfer);

}  // namespace plat::devices
