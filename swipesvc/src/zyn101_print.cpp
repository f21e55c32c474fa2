// The driver's print acquisition: the print request, bulk reads into a
// caller's buffer or the driver's print buffer, completion and abort, single
// scan lines, finger presence and finger position, and the processing of its
// own prints.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "plat/clock.h"
#include "protocol.h"
#include "vutil/persistent_setting.h"
#include "vutil/vtrace.h"
#include "zyn101_sensor.h"

namespace zynsvc {

using vutil::kChBulk;
using vutil::kChSensor;
using vutil::kError;
using vutil::tracef;
using vutil::VLocker;

namespace {

// Triggered reads on any model other than Zyn201 are capped to this many lines, both here and in
// getRawFingerprintData.
constexpr uint32_t kMaxTriggeredLines = 2000;
// Line count sent for a streaming read (lineCount 0 on Zyn201 or a later model); it fits the
// request's 16-bit line field.
constexpr uint32_t kStreamingLines = 32767;
// Size, in lines, of the drain buffer; fingerPresence also uses it as the line count of its Zyn201
// read.
constexpr uint32_t kDrainLines = 4000;
// The drain after an abort: one read of what the sensor still sends.
constexpr uint32_t kDrainTimeoutMs = 11;
// The abort command is sent at most this many times while the sensor answers busy.
constexpr int kAbortSends = 5;
constexpr uint32_t kAbortBusyPauseMs = 250;
// How long bulkRead waits for the transport's bulk-read mutex on each attempt, on its own thread
// or on the holding thread.
constexpr uint32_t kBulkMutexWaitMs = 500;


}  // namespace

// calls_ is taken first so no take or release can be mid-handshake; Quit makes run drop any held
// mutex and return, and m_ is let go before joining so run can finish its last handshake.
PendingReadHold::~PendingReadHold() {
  std::lock_guard call(calls_);
  std::unique_lock lock(m_);
  if (!thread_.joinable()) return;
  ask(lock, Ask::Quit);
  lock.unlock();
  thread_.join();
}

// Serialized by calls_ and idempotent: a running thread counts as started, so only the first call
// creates it.
bool PendingReadHold::start(const std::string& name) {
  std::lock_guard call(calls_);
  return thread_.joinable() || vutil::startThread(thread_, name, [this] { run(); });
}

// The mutex is locked on the holding thread, not the caller's, so release may come from whichever
// thread completes or aborts the read. A hold already in place returns true at once without
// checking which mutex it is; with no thread, false. Otherwise ask blocks until run has tried the
// lock for up to timeoutMs.
bool PendingReadHold::take(vutil::VMutex* mutex, uint32_t timeoutMs) {
  std::lock_guard call(calls_);
  std::unique_lock lock(m_);
  if (held_) return true;
  if (!thread_.joinable()) return false;
  mutex_ = mutex;
  timeoutMs_ = timeoutMs;
  ask(lock, Ask::Take);
  return held_;
}

// With nothing held there is no request, so releasing twice is harmless.
void PendingReadHold::release() {
  std::lock_guard call(calls_);
  std::unique_lock lock(m_);
  if (held_) ask(lock, Ask::Release);
}

bool PendingReadHold::held() const {
  std::lock_guard lock(m_);
  return held_;
}

// One-slot handshake: the caller holds m_, posts a request, and waits with m_ released until run
// sets ask_ back to None. calls_ in every caller keeps a second request from overwriting a pending
// one.
void PendingReadHold::ask(std::unique_lock<std::mutex>& lock, Ask what) {
  ask_ = what;
  changed_.notify_all();
  changed_.wait(lock, [&] { return ask_ == Ask::None; });
}

// hold lives only on this thread, so the VMutex is locked and unlocked on one thread. m_ is
// dropped while locking so held() and new callers are not blocked for the timeout. After each
// request held_ mirrors hold: a failed Take leaves it false, and Release and Quit both drop the
// lock.
void PendingReadHold::run() {
  std::unique_ptr<VLocker> hold;
  std::unique_lock lock(m_);
  for (;;) {
    changed_.wait(lock, [&] { return ask_ != Ask::None; });
    const Ask what = ask_;
    lock.unlock();
    if (what == Ask::Take) {
      // The locker becomes the hold only if the lock succeeds; a timed-out one is destroyed here.
      auto locker = std::make_unique<VLocker>(mutex_);
      if (locker->lock(timeoutMs_)) hold = std::move(locker);
    } else {
      hold.reset();
    }
    lock.lock();
    held_ = hold != nullptr;
    ask_ = Ask::None;
    changed_.notify_all();
    if (what == Ask::Quit) return;
  }
}

// Sizes the buffer as lines * kPrintLineBytes, rounded up by the transport's paddedLength when one
// is open, zero-filled. Swapping with temporaries frees the old storage rather than keeping its
// capacity. On bad_alloc the print buffer is left empty, false is returned and printBytes_ and
// printUses_ keep their values; on success both restart at 0.
bool zyn101Sensor_zynsvc::allocatePrintBuffer(uint32_t lines) {
  VLocker lock(&printBufferLock_);
  lock.lock(plat::kInfinite);
  try {
    const uint32_t bytes = comm_ ? comm_->paddedLength(lines * kPrintLineBytes) : lines * kPrintLineBytes;
    std::vector<uint8_t>().swap(packedBuffer_);  // a new print: no packed lines of an earlier one
    std::vector<uint8_t>(bytes, 0).swap(printBuffer_);
  } catch (const std::bad_alloc&) {
    std::vector<uint8_t>().swap(printBuffer_);
    tracef(kChBulk | kError, false, "startBulkRead:: no memory, size=%lu",
           static_cast<unsigned long>(lines) * kPrintLineBytes);
    return false;
  }
  printBytes_ = 0;
  printUses_ = 0;
  return true;
}

// Sends the get-print command under commandLock_ and decodes the reply. On success the reply's
// first four bytes become seed_ and kStatusSuccess is returned; the print data itself comes from
// the transport read that bulkRead issues afterwards.
int32_t zyn101Sensor_zynsvc::startBulkRead(uint32_t trigger, uint32_t lineCount, uint32_t lineStatusOption,
                                           uint32_t printMode) {
  VLocker lock(&commandLock_);
  lock.lock(plat::kInfinite);
  if (!comm_) return kStatusFailed;
  printMode_ = printMode;
  // Example: a triggered 3000-line request on a non-Zyn201 sensor becomes 2000 lines; printLines_
  // records the capped count.
  if (trigger && sensorId() != kModelZyn201 && lineCount > kMaxTriggeredLines) lineCount = kMaxTriggeredLines;
  printLines_ = lineCount;
  // Only a finished, untriggered, non-streaming read leaves the sensor idle; after anything else
  // whatever it may still be sending is aborted first.
  if (!lastReadUntriggeredReady_) abortPrintAcquisition();
  if (notInCalibration_) {
    int16_t id = 0;
    // Parameter 17 unreadable or zero triggers a reconfigure. Its success statuses are turned into
    // kStatusHardwareNotReady so this read still fails, while any other configure status is passed
    // on unchanged.
    if (!GetParam(17, &id) || id == 0) {
      // The sensor lost its configuration: configure it for the next read, fail this one.
      configured_ = false;
      std::unique_ptr<ConfigText> text = openConfigText();
      if (!text) return kStatusConfigFileNotFound;
      const int32_t configured = configure(text.get(), disableFlashUpdate_);
      return configured == kStatusPrintReady || configured == kStatusPrintPending ? kStatusHardwareNotReady
                                                                                  : configured;
    }
    const int32_t calibration = calibrate(true);
    if (calibration != kStatusSuccess) return calibration;
    // The calibration's own reads recorded theirs.
    printMode_ = printMode;
    printLines_ = lineCount;
  }
  // Request bytes 0-3 stay zero here; 4-5 command, 6-7 line count clamped to 0xFFFF, 8 trigger, 9
  // mode, 10 test pattern, 11 scrambling key or 0, 12 line-status option, 13 always 1.
  uint8_t request[14] = {};
  put16(request + 4, kCmdGetPrint);
  put16(request + 6, static_cast<uint16_t>(std::min<uint32_t>(lineCount, 0xFFFF)));
  request[8] = trigger ? 1 : 0;
  const bool autoCal = vutil::PersistentSetting("Zyn101", "autoCal", 1).number() != 0;
  // The caller's printMode is sent only when the autoCal setting (default 1) is nonzero and no
  // manual calibration is loaded; otherwise mode 1 is sent.
  request[9] = static_cast<uint8_t>(autoCal && !manualCalLoaded_ ? printMode : 1);
  request[10] = testPattern_ ? 1 : 0;
  request[11] = layout_.scrambling ? static_cast<uint8_t>(keyByte_) : 0;
  request[12] = lineStatusOption == 1 ? 1 : 0;
  request[13] = 1;
  int busyRetries = 0;
  bool optionDropped = false;
  for (;;) {
    uint8_t reply[8] = {};
    int32_t status = 0;
    // Only an exact 8-byte reply is decoded; a wrong length reported with a success status counts
    // as a disconnected sensor.
    if (sendReceiveMessage(&status, request, sizeof request, reply, sizeof reply, -1) != sizeof reply)
      return status == kStatusSuccess ? kStatusSensorDisconnected : status;
    switch (get16(reply + 6)) {
      case kReplyOk:
        std::memcpy(&seed_, reply, 4);
        return kStatusSuccess;
      case kReplyBadCommand: return kStatusInvalidCommand;
      case kReplyShortCommand: return kStatusCommandTooShort;
      case kReplyBadParameter: return kStatusInvalidParameter;
      case kReplyBadValue: return kStatusInvalidValue;
      case kReplyBusy:
        // Busy replies are retried without pause: six sends in all, and the sixth busy reply
        // returns kStatusSensorBusy.
        if (++busyRetries > 5) return kStatusSensorBusy;
        continue;
      case kReplyCalFailed:
        tracef(kChBulk | kError, false, "startBulkRead:: cal failed");
        return kStatusHardwareFailure;
      case kReplyOptionRefused:
        // Asked once more without line-data scrambling; refused again, the read fails.
        if (optionDropped) {
          tracef(kChBulk | kError, false, "startBulkRead:: print request refused without options");
          return kStatusPrintErrorUnknown;
        }
        optionDropped = true;
        // Clearing layout_.scrambling is lasting: later requests and bulkRead's key byte stay
        // unscrambled too.
        layout_.scrambling = 0;
        request[11] = 0;
        continue;
      case kReplyNotReady: return kStatusHardwareNotReady;
      default: return kStatusPrintErrorUnknown;
    }
  }
}

// Returns the byte count only when the final status is kStatusPrintReady, else 0. Order: win or
// clear the bulk mutex, start the print, run the transport read, then either close the bookkeeping
// or leave the read pending. The ignoredWord and ignoredByte arguments are unused.
uint32_t zyn101Sensor_zynsvc::bulkRead(uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint16_t /*ignoredWord*/,
                                       uint8_t /*ignoredByte*/, int32_t* status, uint32_t lineCount, uint32_t trigger,
                                       uint32_t wait, uint32_t timeoutFlag, uint32_t lineStatusOption,
                                       uint32_t printMode, uint8_t testPattern) {
  int32_t ignored;
  if (!status) status = &ignored;
  *status = kStatusFailed;
  VLocker lock(&commandLock_);
  lock.lock(plat::kInfinite);
  if (!comm_) return 0;
  vutil::VMutex* bulk = comm_->bulkMutex();
  // A read still counted (a pending one, or one of another process holding the
  // mutex) is aborted; a mutex that cannot be had with no read counted lets
  // this read go on without it. A waiting read holds the mutex on this thread;
  // one that may stay pending has it held by pendingHold_, so that whichever
  // thread completes or aborts it lets it go.
  // A read that may stay pending needs the holding thread: without one it fails.
  if (!wait && !pendingHold_.start("print hold " + std::to_string(m_unitNumber))) return 0;
  VLocker bulkLock(bulk);
  // A waiting read locks the mutex through bulkLock on this thread; a non-waiting one has
  // pendingHold_ lock it on its own thread.
  auto takeMutex = [&] { return wait ? bulkLock.lock(kBulkMutexWaitMs) : pendingHold_.take(bulk, kBulkMutexWaitMs); };
  // This driver's own pending read would be aborted after a wait for its mutex: at once.
  if (bulkReadsInProgress_ != 0 && pendingHold_.held()) abortPrintAcquisition();
  bool taken = false;
  // Each failed attempt aborts, which ends a counted read and may free the mutex, then tries again
  // while a read is still counted. The loop ends once the mutex is taken, or with taken false once
  // no read is counted, so the read then goes on without the mutex.
  for (;;) {
    taken = takeMutex();
    if (!taken) abortPrintAcquisition();
    if (bulkReadsInProgress_ != 0) abortPrintAcquisition();
    if (taken || bulkReadsInProgress_ == 0) break;
  }
  testPattern_ = testPattern != 0;
  setReadTimeout(timeoutMs);
  uint32_t flags = 0;
  // lineCount 0 on Zyn201 or later starts a stream: parameters 88 and 89 are set to 1, and a fixed
  // 32767 lines are requested with the streaming flag.
  if (lineCount == 0 && sensorId() >= kModelZyn201) {
    SetParam(88, 1);
    SetParam(89, 1);
    lineCount = kStreamingLines;
    flags |= kReadStreaming;
  }
  uint32_t bytes = 0;
  *status = startBulkRead(trigger, lineCount, lineStatusOption, printMode);
  const bool counted = *status == kStatusSuccess;
  if (counted) {
    ++bulkReadsInProgress_;
    uint32_t transportTimeout = 0;
    // No transport timeout unless timeoutFlag is set. Multi-line reads then use readTimeout(); a
    // single line uses timeoutMs, or singleLineTimeout() when timeoutMs is 0.
    if (timeoutFlag) transportTimeout = lineCount > 1 ? readTimeout() : timeoutMs ? timeoutMs : singleLineTimeout();
    if (!wait) flags |= kReadAsynchronous;
    const uint8_t key = layout_.scrambling ? static_cast<uint8_t>(keyByte_) : 0;
    bytes = comm_->bulkRead(buffer, length, transportTimeout, key, flags, status);
    // The count reported by the transport is clamped to the caller's buffer length.
    if (bytes > length) bytes = length;
  }
  // Only a non-waiting read reported pending stays counted and keeps its mutex. Every other
  // outcome, including a start that failed, records its status here and releases the hold.
  if (!(*status == kStatusPrintPending && !wait)) {
    if (counted && bulkReadsInProgress_ != 0) --bulkReadsInProgress_;
    lastBulkStatus_ = *status;
    // A stream keeps the sensor sending until it is aborted: the next read aborts it first.
    lastReadUntriggeredReady_ = !trigger && *status == kStatusPrintReady && !(flags & kReadStreaming);
    if (!wait && taken) pendingHold_.release();
  } else {
    // The pending read keeps the mutex until its completion or abort.
    bulkMutexTaken_ = taken;
    // A pending read leaves the sensor busy, so the next startBulkRead aborts first.
    lastReadUntriggeredReady_ = false;
  }
  if (*status != kStatusPrintReady) bytes = 0;
  return bytes;
}

// Polls the transport for a counted read. kStatusBulkReadIdle with 0 is returned when none is
// counted. Once the status is no longer pending, the hold is released, the count dropped and the
// status recorded; bytes count only for kStatusPrintReady.
uint32_t zyn101Sensor_zynsvc::bulkReadCompletion(int32_t* status) {
  int32_t ignored;
  if (!status) status = &ignored;
  if (bulkReadsInProgress_ == 0 || !comm_) {
    *status = kStatusBulkReadIdle;
    return 0;
  }
  uint32_t bytes = comm_->bulkReadCompletion(status);
  if (*status != kStatusPrintPending) {
    if (bulkMutexTaken_) pendingHold_.release();
    bulkMutexTaken_ = false;
    if (bulkReadsInProgress_ != 0) --bulkReadsInProgress_;
    lastBulkStatus_ = *status;
    if (*status != kStatusPrintReady) bytes = 0;
  }
  return bytes;
}

// Aborts in three steps under abortLock_: the sensor's abort command, a drain of leftover lines,
// and the transport's bulkReadAbort. The return value is the transport abort's result alone.
bool zyn101Sensor_zynsvc::abortPrintAcquisitionImpl() {
  if (!comm_) return false;
  if (!comm_->isOpen()) {
    tracef(kChBulk, true, "zyn101Sensor_zynsvc::abortPrintAcquisitionImpl - sensor is closed - don't send command");
    return false;
  }
  VLocker lock(&abortLock_);
  lock.lock(plat::kInfinite);
  // A busy sensor is asked again a quarter second later, five times in all.
  for (int sends = 1;; ++sends) {
    uint16_t replyStatus = 0;
    // A resend happens only when sendSimple returns false with a busy reply status; worst case is
    // five sends and four 250 ms pauses.
    if (sendSimple(kCmdAbortPrint, 8, &replyStatus) || replyStatus != kReplyBusy || sends == kAbortSends) break;
    plat::Sleep(kAbortBusyPauseMs);
  }
  // Whatever lines the sensor still sends are drained (the drain's read ends
  // a read still pending on the transport first).
  const bool pending = bulkReadsInProgress_ != 0;
  {
    // The drain has a buffer of its own: the print buffer may be the
    // destination of the read that is about to start.
    VLocker buffer(&printBufferLock_);
    buffer.lock(plat::kInfinite);
    // Allocated once at 4000 lines and reused. If allocation fails the drain is skipped, but the
    // transport abort still runs.
    if (drainBuffer_.size() < kDrainLines * kPrintLineBytes) {
      try {
        std::vector<uint8_t>(kDrainLines * kPrintLineBytes, 0).swap(drainBuffer_);
      } catch (const std::bad_alloc&) {
        std::vector<uint8_t>().swap(drainBuffer_);
      }
    }
    if (!drainBuffer_.empty()) drain();
  }
  const bool ok = comm_->bulkReadAbort();
  // A transport whose bulk-read mutex could not be made reads without one.
  if (vutil::VMutex* bulk = comm_->bulkMutex(); !bulk || !bulk->valid())
    tracef(kChBulk | kError, false, "zyn101Sensor_zynsvc::abortPrintAcquisitionImpl - NO bulk read mutex !!!");
  // Any pending read counted at the start has its mutex hold released here, since no completion
  // call will come for it.
  if (pending) {
    if (bulkMutexTaken_) pendingHold_.release();
    bulkMutexTaken_ = false;
    --bulkReadsInProgress_;
  }
  lastReadUntriggeredReady_ = false;
  return ok;
}

// One drain-flagged transport read of at most 11 ms with key 0; its byte count and status are
// discarded. The caller holds printBufferLock_ and has a non-empty drainBuffer_.
void zyn101Sensor_zynsvc::drain() {
  int32_t status = 0;
  comm_->bulkRead(drainBuffer_.data(), static_cast<uint32_t>(drainBuffer_.size()), kDrainTimeoutMs, 0, kReadDrain,
                  &status);
}

// Prepares buffers, then calls bulkRead into either the print buffer or a packed buffer.
// printLines_ keeps the uncapped request. A triggered read gets 1000 spare lines of room: 3000
// requested on a non-Zyn201 sensor reads 2000 lines into room for 3000.
int32_t zyn101Sensor_zynsvc::getRawFingerprintData(uint32_t trigger, uint32_t lines, uint32_t wait,
                                                   uint32_t timeoutFlag, int32_t* status, uint32_t lineStatusOption,
                                                   uint32_t printMode) {
  int32_t ignored;
  if (!status) status = &ignored;
  printMode_ = printMode;
  printLines_ = lines;
  uint32_t room = lines;
  if (trigger) {
    if (sensorId() != kModelZyn201) lines = std::min(lines, kMaxTriggeredLines);
    room = lines + 1000;
  }
  if (!allocatePrintBuffer(room)) return *status = kStatusNoMemory;
  int16_t bits = 8;
  // Parameter 85 gives the bits per sample; without it no read starts.
  if (!getSavedParameter(85, &bits)) {
    tracef(kChSensor | kError, false, "processPrintData:: getSavedParameter( sensorBitsPerImageSample ) failed");
    return *status = kStatusHardwareFailure;
  }
  std::vector<uint8_t>* destination = &printBuffer_;
  {
    VLocker buffer(&printBufferLock_);
    buffer.lock(plat::kInfinite);
    std::vector<uint8_t>().swap(packedBuffer_);
    // A nonzero packed line size sends the read into a packed buffer of packedLine * room bytes,
    // unpacked later by processPrintData. Zero means whole lines go straight into the print
    // buffer.
    if (const size_t packedLine = packedLineBytes(bits, layout_.imageLast)) {
      try {
        std::vector<uint8_t>(packedLine * room, 0).swap(packedBuffer_);
      } catch (const std::bad_alloc&) {
        return *status = kStatusNoMemory;
      }
      destination = &packedBuffer_;
    }
  }
  // The key byte passed as the ignored word has no effect; bulkRead derives its own key.
  uint32_t bytes = bulkRead(destination->data(), static_cast<uint32_t>(destination->size()),
                            timeoutFlag ? readTimeout() : 0, static_cast<uint16_t>(layout_.scrambling ? keyByte_ : 0),
                            0, status, lines, trigger, wait, timeoutFlag, lineStatusOption, printMode, testPattern_);
  printBytes_ = bytes;
  if (!wait && *status == kStatusPrintPending) return kStatusPrintPending;
  return *status;
}

// Converts the last read into data. The byte count must fit whichever buffer received it: packed
// when packedBuffer_ is non-empty, else the print buffer. Packed lines are first unpacked into the
// print buffer; then the print is processed with a snapshot of the driver's state, and printBytes_
// becomes the filled length.
int32_t zyn101Sensor_zynsvc::processPrintData(vutil::SensorData* data, uint32_t bytes) {
  VLocker lock(&printBufferLock_);
  lock.lock(plat::kInfinite);
  const bool packed = !packedBuffer_.empty();
  if (!data || printBuffer_.empty() || bytes > (packed ? packedBuffer_ : printBuffer_).size()) {
    tracef(kChSensor | kError, false, "processPrintData:: no memory");
    return kStatusNoMemory;
  }
  // A raw copy is made only when all three out-pointers are set. The caller receives a new[] array
  // of the undecoded bytes (one byte when bytes is 0) together with the requested line count.
  if (rawCopy_ && rawLength_ && rawLines_) {
    auto* copy = new (std::nothrow) uint8_t[bytes ? bytes : 1];
    if (!copy) return kStatusNoMemory;
    std::memcpy(copy, (packed ? packedBuffer_ : printBuffer_).data(), bytes);
    *rawCopy_ = copy;
    *rawLength_ = bytes;
    *rawLines_ = printLines_;
  }
  int16_t bits = 8;
  if (!getSavedParameter(85, &bits)) {
    tracef(kChSensor | kError, false, "processPrintData:: getSavedParameter( sensorBitsPerImageSample ) failed");
    return kStatusHardwareFailure;
  }
  if (packed) {
    // Packed lines become whole lines in the print buffer; the packed buffer goes.
    bytes = static_cast<uint32_t>(
        unpackLines(packedBuffer_.data(), bytes, bits, layout_.imageLast, printBuffer_.data(), printBuffer_.size()));
    // With the packed buffer gone, a later call treats the print buffer as holding whole lines.
    std::vector<uint8_t>().swap(packedBuffer_);
  }
  PrintContext context;
  context.layout = layout_;
  context.parameters = params_;
  context.parameterValid = valid_;
  context.scrambled = layout_.scrambling != 0;
  context.seed = seed_;
  context.testPattern = testPattern_;
  context.requestedLines = printLines_;
  context.modelName = modelName_;
  context.sensorId = sensorId();
  context.flexTapeSubId = flexTapeSubId();
  context.chipType = chipType();
  context.offsetDivisor = offsetDivisor_;
  context.offsetBias = offsetBias_;
  context.log = processingLog_;
  size_t filled = 0;
  const int32_t result = zynsvc::processPrintData(printBuffer_.data(), bytes, context, *data, &filled);
  printBytes_ = static_cast<uint32_t>(filled);
  return result;
}

// Hands out the print buffer without copying and counts one more use. With an empty buffer the
// pointer is null and false is returned, but the use is still counted.
bool zyn101Sensor_zynsvc::borrowPrintBuffer(uint8_t** buffer, uint32_t* size, uint32_t* filled, uint32_t* lineSize) {
  VLocker lock(&printBufferLock_);
  lock.lock(plat::kInfinite);
  if (buffer) *buffer = printBuffer_.empty() ? nullptr : printBuffer_.data();
  if (size) *size = static_cast<uint32_t>(printBuffer_.size());
  if (filled) *filled = printBytes_;
  if (lineSize) *lineSize = kPrintLineBytes;
  ++printUses_;
  return !printBuffer_.empty();
}

void zyn101Sensor_zynsvc::returnPrintBuffer(const uint8_t* buffer) {
  VLocker lock(&printBufferLock_);
  lock.lock(plat::kInfinite);
  // Only a pointer matching the current buffer is counted back, and never below zero; a pointer
  // into an earlier, replaced buffer is ignored.
  if (buffer && !printBuffer_.empty() && buffer == printBuffer_.data() && printUses_ > 0) --printUses_;
}

void zyn101Sensor_zynsvc::keepPrintBuffer(bool keep) {
  VLocker lock(&printBufferLock_);
  lock.lock(plat::kInfinite);
  // Turning keep on frees the buffer, and so does turning it off after it was on; off while
  // already off leaves the buffer alone.
  if (keep || keepPrintBuffer_) {
    std::vector<uint8_t>().swap(printBuffer_);
    printBytes_ = 0;
  }
  keepPrintBuffer_ = keep;
}

// Refuses while the sensor is closed or parameter 20 reads nonzero. Reads one line with waiting
// and timeout on, under the bulk mutex taken here, and always aborts afterwards so the sensor
// stops sending.
std::unique_ptr<vutil::ScanLine> zyn101Sensor_zynsvc::GetScanLine(uint32_t printMode) {
  int16_t calibrating = 0;
  if (!isOpen() || (GetParam(20, &calibrating) && calibrating != 0)) return nullptr;
  vutil::VMutex* bulk = comm_->bulkMutex();
  VLocker lock(bulk);
  if (!lock.lock(singleLineTimeout())) {
    tracef(kChBulk | kError, false, "GetScanLine:: can't acquire bulk read mutex on handle %p",
           static_cast<void*>(bulk));
    return nullptr;
  }
  uint8_t line[kPrintLineBytes] = {};
  int32_t status = 0;
  const uint32_t bytes = bulkRead(line, sizeof line, singleLineTimeout(), 0, 0, &status, 1, 0, 1, 1, 0, printMode,
                                  testPattern_ ? 1 : 0);
  std::unique_ptr<vutil::ScanLine> scan;
  if (status == kStatusPrintReady && bytes >= kPrintLineBytes) {
    scan = std::make_unique<vutil::ScanLine>(static_cast<int32_t>(kPrintLineColumns));
    // Channel bytes start at offset 4 and are shifted by 128 with 8-bit wraparound: 200 becomes
    // 72, and 100 becomes 228.
    for (uint32_t k = 0; k < kPrintLineColumns; ++k) scan->channels()[k] = static_cast<uint8_t>(line[4 + k] - 128);
  }
  abortPrintAcquisition();
  return scan;
}

// The threshold is lo + (thresholdFactor * (hi - lo) >> shift). Columns are scanned right to left,
// scoring +1 at or below it and -1 above, and the position is the leftmost column reaching the
// best score. Example: profile 10,90,90,10,10 with threshold 50 gives running 1,2,1,0,1 from
// column 4 down, so position 3.
void zyn101Sensor_zynsvc::fingerPositionFromProfile(const int* values, int count, FingerPosition& out) {
  if (count <= 0) {
    out.reset();
    return;
  }
  const int lo = *std::min_element(values, values + count), hi = *std::max_element(values, values + count);
  const int shift = std::clamp<int>(layout_.thresholdShift, 0, 30);
  const int threshold = lo + ((layout_.thresholdFactor * (hi - lo)) >> shift);
  int running = 0, best = -2, position = 0;
  for (int column = count - 1; column >= 0; --column) {
    running += values[column] > threshold ? -1 : 1;
    // Using >= lets ties move the position left, and best starting at -2 makes the first column
    // always count.
    if (running >= best) {
      best = running;
      position = column;
    }
  }
  // Positions under lowestFinger collapse to 0; Zyn201 uses 0, so its position is never changed.
  const int lowest = sensorId() == kModelZyn201 ? 0 : layout_.lowestFinger;
  if (position < lowest) position = 0;
  uint8_t flags = 0;
  // Bit 1: position reaches rateLast - rateFirst. Bit 2: position reaches twice 250 /
  // fingerWidthUnit in integer division, e.g. 10 for a unit of 50.
  if (position >= layout_.rateLast - layout_.rateFirst) flags |= 1;
  if (layout_.fingerWidthUnit > 0 && position >= (250 / layout_.fingerWidthUnit) * 2) flags |= 2;
  out.set(static_cast<uint8_t>(position), static_cast<uint8_t>(count), flags);
}

// Reads at most 83 columns of the rate matrix's first row, adding 128 to each. A matrix with no
// rows gives count 0, which resets the position.
void zyn101Sensor_zynsvc::fingerPositionFromScan(vutil::SensorData& data, FingerPosition& out) {
  int values[83];
  const int count = static_cast<int>(std::min<uint32_t>(data.rate().cols(), 83));
  for (int k = 0; k < count; ++k) values[k] = static_cast<int>(data.rate().get(0, static_cast<uint32_t>(k))) + 128;
  fingerPositionFromProfile(values, data.rate().rows() ? count : 0, out);
}

// Rate columns start at reply byte 8; 28 at most fill the 36-byte reply. A failed query resets the
// position.
void zyn101Sensor_zynsvc::fingerPositionFromRateData(FingerPosition& out) {
  uint8_t reply[36] = {};
  if (getRawDateData(reply) != kStatusSuccess) {
    out.reset();
    return;
  }
  int values[28];
  const int count = std::min<int>(rateColumnCount(), 28);
  for (int k = 0; k < count; ++k) values[k] = reply[8 + k];
  fingerPositionFromProfile(values, count, out);
}

// configure(nullptr, false) must return kStatusPrintReady before the query is sent. Reply bytes
// 8-35 are zeroed first, so columns the sensor omits read as 0.
int32_t zyn101Sensor_zynsvc::getRawDateData(uint8_t reply[36]) {
  const int32_t configured = configure(nullptr, false);
  if (configured != kStatusPrintReady) {
    tracef(kChSensor | kError, false, "zyn101Sensor_zynsvc::getRawDateData failed - configure() failed, stat=%lu",
           static_cast<unsigned long>(configured));
    return configured;
  }
  uint8_t request[6] = {};
  put16(request + 4, kCmdGetRateData);
  std::memset(reply + 8, 0, 28);
  int32_t status = 0;
  const uint32_t bytes = sendReceiveMessage(&status, request, sizeof request, reply, 36, -1);
  const uint32_t proper = 8u + rateColumnCount();
  // Valid replies are between 8 + rateColumnCount() and 36 bytes long and carry kReplyOk in bytes
  // 6-7.
  if (bytes >= proper && bytes <= 36 && get16(reply + 6) == kReplyOk) return kStatusSuccess;
  tracef(kChSensor | kError, false,
         "zyn101Sensor_zynsvc::getRawDateData failed - bytesRead=%lu reply.status=%lu properReplyLength=%lu "
         "sizeof(reply)=%lu",
         static_cast<unsigned long>(bytes), static_cast<unsigned long>(get16(reply + 6)),
         static_cast<unsigned long>(proper), 36ul);
  return status == kStatusSuccess ? kStatusSensorDisconnected : status;
}

// Returns false only when the sensor is closed or a buffer, read or processing step fails. Zyn201
// asks the sensor itself while a triggered read runs; other models take one line and check its
// finger position.
bool zyn101Sensor_zynsvc::fingerPresence(bool& present) {
  present = false;
  if (!isOpen()) return false;
  vutil::SensorData data;
  data.modelName().assign(modelName_.c_str());
  if (sensorId() == kModelZyn201) {
    if (!allocatePrintBuffer(kDrainLines)) return false;
    int32_t status = 0;
    // Non-waiting triggered read of 4000 lines with mode 1. It may stay pending, holding the bulk
    // mutex through pendingHold_, until the abort below.
    bulkRead(printBuffer_.data(), static_cast<uint32_t>(printBuffer_.size()), 0, 0, 0, &status, kDrainLines, 1, 0, 0,
             0, 1, 0);
    plat::Sleep(10);
    uint8_t request[6] = {};
    put16(request + 4, kCmdGetFingerState);
    uint8_t reply[11] = {};
    int32_t replyStatus = 0;
    if (sendReceiveMessage(&replyStatus, request, sizeof request, reply, sizeof reply, -1) == sizeof reply &&
        get16(reply + 6) == kReplyOk)
      present = reply[10] == 2 || reply[10] == 3;
    // Abort runs whether or not the query succeeded, ending the triggered read.
    abortPrintAcquisitionImpl();
    return true;
  }
  if (!allocatePrintBuffer(1)) return false;
  int32_t status = 0;
  const uint32_t bytes = bulkRead(printBuffer_.data(), static_cast<uint32_t>(printBuffer_.size()), 50, 0, 0, &status,
                                  1, 0, 1, 1, 0, 1, 0);
  if (bytes == 0 || status != kStatusPrintReady) return false;
  if (processPrintData(&data, bytes) != kStatusPrintReady) return false;
  FingerPosition position;
  fingerPositionFromScan(data, position);
  present = !position.noFinger();
  return true;
}

}  // namespace zynsvc
