// The simulated swipe sensor through the real transport and the simulated bus:
// command framing, print lines and their scrambling.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstring>

#include "zynusb.h"
#include "zyndriver/swipe_sensor.h"
#include "zyndriver/swipe_stream.h"

namespace {

using zyndriver::kLineBytes;

// Builds a frame as the sensor takes it: a 4-byte sequence number in host byte order, a 2-byte
// code, then the rest. On a little-endian host, message(11, 1, {}) is the six bytes 0B 00 00 00 01
// 00.
std::vector<uint8_t> message(uint32_t sequence, uint16_t code, const std::vector<uint8_t>& rest) {
  std::vector<uint8_t> m(6 + rest.size());
  std::memcpy(m.data(), &sequence, 4);
  std::memcpy(m.data() + 4, &code, 2);
  std::copy(rest.begin(), rest.end(), m.begin() + 6);
  return m;
}
// Little-endian helpers that do not depend on the host's byte order; le16(0x0105) is {0x05, 0x01}.
std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The host's descrambling of line data, written from its rules.
void descramble(std::vector<uint8_t>& data, uint32_t seed) {
  // The seed's four bytes are folded into one by XOR and spread into a 16-bit key. For seed
  // 0x12345678: 0x78^0x56^0x34^0x12 = 0x08, and 0x08 | 0x08<<7 = 0x0408. Seeds 0 and 0xFFFFFFFF
  // both fold to 0, which gives key 0.
  const uint8_t s = static_cast<uint8_t>(seed ^ (seed >> 8) ^ (seed >> 16) ^ (seed >> 24));
  uint16_t key = static_cast<uint16_t>(s | (s << 7));
  // Only whole 16-bit words are changed: an odd last byte is left as it is, and data shorter than
  // 2 bytes comes back unchanged.
  const size_t n = data.size() / 2;
  if (n == 0) return;
  std::vector<uint16_t> w(n);
  std::memcpy(w.data(), data.data(), n * 2);
  size_t at = 0;
  // The data is taken in blocks of 8 words (16 bytes). Each output word XORs several of the
  // block's incoming words, some of them together with the key.
  for (; at + 8 <= n; at += 8) {
    const uint16_t* b = &w[at];
    const uint16_t o[8] = {static_cast<uint16_t>(b[0] ^ b[6] ^ key), static_cast<uint16_t>(b[1] ^ b[3] ^ key),
                           static_cast<uint16_t>(b[0] ^ b[2] ^ key), static_cast<uint16_t>(b[2] ^ b[4] ^ b[5] ^ b[6]),
                           static_cast<uint16_t>(b[0] ^ b[2] ^ b[4] ^ b[6]), static_cast<uint16_t>(b[5] ^ b[7] ^ key),
                           static_cast<uint16_t>(b[3] ^ b[5] ^ b[6]), static_cast<uint16_t>(b[1] ^ b[7] ^ key)};
    key = static_cast<uint16_t>((b[3] >> 3) ^ (b[1] >> 5) ^ ((((b[5] << 3) ^ b[4]) << 4)));
    std::memcpy(&w[at], o, sizeof o);
  }
  // The words after the last whole block are only XORed with the chained key. For 20 bytes, one
  // block is mixed and the last 2 words are XORed.
  for (; at < n; ++at) w[at] ^= key;
  std::memcpy(data.data(), w.data(), n * 2);
}

// Each test plugs a sensor at a path named after itself and attaches the swipe-sensor model to its
// driver. It then connects a device object to that path.
class SwipeSensor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zynCommInitializeLibrary(), 1);
    path_ = std::string("\\\\?\\zynsim#sensor_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    driver_ = zyndriver::plugSensor(path_, "Ostrel Sensor");
    ASSERT_TRUE(driver_);
    sensor_ = zyndriver::SimulatedSwipeSensor::attach(driver_);
    device_ = zynCommNewDevice(nullptr);
    ASSERT_EQ(zynCommConnectDevice(device_, path_.c_str()), 1);
  }
  void TearDown() override {
    zynCommDeleteDevice(device_);
    plat::SimulatedBus::Unplug(path_);
    zynCommCleanupLibrary();
  }

  // Sends a command on pipe 1 and reads a reply of `replyLength` bytes from pipe 1.
  std::vector<uint8_t> exchange(const std::vector<uint8_t>& command, uint32_t replyLength) {
    // A reply that comes back short is resized to the bytes actually received, so a missing part
    // shows up as a size mismatch in the tests.
    EXPECT_EQ(zynCommBulkWrite(device_, 0, 1, 0, command.data(), static_cast<uint32_t>(command.size()), nullptr), 1);
    std::vector<uint8_t> reply(replyLength);
    uint32_t bytes = 0;
    EXPECT_EQ(zynCommBulkRead(device_, 0, 1, 2, reply.data(), replyLength, &bytes, nullptr), 1);
    reply.resize(bytes);
    return reply;
  }

  std::string path_;
  std::shared_ptr<zyndriver::SimulatedDriver> driver_;
  std::shared_ptr<zyndriver::SimulatedSwipeSensor> sensor_;
  zynCommDevice* device_ = nullptr;
};

// The status is the little-endian word at bytes 6 and 7, after the sequence number and the code. A
// reply shorter than 8 bytes gives 0xFFFF, so it cannot pass for status 0.
uint16_t statusOf(const std::vector<uint8_t>& reply) { return reply.size() >= 8 ? reply[6] | (reply[7] << 8) : 0xFFFF; }

TEST_F(SwipeSensor, EveryCommandIsFramedAndAnswered) {
  struct Case {
    const char* name;
    std::vector<uint8_t> command;
    uint32_t replyLength;
    uint16_t status;
  };
  // The table pairs status 2 with messages cut short, 1 with codes the sensor does not answer, 3
  // with a parameter past the cache, and 4 with a patch of 501 bytes or a peek of width 5. The
  // "header cut short" message has 5 bytes, fewer than the 6-byte header, yet its sequence number
  // is still echoed.
  const Case cases[] = {
      {"Reset", message(11, 1, {}), 8, 0},
      {"GetVersion", message(12, 2, {0}), 48, 0},
      {"GetParam sensorID", message(13, 4, le16(17)), 10, 0},
      {"SetParam", message(14, 5, cat({le16(90), le16(133)})), 10, 0},
      {"GetParam beyond the cache", message(15, 4, le16(122)), 10, 3},
      {"GetConfiguration", message(16, 6, {}), 38, 0},
      {"DownloadPatch of 3 bytes", message(17, 7, cat({le16(0x100), le16(3), {1, 2, 3}})), 8, 0},
      {"DownloadPatch of 501 bytes", message(18, 7, cat({le16(0x100), le16(501)})), 8, 4},
      {"DownloadPatch cut short", message(19, 7, cat({le16(0x100), le16(9), {1}})), 8, 2},
      {"patch start", message(20, 7, cat({le16(0x200), le16(0), std::vector<uint8_t>(500, 0)})), 8, 0},
      {"GetRateData", message(21, 8, {}), 34, 0},
      {"IspRequest", message(22, 9, {0x55}), 8, 0},
      {"LedStates", message(23, 12, std::vector<uint8_t>(64, 0)), 8, 0},
      {"LedStates cut short", message(24, 12, std::vector<uint8_t>(20, 0)), 8, 2},
      {"LedEvent", message(25, 13, {1, 2}), 8, 0},
      {"AbortPrint", message(26, 14, {}), 8, 0},
      {"Poke", message(27, 19, cat({le32(0xFF9006), le32(0xA1B2), {2}})), 8, 0},
      {"Peek", message(28, 18, cat({le32(0xFF9006), {2}})), 12, 0},
      {"Peek of width 5", message(29, 18, cat({le32(0xFF9006), {5}})), 12, 4},
      {"sensorGetFingerState", message(30, 22, {}), 11, 0},
      {"Unknown", message(31, 0, {}), 8, 1},
      {"ProgramFlash (clients only)", message(32, 10, {}), 8, 1},
      {"Spare2", message(33, 15, {}), 8, 1},
      {"code 23", message(34, 23, {}), 8, 1},
      {"header cut short", {35, 0, 0, 0, 1}, 8, 2},
  };
  for (const Case& c : cases) {
    const auto reply = exchange(c.command, c.replyLength);
    ASSERT_EQ(reply.size(), c.replyLength) << c.name;
    EXPECT_TRUE(std::equal(reply.begin(), reply.begin() + 4, c.command.begin())) << c.name << ": sequence echoed";
    EXPECT_EQ(statusOf(reply), c.status) << c.name;
  }
  // The checks below depend on the table having run first. They read back the version text at
  // offset 8, the value 133 that SetParam wrote to parameter 90, and the value 0xA1B2 that Poke
  // wrote.
  EXPECT_STREQ(reinterpret_cast<const char*>(exchange(message(40, 2, {0}), 48).data() + 8), "ZYN101 (simulated) ver 3.72");
  EXPECT_EQ(exchange(message(41, 4, le16(17)), 10)[8], 4) << "sensorID of a ZYN131";
  EXPECT_EQ(exchange(message(42, 4, le16(90)), 10)[8], 133) << "the value SetParam wrote";
  const auto peek = exchange(message(43, 18, cat({le32(0xFF9006), {2}})), 12);
  EXPECT_EQ(peek[8] | (peek[9] << 8), 0xA1B2) << "the value Poke wrote";
  sensor_->setFinger(true);
  EXPECT_EQ(exchange(message(44, 22, {}), 11)[10], 2) << "finger on";
  // setBusy(1) makes only the next command answer status 5, and the one after it answers 0.
  sensor_->setBusy(1);
  EXPECT_EQ(statusOf(exchange(message(45, 1, {}), 8)), 5) << "busy";
  EXPECT_EQ(statusOf(exchange(message(46, 1, {}), 8)), 0) << "no longer busy";
}

// The sizes cover empty data, a lone byte, one word, less than a block, one block exactly, a block
// with leftover words or bytes, and three 292-byte lines. Change is only required from 16 bytes:
// below that only the key is applied, and seeds 0 and 0xFFFFFFFF give key 0.
TEST(LineScrambling, KnownKeyAndRoundTrips) {
  // Seed bytes 0x78 0x56 0x34 0x12 give the key 0x0408: a lone word is XORed with it.
  std::vector<uint8_t> word = {0, 0};
  zyndriver::scrambleLineData(word, 0x12345678);
  EXPECT_EQ(word, (std::vector<uint8_t>{0x08, 0x04}));
  for (size_t size : {0u, 1u, 2u, 15u, 16u, 20u, 21u, 292u * 3u}) {
    std::vector<uint8_t> plain(size);
    // A pattern that is not constant, so the mixing within a block changes the bytes.
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 37 + 5);
    for (uint32_t seed : {0u, 0x12345678u, 0xFFFFFFFFu}) {
      auto data = plain;
      zyndriver::scrambleLineData(data, seed);
      if (size >= 16) {
        EXPECT_NE(data, plain) << size;
      }
      descramble(data, seed);
      EXPECT_EQ(data, plain) << "size " << size << " seed " << seed;
    }
  }
}

// A grey image is read from a TIF file and swiped at half speed, which makes about two lines for
// each image row. Each line must start with two marker bytes that are 0x01 or 0xFE. Every 17th
// column is checked against the scaled pixel at offset 4 plus kImageFirstColumn.
TEST_F(SwipeSensor, PrintLinesArriveWholeInOrderAndDescramble) {
  const cv::Mat tif = cv::imread(FP_SHARED_DATA "/fvc2002/DB3_B/101_1.tif", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(tif.empty());
  zyndriver::GreyImage image{tif.cols, tif.rows, std::vector<uint8_t>(tif.datastart, tif.dataend)};
  sensor_->setImage(image);
  sensor_->setSwipeSpeed(0.5);
  struct Case { const char* name; uint8_t key; uint32_t lines; };
  const Case cases[] = {{"scrambled", 7, 200}, {"plain", 0, 37}};
  // The sequence number is the descrambling seed and goes up for each case. The scrambled print
  // and the key-0 print therefore get different seeds.
  uint32_t sequence = 0x12345678;
  for (const Case& c : cases) {
    // GetPrint: lines, trigger, calibration, test pattern, key, line status, 1.
    const auto reply = exchange(message(sequence, 3, cat({le16(static_cast<uint16_t>(c.lines)), {1, 1, 0, c.key, 0, 1}})), 8);
    ASSERT_EQ(statusOf(reply), 0) << c.name;
    uint32_t seed = 0;
    std::memcpy(&seed, reply.data(), 4);
    EXPECT_EQ(seed, sequence++);

    // Read in pieces, as a streaming read would.
    std::vector<uint8_t> lines(c.lines * kLineBytes);
    size_t filled = 0;
    while (filled < lines.size()) {
      uint32_t bytes = 0;
      // Pieces are at most 5000 bytes, so a read need not end on a line boundary.
      const auto want = static_cast<uint32_t>(std::min<size_t>(5000, lines.size() - filled));
      ASSERT_EQ(zynCommBulkRead(device_, 0, 2, 2, lines.data() + filled, want, &bytes, nullptr), 1) << c.name;
      // The count moves by the bytes actually delivered, so a short read just makes the loop go
      // round again.
      filled += bytes;
    }
    if (c.key) descramble(lines, seed);
    for (uint32_t i = 0; i < c.lines; ++i) {
      const uint8_t* line = lines.data() + i * kLineBytes;
      ASSERT_TRUE((line[0] == 0x01 || line[0] == 0xFE) && (line[1] == 0x01 || line[1] == 0xFE)) << c.name << i;
      const int row = std::min(image.height - 1, static_cast<int>(i * 0.5));
      for (size_t col = 0; col < zyndriver::kImageColumns; col += 17) {
        const size_t x = col * static_cast<size_t>(image.width) / zyndriver::kImageColumns;
        ASSERT_EQ(line[4 + zyndriver::kImageFirstColumn + col], image.pixels[row * image.width + x])
            << c.name << " line " << i << " column " << col;
      }
    }
  }
}

// Aborting after one of 100 lines has been read must drop the rest. The 20 ms time-out makes the
// last read fail quickly instead of waiting the default time.
TEST_F(SwipeSensor, AbortPrintDropsTheUndeliveredLines) {
  ASSERT_EQ(statusOf(exchange(message(1, 3, cat({le16(100), {0, 1, 0, 0, 0, 1}})), 8)), 0);
  std::vector<uint8_t> line(kLineBytes);
  uint32_t bytes = 0;
  ASSERT_EQ(zynCommBulkRead(device_, 0, 2, 2, line.data(), kLineBytes, &bytes, nullptr), 1);
  ASSERT_EQ(statusOf(exchange(message(2, 14, {}), 8)), 0);
  device_->timeout = 20;
  EXPECT_EQ(zynCommBulkRead(device_, 0, 2, 2, line.data(), kLineBytes, &bytes, nullptr), 0) << "nothing left";
}

// In streaming mode, GetPrint is answered at once and the next command's reply shows that the
// request has been handled. readable(2) being 0 then shows that lines are made only as the host
// reads them.
TEST_F(SwipeSensor, AStreamIsAnsweredAtOnceAndSentAsTheHostReadsIt) {
  const zyndriver::GreyImage image = zyndriver::syntheticPrint(256, 300);
  sensor_->setImage(image);
  sensor_->setSwipeSpeed(0.8);
  sensor_->setParameter(17, 8);  // a ZYN201
  sensor_->setParameter(88, 1);  // streaming on
  const uint32_t sequence = 0x2468ACE1;
  // GetPrint of 32767 lines: lines, trigger, calibration, test pattern, key, line status, 1.
  ASSERT_EQ(statusOf(exchange(message(sequence, 3, cat({le16(32767), {0, 1, 0, 9, 0, 1}})), 8)), 0);
  // The next command's reply comes after the sensor has done with the request.
  ASSERT_EQ(statusOf(exchange(message(sequence + 1, 4, le16(17)), 10)), 0);
  EXPECT_EQ(driver_->readable(2), 0u) << "no line is made ahead of the host's reads";

  // Read in pieces that do not fall on line or block bounds: one print, scrambled as a whole.
  const uint32_t lines = 3000;
  std::vector<uint8_t> read(lines * kLineBytes);
  for (size_t filled = 0; filled < read.size();) {
    uint32_t bytes = 0;
    // The 5001-byte pieces cross line and 16-byte block boundaries. Every read must still be
    // filled completely, because the stream is descrambled as one piece at the end.
    const auto want = static_cast<uint32_t>(std::min<size_t>(5001, read.size() - filled));
    ASSERT_EQ(zynCommBulkRead(device_, 0, 2, 2, read.data() + filled, want, &bytes, nullptr), 1);
    ASSERT_EQ(bytes, want);
    filled += bytes;
  }
  static_assert(lines * kLineBytes % 16 == 0, "whole scrambling blocks descramble alone");
  descramble(read, sequence);
  // The descrambled bytes must equal the lines streamLines makes from the same image at speed 0.8
  // with the default script.
  EXPECT_EQ(read, zyndriver::streamLines(image, zyndriver::SwipeScript{}, 0.8, lines));

  // An abort ends the stream.
  ASSERT_EQ(statusOf(exchange(message(sequence + 2, 14, {}), 8)), 0);
  EXPECT_EQ(driver_->readable(2), 0u);
  // After the abort nothing is readable, and a short time-out makes the last read fail quickly.
  device_->timeout = 20;
  uint32_t bytes = 0;
  EXPECT_EQ(zynCommBulkRead(device_, 0, 2, 2, read.data(), kLineBytes, &bytes, nullptr), 0) << "nothing left";
}

}  // namespace
