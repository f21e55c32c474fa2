/*
 * Runs one open-ended print read on a detached worker thread. The read reports through the
 * caller's completion record, like a plain overlapped read. StreamingPrintBulkRead marks the
 * record pending, builds a StreamingReader and starts its worker. The worker keeps two bulk reads
 * queued and always waits on the oldest one, or on the stop event. It passes each finished
 * transfer through takeLines, which copies the lines the detector keeps, and then queues the same
 * record again. On every exit, finish cancels and drains the reads still queued, writes the byte
 * count and status into the completion record and sets its event, then sets done. The worker
 * deletes the reader after finish returns.
 */
#include "streaming_reader.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "plat/devices.h"
#include "vutil/vthreads.h"
#include "vutil/vtrace.h"

namespace zynsvc {

using vutil::kChBulk;
using vutil::kError;
using vutil::tracef;

// 292 × 64 = 18688 data bytes; the other 40 bytes hold the overlapped record, the byte count and
// padding. The asserts stop the build if ZYN_OVERLAPPED or the line constants change size.
static_assert(sizeof(StreamingReader::ReadRecord) == 18728);
static_assert(StreamingReader::kReadBytes == 18688);

// The constructor raises this count and the destructor lowers it, so a reader whose constructor
// throws is never counted.
std::atomic<int> StreamingReader::live_{0};

int StreamingPrintBulkRead(ZynCommBinding& binding, zynCommDevice* device, uint32_t pipe, uint8_t* destination,
                           uint32_t capacity, uint32_t* bytesOut, ZYN_OVERLAPPED* completion,
                           std::shared_ptr<StreamStop> stop) {
  // The byte count is zeroed on every path, failures included; the kept bytes arrive only through
  // completion->internalHigh.
  if (bytesOut) *bytesOut = 0;
  // On these rejections the completion record and its event are left untouched.
  if (!device || !destination || !completion || !completion->event || !stop) return 0;
  StreamingReader* reader = nullptr;
  try {
    // The record is marked pending and its event reset before the worker exists, so a waiter
    // cannot see an old result or a stale signal. The catch block clears this status again if
    // construction fails.
    completion->internal = plat::kErrorIoPending;
    completion->internalHigh = 0;
    completion->event->Reset();
    // The constructor throws bad_alloc when any duplicated or shared event is invalid, and
    // allocation can throw as well; the catch handles both the same way.
    reader = new StreamingReader(binding, device, pipe, destination, capacity, completion, std::move(stop));
  } catch (...) {
    tracef(kChBulk | kError, false, "StreamingPrintBulkRead caught exception");
    completion->internal = 0;
    return 0;
  }
  // No worker ever got the reader, so it is freed here, as startThread's contract requires, and
  // the pending status is cleared.
  if (!reader->startThread()) {
    delete reader;
    completion->internal = 0;
    return 0;
  }
  return 1;
}

StreamingReader::StreamingReader(ZynCommBinding& binding, zynCommDevice* device, uint32_t pipe,
                                 uint8_t* destination, uint32_t capacity, ZYN_OVERLAPPED* completion,
                                 std::shared_ptr<StreamStop> stop)
    : binding_(binding),
      device_(device),
      pipe_(pipe),
      destination_(destination),
      capacity_(capacity),
      completion_(completion),
      completionEvent_(completion->event->Duplicate()),
      stop_(std::move(stop)),
      detector_(std::make_unique<alg_hor_mot>()) {
  // Throwing here skips ++live_ and the destructor, so the live count stays balanced.
  if (!completionEvent_.Valid() || !stop_->stop.Valid() || !stop_->done.Valid()) throw std::bad_alloc();
  ++live_;
}

StreamingReader::~StreamingReader() { --live_; }

bool StreamingReader::startThread() {
  std::thread worker;
  // The worker owns the reader: it deletes it after the worker body returns. Once this returns
  // true, only the worker may dereference the reader.
  if (!vutil::startThread(worker, "streaming read", [this] {
        streamingWorkerThread();
        delete this;
      })) {
    tracef(kChBulk | kError, false, "StreamingReader::startThread: worker thread creation failed");
    return false;
  }
  tracef(kChBulk, true, "StreamingReader::startThread: Started bulk read worker thread handle %p, threadID %u",
         static_cast<void*>(this), static_cast<unsigned>(std::hash<std::thread::id>()(worker.get_id())));
  // The worker is never joined; the transport learns of its end only through the completion and
  // done events.
  worker.detach();
  return true;
}

// Only the reset overlapped record and its event, set to events_[index], tie this read to the
// record. events_ gets no push_back after the setup loop, so the stored event pointer stays valid.
// A successful queue appends the index to waitList_, so the waiting order follows the order in
// which reads were queued.
bool StreamingReader::queueBuffer(size_t index) {
  ReadRecord& record = *records_[index];
  record.overlapped = ZYN_OVERLAPPED{};
  record.overlapped.event = &events_[index];
  record.bytes = 0;
  uint32_t bytes = 0;
  if (!binding_.bulkRead(device_, 0, pipe_, 2, record.data, kReadBytes, &bytes, &record.overlapped)) {
    tracef(kChBulk | kError, false, "StreamingReader::queueBuffer: BulkRead failed");
    failure_ = plat::GetLastError();
    return false;
  }
  waitList_.push_back(index);
  return true;
}

// Counts only whole lines. With record.bytes = 600 it takes two lines (584 bytes) and ignores the
// last 16.
bool StreamingReader::takeLines(const ReadRecord& record) {
  for (uint32_t at = 0; at + kLineBytes <= record.bytes; at += kLineBytes) {
    // Whole lines only: a line that no longer fits ends the read.
    if (capacity_ - filled_ < kLineBytes) return false;
    // Restart and Drop wipe the kept bytes and start over. Ignore, and any other code, falls to
    // default, which skips the line. End returns before this line is copied.
    switch (detector_ ? static_cast<alg_hor_mot*>(detector_.get())->processLine(record.data + at) : kSwipeKeep) {
      case kSwipeRestart:
      case kSwipeDrop:
        std::memset(destination_, 0, filled_);
        filled_ = 0;
        break;
      case kSwipeKeep:
        std::memcpy(destination_ + filled_, record.data + at, kLineBytes);
        filled_ += kLineBytes;
        break;
      case kSwipeEnd:
        return false;
      default:
        break;
    }
  }
  return true;
}

void StreamingReader::streamingWorkerThread() {
  try {
    // One event and one record for each of the two reads that stay in flight.
    for (size_t i = 0; i < 2; ++i) {
      plat::Event event = plat::Event::Create("", false, false);
      if (!event.Valid()) {
        tracef(kChBulk | kError, false, "StreamingReader::streamingWorkerThread: CreateEvent failed");
        // Reaches finish with failure_ still 0, so the completion reports success with 0 bytes
        // kept.
        finish();
        return;
      }
      events_.push_back(std::move(event));
      records_.push_back(std::make_unique<ReadRecord>());
    }
    // The && short-circuits: if the first queue fails, the second read is never queued. The loop
    // then never runs, and finish drains whatever is on waitList_.
    bool running = queueBuffer(0) && queueBuffer(1);
    while (running) {
      // The oldest read first: its lines come before those of the read
      // queued after it, even when that one is told of its end first. The
      // stop switch comes before it, so that flowing data cannot keep it unseen.
      const size_t index = waitList_.front();
      const plat::WaitResult woke = plat::WaitAny({&stop_->stop, &events_[index]}, plat::kInfinite);
      // A failed wait, or the stop event, leaves the index on waitList_, so finish cancels that
      // read.
      if (woke.status != plat::WaitStatus::Signaled || woke.index == 0) break;
      waitList_.erase(waitList_.begin());
      ReadRecord& record = *records_[index];
      // The last argument asks the call to wait for the transfer. The error saved here becomes the
      // reported status only when it means the device is no longer connected.
      if (!binding_.getOverlappedResult(device_, &record.overlapped, &record.bytes, 1)) {
        failure_ = plat::GetLastError();
        tracef(kChBulk | kError, false, "StreamingReader::streamingWorkerThread: transfer failed, error %u", failure_);
        break;
      }
      // A short transfer means the sensor stopped sending, so the stream ends. Otherwise the
      // record is queued again behind the other read: with waitList_ [0,1], read 0 completes,
      // leaving [1], and requeuing makes it [1,0].
      running = takeLines(record) && record.bytes >= kReadBytes && queueBuffer(index);
    }
  } catch (...) {
    tracef(kChBulk | kError, false, "StreamingReader::streamingWorkerThread caught exception");
  }
  // Runs after a normal end, a break and a caught exception alike.
  finish();
}

void StreamingReader::finish() {
  // The reads still in flight end before their records go.
  auto* file = static_cast<plat::DeviceFile*>(binding_.deviceHandle(device_));
  for (size_t index : waitList_) {
    ReadRecord& record = *records_[index];
    // A null or all-ones handle is skipped: there is no device file to cancel on, and the wait
    // that follows still runs.
    if (file && file != reinterpret_cast<plat::DeviceFile*>(static_cast<intptr_t>(-1))) file->CancelIo(&record.overlapped);
    uint32_t ignored = 0;
    binding_.getOverlappedResult(device_, &record.overlapped, &ignored, 1);
  }
  waitList_.clear();
  tracef(kChBulk, true, "StreamingReader: %u bytes kept", filled_);
  // Example: three kept lines give 3 × 292 = 876.
  completion_->internalHigh = filled_;
  // A device that went away is an error; any other end reports the lines kept.
  completion_->internal = failure_ == plat::kErrorDeviceNotConnected ? failure_ : plat::kErrorSuccess;
  // Set through the reader's own duplicate, so the reader needs nothing from the completion record
  // once it has been written.
  completionEvent_.Set();
  // done is duplicated before stop_ is dropped, because dropping it may free the StreamStop and
  // its events. done is set last, when nothing of the request is touched any more.
  const plat::Event done = stop_->done.Duplicate();
  stop_.reset();
  done.Set();
}

}  // namespace zynsvc
