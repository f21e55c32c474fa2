// What the parts of the transport share: its trace, the library state and
// the common transfer.
#pragma once

#include <cstdint>

#include "plat/devices.h"
#include "zynusb.h"

namespace zynusb {

// Trace channels of the transport: normal lines and errors.
inline constexpr uint32_t kChUsb = 0x800;
inline constexpr uint32_t kChUsbError = 0x80000800;

// "OstrelUSB20: " + the formatted text, on the channel.
void trace(uint32_t channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
// An argument check that failed: an error line naming the function and the source position.
#define ZYN_CHECK_FAILED(what) \
  ::zynusb::trace(::zynusb::kChUsbError, "%s: %s (file %s line %d)", __func__, what, __FILE__, __LINE__)

// True between the first initialisation and the last cleanup.
bool libraryBound();

// The device's open file; null when the device is null or not connected.
plat::DeviceFile* deviceFile(const zynCommDevice* device);
inline void* const kInvalidHandle = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

// Writes the lines of one transfer to the raw output file, when one is open.
void rawLog(uint32_t code, const void* input, uint32_t inputLength, const void* output, uint32_t outputBytes);

// The common transfer: sends the code on the device's own record and waits
// for it up to the device's time-out.
int deviceControl(zynCommDevice* device, uint32_t code, const void* input, uint32_t inputLength, void* output,
                  uint32_t outputLength, uint32_t* bytes);

}  // namespace zynusb
