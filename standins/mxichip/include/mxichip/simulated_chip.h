// Stands in for a capacitive fingerprint sensor chip of the Morrel family
// behind its USB bridge, as the still-image USB driver shows it: a device on
// the platform's simulated bus.
//
// Bulk pipes: each 64-byte command packet written is carried out at once and
// its answer (a reply packet, a frame or a mosaic) queued for the read pipe.
// Control codes: the driver's device descriptor, USB string descriptors,
// channel alignment, pipe cancel and reset, and the device-event wait.
//
// The chip: 256 registers (those the bridge and the chip use), an on-chip
// memory with its directory and records, the 32-entry settings table, the
// capture window, frames and mosaics. A frame shows the print on the sensor
// (or nothing) with a brightness and contrast that follow the selected
// setting, per-row offsets, small noise, and any injected defective rows,
// columns and pixels. Tests script it and read what it was asked.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fptools/image.h"
#include "mxi_bridge.h"
#include "plat/devices.h"

namespace mxichip {

// The interface class the simulated readers are plugged under.
inline constexpr plat::Guid kStillImageClass{MXI_STILL_IMAGE_CLASS_DATA1, MXI_STILL_IMAGE_CLASS_DATA2,
                                             MXI_STILL_IMAGE_CLASS_DATA3, MXI_STILL_IMAGE_CLASS_DATA4};

// Where the records live in the default on-chip memory.
enum RecordAddress : uint32_t {
  kLineDefects = 0x40,
  kPixelDefects = 0x80,
  kSettingsCalibration = 0xF0,
  kRowOffsets = 0x100,
  kLatentTemplate = 0x120,
  kFactoryBlock = 0x260,
};

struct ChipOptions {
  uint16_t vendor = 0x0483;
  uint16_t product = 0x2005;
  uint8_t identifier = 37;  // chip identifier (37: a 256 x 360 chip)
  uint8_t revision = 24;    // 24 and later start images by command packet
  uint8_t readerId = 0x42;
  std::string string1 = "Morrel";
  std::string string2 = "MXI Reader";
  int width = 256;
  int height = 360;
};

class SimulatedChip : public plat::SimulatedDevice {
 public:
  explicit SimulatedChip(ChipOptions options = {});

  uint32_t Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t& bytes,
                   const plat::CancelSignal& cancel) override;
  uint32_t Read(std::span<uint8_t> out, uint32_t& bytes, const plat::CancelSignal& cancel) override;
  uint32_t Write(std::span<const uint8_t> in, uint32_t& bytes, const plat::CancelSignal& cancel) override;

  // The finger on the sensor (width x height of the sensor, 0 black to 255
  // white), or none.
  void placeFinger(const fptools::GreyImage& print);
  void liftFinger();
  // A synthetic print of the given seed, fitted to the sensor.
  static fptools::GreyImage syntheticPrint(uint64_t seed, int width = 256, int height = 360);
  // A sample print from the shared data, fitted to the sensor.
  static fptools::GreyImage samplePrint(const std::string& path, int width = 256, int height = 360);

  // The (second, fourth) setting values at which the image is sharpest.
  void setOptimum(int second, int fourth);
  // Grey levels gained per step of the fourth value and lost per step of the
  // second (12 and 8 by default); a chip whose response drifted has others.
  void setResponse(double perFourth, double perSecond);
  // Reply packets answer with a wrong first byte.
  void garbleReplies(bool garble);
  // Defects: a row or column whose pixels are raised by `delta`; a pixel stuck at `value`.
  void injectRow(int row, int delta);
  void injectColumn(int column, int delta);
  void injectPixel(int x, int y, uint8_t value);
  // Per-row offsets added to every frame.
  void setRowOffset(int row, int offset);
  // A chip that lost power: its power-check register no longer reads 255.
  void losePower();
  // Frames are started but their data never comes (until the device goes).
  void holdFrames(bool hold);
  // Packet writes do not complete until cancelled.
  void holdWrites(bool hold);
  // Writes that started and have not ended.
  int runningWrites() const;
  // A device event of the reader: the driver's device-event wait that runs
  // (or the next one) completes, once per event raised.
  void raiseDeviceEvent();
  // Device-event waits that have started and not ended.
  int runningEventWaits() const;

  // On-chip memory (1 KB) and records; writes mark nothing valid by themselves.
  std::vector<uint8_t> memory(uint32_t address, uint32_t length) const;
  void setMemory(uint32_t address, const std::vector<uint8_t>& bytes);
  // A record with its header, marked valid.
  void writeRecord(uint32_t address, std::vector<uint8_t> record);
  // Writes to memory stop reaching the chip (verification fails).
  void failMemoryWrites(bool fail);

  // What it was asked.
  size_t packets(uint8_t opcode) const;
  size_t frameStarts() const;
  std::vector<std::vector<uint8_t>> defectBlocks() const;
  uint8_t reg(uint8_t r) const;
  struct Window {
    int x0 = 0, x1 = 255, xstep = 1, y0 = 0, y1 = 359, ystep = 1;
  };
  Window window() const;
  // A frame of the current window as the chip would deliver it now.
  std::vector<uint8_t> frame();

 private:
  void Command(const uint8_t* packet);
  void Queue(const uint8_t* data, size_t length);
  uint8_t Pixel(int x, int y, int second, int fourth);
  std::vector<uint8_t> WindowImage(int second, int fourth);
  std::vector<uint8_t> Mosaic();
  int SignedSecond(uint8_t reg0) const;

  ChipOptions options_;
  mutable std::mutex m_;
  std::array<uint8_t, 256> regs_{};
  std::vector<uint8_t> memory_ = std::vector<uint8_t>(1024, 0);
  std::array<uint8_t, 3 * 64> settings_{};
  Window window_;
  std::deque<uint8_t> replies_;
  std::map<uint8_t, size_t> packets_;
  size_t frameStarts_ = 0;
  std::vector<std::vector<uint8_t>> defectBlocks_;
  fptools::GreyImage print_;
  int optSecond_ = 30, optFourth_ = 34;
  double perFourth_ = 12, perSecond_ = 8;
  bool garbleReplies_ = false;
  std::map<int, int> rowDefects_, columnDefects_, rowOffsets_;
  std::map<std::pair<int, int>, uint8_t> pixelDefects_;
  bool holdFrames_ = false;
  bool holdWrites_ = false;
  int runningWrites_ = 0;
  int deviceEvents_ = 0;  // raised, not yet taken by a wait
  int runningEventWaits_ = 0;
  bool failMemoryWrites_ = false;
  uint32_t noise_ = 12345;
};

// Plugs a chip on the simulated bus under `path` (for example "\\.\Usbscan0").
std::shared_ptr<SimulatedChip> plugChip(const std::string& path, ChipOptions options = {});

}  // namespace mxichip
