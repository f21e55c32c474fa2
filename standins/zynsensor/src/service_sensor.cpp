/*
 * Drives a swipe-sensor service through two channels: CommandBox requests for unit-level calls
 * (enumerate, open, check, info, abort) and print-mailbox transactions for print reads. A capture
 * starts one non-waiting read and keeps its sequence number, so later completion polls and an
 * abort can name it. Each poll leaves the read pending, takes its lines, or restarts it after a
 * service time-out. All state sits behind lock_, and the blocking GetFingerprint drops the lock
 * between polls so CancelGetFingerprint and FingerPosition can run.
 */
#include "service_sensor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_client.h"
#include "plat/clock.h"
#include "plat/process.h"
#include "plat/sync.h"
#include "print_mailbox.h"
#include "protocol.h"

namespace zynsim {
namespace {

using zynsvc::BulkReadHeader;
using zynsvc::CommandBox;
using zynsvc::kPrintLineBytes;

// How long any single CommandBox or mailbox request waits for the service's answer.
constexpr uint32_t kRequestTimeoutMs = 10000;
// Lines a capture asks for: room for a slow swipe.
constexpr uint32_t kCaptureLines = 1000;
// The rate columns of a line without a finger all read this level; such
// lines at the end of a read came after the swipe.
constexpr uint8_t kNoFingerRate = 128;
// How long one print read waits for a swipe before the service answers a
// time-out; the API then starts the next one until its caller gives up.
constexpr uint32_t kReadTimeoutMs = 20000;
// The line's data columns after its markers and time stamp, in the ZYN131
// layout: the image, then the rate data.
constexpr size_t kColumnsAt = 4;
// Image columns begin at byte 6 of a line (kColumnsAt + 2) and run kImageWidth bytes.
constexpr size_t kImageAt = kColumnsAt + 2;
constexpr size_t kImageWidth = ZYN_RAW_LINE_WIDTH;
// Rate columns begin at byte 246 of each line (4 + 242) and run ZYN_RATE_RECORD_SIZE bytes.
constexpr size_t kRatesAt = kColumnsAt + 242;
// The thread number this library gives the service for its print reads: the
// same for a read's start and its completion, whichever thread asks.
constexpr uint32_t kReadThread = 1;

// Reads a text field of at most room bytes and stops at the first zero byte, so a field that fills
// its room with no terminator still yields room characters.
std::string Text(const uint8_t* at, size_t room) { return std::string(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), room)); }

}  // namespace

ServiceSensor::ServiceSensor() = default;
ServiceSensor::~ServiceSensor() = default;

// Probes for the service's single-instance mutex by name; the open succeeds only while the service
// holds it.
bool ServiceSensor::ServicePresent() { return plat::Mutex::Open(zynsvc::kSingleInstanceName).Valid(); }

// The box is allocated once and reused, but only its header bytes are zeroed on each call, so a
// request must set every data byte the service reads.
CommandBox& ServiceSensor::Box() {
  if (!box_) box_ = std::make_unique<CommandBox>();
  std::memset(box_.get(), 0, zynsvc::kCommandBoxHeaderBytes);
  return *box_;
}

// Stamps the unit and request type on the box and returns the status the service wrote back. It
// returns 0 when no command client exists or the transaction got no answer, so a comparison
// against a success status treats both as failure.
int32_t ServiceSensor::Ask(CommandBox& box, uint32_t type, uint32_t timeoutMs) {
  if (!commands_) return 0;
  box.unitNumber = unit_;
  box.requestType = type;
  return commands_->transact(box, timeoutMs) == zynsvc::CommandClient::Result::Answered ? box.status : 0;
}

// Fails at once when no service holds its lock. Otherwise both clients are made once and kept
// across re-initialisations, and the enumerate request must succeed before the backend counts as
// initialised.
int ServiceSensor::Initialize(uint32_t* state) {
  std::lock_guard guard(lock_);
  if (!ServicePresent()) return ZYN_FAILURE;  // no service: nobody would answer
  if (!commands_) commands_ = std::make_unique<zynsvc::CommandClient>();
  if (!mailbox_) mailbox_ = std::make_unique<zynsvc::PrintMailboxClient>(unit_);
  if (!commands_->valid() || !mailbox_->valid()) return ZYN_FAILURE;
  if (Ask(Box(), zynsvc::kEnumerateUnits, kRequestTimeoutMs) != zynsvc::kStatusSuccess) return ZYN_FAILURE;
  initialized_ = true;
  if (state) *state = 1;
  return ZYN_SUCCESS;
}

// Any pending read is aborted at the service before the flags drop, so no read of this process
// stays outstanding.
int ServiceSensor::Uninitialize() {
  std::lock_guard guard(lock_);
  AbortLocked();
  initialized_ = open_ = false;
  return ZYN_SUCCESS;
}

// The unit counts as open only when the service answers the open request with the print-ready
// status; any other answer, or none, gives ZYN_CANNOT_OPEN.
int ServiceSensor::Open(int /*access*/, ZynSensorHandle* handle) {
  std::lock_guard guard(lock_);
  if (!initialized_) return ZYN_FAILURE;
  CommandBox& box = Box();
  box.data[0] = 0;  // flash update allowed
  box.data[1] = 0;  // configure
  if (Ask(box, zynsvc::kOpenUnit, kRequestTimeoutMs) != zynsvc::kStatusPrintReady) return ZYN_CANNOT_OPEN;
  open_ = true;
  *handle = kHandle;
  return ZYN_SUCCESS;
}

int ServiceSensor::Close(ZynSensorHandle handle) {
  std::lock_guard guard(lock_);
  if (!ValidHandle(handle)) return ZYN_INVALID_ARGUMENT;
  // The handle is checked first, so closing an already closed sensor aborts nothing.
  AbortLocked();
  open_ = false;  // the service keeps its unit open for other clients
  return ZYN_SUCCESS;
}

int ServiceSensor::IsAvailable(ZynSensorHandle handle) {
  std::lock_guard guard(lock_);
  if (!ValidHandle(handle)) return ZYN_INVALID_ARGUMENT;
  // Available only on a print-ready answer; no answer also yields ZYN_CANNOT_OPEN.
  return Ask(Box(), zynsvc::kCheckUnit, kRequestTimeoutMs) == zynsvc::kStatusPrintReady ? ZYN_SENSOR_AVAILABLE
                                                                                      : ZYN_CANNOT_OPEN;
}

// The mode is accepted and ignored; only the handle is checked.
int ServiceSensor::SetCaptureMode(ZynSensorHandle handle, int /*mode*/) {
  std::lock_guard guard(lock_);
  return ValidHandle(handle) ? ZYN_SUCCESS : ZYN_INVALID_ARGUMENT;
}

// Abandons any pending read and clears the previous capture's lines, then asks the mailbox for a
// triggered read of up to 1000 lines, a 292,000-byte buffer at 292 bytes a line. With waitFlag 0
// the service can answer pending at once, and a ready answer has its lines taken immediately.
// record is null when PollLocked restarts a timed-out read.
int ServiceSensor::StartLocked(bool raw, SwipeCaptureRecord* record) {
  AbortLocked();
  raw_ = raw;
  cancel_ = false;
  polls_ = 0;
  lines_ = 0;
  image_.clear();
  rates_.clear();
  if (record) {
    record->image = nullptr;
    record->lineCount = 0;
  }
  BulkReadHeader header{};
  header.unitNumber = unit_;
  header.requestType = 0;
  header.bufferLength = kCaptureLines * kPrintLineBytes;
  header.readTimeout = kReadTimeoutMs;
  header.triggerFlag = 1;  // the read starts with the finger
  header.lineCount = kCaptureLines;
  header.waitFlag = 0;     // answered at once, collected later
  header.timeoutFlag = 1;
  header.printMode = 1;
  // The process id and the fixed kReadThread let the service match this read's start with its
  // completion, whichever caller thread sends them.
  header.processID = static_cast<uint32_t>(plat::Process::CurrentId());
  header.threadID = kReadThread;
  std::vector<uint8_t> data;
  if (mailbox_->transact(header, &data, kRequestTimeoutMs) != zynsvc::PrintMailboxClient::Result::Answered)
    return ZYN_FAILURE;
  // Kept so completion polls and AbortLocked can name this read.
  printSequence_ = header.fingerprintSequenceNumber;
  if (header.status == zynsvc::kStatusPrintPending) {
    read_ = Read::Pending;
  } else if (header.status == zynsvc::kStatusPrintReady) {
    TakeLines(data);
  } else {
    read_ = Read::Failed;
    return ZYN_FAILURE;
  }
  return ZYN_SUCCESS;
}

// Only a pending read reaches the service; Idle, Ready and Failed come back as they stand, so
// status calls after completion send nothing.
ServiceSensor::Read ServiceSensor::PollLocked() {
  if (read_ != Read::Pending) return read_;
  ++polls_;
  BulkReadHeader header{};
  header.unitNumber = unit_;
  header.requestType = 1;
  header.bufferLength = kCaptureLines * kPrintLineBytes;
  header.fingerprintSequenceNumber = printSequence_;
  header.processID = static_cast<uint32_t>(plat::Process::CurrentId());
  header.threadID = kReadThread;
  std::vector<uint8_t> data;
  if (mailbox_->transact(header, &data, kRequestTimeoutMs) != zynsvc::PrintMailboxClient::Result::Answered)
    return read_ = Read::Failed;
  switch (header.status) {
    case zynsvc::kStatusPrintPending: return read_;
    case zynsvc::kStatusPrintReady: TakeLines(data); return read_;
    case zynsvc::kStatusTimeout:
      // No swipe within the read's time: wait on with a new read.
      read_ = Read::Idle;
      // read_ is set to Idle first so the AbortLocked inside StartLocked sends no abort for the
      // read that already timed out. The restart keeps raw_ and, if the service accepts it, leaves
      // read_ Pending.
      return StartLocked(raw_, nullptr) == ZYN_SUCCESS ? read_ : Read::Failed;
    default: return read_ = Read::Failed;
  }
}

// Does nothing unless a read is pending; the abort's answer is ignored and the state returns to
// Idle either way.
void ServiceSensor::AbortLocked() {
  if (read_ != Read::Pending || !commands_) return;
  CommandBox& box = Box();
  box.fingerprintSequenceNumber = printSequence_;
  Ask(box, zynsvc::kBulkReadAbort, kRequestTimeoutMs);
  read_ = Read::Idle;
}

// Counts whole 292-byte lines, then drops trailing lines whose every rate byte is 128. For
// example, 1000 lines whose last 300 are finger-free leave lines_ = 700, image_ = 168,000 bytes
// and rates_ = 18,200. A read with no finger lines at all ends as Failed.
void ServiceSensor::TakeLines(const std::vector<uint8_t>& data) {
  lines_ = static_cast<uint32_t>(data.size() / kPrintLineBytes);
  auto noFinger = [&](size_t i) {
    const uint8_t* rates = data.data() + i * kPrintLineBytes + kRatesAt;
    for (size_t c = 0; c < ZYN_RATE_RECORD_SIZE; ++c)
      if (rates[c] != kNoFingerRate) return false;
    return true;
  };
  while (lines_ > 0 && noFinger(lines_ - 1)) --lines_;
  image_.assign(size_t{lines_} * kImageWidth, 0);
  rates_.assign(size_t{lines_} * ZYN_RATE_RECORD_SIZE, 0);
  for (size_t i = 0; i < lines_; ++i) {
    const uint8_t* line = data.data() + i * kPrintLineBytes;
    // Each image byte is inverted, so a service value of 10 becomes 245 and ridges read bright.
    for (size_t c = 0; c < kImageWidth; ++c) image_[i * kImageWidth + c] = static_cast<uint8_t>(255 - line[kImageAt + c]);
    std::memcpy(&rates_[i * ZYN_RATE_RECORD_SIZE], line + kRatesAt, ZYN_RATE_RECORD_SIZE);
  }
  read_ = lines_ > 0 ? Read::Ready : Read::Failed;
}

// The record points into image_, which the next capture start clears. Lines are kImageWidth wide
// whatever raw_ was.
void ServiceSensor::FillRecord(SwipeCaptureRecord* record) {
  record->image = image_.data();
  record->lineCount = lines_;
  record->lineWidth = kImageWidth;
}

int ServiceSensor::StartCapture(ZynSensorHandle handle, bool raw, SwipeCaptureRecord* record) {
  std::lock_guard guard(lock_);
  if (!ValidHandle(handle) || !record) return ZYN_INVALID_ARGUMENT;
  return StartLocked(raw, record);
}

// Each call may send one completion request; ready fills the record, and Idle or Failed both give
// ZYN_FAILURE.
int ServiceSensor::CaptureStatus(ZynSensorHandle handle, SwipeCaptureRecord* record) {
  std::lock_guard guard(lock_);
  if (!ValidHandle(handle) || !record) return ZYN_FAILURE;
  switch (PollLocked()) {
    case Read::Pending: return ZYN_CAPTURE_PENDING;
    case Read::Ready: FillRecord(record); return ZYN_CAPTURE_READY;
    default: return ZYN_FAILURE;
  }
}

int ServiceSensor::StopCapture(ZynSensorHandle handle) {
  std::lock_guard guard(lock_);
  if (!ValidHandle(handle)) return ZYN_INVALID_ARGUMENT;
  AbortLocked();  // a finished capture's lines stay until they are freed
  return ZYN_SUCCESS;
}

int ServiceSensor::FingerPosition(ZynSensorHandle handle, FingerPositionRecord* position) {
  std::lock_guard guard(lock_);
  if (!ValidHandle(handle) || !position) return ZYN_INVALID_ARGUMENT;
  // The finger counts as on the sensor while its swipe is being read.
  const bool on = read_ == Read::Pending;
  std::memset(position, 0, sizeof(*position));
  position->version = 1;
  position->fingerState = position->secondState = on ? ZYN_FINGER_ON : ZYN_FINGER_OFF;
  // Position counts polls, rising by one per poll while the read is pending: after 3 polls it
  // reads 4.
  position->position = on ? 1 + polls_ : 0;
  return ZYN_SUCCESS;
}

int ServiceSensor::FingerprintData(SwipeCaptureRecord* record, int kind, void** data, uint32_t* size,
                                   uint32_t* extra) {
  std::lock_guard guard(lock_);
  // record is only checked for null; the data come from the backend's last finished read.
  if (!record || !data || !size || kind < 0 || kind >= ZYN_DATA_KINDS) return ZYN_INVALID_ARGUMENT;
  if (read_ != Read::Ready) return ZYN_FAILURE;
  const std::vector<uint8_t> spare(kSpareDataBytes, 0);
  // Kind 0 is the inverted image, kind 1 the rate records, and any other valid kind 16 zero bytes.
  const std::vector<uint8_t>& source = kind == 0 ? image_ : kind == 1 ? rates_ : spare;
  void* block = std::malloc(source.size());
  if (!block) return ZYN_FAILURE;
  std::memcpy(block, source.data(), source.size());
  // Tracked so FreeData frees only blocks handed out here.
  handedOut_.insert(block);
  *data = block;
  *size = kind == 0 ? lines_ : static_cast<uint32_t>(source.size());
  if (extra) *extra = 0;
  return ZYN_SUCCESS;
}

int ServiceSensor::FreeData(void* data) {
  std::lock_guard guard(lock_);
  // A pointer never handed out, or one already freed, fails without touching memory.
  if (!handedOut_.erase(data)) return ZYN_INVALID_ARGUMENT;
  std::free(data);
  return ZYN_SUCCESS;
}

// Setting read_ to Idle makes FingerprintData fail until a new read completes; image_ keeps its
// bytes until the next start clears them.
int ServiceSensor::FreeCapture(SwipeCaptureRecord* record) {
  std::lock_guard guard(lock_);
  if (!record) return ZYN_INVALID_ARGUMENT;
  AbortLocked();
  read_ = Read::Idle;
  record->image = nullptr;
  record->lineCount = 0;
  return ZYN_SUCCESS;
}

// Starts a read under the lock, then polls it every kPollMs with the lock released, so
// CancelGetFingerprint and the callback's FingerPosition can take it. A cancel, the time-out, or a
// callback returning 0 aborts the read and returns ZYN_CAPTURE_PENDING; only a finished read
// returns ZYN_CAPTURE_READY.
int ServiceSensor::GetFingerprint(SwipeCaptureRecord* record, uint32_t timeoutMs, ZynCaptureCallback callback) {
  {
    std::lock_guard guard(lock_);
    if (!open_) return ZYN_FAILURE;
    // StartLocked clears cancel_, so a cancel issued before this point is lost.
    if (StartLocked(false, record) != ZYN_SUCCESS) return ZYN_FAILURE;
  }
  plat::Clock& clock = plat::CurrentClock();
  const uint64_t start = clock.NowMs();
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (cancel_) {
        AbortLocked();
        return ZYN_CAPTURE_PENDING;
      }
      switch (PollLocked()) {
        case Read::Ready: FillRecord(record); return ZYN_CAPTURE_READY;
        case Read::Pending: break;
        default: return ZYN_FAILURE;
      }
    }
    // Time is measured on the process clock from the start, not per poll; a timeout of 0 stops
    // after the first pending poll.
    bool stop = clock.NowMs() - start >= timeoutMs;
    if (!stop && callback) {
      FingerPositionRecord position;
      // Called without the lock held, as FingerPosition takes lock_ itself.
      FingerPosition(kHandle, &position);
      stop = callback(0, &position) == 0;
    }
    if (stop) {
      std::lock_guard guard(lock_);
      AbortLocked();
      return ZYN_CAPTURE_PENDING;
    }
    clock.SleepMs(kPollMs);
  }
}

// Only sets the flag; a running GetFingerprint sees it at its next poll.
int ServiceSensor::CancelGetFingerprint() {
  std::lock_guard guard(lock_);
  cancel_ = true;
  return ZYN_SUCCESS;
}

std::string ServiceSensor::SensorInfo() {
  std::lock_guard guard(lock_);
  CommandBox& box = Box();
  if (Ask(box, zynsvc::kGetSensorInfo, kRequestTimeoutMs) != zynsvc::kStatusSuccess) return {};
  // Both strings are read through Text from fixed offsets of the info reply, each taking up to 256
  // bytes.
  return "zynTANDEM " + Text(box.data + 668, 256) + " on " + Text(box.data + 412, 256);
}

std::string ServiceSensor::Configuration(ZynSensorHandle handle, bool* unterminated) {
  std::lock_guard guard(lock_);
  *unterminated = false;
  // unterminated is set false before any check, and this backend never sets it true.
  if (!ValidHandle(handle)) return {};
  CommandBox& box = Box();
  if (Ask(box, zynsvc::kGetSensorInfo, kRequestTimeoutMs) != zynsvc::kStatusSuccess) return {};
  // The reply's first two 16-bit values, in host byte order, become the version, with the minor
  // part padded to two digits: major 3 and minor 7 give "3.07".
  uint16_t major = 0, minor = 0;
  std::memcpy(&major, box.data, 2);
  std::memcpy(&minor, box.data + 2, 2);
  char version[16];
  std::snprintf(version, sizeof version, "%u.%02u", major, minor);
  return std::string("zynTANDEM ver ") + version + ": " + Text(box.data + 668, 256);
}

}  // namespace zynsim
