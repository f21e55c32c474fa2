// Stands in for the swipe sensor's kernel driver: answers the driver's
// control codes for one plugged device.
//
// Bulk pipes: data written to a pipe is recorded and handed to the write
// hook, where a simulated sensor answers commands. As a device takes a
// command at once and works on it after, the write completes first and the
// hook runs on the device's own thread, one write after the other in write
// order: however long the sensor takes to make a print, the command's write
// is never late. A read takes what is queued for the pipe, waiting until
// something is or the request is cancelled; what a source queued is made a
// part at a time as reads take it, as a device sends a long transfer while
// the host reads it. Configuration: the selected configuration follows pre-select and
// select. Every request is counted and the most recent ones are kept with what
// was written (a long run does not grow without end); each code can be
// scripted to fail, to hang until cancelled, or to answer fewer bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plat/devices.h"
#include "zynusb.h"

namespace zyndriver {

// The driver's interface class (the one the transport enumerates).
inline constexpr plat::Guid kSensorInterfaceClass{ZYN_SENSOR_CLASS_DATA1, ZYN_SENSOR_CLASS_DATA2,
                                                  ZYN_SENSOR_CLASS_DATA3, ZYN_SENSOR_CLASS_DATA4};

// The selective-suspend control codes the service sends on the device handle
// itself (no buffers).
inline constexpr uint32_t kIoctlDisableSelectiveSuspend = 0x222400;
inline constexpr uint32_t kIoctlEnableSelectiveSuspend = 0x222404;

// How the next requests of one code behave.
struct Fault {
  bool hang = false;          // wait until cancelled
  uint32_t error = 0;         // fail with this error code (when not 0)
  uint32_t shortBy = 0;       // answer this many bytes fewer than the reply holds
};

struct Request {
  uint32_t code = 0;
  std::vector<uint8_t> input;
  std::vector<uint8_t> data;  // written data (bulk and vendor writes)
};

class SimulatedDriver : public plat::SimulatedDevice {
 public:
  using WriteHook = std::function<void(uint32_t pipe, const std::vector<uint8_t>& data)>;
  // Makes the next part of a pipe's data; an empty part ends it. It runs on
  // the reading thread while the driver is locked: it must not call the driver.
  using ReadSource = std::function<std::vector<uint8_t>()>;

  SimulatedDriver();
  ~SimulatedDriver() override;

  uint32_t Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t& bytes,
                   const plat::CancelSignal& cancel) override;
  // Reads of one pipe take its data in the order they were issued, as a USB
  // pipe completes its transfers.
  void Issued(uint32_t code, std::span<const uint8_t> in, const plat::CancelSignal& cancel) override;

  // Scripting.
  void setFault(uint32_t code, Fault fault);
  void queueRead(uint32_t pipe, std::vector<uint8_t> data);
  // Data that follows what is queued, made only as reads take it.
  void queueSource(uint32_t pipe, ReadSource source);
  void clearReads(uint32_t pipe);
  // The bytes a read of the pipe finds made now (a source makes more when they are taken).
  size_t readable(uint32_t pipe) const;
  void setVendorReply(std::vector<uint8_t> reply);
  void setConfiguration(bool configured, uint32_t configIndex, uint32_t interfaceNumber, uint32_t alternateSetting);
  void setSelectedConfigurationBytes(uint32_t bytes);  // answers a record of that many bytes
  // Hands every later write to `hook` on the device's own thread, started now.
  void onWrite(WriteHook hook);

  // What it was asked: the most recent requests (oldest first), the number of
  // every request of a code, and the most recent bytes written to a pipe.
  static constexpr size_t kRecentRequests = 4096;
  static constexpr size_t kRecentBytes = 64 * 1024;
  void keepRecent(size_t requests, size_t bytesPerPipe);
  std::vector<Request> requests() const;
  size_t count(uint32_t code) const;
  std::vector<uint8_t> written(uint32_t pipe) const;
  // Requests that started and have not ended.
  int running() const;
  // The 18-byte device descriptor it answers.
  static std::vector<uint8_t> deviceDescriptor();

 private:
  mutable std::mutex m_;
  std::condition_variable queued_;
  std::map<uint32_t, Fault> faults_;
  // What the reads of a pipe take, in order: data queued, and sources that
  // make more when their data made so far is taken.
  struct ReadPart {
    std::vector<uint8_t> bytes;
    size_t taken = 0;
    ReadSource source;
  };
  struct PipeReads {
    std::deque<ReadPart> parts;
    // True when a read finds bytes, made now if a source has more.
    bool ready();
    // Fills `out` with the next bytes, as far as there are any.
    size_t take(std::span<uint8_t> out);
  };
  std::map<uint32_t, PipeReads> reads_;
  std::map<uint32_t, std::deque<const plat::CancelSignal*>> readers_;  // issued reads per pipe, oldest first
  std::map<uint32_t, std::deque<uint8_t>> written_;
  std::vector<uint8_t> vendorReply_;
  std::vector<uint8_t> config_;  // the selected configuration record
  std::vector<uint8_t> preselected_;
  uint32_t configBytes_ = ZYN_CONFIG_RECORD_BYTES;
  std::deque<Request> requests_;
  size_t keptRequests_ = kRecentRequests, keptBytes_ = kRecentBytes;
  std::map<uint32_t, size_t> counts_;
  // The device's own thread that hands the writes to the hook.
  struct Firmware;
  std::shared_ptr<Firmware> firmware_;
  std::atomic<int> running_{0};
};

// Plugs a simulated driver on the bus under a path and friendly name.
std::shared_ptr<SimulatedDriver> plugSensor(const std::string& path, const std::string& friendlyName);

}  // namespace zyndriver
