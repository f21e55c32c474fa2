// The MBF200 sensor chip behind its USB bridge, through libusb 0.1: discovery,
// the register protocol, full frames and windows. One device per process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace usbscan {

inline constexpr int kFrameWidth = 256;
inline constexpr int kFrameHeight = 300;
inline constexpr int kFrameBytes = kFrameWidth * kFrameHeight;   // 76,800
inline constexpr int kFrameHalf = kFrameBytes / 2;               // one bulk transfer
inline constexpr int kMaxBulkTransfer = 65472;
inline constexpr int kTransferTimeoutMs = 200;

// Chip registers.
enum Reg : int {
  kRegFirstRowHigh = 0,
  kRegFirstRowLow = 1,
  kRegFirstColumn = 2,
  kRegLastRowHigh = 3,
  kRegLastRowLow = 4,
  kRegLastColumn = 5,
  kRegExposure = 6,
  kRegLevel = 7,
  kRegReadCommand = 8,
  kRegControl = 9,
  kRegFingerSetup = 13,
  kRegStatus = 14,
  kRegThreshold = 15,
  kRegGain = 12,
  kRegChipId = 17,
};

// Finds and opens the first device with the sensor's ids; false when none
// answers or its configuration or interface cannot be taken.
bool OpenDevice();
void CloseDevice();
bool DeviceOpen();

// The register's value, or -1 when the transfer failed.
int ReadRegister(int reg);
// 0, or -1 when refused (value outside the register's range, no device) or failed.
int WriteRegister(int reg, int value);
// 0; -2 for a buffer below a frame; -3 when a write or a bulk read failed or
// came short (no partial frame reads as good).
int ReadFullFrame(uint8_t* buffer, size_t length);
// 0; -2 for bad arguments (length not a multiple of 64, last before first);
// -3 when a register write failed; -1 when a transfer failed or came short.
int ReadWindow(int firstRow, int firstColumn, int lastRow, int lastColumn, uint8_t* buffer, size_t length);

}  // namespace usbscan
