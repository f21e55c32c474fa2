// The simulated MBF200 chip.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "fptools/image.h"
#include "mbf200sim.h"

namespace mbf200sim {
namespace {

constexpr int kReadRequestType = 0xC0;
constexpr int kReadRequest = 0xC3;
constexpr int kWriteRequestType = 0x40;
constexpr int kWriteRequest = 0xC2;
constexpr int kBulkEndpoint = 0x81;
constexpr int kChipId = 42;
// Threshold levels (register 15 >> 4) above this see noise as a finger.
constexpr int kNoiseLevel = 3;
// Negative errno values, returned in the manner of libusb 0.1 calls.
constexpr int kEnoDev = -19;
constexpr int kEio = -5;
constexpr int kEtimedout = -110;
constexpr int kEpipe = -32;

// Exposure at which the empty sensor reads grey 120 and 240, by level 1..4 and gain 11..15.
constexpr int kExposureBounds[4][5][2] = {
    {{22, 69}, {28, 90}, {29, 98}, {35, 109}, {35, 112}},
    {{12, 46}, {15, 56}, {15, 57}, {19, 60}, {18, 63}},
    {{9, 36}, {11, 42}, {10, 40}, {12, 44}, {13, 43}},
    {{8, 29}, {9, 33}, {9, 35}, {10, 35}, {11, 33}},
};

// The whole simulated device, held once and shared by every function here; each public function
// takes lock before touching it.
struct Chip {
  std::mutex lock;
  bool plugged = true;
  bool open = false;
  bool failConfiguration = false;
  // Indexed by the low byte of a control request's value, so every register index fits.
  uint8_t registers[256] = {};
  int writes[256] = {};
  int refused = 0;
  int frames = 0;
  int windows = 0;
  int shortReads = 0;
  int failReads = 0;
  int failRegisterReads = 0;
  std::vector<uint8_t> finger;
  // Bulk reads hand out bytes from pendingAt onward; once they run out, reads time out until a
  // write to register 8 fills new ones.
  std::vector<uint8_t> pending;  // bytes the bulk endpoint still has to give
  size_t pendingAt = 0;
  // Seed of the pixel noise; ResetState restores it, so after Reset the noise sequence repeats.
  uint32_t noise = 12345;

  void ResetState() {
    plugged = true;
    open = false;
    failConfiguration = false;
    std::memset(registers, 0, sizeof registers);
    std::memset(writes, 0, sizeof writes);
    // The chip ID in register 17 is the only nonzero register after a reset.
    registers[17] = kChipId;
    refused = frames = windows = shortReads = failReads = failRegisterReads = 0;
    finger.clear();
    pending.clear();
    pendingAt = 0;
    noise = 12345;
  }

  // Linear congruential step; bits 16 and up taken modulo 5 give an offset from -2 to 2 per pixel.
  int Noise() {
    noise = noise * 1103515245u + 12345u;
    return static_cast<int>((noise >> 16) % 5) - 2;
  }

  // The grey of one pixel at the current exposure, level and gain.
  double EmptyGrey() const {
    // Level (register 7) and gain (register 12) are clamped into the table, so a zero register
    // acts as level 1 and gain 11. Example: exposure register 6 = 45 at level 1, gain 11 gives 120
    // + 120 * 23 / 47 ≈ 178.7. Exposures outside the bounds extrapolate past 120 or 240 and are
    // clamped only in Pixel.
    const int level = std::clamp<int>(registers[7], 1, 4);
    const int gain = std::clamp<int>(registers[12], 11, 15);
    const int* bounds = kExposureBounds[level - 1][gain - 11];
    return 120.0 + 120.0 * (registers[6] - bounds[0]) / (bounds[1] - bounds[0]);
  }

  uint8_t Pixel(int row, int column, double empty) {
    double grey = empty;
    // A ridge (finger 0) removes 80% of the empty grey: empty 200 gives 40, while finger 255
    // leaves 200. The max with 0 keeps a negative empty grey from brightening under a ridge.
    if (!finger.empty()) grey -= 0.8 * std::max(empty, 0.0) * (255 - finger[row * kWidth + column]) / 255.0;
    return static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(grey)) + Noise(), 0, 255));
  }

  // Replaces any unread bytes. Bounds are inclusive and clipped to the sensor, and rows are the
  // outer loop, so the bytes come row by row.
  void Fill(int firstRow, int firstColumn, int lastRow, int lastColumn) {
    const double empty = EmptyGrey();
    pending.clear();
    pendingAt = 0;
    for (int r = firstRow; r <= lastRow && r < kHeight; ++r)
      for (int c = firstColumn; c <= lastColumn && c < kWidth; ++c) pending.push_back(Pixel(r, c, empty));
  }

  uint8_t Status() const {
    // Reports 4 when a finger is placed, or when the threshold level in the upper nibble of
    // register 15 exceeds kNoiseLevel, so a high threshold reads as a finger even on an empty
    // sensor.
    const bool fingerSeen = !finger.empty() || (registers[15] >> 4) > kNoiseLevel;
    return fingerSeen ? 4 : 0;
  }

  void Write(int reg, int value) {
    registers[reg] = static_cast<uint8_t>(value);
    ++writes[reg];
    // Register 14 is read back as Status, and the stored value is zeroed.
    if (reg == 14) registers[14] = 0;  // cleared
    // A full frame fills 256 x 300 = 76,800 bytes, the two 38,400-byte bulk reads.
    if (reg == 8 && value == 2) {
      ++frames;
      Fill(0, 0, kHeight - 1, kWidth - 1);
    } else if (reg == 8 && value == 4) {
      ++windows;
      // First row from registers 0 (high) and 1 (low), first column from register 2, last row from
      // 3 and 4, and last column from 5.
      Fill(registers[0] << 8 | registers[1], registers[2], registers[3] << 8 | registers[4], registers[5]);
    }
  }
};

Chip& TheChip() {
  // Allocated once and never deleted, so calls made while the program exits still find it.
  static Chip* chip = [] {
    Chip* made = new Chip;
    made->ResetState();
    return made;
  }();
  return *chip;
}

}  // namespace

void Reset() {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  chip.ResetState();
}

void SetPlugged(bool plugged) {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  chip.plugged = plugged;
}

void PlaceFinger(const std::vector<uint8_t>& print) {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  // A print of any other size is ignored, and the previous finger stays.
  if (print.empty() || print.size() == static_cast<size_t>(kWidth) * kHeight) chip.finger = print;
}

std::vector<uint8_t> SamplePrint() {
  std::string error;
  fptools::GreyImage image =
      fptools::LoadImage(std::string(FP_SHARED_DATA) + "/fvc2002/DB1_B/101_1.tif", 500, &error);
  // When the image cannot be loaded, an empty vector is returned, which PlaceFinger treats as
  // lifting the finger.
  if (image.Empty()) return {};
  return fptools::FitToSize(image, kWidth, kHeight).pixels;
}

void ShortenBulkReads(int count) {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  chip.shortReads = count;
}

void FailBulkReads(int count) {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  chip.failReads = count;
}

void FailRegisterReads(int count) {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  chip.failRegisterReads = count;
}

void FailConfiguration(bool fail) {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  chip.failConfiguration = fail;
}

int Register(int index) {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  // -1 for an out-of-range index, a value no register byte can have.
  return index >= 0 && index < 256 ? chip.registers[index] : -1;
}

int RegisterWrites(int index) {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  return index >= 0 && index < 256 ? chip.writes[index] : 0;
}

int RefusedRequests() {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  return chip.refused;
}

int FramesRead() {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  return chip.frames;
}

int WindowsRead() {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  return chip.windows;
}

bool DeviceOpen() {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  return chip.open;
}

double EmptyGrey() {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  return chip.EmptyGrey();
}

namespace usb {

bool Plugged() {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  return chip.plugged;
}

bool Open() {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  // The open flag set here is what DeviceOpen reports.
  if (!chip.plugged) return false;
  chip.open = true;
  return true;
}

void Close() {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  chip.open = false;
}

int SetConfiguration(int configuration) {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  if (!chip.plugged) return kEnoDev;
  // Only configuration 1 is accepted.
  return chip.failConfiguration || configuration != 1 ? kEio : 0;
}

int ClaimInterface(int interface) {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  if (!chip.plugged) return kEnoDev;
  return interface == 0 ? 0 : kEio;
}

int ControlMessage(int requestType, int request, int value, int index, char* bytes, int size) {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  if (!chip.plugged) return kEnoDev;
  // A register read needs this request pair, index 0 and at least one byte. Pending injected
  // timeouts are used up before any register is read.
  if (requestType == kReadRequestType && request == kReadRequest && index == 0 && size >= 1 && bytes) {
    if (chip.failRegisterReads > 0) {
      --chip.failRegisterReads;
      return kEtimedout;
    }
    const int reg = value & 0xFF;
    bytes[0] = static_cast<char>(reg == 14 ? chip.Status() : chip.registers[reg]);
    return 1;
  }
  if (requestType == kWriteRequestType && request == kWriteRequest && index == 0 && size == 0) {
    // Register in the low byte of value, new value in the high byte: value 0x0208 writes 2 to
    // register 8 and starts a full frame.
    chip.Write(value & 0xFF, (value >> 8) & 0xFF);
    return 0;
  }
  // Every other request is counted as refused and answered with -32.
  ++chip.refused;
  return kEpipe;
}

int BulkRead(int endpoint, char* bytes, int size) {
  Chip& chip = TheChip();
  std::lock_guard hold(chip.lock);
  if (!chip.plugged) return kEnoDev;
  if (endpoint != kBulkEndpoint || size < 0 || !bytes) return kEpipe;
  if (chip.failReads > 0) {
    --chip.failReads;
    return kEio;
  }
  const size_t left = chip.pending.size() - chip.pendingAt;
  // With nothing pending, the read times out at once.
  if (left == 0) return kEtimedout;
  size_t count = std::min(left, static_cast<size_t>(size));
  if (chip.shortReads > 0) {
    --chip.shortReads;
    // Halves the amount: asking 38,400 with enough pending gives 19,200, and the rest stays for
    // the next read.
    count /= 2;
  }
  std::memcpy(bytes, chip.pending.data() + chip.pendingAt, count);
  chip.pendingAt += count;
  return static_cast<int>(count);
}

}  // namespace usb
}  // namespace mbf200sim
