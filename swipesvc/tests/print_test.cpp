// Print reads of the driver against the simulated sensor (synchronous,
// asynchronous, scrambled and processed, aborted, unplugged), and the print
// processing on its own with malformed and edge-case line data.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "plat/clock.h"
#include "print_processing.h"
#include "protocol.h"
#include "refused_threads.h"
#include "test_support.h"
#include "vutil/persistent_setting.h"
#include "zyn101_sensor.h"
#include "zyndriver/swipe_sensor.h"

namespace zynsvc {
namespace {

using zyndriver::GreyImage;

GreyImage realPrint() {
  const cv::Mat tif = cv::imread(FP_SHARED_DATA "/fvc2002/DB3_B/101_1.tif", cv::IMREAD_GRAYSCALE);
  if (tif.empty()) return zyndriver::syntheticPrint(256, 360);
  GreyImage image{tif.cols, tif.rows, {}};
  image.pixels.assign(tif.data, tif.data + tif.total());
  return image;
}

class PrintRead : public vutil::testing::PrivateRoot {
 protected:
  void SetUp() override {
    PrivateRoot::SetUp();
    path_ = std::string("\\\\?\\zynsim#print_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    bus_ = zyndriver::plugSensor(path_, "Ostrel Sensor");
    ASSERT_TRUE(bus_);
    sim_ = zyndriver::SimulatedSwipeSensor::attach(bus_);
    image_ = realPrint();
    sim_->setImage(image_);
    sim_->setSwipeSpeed(speed_);
  }
  void TearDown() override {
    plat::SimulatedBus::Unplug(path_);
    PrivateRoot::TearDown();
  }
  // A ZYN131 section with the given model name and further parameter lines,
  // given as the replacing configuration file.
  void useSection(const char* model, const std::string& more) {
    const std::string text = "46=2\r\n3 72\r\n39=\"" + std::string(model) +
                             "\"\r\n17=4\r\n38=270>100:271\r\n37=0x100,0\r\n10=2\r\n11=241\r\n"
                             "12=242\r\n13=267\r\n29=268\r\n30=269\r\n32=0\r\n33=1\r\n47=270\r\n48=271\r\n" +
                             more;
    const auto file = root_ / "zyn101.txt";
    std::ofstream(file, std::ios::binary) << text;
    vutil::PersistentSetting("Zyn101", "Config", "").assign(file.string());
  }
  std::unique_ptr<zyn101Sensor_zynsvc> opened() {
    auto driver = std::make_unique<zyn101Sensor_zynsvc>(nullptr, "zynusb.DLL", "Ostrel Sensor", path_, 0);
    int32_t status = 0;
    EXPECT_TRUE(driver->open(&status, 0, false, false)) << status;
    return driver;
  }
  size_t printRequests() const {
    size_t n = 0;
    for (const auto& r : bus_->requests())
      n += r.code == IOCTL_BULK_WRITE && r.data.size() == 14 && r.data[4] == kCmdGetPrint;
    return n;
  }
  // Whether a print read issued after the `before`-th print request runs on
  // the device (not only the request's reply read).
  bool printReadRunning(size_t before) const {
    size_t prints = 0;
    bool read = false;
    for (const auto& r : bus_->requests()) {
      if (r.code == IOCTL_BULK_WRITE && r.data.size() == 14 && r.data[4] == kCmdGetPrint) ++prints, read = false;
      if (r.code == IOCTL_BULK_READ_LARGE && prints > before) read = true;
    }
    return read && bus_->running() > 0;
  }
  // Waits (generously) until the print read after the `before`-th print
  // request runs on the device.
  void awaitPrintRead(size_t before) {
    for (int i = 0; i < 4000 && !printReadRunning(before); ++i) plat::Sleep(5);
    ASSERT_GT(printRequests(), before);
    ASSERT_TRUE(printReadRunning(before));
  }

  std::string path_;
  std::shared_ptr<zyndriver::SimulatedDriver> bus_;
  std::shared_ptr<zyndriver::SimulatedSwipeSensor> sim_;
  GreyImage image_;
  double speed_ = 0.8;
};

TEST_F(PrintRead, SynchronousReadDeliversEveryLineInOrder) {
  auto driver = opened();
  const uint32_t lines = 350;
  std::vector<uint8_t> buffer(lines * kPrintLineBytes, 0xCC);
  int32_t status = 0;
  const uint32_t bytes = driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 5000, 0, 0, &status,
                                          lines, 0, 1, 1, 0, 1, 0);
  EXPECT_EQ(status, kStatusPrintReady);
  EXPECT_EQ(bytes, buffer.size());
  EXPECT_TRUE(buffer == zyndriver::printLines(image_, lines, speed_)) << "the lines the sensor cut, whole and in order";

  // A second read without the trigger sends no abort before it.
  const size_t aborts = [&] {
    size_t n = 0;
    for (const auto& r : bus_->requests()) n += r.code == IOCTL_BULK_WRITE && r.data.size() == 6 && r.data[4] == kCmdAbortPrint;
    return n;
  }();
  driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 5000, 0, 0, &status, lines, 0, 1, 1, 0, 1, 0);
  size_t after = 0;
  for (const auto& r : bus_->requests()) after += r.code == IOCTL_BULK_WRITE && r.data.size() == 6 && r.data[4] == kCmdAbortPrint;
  EXPECT_EQ(after, aborts);
  int32_t idle = 0;
  EXPECT_EQ(driver->bulkReadCompletion(&idle), 0u);
  EXPECT_EQ(idle, kStatusBulkReadIdle);
}

TEST_F(PrintRead, ThePrintRequestCarriesTheReadsOptions) {
  auto driver = opened();
  struct Case {
    const char* name;
    uint32_t trigger, lines, lineStatus, mode;
    uint16_t requested;
  };
  const Case cases[] = {
      {"triggered reads of a ZYN131 are cut to 2000 lines", 1, 3000, 1, 2, 2000},
      {"untriggered reads ask for every line", 0, 3000, 0, 1, 3000},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(c.lines * kPrintLineBytes, 0);
    int32_t status = 0;
    const uint32_t bytes = driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 5000, 0, 0, &status,
                                            c.lines, c.trigger, 1, 1, c.lineStatus, c.mode, 0);
    EXPECT_EQ(status, kStatusPrintReady) << c.name;
    EXPECT_EQ(bytes, c.requested * kPrintLineBytes) << c.name;
    std::vector<uint8_t> request;
    for (const auto& r : bus_->requests())
      if (r.code == IOCTL_BULK_WRITE && r.data.size() == 14 && r.data[4] == kCmdGetPrint) request = r.data;
    ASSERT_EQ(request.size(), 14u) << c.name;
    EXPECT_EQ(get16(request.data() + 6), c.requested) << c.name;
    const uint8_t options[6] = {static_cast<uint8_t>(c.trigger), static_cast<uint8_t>(c.mode), 0, 0,
                                static_cast<uint8_t>(c.lineStatus == 1), 1};
    EXPECT_EQ(std::memcmp(request.data() + 8, options, 6), 0) << c.name;
  }
}

TEST_F(PrintRead, AsynchronousReadIsPendingThenCompletes) {
  auto driver = opened();
  const uint32_t lines = 200;
  std::vector<uint8_t> buffer(lines * kPrintLineBytes, 0);
  int32_t status = 0;
  EXPECT_EQ(driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 5000, 0, 0, &status, lines, 0, 0, 1,
                             0, 1, 0),
            0u);
  EXPECT_EQ(status, kStatusPrintPending);
  uint32_t bytes = 0;
  for (int i = 0; i < 2000 && status == kStatusPrintPending; ++i) {
    bytes = driver->bulkReadCompletion(&status);
    if (status == kStatusPrintPending) plat::Sleep(5);
  }
  EXPECT_EQ(status, kStatusPrintReady);
  EXPECT_EQ(bytes, buffer.size());
  EXPECT_TRUE(buffer == zyndriver::printLines(image_, lines, speed_));
  EXPECT_EQ(driver->bulkReadCompletion(&status), 0u);
  EXPECT_EQ(status, kStatusBulkReadIdle) << "nothing in progress any more";
  EXPECT_EQ(driver->transport()->enableCount(), driver->transport()->disableCount());
}

// A read that may stay pending needs a thread to hold the unit's print mutex:
// without one it fails as a failed read does, before the sensor is asked; the
// next read, with a thread, is pending and completes.
TEST_F(PrintRead, APendingReadWithoutAThreadFailsAndTheNextOneCompletes) {
  auto driver = opened();
  const uint32_t lines = 100;
  std::vector<uint8_t> buffer(lines * kPrintLineBytes, 0);
  int32_t status = 0;
  const size_t before = printRequests();
  {
    vutil::testing::RefusedThreads threads;
    threads.refuse("print hold 0");
    EXPECT_EQ(driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 5000, 0, 0, &status, lines, 0, 0,
                               1, 0, 1, 0),
              0u);
    EXPECT_EQ(status, kStatusFailed);
    EXPECT_EQ(threads.refusals(), 1);
    EXPECT_EQ(printRequests(), before) << "the sensor was not asked";
  }
  driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 5000, 0, 0, &status, lines, 0, 0, 1, 0, 1, 0);
  EXPECT_EQ(status, kStatusPrintPending);
  for (int i = 0; i < 2000 && status == kStatusPrintPending; ++i) {
    driver->bulkReadCompletion(&status);
    if (status == kStatusPrintPending) plat::Sleep(5);
  }
  EXPECT_EQ(status, kStatusPrintReady);
  EXPECT_TRUE(buffer == zyndriver::printLines(image_, lines, speed_));
}

TEST_F(PrintRead, ScrambledLinesAreDescrambledToTheSensorsImage) {
  useSection("ZYN131 scrambled", "59=1\r\n65=0x5A\r\n85=8\r\n");
  auto driver = opened();
  const uint32_t lines = 300;
  int32_t status = 0;
  EXPECT_EQ(driver->getRawFingerprintData(0, lines, 1, 1, &status, 0, 1), kStatusPrintReady);
  ASSERT_EQ(driver->printBytes(), lines * kPrintLineBytes);
  const std::vector<uint8_t> plain = zyndriver::printLines(image_, lines, speed_);
  EXPECT_NE(std::memcmp(driver->printBuffer().data(), plain.data(), plain.size()), 0) << "the sensor scrambled them";
  EXPECT_EQ(driver->printSeed(), sim_->lastSeed());

  vutil::SensorData data;
  std::string log;
  driver->setProcessingLog(&log);
  ASSERT_EQ(driver->processPrintData(&data, driver->printBytes()), kStatusPrintReady);
  EXPECT_NE(log.find("encryption enabled"), std::string::npos);
  ASSERT_EQ(data.image().rows(), lines);
  ASSERT_EQ(data.image().cols(), 240u);
  int wrong = 0;
  for (uint32_t r = 0; r < lines; ++r)
    for (uint32_t c = 0; c < 240; ++c) {
      const int row = std::min(image_.height - 1, static_cast<int>(r * speed_));
      const size_t x = c * static_cast<size_t>(image_.width) / 240;
      const float expected =
          static_cast<float>(image_.pixels[static_cast<size_t>(row) * static_cast<size_t>(image_.width) + x]) - 128.0f;
      wrong += data.image().get(r, c) != expected;
    }
  EXPECT_EQ(wrong, 0) << "every pixel of the image the sensor was given";
  EXPECT_EQ(data.timeStamps().get(1, 0), 28.0f * 16) << "time stamps x 16";
  EXPECT_EQ(data.gain1().get(0, 0), 40.0f);
  EXPECT_EQ(data.offset().get(0, 0), 0.0f) << "128 minus the bias 128";
  EXPECT_STREQ(data.modelName().text(), "ZYN131 scrambled");
}

// A caller of the driver's own print buffer: the raw bytes of a print come
// out as a copy before processing changes them, the buffer is lent with its
// size and filled count, and the keep flag frees it as it changes.
TEST_F(PrintRead, TheRawBytesAndThePrintBufferAreLentToTheCaller) {
  auto driver = opened();
  const uint32_t lines = 50;
  int32_t status = 0;
  ASSERT_EQ(driver->getRawFingerprintData(0, lines, 1, 1, &status, 0, 1), kStatusPrintReady);
  const std::vector<uint8_t> raw(driver->printBuffer().begin(), driver->printBuffer().begin() + driver->printBytes());
  uint8_t* copy = nullptr;
  uint32_t length = 0, requested = 0;
  driver->setRawDataCapture(&copy, &length, &requested);
  vutil::SensorData data;
  ASSERT_EQ(driver->processPrintData(&data, driver->printBytes()), kStatusPrintReady);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(length, lines * kPrintLineBytes);
  EXPECT_EQ(requested, lines);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), copy));
  delete[] copy;

  uint8_t* buffer = nullptr;
  uint32_t size = 0, filled = 0, lineSize = 0;
  ASSERT_TRUE(driver->borrowPrintBuffer(&buffer, &size, &filled, &lineSize));
  EXPECT_EQ(buffer, driver->printBuffer().data());
  EXPECT_EQ(size, driver->printBuffer().size());
  EXPECT_EQ(filled, lines * kPrintLineBytes);
  EXPECT_EQ(lineSize, kPrintLineBytes);
  EXPECT_EQ(driver->printBufferUses(), 1u);
  driver->returnPrintBuffer(buffer + 1);
  EXPECT_EQ(driver->printBufferUses(), 1u) << "not the buffer";
  driver->returnPrintBuffer(buffer);
  EXPECT_EQ(driver->printBufferUses(), 0u);
  driver->keepPrintBuffer(false);
  EXPECT_FALSE(driver->printBuffer().empty()) << "neither flag set: the buffer stays";
  driver->keepPrintBuffer(true);
  EXPECT_TRUE(driver->printBuffer().empty()) << "keeping frees the buffer first";
}

// The print buffer is made by the reads that fill it, never by the print
// request beneath them: the driver's own triggered read keeps the room it
// made (1,000 lines more than asked for), and a client's read into its own
// destination leaves the print buffer as it was.
TEST_F(PrintRead, APrintRequestLeavesThePrintBufferToTheReadsThatFillIt) {
  auto driver = opened();
  int32_t status = 0;
  ASSERT_EQ(driver->getRawFingerprintData(1, 50, 1, 1, &status, 0, 1), kStatusPrintReady);
  EXPECT_EQ(driver->printBuffer().size(), (50u + 1000u) * kPrintLineBytes);
  EXPECT_GT(driver->printBytes(), 0u);
  const std::vector<uint8_t> before = driver->printBuffer();
  const uint8_t* where = driver->printBuffer().data();
  const uint32_t filled = driver->printBytes();
  std::vector<uint8_t> destination(20 * kPrintLineBytes, 0);
  EXPECT_EQ(driver->bulkRead(destination.data(), static_cast<uint32_t>(destination.size()), 5000, 0, 0, &status, 20,
                             0, 1, 1, 0, 1, 0),
            destination.size());
  EXPECT_EQ(status, kStatusPrintReady);
  EXPECT_EQ(driver->printBuffer().data(), where);
  EXPECT_EQ(driver->printBuffer(), before);
  EXPECT_EQ(driver->printBytes(), filled);
}

// With packed samples (parameter 85 = 1, 2 or 4) the read goes into a buffer
// of its own: the print buffer holds nothing of it until the processing
// unpacks the packed lines into it, one 292-byte line per packed line.
TEST_F(PrintRead, PackedLinesAreReadApartAndUnpackedIntoThePrintBuffer) {
  for (const int bits : {1, 2, 4}) {
    SCOPED_TRACE(std::to_string(bits) + " bits a sample");
    useSection("ZYN131 packed", "85=" + std::to_string(bits) + "\r\n");
    auto driver = opened();
    sim_->setParameter(85, static_cast<int16_t>(bits));
    const uint32_t lines = 40;
    int32_t status = 0;
    ASSERT_EQ(driver->getRawFingerprintData(0, lines, 1, 1, &status, 0, 1), kStatusPrintReady);
    const uint32_t packedBytes = driver->printBytes();
    ASSERT_GT(packedBytes, 0u);
    EXPECT_TRUE(std::all_of(driver->printBuffer().begin(), driver->printBuffer().end(), [](uint8_t b) { return b == 0; }))
        << "the packed lines are not in the print buffer";
    vutil::SensorData data;
    ASSERT_EQ(driver->processPrintData(&data, packedBytes), kStatusPrintReady);
    const size_t packedLine = packedLineBytes(bits, 241);
    EXPECT_EQ(driver->printBytes(), packedBytes / packedLine * kPrintLineBytes);
    EXPECT_FALSE(std::all_of(driver->printBuffer().begin(), driver->printBuffer().end(), [](uint8_t b) { return b == 0; }))
        << "unpacked into the print buffer";
  }
}

TEST_F(PrintRead, AnAbortEndsAPendingReadAndTheNextReadWorks) {
  auto driver = opened();
  const uint32_t lines = 100;
  std::vector<uint8_t> buffer(lines * kPrintLineBytes, 0);
  bus_->setFault(IOCTL_BULK_READ_LARGE, zyndriver::Fault{true, 0, 0});
  int32_t status = 0;
  const size_t before = printRequests();
  driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0, 0, &status, lines, 0, 0, 0, 0, 1, 0);
  ASSERT_EQ(status, kStatusPrintPending);
  awaitPrintRead(before);
  EXPECT_EQ(driver->bulkReadCompletion(&status), 0u);
  EXPECT_EQ(status, kStatusPrintPending);
  EXPECT_TRUE(driver->abortPrintAcquisition());
  EXPECT_EQ(bus_->running(), 0) << "nothing left running on the device";
  EXPECT_EQ(driver->bulkReadCompletion(&status), 0u);
  EXPECT_EQ(status, kStatusBulkReadIdle);
  EXPECT_EQ(driver->transport()->enableCount(), driver->transport()->disableCount());

  bus_->setFault(IOCTL_BULK_READ_LARGE, zyndriver::Fault{});
  const uint32_t bytes = driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 5000, 0, 0, &status,
                                          lines, 0, 1, 1, 0, 1, 0);
  EXPECT_EQ(status, kStatusPrintReady);
  EXPECT_EQ(bytes, buffer.size());
  EXPECT_TRUE(buffer == zyndriver::printLines(image_, lines, speed_));
}

TEST_F(PrintRead, ASynchronousReadEndsByTimeOutOrTheAbortHandle) {
  auto driver = opened();
  std::vector<uint8_t> buffer(50 * kPrintLineBytes, 0);
  bus_->setFault(IOCTL_BULK_READ_LARGE, zyndriver::Fault{true, 0, 0});
  int32_t status = 0;
  EXPECT_EQ(driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 50, 0, 0, &status, 50, 0, 1, 1, 0, 1,
                             0),
            0u);
  EXPECT_EQ(status, kStatusTimeout);
  EXPECT_EQ(bus_->running(), 0);

  // A read without a time-out ends when the sensor's waits are ended.
  const size_t before = printRequests();
  auto read = std::async(std::launch::async, [&] {
    int32_t s = 0;
    driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0, 0, &s, 50, 0, 1, 0, 0, 1, 0);
    return s;
  });
  awaitPrintRead(before);
  driver->abortWaits();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(read.get(), kStatusSensorDisconnected);
}

// The sensor's close ends every transport wait that watches its abort, also
// when the unit's shutdown woke a wait before, and every wait after it: a
// reply that does not come, a print read without a time limit and the poll of
// an asynchronous one all end at once (disconnected).
TEST_F(PrintRead, TheCloseEndsEveryTransportWaitFromThenOn) {
  auto driver = opened();
  zynCommLib* comm = driver->transport();
  ASSERT_TRUE(comm);
  bus_->setFault(IOCTL_BULK_READ, zyndriver::Fault{true, 0, 0});        // no reply comes
  bus_->setFault(IOCTL_BULK_READ_LARGE, zyndriver::Fault{true, 0, 0});  // nor print lines
  driver->abortWaits();  // the unit's shutdown ends the waits first
  driver->closeForBusiness();
  auto waits = std::async(std::launch::async, [&] {
    std::vector<int32_t> statuses;
    std::vector<uint8_t> lines(50 * kPrintLineBytes, 0);
    for (int round = 0; round < 3; ++round) {
      uint8_t command[8] = {0, 0, 0, 0, kCmdGetParam, 0, 17, 0};
      uint8_t reply[10];
      int32_t s = 0;
      comm->swapMessages(&s, command, sizeof command, reply, sizeof reply, 60000);
      statuses.push_back(s);
      comm->bulkRead(lines.data(), static_cast<uint32_t>(lines.size()), 0, 0, 0, &s);  // without limit
      statuses.push_back(s);
      comm->bulkRead(lines.data(), static_cast<uint32_t>(lines.size()), 0, 0, kReadAsynchronous, &s);
      comm->bulkReadCompletion(&s);
      statuses.push_back(s);
    }
    return statuses;
  });
  if (waits.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "a wait outlived the close";
    plat::SimulatedBus::Unplug(path_);  // ends the waits left
  }
  for (const int32_t s : waits.get()) EXPECT_EQ(s, kStatusSensorDisconnected);
}

TEST_F(PrintRead, UnpluggedMidReadTheReadFailsAndTheDriverLetsGo) {
  auto driver = opened();
  std::vector<uint8_t> buffer(100 * kPrintLineBytes, 0);
  bus_->setFault(IOCTL_BULK_READ_LARGE, zyndriver::Fault{true, 0, 0});
  const size_t before = printRequests();
  auto read = std::async(std::launch::async, [&] {
    int32_t s = 0;
    const uint32_t bytes =
        driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0, 0, &s, 100, 0, 1, 0, 0, 1, 0);
    return std::make_pair(bytes, s);
  });
  awaitPrintRead(before);
  ASSERT_TRUE(plat::SimulatedBus::Unplug(path_));
  ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [bytes, status] = read.get();
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(status, kStatusSensorDisconnected);
  int16_t value = 0;
  EXPECT_FALSE(driver->GetParam(17, &value)) << "commands fail on the removed device";
  EXPECT_TRUE(driver->close());
  EXPECT_FALSE(driver->isOpen());
  driver.reset();
}

TEST_F(PrintRead, FingerPresenceFromTheRateColumns) {
  auto driver = opened();
  // The test reads one line within 50 ms: on a loaded machine the sensor may
  // not tell at once, so ask again (generously) until it can.
  auto tells = [&](bool& present) {
    for (int i = 0; i < 100; ++i)
      if (driver->fingerPresence(present)) return true;
    return false;
  };
  bool present = true;
  EXPECT_TRUE(tells(present));
  EXPECT_FALSE(present);
  FingerPosition position;
  driver->fingerPositionFromRateData(position);
  EXPECT_TRUE(position.noFinger());
  sim_->setFinger(true);
  EXPECT_TRUE(tells(present));
  EXPECT_TRUE(present);
  driver->fingerPositionFromRateData(position);
  EXPECT_EQ(position.position, zyndriver::kFingerEdgeColumn) << "the finger's edge";
  EXPECT_EQ(position.width, 26);
}

// A sensor that refuses a print request's option is asked once more without
// it; a second refusal fails the read instead of asking for ever.
TEST_F(PrintRead, ARefusedOptionIsDroppedOnceThenTheReadFails) {
  auto driver = opened();
  struct Case {
    const char* name;
    int refusals;
    int32_t status;
  };
  const Case cases[] = {{"refused once", 1, kStatusPrintReady}, {"refused every time", -1, kStatusPrintErrorUnknown}};
  std::vector<uint8_t> buffer(50 * kPrintLineBytes, 0);
  for (const Case& c : cases) {
    sim_->refusePrintOptions(c.refusals);
    const size_t before = printRequests();
    auto read = std::async(std::launch::async, [&] {
      int32_t s = 0;
      driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 5000, 0, 0, &s, 50, 0, 1, 1, 0, 1, 0);
      return s;
    });
    const bool ended = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // A driver that keeps asking is stopped by taking its sensor away.
    if (!ended) plat::SimulatedBus::Unplug(path_);
    ASSERT_TRUE(ended) << c.name << ": " << printRequests() - before << " print requests and still asking";
    EXPECT_EQ(read.get(), c.status) << c.name;
    EXPECT_EQ(printRequests() - before, 2u) << c.name;
    std::vector<uint8_t> request;
    for (const auto& r : bus_->requests())
      if (r.code == IOCTL_BULK_WRITE && r.data.size() == 14 && r.data[4] == kCmdGetPrint) request = r.data;
    EXPECT_EQ(request[11], 0) << c.name << ": the second request goes without scrambling";
  }
  sim_->refusePrintOptions(0);
}

// The bulk-read mutex a pending read holds is let go by an abort on another
// thread, while the thread that started the read lives on.
TEST_F(PrintRead, AnAbortOnAnotherThreadLetsThePendingReadsMutexGo) {
  auto driver = opened();
  std::vector<uint8_t> buffer(100 * kPrintLineBytes, 0);
  bus_->setFault(IOCTL_BULK_READ_LARGE, zyndriver::Fault{true, 0, 0});
  const size_t before = printRequests();
  std::promise<int32_t> started;
  std::promise<void> finish;
  std::thread reader([&] {
    int32_t s = 0;
    driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0, 0, &s, 100, 0, 0, 0, 0, 1, 0);
    started.set_value(s);
    finish.get_future().wait();
  });
  ASSERT_EQ(started.get_future().get(), kStatusPrintPending);
  awaitPrintRead(before);
  auto takenElsewhere = [&] {
    bool taken = false;
    std::thread([&] {
      vutil::VLocker lock(driver->transport()->bulkMutex());
      taken = lock.lock(50);
    }).join();
    return taken;
  };
  EXPECT_FALSE(takenElsewhere()) << "the pending read holds the mutex";
  EXPECT_TRUE(driver->abortPrintAcquisition());
  EXPECT_TRUE(takenElsewhere()) << "the mutex is still held for the aborted read";
  // And a read of this thread takes it as well.
  bus_->setFault(IOCTL_BULK_READ_LARGE, zyndriver::Fault{});
  int32_t status = 0;
  EXPECT_EQ(driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 5000, 0, 0, &status, 100, 0, 1, 1, 0,
                             1, 0),
            buffer.size());
  EXPECT_EQ(status, kStatusPrintReady);
  finish.set_value();
  reader.join();
}

// A transport whose bulk-read mutex could not be made (its name belongs to an
// object of another kind) reads without it; the abort that ends such a read
// has no mutex to let go and says so. One that has its mutex says nothing.
TEST_F(PrintRead, AnAbortWithoutABulkReadMutexSaysSo) {
  const std::string noMutex = "zyn101Sensor_zynsvc::abortPrintAcquisitionImpl - NO bulk read mutex !!!";
  std::vector<uint8_t> buffer(100 * kPrintLineBytes, 0);
  std::string mutexName;
  plat::Event squatter;
  struct Case {
    const char* name;
    bool nameTaken;
  };
  const Case cases[] = {{"the transport has its bulk-read mutex", false},
                        {"the mutex's name is an event's", true}};
  for (const Case& c : cases) {
    if (c.nameTaken) squatter = plat::Event::Create(mutexName, true, false);
    // Opened unconfigured (the configuration's scan line needs the mutex) on a
    // sensor that says it is a configured ZYN131.
    sim_->setParameter(17, 4);
    auto driver = std::make_unique<zyn101Sensor_zynsvc>(nullptr, "zynusb.DLL", "Ostrel Sensor", path_, 0);
    int32_t opened = 0;
    ASSERT_TRUE(driver->open(&opened, 0, false, true)) << c.name;
    mutexName = driver->transport()->bulkMutex()->name();
    EXPECT_EQ(driver->transport()->bulkMutex()->valid(), !c.nameTaken) << c.name;
    bus_->setFault(IOCTL_BULK_READ_LARGE, zyndriver::Fault{true, 0, 0});  // the read stays pending
    int32_t status = 0;
    driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0, 0, &status, 100, 0, 0, 0, 0, 1, 0);
    EXPECT_EQ(status, kStatusPrintPending) << c.name;
    vutil::testing::DebugLines trace;
    EXPECT_TRUE(driver->abortPrintAcquisition()) << c.name;
    EXPECT_EQ(trace.contains(noMutex), c.nameTaken) << c.name;
    bus_->setFault(IOCTL_BULK_READ_LARGE, zyndriver::Fault{});
  }
}

// The calibration check before each print read asks the sensor.
TEST_F(PrintRead, TheCalibrationCheckAsksTheSensorEachTime) {
  auto driver = opened();
  auto selfCalibrationReads = [&] {
    size_t n = 0;
    for (const auto& r : bus_->requests())
      n += r.code == IOCTL_BULK_WRITE && r.data.size() == 8 && r.data[4] == kCmdGetParam && r.data[6] == 20;
    return n;
  };
  // A sensor may start calibrating by itself (after a power dip) with no
  // command of the driver's before it: only the sensor can tell.
  struct Step { const char* name; int16_t sensorSays; bool calibrating; };
  const Step steps[] = {
      {"configured, the sensor is asked", 0, false},
      {"and asked again at the next check", 0, false},
      {"a sensor that starts calibrating on its own says so", 1, true},
      {"and is asked until it is done", 0, false},
  };
  for (const Step& step : steps) {
    sim_->setParameter(20, step.sensorSays);
    const size_t before = selfCalibrationReads();
    EXPECT_EQ(driver->isCalibrating(), step.calibrating) << step.name;
    EXPECT_EQ(selfCalibrationReads() - before, 1u) << step.name;
  }
}

// An abort sends "AbortPrint", drains the lines still on their way and only
// then ends the transport's read: the selective suspend that the pending read
// turned off is turned on again by that last step, after the drain's read.
TEST_F(PrintRead, AnAbortDrainsBeforeTheTransportsAbort) {
  vutil::PersistentSetting("zyn101", "EnableSelectiveSuspend", 0).assign(1);
  auto driver = opened();
  std::vector<uint8_t> buffer(100 * kPrintLineBytes, 0);
  bus_->setFault(IOCTL_BULK_READ_LARGE, zyndriver::Fault{true, 0, 0});
  int32_t status = 0;
  const size_t before = printRequests();
  driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 0, 0, &status, 100, 0, 0, 0, 0, 1, 0);
  ASSERT_EQ(status, kStatusPrintPending);
  awaitPrintRead(before);
  const size_t atAbort = bus_->requests().size();
  EXPECT_TRUE(driver->abortPrintAcquisition());
  // From "AbortPrint" on: d(isable), e(nable), r(ead of lines); its own
  // exchange ends with the first e.
  std::string seen;
  bool aborted = false;
  const auto requests = bus_->requests();
  for (size_t i = atAbort; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.code == IOCTL_BULK_WRITE && r.data.size() >= 5 && r.data[4] == kCmdAbortPrint) aborted = true;
    if (!aborted) continue;
    if (r.code == zyndriver::kIoctlDisableSelectiveSuspend) seen += 'd';
    if (r.code == zyndriver::kIoctlEnableSelectiveSuspend) seen += 'e';
    if (r.code == IOCTL_BULK_READ_LARGE) seen += 'r';
  }
  EXPECT_EQ(seen, "edree") << "the drain, then the transport's abort";
  EXPECT_EQ(driver->transport()->enableCount(), driver->transport()->disableCount());
}

// The abort's drain is one read: the lines still on their way are taken,
// and no second read looks for more.
TEST_F(PrintRead, TheAbortDrainsWithOneRead) {
  auto driver = opened();
  sim_->setLinesAfterAbort(10);
  const size_t atAbort = bus_->requests().size();
  EXPECT_TRUE(driver->abortPrintAcquisition());
  size_t reads = 0;
  const auto requests = bus_->requests();
  for (size_t i = atAbort; i < requests.size(); ++i) reads += requests[i].code == IOCTL_BULK_READ_LARGE;
  EXPECT_EQ(reads, 1u);
  EXPECT_EQ(bus_->readable(zyndriver::kPrintPipe), 0u) << "the lines on their way were drained";
}

// The system clock, with the sleeps of one thread added up.
class SleepCountingClock : public plat::Clock {
 public:
  explicit SleepCountingClock(std::thread::id thread) : system_(plat::CurrentClock()), thread_(thread) {}
  uint64_t NowMs() const override { return system_.NowMs(); }
  uint64_t NowNs() const override { return system_.NowNs(); }
  void SleepMs(uint32_t ms) override {
    if (std::this_thread::get_id() == thread_) slept_ += ms;
    system_.SleepMs(ms);
  }
  uint64_t slept() const { return slept_; }

 private:
  plat::Clock& system_;
  std::thread::id thread_;
  std::atomic<uint64_t> slept_{0};
};

// A sensor that answers "AbortPrint" busy is asked again a quarter second
// later, five times in all; no pause follows the last answer.
TEST_F(PrintRead, ABusySensorIsAskedToAbortFiveTimesAQuarterSecondApart) {
  auto driver = opened();
  struct Case {
    int busyReplies;
    size_t sends;
    uint64_t sleptMs;
  };
  const Case cases[] = {{0, 1, 0}, {2, 3, 500}, {4, 5, 1000}, {5, 5, 1000}};
  for (const Case& c : cases) {
    auto aborts = [&] {
      size_t n = 0;
      for (const auto& r : bus_->requests()) n += r.code == IOCTL_BULK_WRITE && r.data.size() >= 6 && r.data[4] == kCmdAbortPrint;
      return n;
    };
    const size_t before = aborts();
    SleepCountingClock clock(std::this_thread::get_id());
    {
      plat::ScopedClock scoped(clock);
      sim_->setBusy(c.busyReplies);
      driver->abortPrintAcquisition();
      sim_->setBusy(0);
    }
    EXPECT_EQ(aborts() - before, c.sends) << c.busyReplies << " busy replies";
    EXPECT_EQ(clock.slept(), c.sleptMs) << c.busyReplies << " busy replies";
  }
}

// The abort's drain ends by its short time-out as a matter of course: no error
// line for it, while a read that times out is still reported.
TEST_F(PrintRead, TheDrainAfterAnAbortIsNoFailure) {
  auto driver = opened();
  vutil::testing::DebugLines trace;
  std::vector<uint8_t> buffer(100 * kPrintLineBytes, 0);
  int32_t status = 0;
  driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 5000, 0, 0, &status, 100, 1, 1, 1, 0, 1, 0);
  ASSERT_EQ(status, kStatusPrintReady);
  EXPECT_TRUE(driver->abortPrintAcquisition());
  EXPECT_FALSE(trace.contains("print read failed")) << "the drain";
  bus_->setFault(IOCTL_BULK_READ_LARGE, zyndriver::Fault{true, 0, 0});
  driver->bulkRead(buffer.data(), static_cast<uint32_t>(buffer.size()), 50, 0, 0, &status, 50, 0, 1, 1, 0, 1, 0);
  EXPECT_EQ(status, kStatusTimeout);
  EXPECT_TRUE(trace.contains("print read failed, status 106")) << "a read that timed out";
}

// The simulated driver keeps a recent window of what it was asked and counts
// the rest, so a long run does not grow without end.
TEST_F(PrintRead, TheSimulatedDriverKeepsARecentWindow) {
  EXPECT_EQ(zyndriver::SimulatedDriver::kRecentRequests, 4096u);
  EXPECT_EQ(zyndriver::SimulatedDriver::kRecentBytes, 65536u);
  bus_->keepRecent(64, 256);
  auto driver = opened();
  const size_t writes = bus_->count(IOCTL_BULK_WRITE);
  int16_t value = 0;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(driver->GetParam(17, &value));
  EXPECT_EQ(bus_->count(IOCTL_BULK_WRITE), writes + 100) << "every command counted";
  const auto kept = bus_->requests();
  EXPECT_EQ(kept.size(), 64u) << "the most recent requests";
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().code, IOCTL_BULK_READ) << "the reply of the last command, last";
  const std::vector<uint8_t> written = bus_->written(0);
  EXPECT_EQ(written.size(), 256u) << "the most recent bytes";
  EXPECT_EQ(get16(written.data() + written.size() - 4), kCmdGetParam) << "the last command, last";
}

// ---- print processing on its own

struct Lines {
  std::vector<uint8_t> bytes;
  explicit Lines(uint32_t n) : bytes(zyndriver::printLines(zyndriver::syntheticPrint(256, 300), n, 1.0)) {}
  uint8_t* line(uint32_t i) { return bytes.data() + i * kPrintLineBytes; }
};

int32_t process(std::vector<uint8_t> bytes, vutil::SensorData& data, ColumnLayout layout = {},
                uint32_t requested = 0) {
  PrintContext context;
  context.layout = layout;
  context.requestedLines = requested;
  size_t filled = 0;
  return processPrintData(bytes.empty() ? nullptr : bytes.data(), bytes.size(), context, data, &filled);
}

TEST(PrintProcessing, LinesAreFoundByTheirMarkers) {
  Lines plain(20);
  vutil::SensorData reference;
  ASSERT_EQ(process(plain.bytes, reference), kStatusPrintReady);
  ASSERT_EQ(reference.image().rows(), 20u);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t rows;
    uint32_t firstLine;  // of `plain`
    uint32_t requested = 0;
  };
  std::vector<uint8_t> noisy(5 + plain.bytes.size());
  const uint8_t noise[5] = {0x33, 0x44, 0x55, 0x66, 0x77};
  std::copy(noise, noise + 5, noisy.begin());
  std::copy(plain.bytes.begin(), plain.bytes.end(), noisy.begin() + 5);
  Lines restarted(20);
  restarted.line(6)[0] = 0x01, restarted.line(6)[1] = 0x01, restarted.line(6)[2] = 0x02;
  std::vector<uint8_t> cut(plain.bytes.begin(), plain.bytes.end() - 100);
  std::vector<uint8_t> gap = plain.bytes;
  gap.insert(gap.begin() + 5 * kPrintLineBytes, {0x77, 0x78, 0x79});
  const Case cases[] = {
      {"noise before the first marker", noisy, 20, 0},
      {"a restart line drops the lines before it", restarted.bytes, 13, 7},
      {"a last line that does not fit", cut, 19, 0},
      {"bytes between lines are skipped", gap, 20, 0},
      {"more lines than requested", plain.bytes, 8, 0, 8},
      {"a restart line right after the requested lines is not read", restarted.bytes, 6, 0, 6},
      {"no marker at all", std::vector<uint8_t>(1000, 0x55), 0, 0},
      {"one byte", {0x01}, 0, 0},
      {"a marker pair at the very end", {0x55, 0x01, 0xFE}, 0, 0},
  };
  for (const Case& c : cases) {
    vutil::SensorData data;
    ASSERT_EQ(process(c.bytes, data, {}, c.requested), kStatusPrintReady) << c.name;
    EXPECT_EQ(data.image().rows(), c.rows) << c.name;
    for (uint32_t r = 0; r < c.rows; ++r)
      for (uint32_t k = 0; k < data.image().cols(); k += 29)
        ASSERT_EQ(data.image().get(r, k), reference.image().get(r + c.firstLine, k)) << c.name << " row " << r;
  }
  vutil::SensorData none;
  EXPECT_EQ(process({}, none), kStatusNoMemory);
}

TEST(PrintProcessing, TheLayoutPlacesTheColumns) {
  Lines plain(4);
  for (uint32_t i = 0; i < 4; ++i) plain.line(i)[4 + 270] = 0x34, plain.line(i)[4 + 271] = 0x12;
  const uint8_t* first = plain.line(0) + 4;
  struct Case {
    const char* name;
    ColumnLayout layout;
    uint32_t imageCols;
    float firstImageValue;
    uint32_t offsetRows;
    float firstOffset;  // 0 where the rows are left unfilled
  };
  ColumnLayout reversed;
  reversed.reversed = 1;
  ColumnLayout inverted;
  inverted.polarityReversed = 1;
  ColumnLayout noOffset;
  noOffset.offsetLow = -1;
  ColumnLayout noHighByte;
  noHighByte.offsetHigh = -1;
  ColumnLayout highByteOutside;
  highByteOutside.offsetHigh = 300;
  ColumnLayout outside;
  outside.imageLast = 400, outside.rateFirst = -3, outside.gain1 = 300;
  const float offset = 0x1234 - 128;
  const Case cases[] = {
      {"normal", {}, 240, static_cast<float>(first[2]) - 128, 4, offset},
      {"left/right reversed: the first column holds the last", reversed, 240, static_cast<float>(first[241]) - 128, 4,
       offset},
      {"polarity reversed", inverted, 240, 128 - static_cast<float>(first[2]), 4, offset},
      {"offset low byte refused: no offset rows", noOffset, 240, static_cast<float>(first[2]) - 128, 0, 0},
      {"offset high byte refused: rows left unfilled", noHighByte, 240, static_cast<float>(first[2]) - 128, 4, 0},
      {"offset high byte outside the line: rows left unfilled", highByteOutside, 240,
       static_cast<float>(first[2]) - 128, 4, 0},
      {"columns outside the line are left out", outside, 0, -128.0f, 4, offset},
  };
  for (const Case& c : cases) {
    vutil::SensorData data;
    ASSERT_EQ(process(plain.bytes, data, c.layout), kStatusPrintReady) << c.name;
    EXPECT_EQ(data.image().cols(), c.imageCols) << c.name;
    EXPECT_EQ(data.image().get(0, 0), c.firstImageValue) << c.name;
    ASSERT_EQ(data.offset().rows(), c.offsetRows) << c.name;
    for (uint32_t r = 0; r < c.offsetRows; ++r) {
      EXPECT_EQ(data.offset().get(r, 0) != 0.0f, c.firstOffset != 0) << c.name << " row " << r;
    }
    if (c.offsetRows > 0) {
      EXPECT_EQ(data.offset().get(0, 0), c.firstOffset) << c.name;
    }
  }
}

TEST(PrintProcessing, DescramblingKnownAnswersAndRoundTrips) {
  // Seed bytes 0x78 0x56 0x34 0x12: s = 0x08, the first key 0x0408.
  uint8_t word[2] = {0, 0};
  descrambleLineData(word, 2, 0x12345678);
  EXPECT_EQ(word[0], 0x08);
  EXPECT_EQ(word[1], 0x04);
  for (size_t bytes : {size_t(20), size_t(21), size_t(3 * kPrintLineBytes), size_t(1)}) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    std::vector<uint8_t> scrambled = data;
    zyndriver::scrambleLineData(scrambled, 0xCAFEF00D);
    if (bytes >= 2) {
      EXPECT_NE(scrambled, data) << bytes;
    }
    descrambleLineData(scrambled.data(), scrambled.size(), 0xCAFEF00D);
    EXPECT_EQ(scrambled, data) << bytes << " bytes";
  }
}

// The whole lines unpacked into a buffer of `room` bytes.
std::vector<uint8_t> unpacked(const uint8_t* packed, size_t bytes, int bits, int lastPackedColumn,
                              size_t room = 4 * kPrintLineBytes) {
  std::vector<uint8_t> out(room, 0xEE);
  out.resize(unpackLines(packed, bytes, bits, lastPackedColumn, out.data(), out.size()));
  return out;
}

TEST(PrintProcessing, PackedSamplesAreUnpacked) {
  // One-bit samples, columns 0..7 packed into one byte, 280 trailing columns.
  std::vector<uint8_t> packed(288, 0);
  packed[0] = 0x01, packed[1] = 0xFE, packed[2] = 7;
  packed[4] = 0xA5;  // 1010 0101, lowest bit first
  for (size_t k = 0; k < 280; ++k) packed[5 + k] = static_cast<uint8_t>(k);
  const std::vector<uint8_t> lines = unpacked(packed.data(), packed.size(), 1, 7);
  ASSERT_EQ(lines.size(), kPrintLineBytes);
  const uint8_t expected[8] = {0xBF, 0x3F, 0xBF, 0x3F, 0x3F, 0xBF, 0x3F, 0xBF};
  EXPECT_EQ(std::memcmp(lines.data() + 4, expected, 8), 0);
  EXPECT_EQ(lines[2], 7);
  EXPECT_EQ(lines[4 + 8], 0);
  EXPECT_EQ(lines[4 + 287], static_cast<uint8_t>(279));
  // Four-bit samples: s x 16 + 7; a short buffer gives no line.
  std::vector<uint8_t> four(4 + 144 + 144, 0);
  four[4] = 0x3C;
  const auto line = unpacked(four.data(), four.size(), 4, 287);
  ASSERT_EQ(line.size(), kPrintLineBytes);
  EXPECT_EQ(line[4], 0xC7);
  EXPECT_EQ(line[5], 0x37);
  EXPECT_TRUE(unpacked(four.data(), 10, 4, 287).empty());
  EXPECT_TRUE(unpacked(four.data(), four.size(), 3, 287).empty()) << "3 bits is no packing";
  // Only whole lines that fit the destination are written.
  const std::vector<uint8_t> two(2 * packedLineBytes(4, 287), 0x11);
  EXPECT_EQ(unpacked(two.data(), two.size(), 4, 287).size(), 2 * kPrintLineBytes);
  const auto cut = unpacked(two.data(), two.size(), 4, 287, kPrintLineBytes + 100);
  EXPECT_EQ(cut.size(), kPrintLineBytes) << "room for one line and a part";
}

}  // namespace
}  // namespace zynsvc

namespace zynsvc {
namespace {

// Processing with the trace on, written to a file of the test's own.
class TracedProcessing : public vutil::testing::PrivateRoot {
 protected:
  void SetUp() override {
    PrivateRoot::SetUp();
    file_ = root_ / "trace.out";
  }
  void TearDown() override {
    vutil::deleteGlobal();
    PrivateRoot::TearDown();
  }
  void traceOn(bool on) { vutil::testing::traceToFile(file_, vutil::kChSensor, on); }
  // The trace lines about the time-stamp gaps.
  std::vector<std::string> gapLines() {
    std::ifstream in(file_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find("gap") != std::string::npos) out.push_back(line);
    return out;
  }
  std::filesystem::path file_;
};

TEST_F(TracedProcessing, EveryGapBetweenRowsIsTracedWithTheBigAndSmallOnesMarked) {
  // Line time stamps; the rows carry them times 16. The last two wrap around
  // and repeat a stamp.
  const uint16_t stamps[] = {100, 130, 170, 190, 215, 240, 0xFFFA, 0x0014, 0x0014};
  Lines lines(9);
  for (uint32_t i = 0; i < 9; ++i) std::memcpy(lines.line(i) + 2, &stamps[i], 2);
  const std::vector<std::string> expected = {
      "[0-1 gap]: 480",
      "[1-2 gap]: 640",     "********* gap > 512 **********",
      "[2-3 gap]: 320",     "********* gap < 400 **********",
      "[3-4 gap]: 400",
      "[4-5 gap]: 400",
      "[5-6 gap]: 1044640", "********* gap > 512 **********",
      "[6-7 gap]: 416",
      "[7-8 gap]: 1048576", "********* gap > 512 **********",
      "2 max good run, 3 big gaps, 1 small gaps",
  };
  for (const bool on : {false, true}) {
    traceOn(on);
    vutil::SensorData data;
    ASSERT_EQ(process(lines.bytes, data), kStatusPrintReady);
    ASSERT_EQ(data.timeStamps().rows(), 9u);
    vutil::deleteGlobal();
    EXPECT_EQ(gapLines(), on ? expected : std::vector<std::string>{}) << (on ? "trace on" : "trace off");
  }
}

}  // namespace
}  // namespace zynsvc
