// Streamed prints of the ZYN201: the swipe detector on lines of its own, and
// streaming reads of the simulated sensor through the driver, the real
// transport and the simulated bus, into a buffer of the driver's caller and
// into a client's bulk-read mailbox.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstring>
#include <future>

#include "device_broadcast.h"
#include "driver_service_fixture.h"
#include "plat/clock.h"
#include "print_processing.h"
#include "protocol.h"
#include "refused_threads.h"
#include "streaming_reader.h"
#include "swipe_detector.h"
#include "simulated_unit.h"
#include "zyn101_sensor.h"
#include "zyndriver/swipe_sensor.h"
#include "zyndriver/swipe_stream.h"

namespace zynsvc {
namespace {

using zyndriver::GreyImage;
using zyndriver::SwipeScript;

constexpr uint32_t kStreamLines = 32767;
constexpr double kSpeed = 0.8;

GreyImage samplePrint() {
  const cv::Mat tif = cv::imread(FP_SHARED_DATA "/fvc2002/DB1_B/101_1.tif", cv::IMREAD_GRAYSCALE);
  if (tif.empty()) return zyndriver::syntheticPrint(256, 360);
  GreyImage image{tif.cols, tif.rows, {}};
  image.pixels.assign(tif.data, tif.data + tif.total());
  return image;
}

// Waits (generously) until no streaming reader is left in the process.
bool readersGone() {
  for (int i = 0; i < 6000 && StreamingReader::live() != 0; ++i) plat::Sleep(5);
  return StreamingReader::live() == 0;
}

// ---- the swipe detector on its own

std::vector<uint8_t> flatLine(uint8_t value) { return std::vector<uint8_t>(kPrintLineBytes, value); }

TEST(SwipeDetector, ActivityAndVarianceKnownAnswers) {
  // Samples at bytes 104 + 4k with their neighbours: rising (m = b = 20) and
  // falling (m = b = 80) in turn: R = (54400 - 800^2 / 16) / 16 = 900.
  std::vector<uint8_t> line = flatLine(0);
  for (int k = 0; k < 16; ++k) {
    uint8_t* at = line.data() + 104 + 4 * k;
    const bool even = k % 2 == 0;
    at[-1] = even ? 10 : 90, at[0] = even ? 20 : 80, at[1] = even ? 30 : 70;
  }
  alg_hor_mot detector;
  EXPECT_EQ(detector.activity(line.data()), 900);
  EXPECT_EQ(detector.activity(line.data()), 899) << "900 / 8 + 7 x 900 / 8, integer steps";
  EXPECT_TRUE(detector.fingerTest(line.data()));
  alg_hor_mot quiet;
  EXPECT_FALSE(quiet.fingerTest(flatLine(128).data()));

  // Channel values 0 and 100 in turn over 32 lines: each channel's variance 2500.
  alg_hor_mot moving;
  for (int i = 0; i < 32; ++i) moving.processLine(flatLine(i % 2 ? 100 : 0).data());
  EXPECT_EQ(moving.variance(), 2500u);
  for (int i = 0; i < 32; ++i) moving.processLine(flatLine(77).data());
  EXPECT_EQ(moving.variance(), 0u) << "the old rows leave the sums";
}

// The codes the detector gives a stream of lines.
struct Codes {
  std::vector<int> codes;
  int first(int code) const {
    for (size_t i = 0; i < codes.size(); ++i)
      if (codes[i] == code) return static_cast<int>(i);
    return -1;
  }
};

Codes detect(const std::vector<uint8_t>& stream) {
  alg_hor_mot detector;
  Codes out;
  for (size_t at = 0; at + kPrintLineBytes <= stream.size(); at += kPrintLineBytes) {
    out.codes.push_back(detector.processLine(stream.data() + at));
    if (out.codes.back() == kSwipeEnd) break;
  }
  return out;
}

TEST(SwipeDetector, FollowsOneSwipe) {
  const GreyImage print = zyndriver::syntheticPrint(256, 360);
  struct Case {
    const char* name;
    SwipeScript script;
    bool ends;     // a 4 comes
    bool dropped;  // a 3 comes
  };
  const Case cases[] = {
      {"no finger: nothing kept, no end", {40000, 0, 0, 0}, false, false},
      {"a swipe, then the finger leaves: the swipe is kept and the read ends", {64, 0, 0, 0}, true, false},
      {"a short swipe, then the finger rests: its lines are dropped", {64, 20, 400, 0}, false, true},
  };
  for (const Case& c : cases) {
    const Codes codes = detect(zyndriver::streamLines(print, c.script, kSpeed, 3000));
    EXPECT_EQ(codes.first(kSwipeEnd) >= 0, c.ends) << c.name;
    EXPECT_EQ(codes.first(kSwipeDrop) >= 0, c.dropped) << c.name;
    const int firstKept = codes.first(kSwipeKeep);
    if (c.script.idleLines < 3000) {
      EXPECT_EQ(firstKept, static_cast<int>(c.script.idleLines) + 1) << c.name << ": the finger's first line starts it";
    } else {
      EXPECT_EQ(firstKept, -1) << c.name;
    }
  }
}

// ---- streaming reads of the simulated ZYN201

class Streaming : public testing::SimulatedUnit {
 protected:
  Streaming() : SimulatedUnit("stream_") {}
  void SetUp() override {
    SimulatedUnit::SetUp();
    if (HasFatalFailure()) return;
    sim_->setParameter(17, 8);  // a ZYN201
    image_ = samplePrint();
    sim_->setImage(image_);
    sim_->setSwipeSpeed(kSpeed);
    driver_ = std::make_unique<zyn101Sensor_zynsvc>(nullptr, "zynusb.DLL", "Ostrel Sensor", path_, 0);
    int32_t status = 0;
    ASSERT_TRUE(driver_->open(&status, 0, false, false)) << status;
    ASSERT_EQ(driver_->sensorId(), 8);
    // The power-up calibration runs on its thread first.
    for (int i = 0; i < 6000 && driver_->isCalibrating(); ++i) plat::Sleep(5);
    ASSERT_TRUE(driver_->calibrated());
  }
  void TearDown() override {
    driver_.reset();
    SimulatedUnit::TearDown();
    EXPECT_TRUE(readersGone());
  }
  // A streaming read (no line count) into `buffer`, waiting or not.
  uint32_t stream(std::vector<uint8_t>& buffer, int32_t& status, uint32_t wait = 1) {
    return driver_->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0, 0, &status, 0, 0, wait, 0,
                             0, 1, 0);
  }
  // The lines the sensor streams for `script`.
  std::vector<uint8_t> sent(const SwipeScript& script) const {
    return zyndriver::streamLines(image_, script, kSpeed, kStreamLines);
  }
  // Waits (generously) until a read runs on the device after the sensor sent `lines`.
  void awaitStall() {
    for (int i = 0; i < 6000 && bus_->running() == 0; ++i) plat::Sleep(5);
    ASSERT_GT(bus_->running(), 0);
  }

  std::unique_ptr<zyn101Sensor_zynsvc> driver_;
  GreyImage image_;
};

// Where `kept` lies in `stream` as one run of whole lines; -1 when it does not.
long runIn(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& kept) {
  if (kept.empty() || kept.size() % kPrintLineBytes) return -1;
  for (size_t at = 0; at + kept.size() <= stream.size(); at += kPrintLineBytes)
    if (std::memcmp(stream.data() + at, kept.data(), kept.size()) == 0) return static_cast<long>(at / kPrintLineBytes);
  return -1;
}

// The swipe's lines processed as a client does give the image's rows.
void expectImageRows(const std::vector<uint8_t>& kept, long first, const SwipeScript& script, const GreyImage& image) {
  std::vector<uint8_t> copy = kept;
  PrintContext context;
  vutil::SensorData data;
  size_t filled = 0;
  ASSERT_EQ(processPrintData(copy.data(), copy.size(), context, data, &filled), kStatusPrintReady);
  ASSERT_EQ(data.image().rows(), kept.size() / kPrintLineBytes);
  const uint32_t swipe = zyndriver::swipeLineCount(image, script, kSpeed);
  int wrong = 0, rows = 0;
  for (uint32_t r = 0; r < data.image().rows(); ++r) {
    const long line = first + static_cast<long>(r) - static_cast<long>(script.idleLines);
    if (line < 0 || line >= static_cast<long>(swipe)) continue;
    ++rows;
    const int row = std::min(image.height - 1, static_cast<int>(line * kSpeed));
    for (uint32_t c = 0; c < 240; ++c) {
      const size_t x = c * static_cast<size_t>(image.width) / 240;
      wrong += data.image().get(r, c) !=
               static_cast<float>(image.pixels[static_cast<size_t>(row) * static_cast<size_t>(image.width) + x]) - 128;
    }
  }
  // The lines before the ridges reach the detector's samples are no swipe yet.
  EXPECT_GE(rows, static_cast<int>(swipe * 9 / 10)) << "the swipe's lines";
  EXPECT_GE(first + static_cast<long>(data.image().rows()), static_cast<long>(script.idleLines + swipe))
      << "up to its last line";
  EXPECT_EQ(wrong, 0) << "every pixel of the image the sensor was given";
}

TEST_F(Streaming, AStreamedSwipeArrivesWholeInOrderAndAsTheImage) {
  const SwipeScript script{};
  sim_->setSwipeScript(script);
  std::vector<uint8_t> buffer(10000 * kPrintLineBytes, 0);
  int32_t status = 0;
  const uint32_t bytes = stream(buffer, status);
  ASSERT_EQ(status, kStatusPrintReady);
  ASSERT_GT(bytes, 0u);
  EXPECT_EQ(bytes % kPrintLineBytes, 0u);
  const std::vector<uint8_t> kept(buffer.begin(), buffer.begin() + bytes);
  const long first = runIn(sent(script), kept);
  ASSERT_GE(first, 0) << "the kept lines are one run of the sensor's lines, in order";
  expectImageRows(kept, first, script, image_);
  EXPECT_TRUE(std::all_of(buffer.begin() + bytes, buffer.end(), [](uint8_t b) { return b == 0; }));

  // The stream asked for every line with streaming on.
  EXPECT_EQ(sim_->parameter(88), 1);
  EXPECT_EQ(sim_->parameter(89), 1);
  std::vector<uint8_t> request;
  for (const auto& r : bus_->requests())
    if (r.code == IOCTL_BULK_WRITE && r.data.size() == 14 && r.data[4] == kCmdGetPrint) request = r.data;
  EXPECT_EQ(get16(request.data() + 6), kStreamLines);
  EXPECT_TRUE(readersGone());
  EXPECT_EQ(driver_->transport()->enableCount(), driver_->transport()->disableCount());

  // The next read stops the stream first and gets a print of its own.
  const uint32_t lines = 120;
  std::vector<uint8_t> plain(lines * kPrintLineBytes, 0);
  EXPECT_EQ(driver_->bulkRead(plain.data(), static_cast<uint32_t>(plain.size()), 5000, 0, 0, &status, lines, 0, 1, 1,
                              0, 1, 0),
            plain.size());
  EXPECT_EQ(status, kStatusPrintReady);
  // Up to the inline columns of the anti-spoof measurement.
  const std::vector<uint8_t> expected = zyndriver::printLines(image_, lines, kSpeed);
  int differ = 0;
  for (size_t at = 0; at < plain.size(); ++at) differ += at % kPrintLineBytes < 280 && plain[at] != expected[at];
  EXPECT_EQ(differ, 0);
}

TEST_F(Streaming, TheStreamEndsAsTheSensorOrTheDestinationSays) {
  struct Case {
    const char* name;
    SwipeScript script;
    uint32_t capacity;
    uint32_t bytes;  // ~0u: more than none
  };
  const Case cases[] = {
      {"a finger that never comes: nothing kept once the sensor stops", {40000, 0, 0, 0}, 10000 * kPrintLineBytes, 0},
      {"a 10-line transfer ends the read", {0, 0, 0, 138}, 10000 * kPrintLineBytes, ~0u},
      {"a destination of 50 lines and 100 bytes takes 50 whole lines", {}, 50 * kPrintLineBytes + 100,
       50 * kPrintLineBytes},
  };
  for (const Case& c : cases) {
    sim_->setSwipeScript(c.script);
    std::vector<uint8_t> buffer(c.capacity + 64, 0xA5);
    int32_t status = 0;
    const uint32_t bytes = driver_->bulkRead(buffer.data(), c.capacity, 0, 0, 0, &status, 0, 0, 1, 0, 0, 1, 0);
    EXPECT_EQ(status, kStatusPrintReady) << c.name;
    if (c.bytes == ~0u) {
      EXPECT_GT(bytes, 0u) << c.name;
      EXPECT_LE(bytes, 138 * kPrintLineBytes) << c.name;
    } else {
      EXPECT_EQ(bytes, c.bytes) << c.name;
    }
    EXPECT_TRUE(std::all_of(buffer.begin() + c.capacity, buffer.end(), [](uint8_t b) { return b == 0xA5; }))
        << c.name << ": nothing beyond the destination";
    EXPECT_TRUE(readersGone()) << c.name;
  }
}

TEST_F(Streaming, ACancelledStreamLetsGoAndTheNextReadWorks) {
  sim_->setSwipeScript(SwipeScript{64, 0, 0, 256});  // the sensor stalls mid-swipe
  std::vector<uint8_t> buffer(10000 * kPrintLineBytes, 0);
  int32_t status = 0;
  EXPECT_EQ(stream(buffer, status, 0), 0u);
  ASSERT_EQ(status, kStatusPrintPending);
  awaitStall();
  EXPECT_EQ(driver_->bulkReadCompletion(&status), 0u);
  EXPECT_EQ(status, kStatusPrintPending);
  EXPECT_TRUE(driver_->abortPrintAcquisition());
  EXPECT_TRUE(readersGone()) << "the reader ended with the abort";
  EXPECT_EQ(bus_->running(), 0) << "nothing left running on the device";
  EXPECT_EQ(driver_->bulkReadCompletion(&status), 0u);
  EXPECT_EQ(status, kStatusBulkReadIdle);
  EXPECT_EQ(driver_->transport()->enableCount(), driver_->transport()->disableCount());

  // The same buffer serves a whole stream next.
  const SwipeScript script{};
  sim_->setSwipeScript(script);
  std::fill(buffer.begin(), buffer.end(), 0);
  const uint32_t bytes = stream(buffer, status);
  ASSERT_EQ(status, kStatusPrintReady);
  const std::vector<uint8_t> kept(buffer.begin(), buffer.begin() + bytes);
  const long first = runIn(sent(script), kept);
  ASSERT_GE(first, 0);
  expectImageRows(kept, first, script, image_);
}

// A stream that gets no thread to read with fails as a read that cannot start
// does; the next one streams.
TEST_F(Streaming, AStreamWithoutAThreadFailsAndTheNextOneStreams) {
  const SwipeScript script{};
  sim_->setSwipeScript(script);
  std::vector<uint8_t> buffer(10000 * kPrintLineBytes, 0);
  int32_t status = 0;
  {
    vutil::testing::RefusedThreads threads;
    threads.refuse("streaming read");
    EXPECT_EQ(stream(buffer, status), 0u);
    EXPECT_EQ(status, kStatusPrintErrorUnknown);
    EXPECT_EQ(threads.refusals(), 1);
    EXPECT_TRUE(readersGone());
  }
  const uint32_t bytes = stream(buffer, status);
  ASSERT_EQ(status, kStatusPrintReady);
  EXPECT_GE(runIn(sent(script), std::vector<uint8_t>(buffer.begin(), buffer.begin() + bytes)), 0);
}

TEST_F(Streaming, UnpluggedMidStreamTheReadFailsAndNothingIsLeft) {
  sim_->setSwipeScript(SwipeScript{64, 0, 0, 256});
  std::vector<uint8_t> buffer(10000 * kPrintLineBytes, 0);
  auto read = std::async(std::launch::async, [&] {
    int32_t s = 0;
    const uint32_t bytes = stream(buffer, s);
    return std::make_pair(bytes, s);
  });
  awaitStall();
  ASSERT_TRUE(plat::SimulatedBus::Unplug(path_));
  ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [bytes, status] = read.get();
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(status, kStatusSensorDisconnected);
  EXPECT_TRUE(readersGone());
  EXPECT_EQ(bus_->running(), 0);
  EXPECT_TRUE(driver_->close());
  EXPECT_FALSE(driver_->isOpen());
}

// ---- into a client's mailbox through the service

class StreamingService : public testing::DriverService {
 protected:
  void prepareSensor() override {
    sim_->setParameter(17, 8);
    image_ = samplePrint();
    sim_->setImage(image_);
    sim_->setSwipeSpeed(kSpeed);
    sim_->setSwipeScript(script_);
  }
  GreyImage image_;
  SwipeScript script_{};
};

TEST_F(StreamingService, AStreamedPrintReachesTheClientsMailbox) {
  std::vector<uint8_t> data;
  // No line count: a stream, into a mailbox of at most 2,920,000 bytes.
  const BulkReadHeader done = read(0, 0, 1, &data, 0, 3000000);
  ASSERT_EQ(done.status, kStatusPrintReady);
  ASSERT_GT(done.bytesRead, 0u);
  EXPECT_EQ(done.bytesRead % kPrintLineBytes, 0u);
  const long first = runIn(zyndriver::streamLines(image_, script_, kSpeed, kStreamLines), data);
  ASSERT_GE(first, 0) << "whole lines, in order";
  expectImageRows(data, first, script_, image_);

  // Asynchronously: pending, then collected.
  const BulkReadHeader pending = read(0, 0, 0, nullptr, 0, 3000000);
  ASSERT_EQ(pending.status, kStatusPrintPending);
  BulkReadHeader collected = pending;
  for (int i = 0; i < 6000 && collected.status == kStatusPrintPending; ++i) {
    collected = read(1, 0, 0, &data, pending.fingerprintSequenceNumber, 3000000);
    if (collected.status == kStatusPrintPending) plat::Sleep(5);
  }
  EXPECT_EQ(collected.status, kStatusPrintReady);
  EXPECT_GE(runIn(zyndriver::streamLines(image_, script_, kSpeed, kStreamLines), data), 0);
}

// The sensor stalls mid-swipe while the client's stream is pending.
class StalledStreamingService : public StreamingService {
 protected:
  void prepareSensor() override {
    script_.stallAfter = 256;
    StreamingService::prepareSensor();
  }
};

TEST_F(StalledStreamingService, UnpluggedMidStreamTheUnitIsRemovedWithItsReaders) {
  const BulkReadHeader pending = read(0, 0, 0, nullptr, 0, 3000000);
  ASSERT_EQ(pending.status, kStatusPrintPending);
  for (int i = 0; i < 6000 && bus_->running() == 0; ++i) plat::Sleep(5);
  // The driver's notification on its device handle removes the unit; the
  // read it ran ends with it.
  ASSERT_TRUE(plat::SimulatedBus::Unplug(path_));
  for (int i = 0; i < 6000 && service_.state->getHandlerForUnit(0); ++i) plat::Sleep(5);
  EXPECT_EQ(service_.state->getHandlerForUnit(0), nullptr) << "the unit is removed";
  EXPECT_TRUE(readersGone());
}

}  // namespace
}  // namespace zynsvc
