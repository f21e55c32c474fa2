// The service with the swipe-sensor driver in this process, over the
// simulated sensor on the simulated bus: the service runs its dispatcher on a
// thread, the test is a client of the unit's bulk-read mailbox.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "in_process_service.h"
#include "plat/clock.h"
#include "plat/service.h"
#include "service_shell.h"
#include "test_support.h"
#include "vutil/vshared.h"
#include "zyn101_sensor.h"
#include "zyndriver/swipe_sensor.h"

namespace zynsvc::testing {

class DriverService : public vutil::testing::PrivateRoot {
 protected:
  void SetUp() override {
    PrivateRoot::SetUp();
    path_ = std::string("\\\\?\\zynsim#service_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    bus_ = zyndriver::plugSensor(path_, "Ostrel Sensor");
    ASSERT_TRUE(bus_);
    sim_ = zyndriver::SimulatedSwipeSensor::attach(bus_);
    prepareSensor();
    zyn101Sensor_zynsvc::install();
    ASSERT_NO_FATAL_FAILURE(
        service_.start([] { return zyn101Sensor_zynsvc::unitsPresent(); }, {}, commandChannelWorks()));
    if (commandChannelWorks()) ASSERT_EQ(service_.unitsAtStart, 1u);
    mailbox_ = std::make_unique<vutil::VSharedMemory>(kBulkReadMailboxBytes, "Global\\OstrelBulkReadMailbox_0");
    request_ = vutil::createNamedEvent("Global\\OstrelBulkReadEvent_0");
    available_ = vutil::createNamedEvent("Global\\OstrelBulkReadAvailableEvent_0");
  }
  void TearDown() override {
    service_.stop();
    mailbox_.reset();
    plat::SimulatedBus::Unplug(path_);
    Sensor::setCreator(nullptr);
    PrivateRoot::TearDown();
  }

  // Scripts the simulated sensor before the service opens it.
  virtual void prepareSensor() {}
  // False: the service starts without waiting for its first answer.
  virtual bool commandChannelWorks() const { return true; }

  // One request through the mailbox; the header of the answer, its data in
  // `data`. The buffer holds the lines asked for, or `bufferLength` bytes.
  BulkReadHeader read(uint32_t type, uint32_t lines, uint32_t wait, std::vector<uint8_t>* data = nullptr,
                      uint32_t sequence = 0, uint32_t bufferLength = 0) {
    post(type, lines, wait, sequence, bufferLength);
    return answer(data);
  }

  // Writes a request into the mailbox and wakes the service.
  void post(uint32_t type, uint32_t lines, uint32_t wait, uint32_t sequence = 0, uint32_t bufferLength = 0) {
    BulkReadHeader header{};
    header.unitNumber = 0;
    header.requestType = type;
    header.bufferLength = bufferLength ? bufferLength : lines * kPrintLineBytes;
    header.readTimeout = 5000;
    header.lineCount = lines;
    header.waitFlag = wait;
    header.timeoutFlag = wait;
    header.printMode = 1;
    header.fingerprintSequenceNumber = sequence;
    header.processID = 42;
    header.threadID = 7;
    {
      vutil::VLocker lock(mailbox_->mutex());
      EXPECT_TRUE(lock.lock(10000));
      available_.Reset();
      mailbox_->write(&header, sizeof header);
    }
    request_.Set();
  }

  // Waits for the answer to the request posted.
  BulkReadHeader answer(std::vector<uint8_t>* data = nullptr) {
    EXPECT_EQ(plat::Wait(available_, 60000), plat::WaitStatus::Signaled);
    BulkReadHeader header{};
    vutil::VLocker lock(mailbox_->mutex());
    EXPECT_TRUE(lock.lock(10000));
    mailbox_->read(&header, sizeof header);
    if (data) {
      data->assign(header.bytesRead, 0);
      mailbox_->read(data->data(), header.bytesRead, nullptr, sizeof header);
    }
    return header;
  }

  std::string path_;
  std::shared_ptr<zyndriver::SimulatedDriver> bus_;
  std::shared_ptr<zyndriver::SimulatedSwipeSensor> sim_;
  InProcessService service_;
  std::unique_ptr<vutil::VSharedMemory> mailbox_;
  plat::Event request_, available_;
};

}  // namespace zynsvc::testing
