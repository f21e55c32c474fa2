/*
 * Drives the sensor chip over libusb 0.1 through one process-wide handle that a mutex guards.
 * OpenDevice scans every bus for the first device whose vendor, product and release all match,
 * sets configuration 1 and claims interface 0. Every later transfer takes the same lock, so
 * register traffic and bulk reads from different threads never interleave on the handle. Frame and
 * window reads first program registers through WriteRegister and then pull image bytes with bulk
 * reads. A transfer that answers kNoDevice closes the handle, so DeviceOpen turns false and
 * OpenDevice can open the device again.
 */
#include "mbf200.h"

#include <usb.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace usbscan {
namespace {

constexpr int kVendor = 0x061A;
constexpr int kProduct = 0x0200;
constexpr int kRelease = 0x0101;
constexpr int kBulkIn = 0x81;
// By the USB request-type bits, 0xC0 is a device-to-host vendor request and 0x40 is a
// host-to-device one.
constexpr int kReadType = 0xC0, kReadRequest = 0xC3;
constexpr int kWriteType = 0x40, kWriteRequest = 0xC2;
constexpr int kNoDevice = -19;

// The handle is shared by the caller's thread (open, close) and the capture
// thread (transfers); a vanished device closes it from either.
std::mutex gLock;
usb_dev_handle* gHandle = nullptr;

// The caller must already hold gLock. The transfer paths call this while locked, and std::mutex is
// not recursive.
void CloseLocked() {
  if (gHandle) usb_close(gHandle);
  gHandle = nullptr;
}

// Checked before any transfer. Gain 16 is refused and exposure 127 passes. Registers not listed
// take one byte (0 to 255), and a negative value is always refused.
bool InRange(int reg, int value) {
  switch (reg) {
    case kRegExposure:
    case kRegThreshold:
      return value >= 0 && value <= 127;
    case kRegLevel:
      return value >= 0 && value <= 31;
    case kRegGain:
      return value >= 0 && value <= 15;
    default:
      return value >= 0 && value <= 255;
  }
}

}  // namespace

bool OpenDevice() {
  std::lock_guard hold(gLock);
  // A repeated call keeps the open handle and does not scan again.
  if (gHandle) return true;
  usb_init();
  usb_find_busses();
  usb_find_devices();
  struct usb_device* found = nullptr;
  // The `!found` test in both loop conditions stops the scan at the first match.
  for (struct usb_bus* bus = usb_get_busses(); bus && !found; bus = bus->next)
    for (struct usb_device* dev = bus->devices; dev && !found; dev = dev->next)
      if (dev->descriptor.idVendor == kVendor && dev->descriptor.idProduct == kProduct &&
          dev->descriptor.bcdDevice == kRelease)
        found = dev;
  if (!found) return false;
  usb_dev_handle* handle = usb_open(found);
  if (!handle) return false;
  // On failure the local handle is closed, so gHandle stays null.
  if (usb_set_configuration(handle, 1) < 0 || usb_claim_interface(handle, 0) < 0) {
    usb_close(handle);
    return false;
  }
  gHandle = handle;
  return true;
}

void CloseDevice() {
  std::lock_guard hold(gLock);
  CloseLocked();
}

bool DeviceOpen() {
  std::lock_guard hold(gLock);
  return gHandle != nullptr;
}

int ReadRegister(int reg) {
  std::lock_guard hold(gLock);
  if (!gHandle) return -1;
  char value = 0;
  const int result = usb_control_msg(gHandle, kReadType, kReadRequest, reg, 0, &value, 1, kTransferTimeoutMs);
  if (result < 0) {
    std::printf("ERROR: mbf200_read_register(): unable to send ctrl msg! %d\n", result);
    // Only a vanished device closes the handle; other errors leave it open for the next call.
    if (result == kNoDevice) CloseLocked();
    return -1;
  }
  // The cast through uint8_t keeps register values in 0 to 255. A reply without its one byte gives
  // -1.
  return result == 1 ? static_cast<uint8_t>(value) : -1;
}

int WriteRegister(int reg, int value) {
  // The range check comes before the lock, so a refused value costs no transfer and prints
  // nothing.
  if (!InRange(reg, value)) return -1;
  std::lock_guard hold(gLock);
  if (!gHandle) {
    std::printf("ERROR: driver is not initialized!\n");
    return -1;
  }
  // The register goes in the low byte of wValue and the value in the high byte. For example, gain
  // 13 to register 12 gives 12 | 3328 = 3340.
  const int result =
      usb_control_msg(gHandle, kWriteType, kWriteRequest, reg | value << 8, 0, nullptr, 0, kTransferTimeoutMs);
  if (result < 0) {
    std::printf("ERROR: mbf200_write_register(): unable to send ctrl msg! %d\n", result);
    if (result == kNoDevice) CloseLocked();
    return -1;
  }
  return 0;
}

namespace {

// One bulk transfer that must deliver exactly `length` bytes.
bool BulkRead(uint8_t* buffer, int length) {
  std::lock_guard hold(gLock);
  if (!gHandle) return false;
  const int result = usb_bulk_read(gHandle, kBulkIn, reinterpret_cast<char*>(buffer), length, kTransferTimeoutMs);
  if (result == kNoDevice) CloseLocked();
  // A short read counts as a failure, just as an error does.
  return result == length;
}

}  // namespace

int ReadFullFrame(uint8_t* buffer, size_t length) {
  // The buffer must hold a whole frame; any capacity beyond that is left untouched.
  if (!buffer || length < static_cast<size_t>(kFrameBytes)) return -2;
  if (WriteRegister(kRegControl, 5) < 0 || WriteRegister(kRegReadCommand, 2) < 0) return -3;
  // The frame arrives as two 38,400-byte halves. The second half is read only when the first
  // arrived in full.
  if (!BulkRead(buffer, kFrameHalf) || !BulkRead(buffer + kFrameHalf, kFrameHalf)) return -3;
  return 0;
}

int ReadWindow(int firstRow, int firstColumn, int lastRow, int lastColumn, uint8_t* buffer, size_t length) {
  if (!buffer || length % 64 != 0 || lastRow < firstRow || lastColumn < firstColumn) return -2;
  // Row numbers reach 299, so each is split into high and low bytes; row 299 gives high 1 and low
  // 43. Columns fit in one byte.
  const int writes[][2] = {{kRegFirstRowHigh, firstRow >> 8}, {kRegFirstRowLow, firstRow & 0xFF},
                           {kRegLastRowHigh, lastRow >> 8},   {kRegLastRowLow, lastRow & 0xFF},
                           {kRegFirstColumn, firstColumn},    {kRegLastColumn, lastColumn},
                           {kRegControl, 5},                  {kRegReadCommand, 4}};
  // The first refused or failed write ends the call, and the writes made before it stay set on the
  // chip.
  for (const auto& write : writes)
    if (WriteRegister(write[0], write[1]) < 0) return -3;
  for (size_t done = 0; done < length;) {
    // Chunks are capped at kMaxBulkTransfer. For example, 76,800 bytes are read as 65,472 and then
    // 11,328.
    const int chunk = static_cast<int>(std::min<size_t>(length - done, kMaxBulkTransfer));
    if (!BulkRead(buffer + done, chunk)) return -1;
    done += chunk;
  }
  return 0;
}

}  // namespace usbscan
