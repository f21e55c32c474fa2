// The swipe API over a running zynsvc process: the API's calls become the
// service's requests, and the whole road from sensor control through the
// service's driver and transport to the simulated sensor gives a print that
// extracts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "command_client.h"
#include "ipc_test_util.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/service.h"
#include "private_runtime.h"
#include "protocol.h"
#include "ridgematch.h"
#include "ridgext.h"
#include "senctl.h"
#include "zynTANDEM_Sensor.h"
#include "zynsim.h"

namespace {

// Writes the Backend value that zynInitialize consults; TearDown deletes it again, so each test
// begins with no setting unless it calls this.
void SetBackend(const char* choice) {
  plat::RegistryKey(plat::RegHive::LocalMachine, "SOFTWARE\\Ostrel\\zynTANDEM").SetString("Backend", choice);
}

class ApiOverService : public ::testing::Test {
 protected:
  // The API is uninitialized before the service is stopped. The service gets 60 s to exit on the
  // stop request and is terminated only if it has not exited by then.
  void TearDown() override {
    zynUninitialize();
    if (service_.Valid()) {
      plat::ControlService(zynsvc::kServiceName, plat::kControlStop);
      if (service_.Wait(60000) != plat::Process::WaitResult::Exited) service_.Terminate();
    }
    // Also runs for tests that never started a service, because the selection tests set the value
    // without one.
    plat::RegistryKey(plat::RegHive::LocalMachine, "SOFTWARE\\Ostrel\\zynTANDEM").DeleteValue("Backend");
  }

  // Starts zynsvc with `args` and waits until it serves its units.
  void Start(std::vector<std::string> args, uint32_t units) {
    std::string error;
    // --console goes ahead of the caller's flags, so every service these tests start gets it.
    args.insert(args.begin(), "--console");
    service_ = plat::Process::Start({ZYNSVC_PROGRAM, args, {}}, &error);
    ASSERT_TRUE(service_.Valid()) << error;
    auto box = std::make_unique<zynsvc::CommandBox>();
    box->requestType = zynsvc::kEnumerateUnits;
    // The enumeration request is also the wait for readiness: transact blocks for up to 60 s and
    // must come back Answered, otherwise a fatal failure ends the test through
    // ASSERT_NO_FATAL_FAILURE in the caller.
    ASSERT_EQ(zynsvc::CommandClient().transact(*box, 60000), zynsvc::CommandClient::Result::Answered);
    // The count must match the simulated units the caller asked for, for example --simulate 1 with
    // units 1.
    ASSERT_EQ(box->unitNumber, units);
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a function that
  // returns a value; on failure the handle stays 0, which callers check for.
  ZynSensorHandle Open() {
    uint32_t state = 0;
    EXPECT_EQ(zynInitialize(-2, &state), ZYN_SUCCESS);
    ZynSensorHandle handle = 0;
    EXPECT_EQ(zynOpenSensor(-2, 0, 1, &handle), ZYN_SUCCESS);
    return handle;
  }

  plat::Process service_;
};

TEST_F(ApiOverService, CallsReachTheServicesUnit) {
  ASSERT_NO_FATAL_FAILURE(Start({"--simulate", "1"}, 1));
  const ZynSensorHandle handle = Open();
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(zynIsSensorAvailable(handle), ZYN_SENSOR_AVAILABLE);
  char text[128] = {};
  ASSERT_EQ(zynGetSensorConfiguration(handle, text, sizeof text), ZYN_SUCCESS);
  // rfind with position 0 only matches at the start, so this checks the configuration text's
  // prefix.
  EXPECT_EQ(std::string(text).rfind("zynTANDEM ver ", 0), 0u) << text;

  // A capture in one call, then the raw lines and rate records of it.
  SwipeCaptureRecord record{};
  record.version = 1;
  ASSERT_EQ(zynGetFingerprint(&record, 30000, nullptr), ZYN_CAPTURE_READY);
  const uint32_t lines = record.lineCount;
  EXPECT_GT(lines, 300u);
  EXPECT_EQ(record.lineWidth, 240u);
  ASSERT_NE(record.image, nullptr);
  void* raw = nullptr;
  uint32_t size = 0;
  // size counts lines, not bytes, so the comparison below covers lines × 240 bytes; 300 lines
  // gives 72,000. size_t{lines} widens the count before it is multiplied.
  ASSERT_EQ(zynGetFingerprintData(&record, 0, &raw, &size, nullptr), ZYN_SUCCESS);
  EXPECT_EQ(size, lines);
  EXPECT_EQ(std::memcmp(raw, record.image, size_t{lines} * 240), 0);
  EXPECT_EQ(zynFreeFingerprintData(raw), ZYN_SUCCESS);
  // The same pointer freed a second time must be refused rather than accepted.
  EXPECT_EQ(zynFreeFingerprintData(raw), ZYN_INVALID_ARGUMENT) << "freed once only";
  EXPECT_EQ(zynFreeCapturedFingerprint(&record), ZYN_SUCCESS);

  // Started, then collected by status requests.
  SwipeCaptureRecord started{};
  ASSERT_EQ(zynRawCapture(handle, &started), ZYN_SUCCESS);
  int status = ZYN_CAPTURE_PENDING;
  // Polls at most 1000 times and stops as soon as the status is no longer pending.
  for (int i = 0; i < 1000 && status == ZYN_CAPTURE_PENDING; ++i) status = zynCaptureStatus(handle, &started);
  EXPECT_EQ(status, ZYN_CAPTURE_READY);
  // The same simulated swipe, captured in two steps, must give the line count of the one-call
  // capture.
  EXPECT_EQ(started.lineCount, lines);
  EXPECT_EQ(zynStopCapture(handle), ZYN_SUCCESS);
  EXPECT_EQ(zynFreeCapturedFingerprint(&started), ZYN_SUCCESS);
  EXPECT_EQ(zynCloseSensor(handle), ZYN_SUCCESS);
  EXPECT_EQ(zynIsSensorAvailable(handle), ZYN_INVALID_ARGUMENT) << "closed";
}

TEST_F(ApiOverService, WithoutAServiceTheSensorIsAbsentUnlessTheSimulationIsNamed) {
  struct Case {
    const char* backend;      // the setting; null: none
    const char* environment;  // ZYNTANDEM_BACKEND; null: none
    int initialize;
    int simulatedInitializes;
  };
  // No service runs here. The service setting, the auto setting and no setting all fail. The
  // variable chooses the simulation only when there is no setting, and a service setting outweighs
  // it.
  const Case cases[] = {
      {"service", nullptr, ZYN_FAILURE, 0},      {"auto", nullptr, ZYN_FAILURE, 0},
      {nullptr, nullptr, ZYN_FAILURE, 0},        {"simulated", nullptr, ZYN_SUCCESS, 1},
      {nullptr, "simulated", ZYN_SUCCESS, 1},    {"service", "simulated", ZYN_FAILURE, 0},
  };
  for (const Case& c : cases) {
    if (c.backend)
      SetBackend(c.backend);
    else
      plat::RegistryKey(plat::RegHive::LocalMachine, "SOFTWARE\\Ostrel\\zynTANDEM").DeleteValue("Backend");
    if (c.environment)
      setenv("ZYNTANDEM_BACKEND", c.environment, 1);
    else
      unsetenv("ZYNTANDEM_BACKEND");
    // Zeroes the simulation's counters, so the initialize count below belongs to this case alone.
    zynSimReset();
    uint32_t state = 0;
    EXPECT_EQ(zynInitialize(-2, &state), c.initialize) << (c.backend ? c.backend : "no setting");
    ZynSimCounters counters{};
    zynSimGetCounters(&counters);
    EXPECT_EQ(counters.initializes, c.simulatedInitializes) << (c.backend ? c.backend : "no setting");
    ZynSensorHandle handle = 0;
    if (c.initialize != ZYN_SUCCESS) {
      EXPECT_NE(zynOpenSensor(-2, 0, 1, &handle), ZYN_SUCCESS);
    }
    // Uninitializes after every case so that the next case's initialize starts fresh.
    zynUninitialize();
  }
  unsetenv("ZYNTANDEM_BACKEND");
}

TEST_F(ApiOverService, AnOpenSensorIsAbsentOnceTheServiceHasStopped) {
  ASSERT_NO_FATAL_FAILURE(Start({"--simulate", "1"}, 1));
  // The setting is written after the service is up and before the API is initialized.
  SetBackend("service");
  const ZynSensorHandle handle = Open();
  ASSERT_EQ(zynIsSensorAvailable(handle), ZYN_SENSOR_AVAILABLE);
  ASSERT_TRUE(plat::ControlService(zynsvc::kServiceName, plat::kControlStop));
  ASSERT_EQ(service_.Wait(60000), plat::Process::WaitResult::Exited);
  // With the service stopped, the handle that is still open reports that it cannot open rather
  // than being invalid.
  EXPECT_EQ(zynIsSensorAvailable(handle), ZYN_CANNOT_OPEN);
  SwipeCaptureRecord record{};
  record.version = 1;
  EXPECT_EQ(zynCapture(handle, &record), ZYN_FAILURE);
}

TEST_F(ApiOverService, TheSimulationIsChosenByItsSettingWhileAServiceRuns) {
  ASSERT_NO_FATAL_FAILURE(Start({"--simulate", "1"}, 1));
  // The simulation setting wins over a service that is answering, as the initialize counter of the
  // in-process simulation shows.
  SetBackend("simulated");
  zynSimReset();
  uint32_t state = 0;
  ASSERT_EQ(zynInitialize(-2, &state), ZYN_SUCCESS);
  ZynSimCounters counters{};
  zynSimGetCounters(&counters);
  EXPECT_EQ(counters.initializes, 1);
}

// Swipes the finger over the sensor that `backend` reaches and captures it
// through sensor control with its default settings.
int CaptureThroughSensorControl(SensorImage* image) {
  // Returns -1 if initialization does not echo back 0x200 or if open fails; otherwise it returns
  // senctlGetImage's result and discards its status. The sensor is closed whichever way the
  // capture ends.
  if (senctlInit(0x200) != 0x200 || senctlOpenSensor() != 0) return -1;
  int status = -1;
  const int result = senctlGetImage(image, &status);
  senctlCloseSensor();
  return result;
}

TEST_F(ApiOverService, TheWholeRoadGivesTheSimulatedSwipeThatExtracts) {
  const std::string print = FP_SHARED_DATA "/fvc2002/DB3_B/101_1.tif";
  const cv::Mat file = cv::imread(print, cv::IMREAD_GRAYSCALE);
  // The size is checked because the column offset below depends on a 300-pixel width.
  ASSERT_EQ(file.cols, 300);
  ASSERT_EQ(file.rows, 300);
  // The same swipe of the print's middle 256 columns straight through the
  // API's own simulation, named, in a process of its own (no service runs yet).
  const std::string directFile = std::string(std::getenv("FPSUITE_ROOT")) + "/direct.raw";
  // The child sets the variable and the finger only in its own process, and hands its image back
  // through the file. It exits 1 if the capture fails and 2 if the write fails, and JoinChild must
  // report 0.
  const pid_t child = plat::testing::RunChild([&] {
    setenv("ZYNTANDEM_BACKEND", "simulated", 1);
    std::vector<uint8_t> finger(ZYNSIM_WIDTH * ZYNSIM_HEIGHT);
    for (int r = 0; r < ZYNSIM_HEIGHT; ++r)
      for (int c = 0; c < ZYNSIM_WIDTH; ++c) finger[r * ZYNSIM_WIDTH + c] = file.at<uint8_t>(r, 22 + c);
    zynSimSetFinger(finger.data());
    auto image = std::make_unique<SensorImage>();
    if (CaptureThroughSensorControl(image.get()) != 0) return 1;
    FILE* out = std::fopen(directFile.c_str(), "wb");
    // Writes the whole pixel array as one item; this is true only if the file opened and exactly
    // one item was written.
    const bool written = out && std::fwrite(image->pixels, sizeof image->pixels, 1, out) == 1;
    if (out) std::fclose(out);
    return written ? 0 : 2;
  });
  ASSERT_EQ(plat::testing::JoinChild(child), 0);
  auto direct = std::make_unique<SensorImage>();
  FILE* in = std::fopen(directFile.c_str(), "rb");
  ASSERT_TRUE(in);
  ASSERT_EQ(std::fread(direct->pixels, sizeof direct->pixels, 1, in), 1u);
  std::fclose(in);

  // Sensor control -> swipe API -> zynsvc -> driver -> zynusb -> simulated sensor.
  ASSERT_NO_FATAL_FAILURE(Start({"--simulate-bus", "1", "--bus-print", print}, 1));
  auto captured = std::make_unique<SensorImage>();
  ASSERT_EQ(CaptureThroughSensorControl(captured.get()), 0);
  EXPECT_EQ(std::memcmp(captured->pixels, direct->pixels, sizeof captured->pixels), 0)
      << "every line and rate record arrived unchanged";

  ridgextInit(0x200);
  // Room for 60 records of 6 bytes each, matching the cap of 60 passed to ridgextGetMinutiae.
  std::vector<uint8_t> fromRoad(6 * 60), fromDirect(6 * 60);
  const int nRoad = ridgextGetMinutiae(captured.get(), fromRoad.data(), 60);
  const int nDirect = ridgextGetMinutiae(direct.get(), fromDirect.data(), 60);
  ASSERT_GE(nRoad, 10);
  ASSERT_GE(nDirect, 10);
  // Both prints must have at least 10 minutiae, and matching must answer 1.
  EXPECT_EQ(ridgematchVerifyMinutiae(fromRoad.data(), nRoad, fromDirect.data(), nDirect), 1);
}

// Each bad combination of flags must make zynsvc exit on its own within 60 s with a non-zero code.
TEST_F(ApiOverService, ASimulatedBusWhoseSensorsCannotBePluggedStopsTheStart) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a file that holds no image", {"--simulate-bus", "1", "--bus-print", FP_SHARED_DATA "/README.md"}},
      {"both kinds of simulation", {"--simulate", "1", "--simulate-bus", "1"}},
  };
  for (const Case& c : cases) {
    std::string error;
    plat::Process program = plat::Process::Start({ZYNSVC_PROGRAM, c.args, {}}, &error);
    ASSERT_TRUE(program.Valid()) << error;
    ASSERT_EQ(program.Wait(60000), plat::Process::WaitResult::Exited) << c.what;
    EXPECT_NE(program.ExitCode(), 0u) << c.what;
  }
  // Neither program stayed running, so choosing the service backend must make initialize fail.
  uint32_t state = 0;
  SetBackend("service");
  EXPECT_EQ(zynInitialize(-2, &state), ZYN_FAILURE) << "no service runs";
}

}  // namespace
