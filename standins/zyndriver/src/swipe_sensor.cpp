// Stands in for the swipe sensor (see the header).
#include "zyndriver/swipe_sensor.h"

#include "zyndriver/anti_spoof.h"
#include "zyndriver/swipe_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zyndriver {

namespace {

// Command codes and the whole-message lengths the sensor expects.
enum : uint16_t { kReset = 1, kGetVersion = 2, kGetPrint = 3, kGetParam = 4, kSetParam = 5, kGetConfiguration = 6,
                  kDownloadPatch = 7, kGetRateData = 8, kIspRequest = 9, kLedStates = 12, kLedEvent = 13,
                  kAbortPrint = 14, kPeek = 18, kPoke = 19, kGetFingerState = 22 };

// Matches the size of parameters_; GetParam and SetParam refuse ids at or above it, and the
// accessors ignore them.
constexpr size_t kParameterCount = 122;
// Firmware 3.72, build 0 (no build letter).
const char kVersionText[] = "ZYN101 (simulated) ver 3.72";

// Little-endian; callers check the command's length before reading.
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The request length a command must have at least; 0 for commands the sensor refuses.
size_t requestLength(uint16_t code) {
  // Each length covers the last byte that answer reads. GetPrint reads up to byte 12 and Poke its
  // width at byte 14, hence 14 and 15.
  switch (code) {
    case kReset: case kGetConfiguration: case kGetRateData: case kAbortPrint: case kGetFingerState: return 6;
    case kGetVersion: case kIspRequest: return 7;
    case kGetParam: case kLedEvent: return 8;
    case kSetParam: case kDownloadPatch: return 10;
    case kPeek: return 11;
    case kGetPrint: return 14;
    case kPoke: return 15;
    case kLedStates: return 70;
    default: return 0;
  }
}

// Every reply has the 8-byte header. Rate data adds one byte per rate column, 34 in all, and the
// version text of 28 bytes with its terminator fits in 48 from offset 8.
size_t replyLength(uint16_t code) {
  switch (code) {
    case kGetVersion: return 48;
    case kGetParam: case kSetParam: return 10;
    case kGetConfiguration: return 38;
    case kGetRateData: return 8 + kRateColumns;
    case kPeek: return 12;
    case kGetFingerState: return 11;
    default: return 8;
  }
}

}  // namespace

// Rings around a centre at half the width and 45% of the height, squeezed by 1.2 across. A ring
// comes about every 10 pixels of radius (2π * 1.6), bent by a slow sine along x, and pixels stay
// within 40..220.
GreyImage syntheticPrint(int width, int height) {
  GreyImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * static_cast<size_t>(height))};
  const double cx = width / 2.0, cy = height * 0.45;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double r = std::hypot((x - cx) * 1.2, y - cy);
      const double ridge = 0.5 + 0.5 * std::sin(r / 1.6 + 0.15 * std::sin(x / 23.0));
      image.pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
          static_cast<uint8_t>(40 + 180 * ridge);
    }
  return image;
}

uint8_t rateValue(size_t column, bool finger) {
  if (!finger) return 128;
  // With a finger, columns 0..9 read 200..209 and columns 10..25 read 90 down to 75.
  return column < kFingerEdgeColumn ? static_cast<uint8_t>(200 + column) : static_cast<uint8_t>(100 - column);
}

namespace {

// Markers 0x01, 0xFE (never the restart pattern 0x01 0x01 0x02), a time stamp
// that advances 28 ticks a line, and the gain and offset columns; the image
// and rate columns are the caller's.
uint8_t* startLine(std::vector<uint8_t>& out, uint32_t i) {
  uint8_t* line = out.data() + static_cast<size_t>(i) * kLineBytes;
  line[0] = 0x01;
  line[1] = 0xFE;
  const auto stamp = static_cast<uint16_t>(i * 28u);
  line[2] = static_cast<uint8_t>(stamp);
  line[3] = static_cast<uint8_t>(stamp >> 8);
  uint8_t* columns = line + 4;
  columns[0] = columns[1] = 128;
  columns[268] = 40;
  columns[269] = 42;
  columns[270] = 128;
  columns[271] = 0;
  return columns;
}

}  // namespace

std::vector<uint8_t> printLines(const GreyImage& image, uint32_t lineCount, double rowsPerLine, bool finger) {
  std::vector<uint8_t> out(static_cast<size_t>(lineCount) * kLineBytes, 0);
  for (uint32_t i = 0; i < lineCount; ++i) {
    uint8_t* columns = startLine(out, i);
    if (image.width > 0 && image.height > 0) {
      const int row = std::min(image.height - 1, static_cast<int>(i * rowsPerLine));
      for (size_t c = 0; c < kImageColumns; ++c) {
        // Nearest-column resampling: a 256-wide image gives column 100 the pixel at x = 106.
        const size_t x = c * static_cast<size_t>(image.width) / kImageColumns;
        columns[kImageFirstColumn + c] = image.pixels[static_cast<size_t>(row) * static_cast<size_t>(image.width) + x];
      }
    }
    for (size_t c = 0; c < kRateColumns; ++c) columns[kRateFirstColumn + c] = rateValue(c, finger);
  }
  return out;
}

std::vector<uint8_t> printLines(const RecordedSwipe& swipe, uint32_t lineCount) {
  std::vector<uint8_t> out(static_cast<size_t>(lineCount) * kLineBytes, 0);
  for (uint32_t i = 0; i < lineCount; ++i) {
    uint8_t* columns = startLine(out, i);
    // setSwipe drops a record shorter than its line count, so these copies stay in bounds.
    if (i < swipe.lines) {
      std::copy_n(swipe.image.begin() + static_cast<long>(i * kImageColumns), kImageColumns, columns + kImageFirstColumn);
      std::copy_n(swipe.rates.begin() + static_cast<long>(i * kRateColumns), kRateColumns, columns + kRateFirstColumn);
    } else {
      std::fill_n(columns + kImageFirstColumn, kImageColumns, uint8_t{255});
      for (size_t c = 0; c < kRateColumns; ++c) columns[kRateFirstColumn + c] = rateValue(c, false);
    }
  }
  return out;
}

// Treats all the data as one final part: whole blocks first, then the leftover words.
void scrambleLineData(std::span<uint8_t> data, uint32_t seed) { LineScrambler(seed).apply(data, true); }

LineScrambler::LineScrambler(uint32_t seed) {
  // XOR-folds the four seed bytes into one byte s and spreads it as s | s << 7: seed 0x00000105
  // gives s 0x04 and key 0x0204.
  const auto s = static_cast<uint16_t>((seed ^ (seed >> 8) ^ (seed >> 16) ^ (seed >> 24)) & 0xFF);
  key_ = static_cast<uint16_t>(s | (s << 7));
}

// Works on little-endian 16-bit words in blocks of 8, 16 bytes. Each block's key comes from the
// previous block's output, so parts must go through one object in order. A trailing odd byte is
// never changed.
void LineScrambler::apply(std::span<uint8_t> data, bool last) {
  uint16_t& key = key_;
  const size_t words = data.size() / 2;
  auto get = [&](size_t i) { return static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)); };
  auto set = [&](size_t i, uint16_t v) {
    data[2 * i] = static_cast<uint8_t>(v);
    data[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  };
  size_t at = 0;
  for (; at + 8 <= words; at += 8) {
    uint16_t p[8];
    for (size_t k = 0; k < 8; ++k) p[k] = get(at + k);
    // The inverse of the host's block transform: the host computes p from w.
    uint16_t w[8];
    w[0] = p[0] ^ p[1] ^ p[5] ^ p[6] ^ p[7];
    w[1] = p[0] ^ p[1] ^ p[3] ^ p[4] ^ p[6];
    w[2] = static_cast<uint16_t>(p[2] ^ w[0] ^ key);
    w[3] = static_cast<uint16_t>(p[0] ^ p[3] ^ p[4] ^ p[6] ^ key);
    w[4] = p[0] ^ p[2] ^ p[4] ^ w[0];
    w[5] = p[3] ^ p[4] ^ w[0];
    w[6] = static_cast<uint16_t>(p[0] ^ w[0] ^ key);
    w[7] = static_cast<uint16_t>(p[7] ^ w[1] ^ key);
    for (size_t k = 0; k < 8; ++k) set(at + k, w[k]);
    // The next key comes from the scrambled words, as the host sees them.
    key = static_cast<uint16_t>((w[3] >> 3) ^ (w[1] >> 5) ^ ((((w[5] << 3) ^ w[4]) << 4)));
  }
  // The words after the last whole block end the print.
  if (last)
    for (; at < words; ++at) set(at, static_cast<uint16_t>(get(at) ^ key));
}

// Starts as a ZYN131 with a synthetic 256 x 360 print. Every parameter not set here is 0, and
// parameter 17 at 8 or more selects the ZYN201 paths in sendPrint.
SimulatedSwipeSensor::SimulatedSwipeSensor(std::shared_ptr<SimulatedDriver> driver)
    : driver_(std::move(driver)), image_(syntheticPrint(256, 360)) {
  parameters_[17] = 4;   // sensorID: ZYN131
  parameters_[42] = 4000;
  parameters_[46] = 2;   // chip type BC
  parameters_[60] = 1;
  parameters_[74] = 128;
  parameters_[84] = 4;
  parameters_[85] = 8;
}

// The hook holds only a weak pointer, so the driver never keeps the sensor alive and writes after
// it is gone are dropped. Only writes to pipes 0 and 1 count as commands.
std::shared_ptr<SimulatedSwipeSensor> SimulatedSwipeSensor::attach(std::shared_ptr<SimulatedDriver> driver) {
  auto sensor = std::make_shared<SimulatedSwipeSensor>(driver);
  std::weak_ptr<SimulatedSwipeSensor> weak = sensor;
  driver->onWrite([weak](uint32_t pipe, const std::vector<uint8_t>& data) {
    if (auto alive = weak.lock(); alive && (pipe == 0 || pipe == 1)) alive->onCommand(data);
  });
  return sensor;
}

void SimulatedSwipeSensor::setImage(GreyImage image) {
  std::lock_guard lock(m_);
  image_ = std::move(image);
}
void SimulatedSwipeSensor::setSwipe(RecordedSwipe swipe) {
  std::lock_guard lock(m_);
  if (swipe.image.size() < size_t{swipe.lines} * kImageColumns || swipe.rates.size() < size_t{swipe.lines} * kRateColumns)
    swipe.lines = 0;  // a record shorter than its line count is no swipe
  swipe_ = std::move(swipe);
}
void SimulatedSwipeSensor::setSwipeSpeed(double rowsPerLine) {
  std::lock_guard lock(m_);
  rowsPerLine_ = rowsPerLine;
}
void SimulatedSwipeSensor::setFinger(bool on) {
  std::lock_guard lock(m_);
  finger_ = on;
}
void SimulatedSwipeSensor::setBusy(int commands) {
  std::lock_guard lock(m_);
  busy_ = commands;
}
void SimulatedSwipeSensor::refusePrintOptions(int requests) {
  std::lock_guard lock(m_);
  refusePrints_ = requests;
}
void SimulatedSwipeSensor::refuseParameterReads(uint16_t id, int reads) {
  std::lock_guard lock(m_);
  refusedParameter_ = id;
  refusedReads_ = reads;
}
int16_t SimulatedSwipeSensor::parameter(uint16_t id) const {
  std::lock_guard lock(m_);
  return id < kParameterCount ? parameters_[id] : 0;
}
void SimulatedSwipeSensor::setParameter(uint16_t id, int16_t value) {
  std::lock_guard lock(m_);
  if (id < kParameterCount) parameters_[id] = value;
}
void SimulatedSwipeSensor::setNavScript(std::shared_ptr<NavSwipeScript> script) {
  std::lock_guard lock(m_);
  navScript_ = std::move(script);
}
void SimulatedSwipeSensor::setSwipeScript(const SwipeScript& script) {
  std::lock_guard lock(m_);
  script_ = std::make_shared<SwipeScript>(script);
}
void SimulatedSwipeSensor::setAntiSpoof(const AntiSpoofScript& script) {
  std::lock_guard lock(m_);
  antiSpoof_ = std::make_shared<AntiSpoofScript>(script);
}
void SimulatedSwipeSensor::setLinesAfterAbort(uint32_t lines) {
  std::lock_guard lock(m_);
  linesAfterAbort_ = lines;
}

uint8_t SimulatedSwipeSensor::memory(uint32_t address) const {
  std::lock_guard lock(m_);
  auto it = memory_.find(address);
  return it == memory_.end() ? 0 : it->second;
}
uint32_t SimulatedSwipeSensor::lastSeed() const {
  std::lock_guard lock(m_);
  return lastSeed_;
}

namespace {
// A stream is made and read 64 lines at a time; each part holds whole scrambling blocks.
constexpr uint32_t kStreamPartLines = 64;
static_assert(kStreamPartLines * kLineBytes % 16 == 0);
}  // namespace

// Runs on the driver's firmware thread. answer runs under the sensor lock, and the reply is queued
// after that lock is released.
void SimulatedSwipeSensor::onCommand(const std::vector<uint8_t>& command) {
  PrintOrder print;
  std::vector<uint8_t> reply;
  {
    std::lock_guard lock(m_);
    reply = answer(command, print);
  }
  // As a sensor does, it answers a print request at once and sends the lines after.
  driver_->queueRead(kReplyPipe, std::move(reply));
  if (print.lines) sendPrint(print);
}

void SimulatedSwipeSensor::sendPrint(const PrintOrder& order) {
  std::unique_lock lock(m_);
  // A fixed print is capped at kMaxPrintLines; only a ZYN201 with parameter 88 set that asks for
  // more streams instead.
  const uint32_t lines = std::min(order.lines, kMaxPrintLines);
  std::vector<uint8_t> print;
  // The line-status option uses the nav script only when one is set; otherwise it falls through to
  // an ordinary print.
  if (order.lineStatus && navScript_) {
    print = navScript_->next(lines);
  } else if (parameters_[17] >= 8 && parameters_[88] != 0 && order.lines > kMaxPrintLines) {
    // A ZYN201 asked for more lines than a print holds, with streaming on,
    // streams: the lines are made as the host reads them.
    auto stream = std::make_shared<LineStream>(image_, script_ ? *script_ : SwipeScript{}, rowsPerLine_, order.lines);
    // Each stream has its own scrambler, so the key carries from part to part. Every 64-line part
    // holds whole blocks, and the leftover words are scrambled only with the final part.
    auto scrambler = order.scrambled ? std::make_shared<LineScrambler>(order.seed) : nullptr;
    // The source captures only the stream and the scrambler, so it runs later under the driver's
    // lock without the sensor lock.
    lock.unlock();
    driver_->queueSource(kPrintPipe, [stream, scrambler] {
      std::vector<uint8_t> part = stream->next(kStreamPartLines);
      if (scrambler) scrambler->apply(part, stream->done());
      return part;
    });
    return;
  } else {
    // A recorded swipe takes precedence over the image, and swipe speed and finger then have no
    // effect on the lines.
    print = swipe_.lines ? printLines(swipe_, lines) : printLines(image_, lines, rowsPerLine_, finger_);
    // Anti-spoof applies only to a ZYN201's fixed prints. On a calibration read it writes memory_,
    // so it runs before the lock is released.
    if (parameters_[17] >= 8 && order.lines <= kMaxPrintLines)
      applyAntiSpoof(print, memory_, parameters_, order.calibrationRead, antiSpoof_ ? *antiSpoof_ : AntiSpoofScript{});
  }
  lock.unlock();
  // Scrambling runs outside the lock, over the whole print as one final part.
  if (order.scrambled) scrambleLineData(print, order.seed);
  driver_->queueRead(kPrintPipe, std::move(print));
}

std::vector<uint8_t> SimulatedSwipeSensor::answer(const std::vector<uint8_t>& command, PrintOrder& print) {
  // Too short for a header: a short-command reply with what sequence bytes there are.
  if (command.size() < 6) {
    std::vector<uint8_t> reply(8, 0);
    std::copy_n(command.begin(), std::min<size_t>(command.size(), 4), reply.begin());
    put16(reply, 6, kReplyShortCommand);
    return reply;
  }
  const uint16_t code = u16(command, 4);
  // An unknown code still gets an 8-byte reply, carrying the bad-command status.
  std::vector<uint8_t> reply(replyLength(code), 0);
  std::copy_n(command.begin(), 4, reply.begin());
  put16(reply, 4, code);
  auto status = [&](uint16_t s) {
    put16(reply, 6, s);
    return reply;
  };
  const size_t needed = requestLength(code);
  // Bad and short commands are answered before the busy check, so they do not use up a busy count.
  if (needed == 0) return status(kReplyBadCommand);
  if (command.size() < needed) return status(kReplyShortCommand);
  if (busy_ > 0) {
    --busy_;
    return status(kReplyBusy);
  }
  switch (code) {
    case kGetVersion:
      // The terminator is copied too; the rest of the 48-byte reply stays zero.
      std::memcpy(reply.data() + 8, kVersionText, sizeof kVersionText);
      break;
    case kGetPrint: {
      // A negative count refuses every request without counting down. A refused request leaves
      // lastSeed_ and the print order unset.
      if (refusePrints_ != 0) {
        if (refusePrints_ > 0) --refusePrints_;
        return status(kReplyOptionRefused);
      }
      // The line count is bytes 6..7 and the seed is bytes 0..3. Byte 12 equal to 1 asks for line
      // status, byte 9 equal to 0 marks a calibration read, and a non-zero byte 11 asks for
      // scrambling.
      const uint32_t requested = u16(command, 6);
      if (requested == 0) return status(kReplyBadValue);
      lastSeed_ = u32(command, 0);
      print = {requested, command[12] == 1, command[9] == 0, command[11] != 0, lastSeed_};
      break;
    }
    case kGetParam:
    case kSetParam: {
      const uint16_t id = u16(command, 6);
      if (id >= kParameterCount) return status(kReplyBadParameter);
      // refusedReads_ starts at 0, so no read is refused until refuseParameterReads is called, and
      // only GetParam of that id is refused.
      if (code == kGetParam && id == refusedParameter_ && refusedReads_ > 0) {
        --refusedReads_;
        return status(kReplyBadParameter);
      }
      // SetParam stores the value and echoes it back at offset 8, as GetParam does.
      if (code == kSetParam) parameters_[id] = static_cast<int16_t>(u16(command, 8));
      put16(reply, 8, static_cast<uint16_t>(parameters_[id]));
      break;
    }
    case kGetConfiguration:
      put16(reply, 34, 1234);  // serial number
      break;
    case kDownloadPatch: {
      const uint16_t count = u16(command, 8);
      // A chunk needs a count of 1..500 and count bytes after the 10-byte header. A 510-byte
      // command with count 0 (10 + 500) is the patch start.
      const bool patchStart = count == 0 && command.size() == 510;
      if (!patchStart && (count < 1 || count > 500)) return status(kReplyBadValue);
      if (!patchStart && command.size() < 10u + count) return status(kReplyShortCommand);
      break;
    }
    case kGetRateData:
      for (size_t c = 0; c < kRateColumns; ++c) reply[8 + c] = rateValue(c, finger_);
      break;
    case kAbortPrint:
      // Drops every queued part of the print pipe, a stream's source included, then queues
      // linesAfterAbort_ lines of 0x80 as if still on their way.
      driver_->clearReads(kPrintPipe);
      if (linesAfterAbort_) driver_->queueRead(kPrintPipe, std::vector<uint8_t>(linesAfterAbort_ * kLineBytes, 0x80));
      break;
    case kPeek:
    case kPoke: {
      // The address is bytes 6..9, and the width (1 to 4) is byte 10 for Peek and byte 14 for
      // Poke. Poke width 2 with value 0x1234 stores 0x34 at the address and 0x12 at the next.
      const uint32_t address = u32(command, 6);
      const uint8_t width = command[code == kPeek ? 10 : 14];
      if (width < 1 || width > 4) return status(kReplyBadValue);
      if (code == kPoke) {
        const uint32_t value = u32(command, 10);
        for (uint8_t i = 0; i < width; ++i) memory_[address + i] = static_cast<uint8_t>(value >> (8 * i));
      } else {
        uint32_t value = 0;
        // operator[] adds a zero entry for an unwritten address, so it still reads 0.
        for (uint8_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(memory_[address + i]) << (8 * i);
        put32(reply, 8, value);
      }
      break;
    }
    case kGetFingerState:
      // Byte 10 reads 2 with a finger and 0 without.
      reply[10] = finger_ ? 2 : 0;
      break;
    default:  // Reset, IspRequest, LedStates, LedEvent
      break;
  }
  return status(kReplyOk);
}

}  // namespace zyndriver
