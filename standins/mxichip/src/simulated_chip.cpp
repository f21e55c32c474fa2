// Stands in for the capacitive sensor chip and its USB bridge (see the header).
#include "mxichip/simulated_chip.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fpsynth/synth.h"
#include "mxi_bridge.h"

namespace mxichip {

namespace {

// Address of the settings table in LOAD_SETTINGS packets; the packet address minus this is the
// index into settings_.
constexpr uint16_t kSettingsBase = MXI_SETTINGS_ADDRESS;

// Bytes past the end of memory are dropped, so a write near the 1 KB end is cut short without an
// error.
void Put(std::vector<uint8_t>& memory, uint32_t address, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size() && address + i < memory.size(); ++i) memory[address + i] = bytes[i];
}

}  // namespace

SimulatedChip::SimulatedChip(ChipOptions options) : options_(std::move(options)) {
  // The identifier is stored shifted left by two: the default 37 reads as 148.
  regs_[0x0F] = static_cast<uint8_t>(options_.identifier << 2);
  regs_[0xF8] = options_.revision;
  regs_[0xF3] = options_.readerId;
  regs_[0xF7] = 230;
  // The window starts over the whole sensor at step 1.
  window_ = {0, options_.width - 1, 1, 0, options_.height - 1, 1};
  // The directory: six records, valid.
  memory_[1] = 6;
  memory_[5] = 0xEE;
  // Each entry pairs a record number with its address divided by 4, so the address fits in one
  // byte: 0x120 is stored as 72 and 0x260 as 152.
  const uint8_t entries[][2] = {{16, kLineDefects / 4},         {18, kPixelDefects / 4},
                                {20, kSettingsCalibration / 4}, {21, kRowOffsets / 4},
                                {22, kLatentTemplate / 4},      {23, kFactoryBlock / 4}};
  for (int i = 0; i < 6; ++i) {
    memory_[8 + 2 * i] = entries[i][0];
    memory_[9 + 2 * i] = entries[i][1];
  }
  // No stored line or pixel defects; a settings calibration that keeps the
  // default table; flat row offsets; no latent template; no factory block.
  Put(memory_, kLineDefects, {4, 0xA5, 0, 0});
  // The first byte of each record is its length and the second is 0xA5, the byte writeRecord also
  // sets.
  Put(memory_, kPixelDefects, {6, 0xA5, 0, 1, 0, 0});
  Put(memory_, kSettingsCalibration, {6, 0xA5, 0x87, 15, 161, 171});
  Put(memory_, kRowOffsets, {13, 0xA5, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

fptools::GreyImage SimulatedChip::syntheticPrint(uint64_t seed, int width, int height) {
  fpsynth::FingerOptions fo;
  fo.width = width;
  fo.height = height;
  // The same seed drives both the finger and its impression, so a seed always gives the same
  // print.
  const fpsynth::Finger finger = fpsynth::MakeFinger(seed, fo);
  fpsynth::ImpressionParams params;
  params.seed = seed;
  params.noise = 4;
  return fpsynth::MakeImpression(finger, params).image;
}

fptools::GreyImage SimulatedChip::samplePrint(const std::string& path, int width, int height) {
  std::string error;
  fptools::GreyImage image = fptools::LoadImage(path, 500, &error);
  if (image.Empty()) return image;
  // Enlarged until it covers the sensor, so that the print has no straight
  // edge across it.
  const double scale = std::max(static_cast<double>(width) / image.width, static_cast<double>(height) / image.height);
  if (scale > 1) image = fptools::Resample(image, static_cast<int>(std::ceil(500 * scale)));
  return fptools::FitToSize(image, width, height);
}

void SimulatedChip::placeFinger(const fptools::GreyImage& print) {
  std::lock_guard lock(m_);
  // Fitted to the sensor size so that Pixel can index the print by x and y directly.
  print_ = fptools::FitToSize(print, options_.width, options_.height);
}

void SimulatedChip::liftFinger() {
  std::lock_guard lock(m_);
  print_ = {};
}

void SimulatedChip::setOptimum(int second, int fourth) {
  std::lock_guard lock(m_);
  optSecond_ = second;
  optFourth_ = fourth;
}

void SimulatedChip::setResponse(double perFourth, double perSecond) {
  std::lock_guard lock(m_);
  perFourth_ = perFourth;
  perSecond_ = perSecond;
}

void SimulatedChip::garbleReplies(bool garble) {
  std::lock_guard lock(m_);
  garbleReplies_ = garble;
}

void SimulatedChip::injectRow(int row, int delta) {
  std::lock_guard lock(m_);
  rowDefects_[row] = delta;
}

void SimulatedChip::injectColumn(int column, int delta) {
  std::lock_guard lock(m_);
  columnDefects_[column] = delta;
}

void SimulatedChip::injectPixel(int x, int y, uint8_t value) {
  std::lock_guard lock(m_);
  pixelDefects_[{x, y}] = value;
}

void SimulatedChip::setRowOffset(int row, int offset) {
  std::lock_guard lock(m_);
  rowOffsets_[row] = offset;
}

void SimulatedChip::losePower() {
  std::lock_guard lock(m_);
  // Only register 0x0D is zeroed; every other register keeps its value.
  regs_[0x0D] = 0;
}

void SimulatedChip::holdFrames(bool hold) {
  std::lock_guard lock(m_);
  holdFrames_ = hold;
}

void SimulatedChip::holdWrites(bool hold) {
  std::lock_guard lock(m_);
  holdWrites_ = hold;
}

void SimulatedChip::raiseDeviceEvent() {
  std::lock_guard lock(m_);
  ++deviceEvents_;
}

int SimulatedChip::runningEventWaits() const {
  std::lock_guard lock(m_);
  return runningEventWaits_;
}

int SimulatedChip::runningWrites() const {
  std::lock_guard lock(m_);
  return runningWrites_;
}

std::vector<uint8_t> SimulatedChip::memory(uint32_t address, uint32_t length) const {
  std::lock_guard lock(m_);
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < length && address + i < memory_.size(); ++i) out.push_back(memory_[address + i]);
  return out;
}

void SimulatedChip::setMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(m_);
  Put(memory_, address, bytes);
}

void SimulatedChip::writeRecord(uint32_t address, std::vector<uint8_t> record) {
  // Byte 1 gets 0xA5, as in the default records; a record shorter than two bytes is written as
  // given.
  if (record.size() >= 2) record[1] = 0xA5;
  setMemory(address, record);
}

void SimulatedChip::failMemoryWrites(bool fail) {
  std::lock_guard lock(m_);
  failMemoryWrites_ = fail;
}

size_t SimulatedChip::packets(uint8_t opcode) const {
  std::lock_guard lock(m_);
  auto it = packets_.find(opcode);
  return it == packets_.end() ? 0 : it->second;
}

size_t SimulatedChip::frameStarts() const {
  std::lock_guard lock(m_);
  return frameStarts_;
}

std::vector<std::vector<uint8_t>> SimulatedChip::defectBlocks() const {
  std::lock_guard lock(m_);
  return defectBlocks_;
}

uint8_t SimulatedChip::reg(uint8_t r) const {
  std::lock_guard lock(m_);
  return regs_[r];
}

SimulatedChip::Window SimulatedChip::window() const {
  std::lock_guard lock(m_);
  return window_;
}

std::vector<uint8_t> SimulatedChip::frame() {
  std::lock_guard lock(m_);
  // Uses the selected second value (register 0, signed) and fourth value (low six bits of register
  // 7), as a started frame does, and advances the noise as a real frame would.
  return WindowImage(SignedSecond(regs_[0x00]), regs_[0x07] & 0x3F);
}

uint32_t SimulatedChip::Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                                uint32_t& bytes, const plat::CancelSignal& cancel) {
  // Zeroed first so that every failing path reports no bytes transferred.
  bytes = 0;
  switch (code) {
    case MXI_IOCTL_GET_DEVICE_DESCRIPTOR: {
      if (out.size() < 8) return plat::kErrorInsufficientBuffer;
      // Vendor, product and two fixed 16-bit words, copied in host byte order as 8 bytes.
      const uint16_t d[4] = {options_.vendor, options_.product, 0x0100, 0x0409};
      std::memcpy(out.data(), d, 8);
      bytes = 8;
      return plat::kErrorSuccess;
    }
    case MXI_IOCTL_GET_CHANNEL_ALIGN_RQST:
      bytes = static_cast<uint32_t>(std::min<size_t>(out.size(), 12));
      std::fill(out.begin(), out.begin() + bytes, 0);
      return plat::kErrorSuccess;
    case MXI_IOCTL_CANCEL_IO:
    case MXI_IOCTL_RESET_PIPE:
      // Needs at least four input bytes; nothing is cancelled or reset.
      return in.size() >= 4 ? plat::kErrorSuccess : plat::kErrorInvalidParameter;
    case MXI_IOCTL_GET_USB_DESCRIPTOR: {
      // in[0] must be 3 for a string descriptor; in[1] picks string 1 or 2, and any other index
      // gives an empty string. The descriptor is a length byte, type 3, then each character
      // followed by a zero byte ("Morrel" gives 14 bytes), cut to the size of out.
      if (in.size() < 4 || in[0] != 3) return plat::kErrorInvalidParameter;
      const std::string& text = in[1] == 1 ? options_.string1 : in[1] == 2 ? options_.string2 : std::string();
      std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
      for (char c : text) {
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(0);
      }
      bytes = static_cast<uint32_t>(std::min(out.size(), d.size()));
      std::memcpy(out.data(), d.data(), bytes);
      return plat::kErrorSuccess;
    }
    case MXI_IOCTL_WAIT_ON_DEVICE_EVENT: {
      // Ends with the next raised event, or when cancelled (closed, unplugged).
      std::unique_lock lock(m_);
      ++runningEventWaits_;
      while (deviceEvents_ == 0) {
        lock.unlock();
        const bool cancelled = cancel.WaitFor(5);
        lock.lock();
        if (cancelled) {
          --runningEventWaits_;
          return cancel.Reason();
        }
      }
      --deviceEvents_;
      --runningEventWaits_;
      bytes = static_cast<uint32_t>(std::min<size_t>(out.size(), 8));
      std::fill(out.begin(), out.begin() + bytes, 0);
      return plat::kErrorSuccess;
    }
    default:
      return plat::kErrorInvalidFunction;
  }
}

uint32_t SimulatedChip::Write(std::span<const uint8_t> in, uint32_t& bytes, const plat::CancelSignal& cancel) {
  bytes = 0;
  if (in.size() != 64) return plat::kErrorInvalidParameter;
  {
    std::unique_lock lock(m_);
    // A held write counts in runningWrites_ while it blocks, and ends only with the cancel reason;
    // its packet is never carried out.
    if (holdWrites_) {
      ++runningWrites_;
      lock.unlock();
      while (!cancel.WaitFor(1000)) {
      }
      lock.lock();
      --runningWrites_;
      return cancel.Reason();
    }
  }
  {
    // The packet is carried out under the lock, and only then are all 64 bytes reported written.
    std::lock_guard lock(m_);
    Command(in.data());
  }
  bytes = 64;
  return plat::kErrorSuccess;
}

uint32_t SimulatedChip::Read(std::span<uint8_t> out, uint32_t& bytes, const plat::CancelSignal& cancel) {
  bytes = 0;
  for (;;) {
    {
      std::lock_guard lock(m_);
      // Hands out up to out.size() queued bytes and leaves the rest for the next read; an empty
      // queue is polled every 2 ms until data comes or the read is cancelled.
      if (!replies_.empty()) {
        const size_t n = std::min(out.size(), replies_.size());
        std::copy_n(replies_.begin(), n, out.begin());
        replies_.erase(replies_.begin(), replies_.begin() + static_cast<long>(n));
        bytes = static_cast<uint32_t>(n);
        return plat::kErrorSuccess;
      }
    }
    if (cancel.WaitFor(2)) return cancel.Reason();
  }
}

void SimulatedChip::Queue(const uint8_t* data, size_t length) { replies_.insert(replies_.end(), data, data + length); }

// Bit 0x80 is the sign and the low six bits the magnitude: 0x85 means -5 and 0x05 means 5; bit
// 0x40 is ignored.
int SimulatedChip::SignedSecond(uint8_t reg0) const {
  const int magnitude = reg0 & 0x3F;
  return (reg0 & 0x80) ? -magnitude : magnitude;
}

void SimulatedChip::Command(const uint8_t* p) {
  const uint8_t op = p[0];
  // Opcode in byte 0, a big-endian address in bytes 2 and 3, and the payload length in byte 4,
  // capped at 58, with the payload from byte 5.
  const uint16_t address = static_cast<uint16_t>(p[2] << 8 | p[3]);
  const uint8_t length = std::min<uint8_t>(p[4], 58);
  const uint8_t* payload = p + 5;
  ++packets_[op];
  uint8_t reply[64] = {};
  // The reply echoes the opcode with bit 0x80 cleared; a garbled reply flips bit 0x40 instead, so
  // the host sees a wrong first byte.
  reply[0] = garbleReplies_ ? static_cast<uint8_t>(op ^ 0x40) : op & 0x7F;
  // Each start is counted even when frames are held. The data is padded with zeros to the
  // requested size, or else up to a multiple of 64: a 100-byte window becomes 128 bytes.
  auto startFrame = [&](bool mosaic, size_t bytes) {
    ++frameStarts_;
    if (holdFrames_) return;
    std::vector<uint8_t> data = mosaic ? Mosaic() : WindowImage(SignedSecond(regs_[0x00]), regs_[0x07] & 0x3F);
    data.resize(bytes ? bytes : (data.size() + 63) / 64 * 64, 0);
    Queue(data.data(), data.size());
  };
  switch (op) {
    case MXI_OP_READ_REGISTERS:
      // Each payload byte names a register, answered at reply[1 + i].
      for (int i = 0; i < length; ++i) reply[1 + i] = regs_[payload[i]];
      Queue(reply, 64);
      break;
    case MXI_OP_WRITE_REGISTERS:
      // Payload bytes come in register-value pairs, and an odd last byte is ignored. Writing a
      // start register starts a capture and stores no value.
      for (int i = 0; i + 1 < length; i += 2) {
        const uint8_t r = payload[i], v = payload[i + 1];
        if (r == MXI_REG_START_FRAME || r == MXI_REG_START_MOSAIC) {
          startFrame(r == MXI_REG_START_MOSAIC, 0);
          continue;
        }
        regs_[r] = v;
        // Selecting a setting loads its three registers from the table.
        if (r == 0xFB && v < 64) {
          regs_[0x00] = settings_[3 * v];
          regs_[0x07] = settings_[3 * v + 1];
          regs_[0x08] = settings_[3 * v + 2];
        }
      }
      break;
    case MXI_OP_READ_MEMORY:
      // Addresses past the end of memory read as 0.
      for (int i = 0; i < length && i < 63; ++i) reply[1 + i] = static_cast<size_t>(address + i) < memory_.size() ? memory_[address + i] : 0;
      Queue(reply, 64);
      break;
    case MXI_OP_WRITE_MEMORY:
      // Dropped writes are still accepted without error, so only a later read-back shows that
      // nothing changed.
      if (!failMemoryWrites_)
        for (int i = 0; i < length; ++i)
          if (static_cast<size_t>(address + i) < memory_.size()) memory_[address + i] = payload[i];
      break;
    case MXI_OP_LOAD_SETTINGS:
      for (int i = 0; i < length; ++i) {
        // Offset into the settings table; bytes outside the table are skipped.
        const int at = address - kSettingsBase + i;
        if (at >= 0 && at < static_cast<int>(settings_.size())) settings_[at] = payload[i];
      }
      break;
    case MXI_OP_SET_WINDOW:
      if (length >= 10) {
        // The x bounds take one byte each (payload bytes 1 and 3 are skipped), the y bounds are
        // little-endian 16-bit, and a step of 0 becomes 1.
        window_.x0 = payload[0];
        window_.x1 = payload[2];
        window_.xstep = std::max<int>(payload[4], 1);
        window_.y0 = payload[5] | payload[6] << 8;
        window_.y1 = payload[7] | payload[8] << 8;
        window_.ystep = std::max<int>(payload[9], 1);
        // A window wider than 255 columns ends at the last column.
        if (window_.x1 < window_.x0) window_.x1 += 256;
      }
      break;
    case MXI_OP_LOAD_DEFECTS:
      // Recorded only for defectBlocks(); the blocks do not change any pixel.
      defectBlocks_.emplace_back(payload, payload + length);
      break;
    case MXI_OP_START_IMAGE:
      // The address field is the number of 64-byte packets to deliver (1440 gives 92,160 bytes),
      // and a payload length of 1 asks for a mosaic.
      startFrame(length == 1, size_t{address} * 64);
      break;
    default:
      break;
  }
}

uint8_t SimulatedChip::Pixel(int x, int y, int second, int fourth) {
  // Brightness rises with the fourth value and falls with the second; the
  // contrast is best at the optimum and fades away from it.
  const double brightness = 128 + perFourth_ * (fourth - 34) - perSecond_ * (second - 30);
  const double ds = second - optSecond_, df = fourth - optFourth_;
  // Contrast is 1.0 at the optimum; 3 steps off in both values gives e^-1 ≈ 0.37, so 0.1 + 0.9 *
  // 0.37 ≈ 0.43, and it never drops below 0.1.
  const double contrast = 0.1 + 0.9 * std::exp(-(ds * ds + df * df) / 18.0);
  double v = brightness;
  // The print's distance from mid-grey 128 is scaled by the contrast and 0.9.
  if (!print_.Empty()) v += contrast * 0.9 * (print_.pixels[static_cast<size_t>(y) * print_.width + x] - 128);
  noise_ = noise_ * 1103515245u + 12345u;
  v += static_cast<int>((noise_ >> 16) % 5) - 2;
  if (auto it = rowOffsets_.find(y); it != rowOffsets_.end()) v += it->second;
  if (auto it = rowDefects_.find(y); it != rowDefects_.end()) v += it->second;
  if (auto it = columnDefects_.find(x); it != columnDefects_.end()) v += it->second;
  // A stuck pixel returns its fixed value and ignores the rest; the noise has already advanced, so
  // the later pixels are unchanged.
  if (auto it = pixelDefects_.find({x, y}); it != pixelDefects_.end()) return it->second;
  return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

std::vector<uint8_t> SimulatedChip::WindowImage(int second, int fourth) {
  std::vector<uint8_t> out;
  // Row by row, skipping by the steps and clipped to the sensor, so a window end beyond 255 stops
  // at the last column.
  for (int y = window_.y0; y <= window_.y1 && y < options_.height; y += window_.ystep)
    for (int x = window_.x0; x <= window_.x1 && x < options_.width; x += window_.xstep)
      out.push_back(Pixel(x, y, second, fourth));
  return out;
}

std::vector<uint8_t> SimulatedChip::Mosaic() {
  // One 32 x 32 tile per setting from the window's middle columns.
  std::vector<uint8_t> out;
  // 32 tiles of 32 x 32 give 32,768 bytes in table order. Each tile uses its own setting's values
  // and not the selected setting.
  for (int k = 0; k < 32; ++k) {
    const int second = SignedSecond(settings_[3 * k]), fourth = settings_[3 * k + 1] & 0x3F;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        out.push_back(Pixel(std::min(window_.x0 + 1 + x, options_.width - 1),
                            std::min(window_.y0 + y, options_.height - 1), second, fourth));
  }
  return out;
}

std::shared_ptr<SimulatedChip> plugChip(const std::string& path, ChipOptions options) {
  auto chip = std::make_shared<SimulatedChip>(std::move(options));
  // Returns null when the bus refuses the path.
  if (!plat::SimulatedBus::Plug(kStillImageClass, path, "Morrel MXI reader", "simulated capacitive sensor", chip))
    return nullptr;
  return chip;
}

}  // namespace mxichip
