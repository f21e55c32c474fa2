// The swipe API over a running zynsvc process: the API's calls become the
// service's requests, and the whole road from sensor control through the
// service's driver and transport to the simulated sensor gives a print that
// extracts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command_client.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/service.h"
#include "private_runtime.h"
#include "protocol.h"
#include "zynTANDEM_Sensor.h"
#include "zynsim.h"

namespace {

void SetBackend(const char* choice) {
  plat::RegistryKey(plat::RegHive::LocalMachine, "SOFTWARE\\Ostrel\\zynTANDEM").SetString("Backend", choice);
}

class ApiOverService : public ::testing::Test {
 protected:
  void TearDown() override {
    zynUninitialize();
    if (service_.Valid()) {
      plat::ControlService(zynsvc::kServiceName, plat::kControlStop);
      if (service_.Wait(60000) != plat::Process::WaitResult::Exited) service_.Terminate();
    }
    plat::RegistryKey(plat::RegHive::LocalMachine, "SOFTWARE\\Ostrel\\zynTANDEM").DeleteValue("Backend");
  }

  // Starts zynsvc with `args` and waits until it serves its units.
  void Start(std::vector<std::string> args, uint32_t units) {
    std::string error;
    args.insert(args.begin(), "--console");
    service_ = plat::Process::Start({ZYNSVC_PROGRAM, args, {}}, &error);
    ASSERT_TRUE(service_.Valid()) << error;
    auto box = std::make_unique<zynsvc::CommandBox>();
    box->requestType = zynsvc::kEnumerateUnits;
    ASSERT_EQ(zynsvc::CommandClient().transact(*box, 60000), zynsvc::CommandClient::Result::Answered);
    ASSERT_EQ(box->unitNumber, units);
  }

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
  EXPECT_EQ(std::string(text).rfind("zynTANDEM ver ", 0), 0u) << text;

  // A capture in one call, then the raw lines and rate records of it.
  SwipeCaptureRecord record{};
  record.version = 1;
  ASSERT_EQ(zynGetFingerprint(&record, 30000, nullptr), ZYN_CAPTURE_READY);
  EXPECT_EQ(record.lineCount, 300u);
  EXPECT_EQ(record.lineWidth, 240u);
  ASSERT_NE(record.image, nullptr);
  void* raw = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(zynGetFingerprintData(&record, 0, &raw, &size, nullptr), ZYN_SUCCESS);
  EXPECT_EQ(size, 300u);
  EXPECT_EQ(std::memcmp(raw, record.image, 300 * 240), 0);
  EXPECT_EQ(zynFreeFingerprintData(raw), ZYN_SUCCESS);
  EXPECT_EQ(zynFreeFingerprintData(raw), ZYN_INVALID_ARGUMENT) << "freed once only";
  EXPECT_EQ(zynFreeCapturedFingerprint(&record), ZYN_SUCCESS);

  // Started, then collected by status requests.
  SwipeCaptureRecord started{};
  ASSERT_EQ(zynRawCapture(handle, &started), ZYN_SUCCESS);
  int status = ZYN_CAPTURE_PENDING;
  for (int i = 0; i < 1000 && status == ZYN_CAPTURE_PENDING; ++i) status = zynCaptureStatus(handle, &started);
  EXPECT_EQ(status, ZYN_CAPTURE_READY);
  EXPECT_EQ(started.lineCount, 300u);
  EXPECT_EQ(zynStopCapture(handle), ZYN_SUCCESS);
  EXPECT_EQ(zynFreeCapturedFingerprint(&started), ZYN_SUCCESS);
  EXPECT_EQ(zynCloseSensor(handle), ZYN_SUCCESS);
  EXPECT_EQ(zynIsSensorAvailable(handle), ZYN_INVALID_ARGUMENT) << "closed";
}

TEST_F(ApiOverService, WithoutAServiceTheSettingDecides) {
  struct Case {
    const char* backend;
    int initialize;
    int simulatedInitializes;
  };
  const Case cases[] = {{"service", ZYN_FAILURE, 0}, {"auto", ZYN_SUCCESS, 1}, {"simulated", ZYN_SUCCESS, 1}};
  for (const Case& c : cases) {
    SetBackend(c.backend);
    zynSimReset();
    uint32_t state = 0;
    EXPECT_EQ(zynInitialize(-2, &state), c.initialize) << c.backend;
    ZynSimCounters counters{};
    zynSimGetCounters(&counters);
    EXPECT_EQ(counters.initializes, c.simulatedInitializes) << c.backend;
    zynUninitialize();
  }
}

TEST_F(ApiOverService, TheSimulationIsChosenByItsSettingWhileAServiceRuns) {
  ASSERT_NO_FATAL_FAILURE(Start({"--simulate", "1"}, 1));
  SetBackend("simulated");
  zynSimReset();
  uint32_t state = 0;
  ASSERT_EQ(zynInitialize(-2, &state), ZYN_SUCCESS);
  ZynSimCounters counters{};
  zynSimGetCounters(&counters);
  EXPECT_EQ(counters.initializes, 1);
}

}  // namespace
