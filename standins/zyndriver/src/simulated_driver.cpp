// Stands in for the swipe sensor's kernel driver (see the header).
#include "zyndriver/simulated_driver.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace zyndriver {

namespace {

// Copies in host byte order. An input too short to hold the word reads as 0, so a short read
// request counts as pipe 0.
uint32_t word(std::span<const uint8_t> in, size_t index) {
  uint32_t v = 0;
  if (in.size() >= (index + 1) * 4) std::memcpy(&v, in.data() + index * 4, 4);
  return v;
}

// The caller must pass a record of at least (index + 1) * 4 bytes.
void putWord(std::vector<uint8_t>& record, size_t index, uint32_t v) { std::memcpy(record.data() + index * 4, &v, 4); }

// Input sizes of the codes that take input.
size_t inputSize(uint32_t code) {
  // Control answers an input shorter than this with kErrorInvalidParameter. Codes that return 0
  // accept any input.
  switch (code) {
    case IOCTL_BULK_READ:
    case IOCTL_BULK_READ_LARGE:
    case IOCTL_BULK_WRITE:
    case IOCTL_SET_FEATURE:
      return 12;
    case IOCTL_RESET_ENDPOINT:
      return 8;
    case IOCTL_VENDOR_READ:
    case IOCTL_VENDOR_WRITE:
      return 24;
    case IOCTL_PRESELECT_CONFIGURATION:
      return ZYN_CONFIG_RECORD_BYTES;
    default:
      return 0;
  }
}

}  // namespace

// The writes waiting for the hook, and the thread that hands them over. It
// lives on its own (shared with the thread), so that the driver may go while
// a hook runs.
struct SimulatedDriver::Firmware {
  std::mutex m;
  std::condition_variable queued;
  // Writes wait here in the order Control received them, each with its pipe, so the single thread
  // hands commands to the hook one at a time and in order.
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> writes;
  WriteHook hook;
  // Set by the destructor; the thread returns at its next wake even when writes are still queued.
  bool stopping = false;
  std::thread thread;

  // The thread holds its own shared pointer, so the Firmware outlives the driver. The hook is
  // copied and called with m released, so a hook that writes again or calls onWrite does not block
  // on m.
  static void run(const std::shared_ptr<Firmware>& self) {
    std::unique_lock lock(self->m);
    for (;;) {
      self->queued.wait(lock, [&] { return self->stopping || !self->writes.empty(); });
      if (self->stopping) return;
      auto [pipe, data] = std::move(self->writes.front());
      self->writes.pop_front();
      WriteHook hook = self->hook;
      lock.unlock();
      if (hook) hook(pipe, data);
      lock.lock();
    }
  }
};

// True while the front part has bytes left. A source part is refilled from its source when used up
// and dropped once the source returns nothing; a plain part is dropped as soon as it is used up.
bool SimulatedDriver::PipeReads::ready() {
  while (!parts.empty()) {
    ReadPart& front = parts.front();
    if (front.taken < front.bytes.size()) return true;
    if (front.source) {
      front.bytes = front.source();
      front.taken = 0;
      if (!front.bytes.empty()) continue;
    }
    parts.pop_front();
  }
  return false;
}

// Copies across part boundaries until out is full or nothing is ready. With parts of 5 and 10
// bytes, a 12-byte read takes all 5 and then 7 more, leaving 3.
size_t SimulatedDriver::PipeReads::take(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size() && ready()) {
    ReadPart& front = parts.front();
    const size_t n = std::min(out.size() - filled, front.bytes.size() - front.taken);
    std::memcpy(out.data() + filled, front.bytes.data() + front.taken, n);
    front.taken += n;
    filled += n;
  }
  return filled;
}

SimulatedDriver::SimulatedDriver() : config_(ZYN_CONFIG_RECORD_BYTES, 0), firmware_(std::make_shared<Firmware>()) {}

// stopping is set under the firmware lock before notifying, so the thread cannot miss the wake
// between its check and its wait.
SimulatedDriver::~SimulatedDriver() {
  {
    std::lock_guard lock(firmware_->m);
    firmware_->stopping = true;
  }
  firmware_->queued.notify_all();
  // The thread exists only once onWrite has set a hook.
  if (!firmware_->thread.joinable()) return;
  // The last owner may let go inside a hook, on the thread itself.
  if (firmware_->thread.get_id() == std::this_thread::get_id())
    firmware_->thread.detach();
  else
    firmware_->thread.join();
}

std::vector<uint8_t> SimulatedDriver::deviceDescriptor() {
  // USB 2.0, vendor class, 64-byte endpoint 0, ids 0x1d6b:0x0101, one configuration.
  // The ids hold on the simulated bus only: on a real bus they are the
  // kernel's USB audio gadget, and nothing looks for them there.
  return {18, 1, 0x00, 0x02, 0xff, 0, 0, 64, 0x6b, 0x1d, 0x01, 0x01, 0x00, 0x01, 1, 2, 0, 1};
}

// Records each bulk read on its pipe (word 1 of the input) in issue order, so Control serves reads
// of one pipe first-come; Leave removes the entry however the read ends.
void SimulatedDriver::Issued(uint32_t code, std::span<const uint8_t> in, const plat::CancelSignal& cancel) {
  if (code != IOCTL_BULK_READ && code != IOCTL_BULK_READ_LARGE) return;
  std::lock_guard lock(m_);
  readers_[word(in, 1)].push_back(&cancel);
}

uint32_t SimulatedDriver::Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                                  uint32_t& bytes, const plat::CancelSignal& cancel) {
  std::unique_lock lock(m_);
  bytes = 0;
  // However it ends, a read leaves its pipe's queue of issued reads.
  struct Leave {
    SimulatedDriver& driver;
    std::unique_lock<std::mutex>& lock;
    const plat::CancelSignal* cancel;
    ~Leave() {
      cancel->SetWaker(nullptr);
      if (!lock.owns_lock()) lock.lock();
      for (auto& [pipe, readers] : driver.readers_) std::erase(readers, cancel);
      // Wakes the reads still waiting, so the next read of the pipe can find itself first.
      driver.queued_.notify_all();
    }
  } leave{*this, lock, &cancel};
  // Every call is logged with its write data and counted, even one refused below; only the newest
  // keptRequests_ entries stay.
  Request request{code, {in.begin(), in.end()}, {}};
  const bool writes = code == IOCTL_BULK_WRITE || code == IOCTL_VENDOR_WRITE;
  if (writes) request.data.assign(out.begin(), out.end());
  requests_.push_back(request);
  while (requests_.size() > keptRequests_) requests_.pop_front();
  ++counts_[code];
  const Fault fault = faults_.count(code) ? faults_[code] : Fault{};
  // A short input is refused before any fault applies, but it is still logged and counted.
  if (in.size() < inputSize(code)) return plat::kErrorInvalidParameter;
  if (fault.error) return fault.error;
  // running_ counts the calls that pass the checks; Ended takes each one off on every return.
  ++running_;
  struct Ended {
    std::atomic<int>& running;
    ~Ended() { --running; }
  } ended{running_};
  // A cancel wakes the waits below at once.
  cancel.SetWaker([this] {
    std::lock_guard woken(m_);
    queued_.notify_all();
  });
  // A hanging code waits for the cancel alone and then reports the operation aborted.
  if (fault.hang) {
    queued_.wait(lock, [&] { return cancel.Cancelled(); });
    return plat::kErrorOperationAborted;
  }

  std::vector<uint8_t> reply;
  switch (code) {
    case IOCTL_BULK_READ:
    case IOCTL_BULK_READ_LARGE: {
      // Indexing creates an empty queue for a pipe that was never fed.
      auto& queue = reads_[word(in, 1)];
      // A read of no bytes takes the zero-length packet that ends a transfer.
      if (out.empty()) return plat::kErrorSuccess;
      // An earlier read of the pipe takes the data first.
      const auto& readers = readers_[word(in, 1)];
      auto first = [&] { return readers.empty() || readers.front() == &cancel; };
      queued_.wait(lock, [&] { return (first() && queue.ready()) || cancel.Cancelled(); });
      // A read that was cancelled but is first and finds data still takes it. Otherwise a cancel,
      // or losing first place, aborts the read.
      if (!first() || !queue.ready()) return plat::kErrorOperationAborted;
      // The bytes go straight to the caller; a short answer loses the rest, as a cut transfer does.
      const size_t taken = queue.take(out);
      // shortBy lowers only the reported count, because the bytes have already left the queue: 292
      // bytes taken with shortBy 4 report 288.
      bytes = static_cast<uint32_t>(taken > fault.shortBy ? taken - fault.shortBy : 0);
      return plat::kErrorSuccess;
    }
    case IOCTL_BULK_WRITE:
    case IOCTL_VENDOR_WRITE: {
      // Vendor writes are logged under pipe 0xFFFFFFFF, apart from every bulk pipe, and the
      // sensor's hook ignores that pipe.
      const uint32_t pipe = code == IOCTL_BULK_WRITE ? word(in, 1) : 0xFFFFFFFFu;
      auto& log = written_[pipe];
      log.insert(log.end(), request.data.begin(), request.data.end());
      // Keeps only the newest keptBytes_ bytes of each pipe's log.
      if (log.size() > keptBytes_) log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(keptBytes_));
      bytes = static_cast<uint32_t>(request.data.size());
      std::lock_guard firmware(firmware_->m);
      // With a hook set, the write goes to the firmware thread, so the hook runs after Control
      // returns and never on the caller's thread. Without one the write is only logged.
      if (firmware_->hook) {
        firmware_->writes.emplace_back(pipe, std::move(request.data));
        firmware_->queued.notify_all();
      }
      return plat::kErrorSuccess;
    }
    case IOCTL_VENDOR_READ:
      reply = vendorReply_;
      break;
    case IOCTL_GET_DEVICE_DESCRIPTOR:
      reply = deviceDescriptor();
      break;
    case IOCTL_GET_CONFIGURATION_DESCRIPTOR:
      reply = {9, 2, 18, 0, 1, 1, 0, 0x80, 50};
      break;
    case IOCTL_GET_SELECTED_CONFIGURATION:
      reply = config_;
      // The record comes back cut short or zero-padded to configBytes_.
      reply.resize(configBytes_);
      break;
    case IOCTL_PRESELECT_CONFIGURATION:
      preselected_.assign(in.begin(), in.end());
      break;
    case IOCTL_SELECT_CONFIGURATION:
      // Only a preselected record of exactly ZYN_CONFIG_RECORD_BYTES is accepted; its word 0 is
      // then set to 1.
      if (preselected_.size() != ZYN_CONFIG_RECORD_BYTES) return plat::kErrorInvalidParameter;
      config_ = preselected_;
      putWord(config_, 0, 1);
      break;
    case kIoctlDisableSelectiveSuspend:
    case kIoctlEnableSelectiveSuspend:
    case IOCTL_SET_FEATURE:
    case IOCTL_RESET_ENDPOINT:
    case IOCTL_RESET_DEVICE:
    case IOCTL_ACQUIRE_CONFIG_LOCK:
    case IOCTL_RELEASE_CONFIG_LOCK:
      break;
    default:
      return plat::kErrorInvalidParameter;
  }
  // shortBy cuts the other codes' replies before the copy, and the copy is also limited to the
  // size of out.
  if (fault.shortBy) reply.resize(reply.size() > fault.shortBy ? reply.size() - fault.shortBy : 0);
  bytes = static_cast<uint32_t>(std::min(reply.size(), out.size()));
  if (bytes) std::memcpy(out.data(), reply.data(), bytes);
  return plat::kErrorSuccess;
}

void SimulatedDriver::setFault(uint32_t code, Fault fault) {
  std::lock_guard lock(m_);
  faults_[code] = fault;
}

// Empty data is not queued, since ready would only drop it. The notify comes after the unlock and
// wakes reads waiting on any pipe.
void SimulatedDriver::queueRead(uint32_t pipe, std::vector<uint8_t> data) {
  {
    std::lock_guard lock(m_);
    if (!data.empty()) reads_[pipe].parts.push_back({std::move(data), 0, nullptr});
  }
  queued_.notify_all();
}

// The source is called later from ready, inside a read with the driver's lock held, and its part
// ends when it returns nothing.
void SimulatedDriver::queueSource(uint32_t pipe, ReadSource source) {
  {
    std::lock_guard lock(m_);
    if (source) reads_[pipe].parts.push_back({{}, 0, std::move(source)});
  }
  queued_.notify_all();
}

void SimulatedDriver::clearReads(uint32_t pipe) {
  std::lock_guard lock(m_);
  reads_[pipe].parts.clear();
}

// Counts only the bytes already made; a source's later output is not included.
size_t SimulatedDriver::readable(uint32_t pipe) const {
  std::lock_guard lock(m_);
  auto it = reads_.find(pipe);
  size_t bytes = 0;
  if (it != reads_.end())
    for (const ReadPart& part : it->second.parts) bytes += part.bytes.size() - part.taken;
  return bytes;
}

void SimulatedDriver::setVendorReply(std::vector<uint8_t> reply) {
  std::lock_guard lock(m_);
  vendorReply_ = std::move(reply);
}

// Word 2 is always 1, and the alternate setting sits ZYN_MAX_INTERFACES words after the interface
// number.
void SimulatedDriver::setConfiguration(bool configured, uint32_t configIndex, uint32_t interfaceNumber,
                                       uint32_t alternateSetting) {
  std::lock_guard lock(m_);
  std::fill(config_.begin(), config_.end(), 0);
  putWord(config_, 0, configured ? 1 : 0);
  putWord(config_, 1, configIndex);
  putWord(config_, 2, 1);
  putWord(config_, 3, interfaceNumber);
  putWord(config_, 3 + ZYN_MAX_INTERFACES, alternateSetting);
}

void SimulatedDriver::setSelectedConfigurationBytes(uint32_t bytes) {
  std::lock_guard lock(m_);
  configBytes_ = bytes;
}

// Setting an empty hook leaves the thread running, and it then drops each write it pops.
void SimulatedDriver::onWrite(WriteHook hook) {
  std::lock_guard lock(firmware_->m);
  firmware_->hook = std::move(hook);
  // The thread runs from the moment a hook listens: a new thread may first run
  // long after it was made on a loaded machine, which the first command's
  // answer must not wait for.
  if (firmware_->hook && !firmware_->thread.joinable()) firmware_->thread = std::thread(Firmware::run, firmware_);
}

void SimulatedDriver::keepRecent(size_t requests, size_t bytesPerPipe) {
  std::lock_guard lock(m_);
  keptRequests_ = requests;
  keptBytes_ = bytesPerPipe;
}

std::vector<Request> SimulatedDriver::requests() const {
  std::lock_guard lock(m_);
  return {requests_.begin(), requests_.end()};
}

size_t SimulatedDriver::count(uint32_t code) const {
  std::lock_guard lock(m_);
  auto it = counts_.find(code);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<uint8_t> SimulatedDriver::written(uint32_t pipe) const {
  std::lock_guard lock(m_);
  auto it = written_.find(pipe);
  return it == written_.end() ? std::vector<uint8_t>{} : std::vector<uint8_t>(it->second.begin(), it->second.end());
}

// running_ is atomic, so it is read without the lock.
int SimulatedDriver::running() const { return running_; }

// Returns null when the bus refuses the plug; the new driver then goes with its last owner.
std::shared_ptr<SimulatedDriver> plugSensor(const std::string& path, const std::string& friendlyName) {
  auto driver = std::make_shared<SimulatedDriver>();
  if (!plat::SimulatedBus::Plug(kSensorInterfaceClass, path, friendlyName, "Ostrel swipe sensor", driver))
    return nullptr;
  return driver;
}

}  // namespace zyndriver
