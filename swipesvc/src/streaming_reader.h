// The streaming print read of the ZYN201: the transport hands an open-ended
// print read to a StreamingReader, which keeps two 64-line USB reads in
// flight on a worker thread of its own, runs every line through the swipe
// detector, keeps only the lines of one swipe in the destination (whole
// lines, never beyond its capacity), and ends when the detector sees the
// swipe end, the destination is full, the sensor stops sending or a
// transfer fails. It reports like a plain read: the kept byte count in the
// completion record, then the record's event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "plat/sync.h"
#include "swipe_detector.h"
#include "zyncomm_binding.h"

namespace zynsvc {

// The transport's hold on a running streaming read: `stop` ends it early;
// `done` is set once the reader touches nothing of the request any more (its
// destination, completion record, device), so they may serve again.
struct StreamStop {
  plat::Event stop = plat::Event::Create("", true, false);
  plat::Event done = plat::Event::Create("", true, false);
};

// Starts a streaming read of `pipe` into `destination` (`capacity` bytes).
// `bytesOut` is set to 0 at once; the kept bytes arrive in the completion
// record (its byte count, and its error: device gone, or success), whose
// event is set at the end. 1 when the worker runs, 0 when it cannot start.
int StreamingPrintBulkRead(ZynCommBinding& binding, zynCommDevice* device, uint32_t pipe, uint8_t* destination,
                           uint32_t capacity, uint32_t* bytesOut, ZYN_OVERLAPPED* completion,
                           std::shared_ptr<StreamStop> stop);

class StreamingReader {
 public:
  static constexpr uint32_t kLineBytes = 292;
  static constexpr uint32_t kLinesPerRead = 64;
  static constexpr uint32_t kReadBytes = kLineBytes * kLinesPerRead;  // 18,688

  // One USB read in flight: its record (keyed by its event), 64 lines, the bytes it brought.
  struct ReadRecord {
    ZYN_OVERLAPPED overlapped;
    uint8_t data[kReadBytes];
    uint32_t bytes;
  };

  StreamingReader(ZynCommBinding& binding, zynCommDevice* device, uint32_t pipe, uint8_t* destination,
                  uint32_t capacity, ZYN_OVERLAPPED* completion, std::shared_ptr<StreamStop> stop);
  ~StreamingReader();
  StreamingReader(const StreamingReader&) = delete;
  StreamingReader& operator=(const StreamingReader&) = delete;

  // Starts the worker, which frees the reader when it ends; false (the
  // reader is the caller's to free) when no thread can be had.
  bool startThread();
  // Readers alive in this process.
  static int live() { return live_.load(); }

 private:
  bool queueBuffer(size_t index);
  void streamingWorkerThread();
  // Walks the lines of a finished transfer; false when the read is to end.
  bool takeLines(const ReadRecord& record);
  void finish();

  ZynCommBinding& binding_;
  zynCommDevice* device_;
  uint32_t pipe_;
  uint8_t* destination_;
  uint32_t capacity_, filled_ = 0;
  ZYN_OVERLAPPED* completion_;
  plat::Event completionEvent_;  // the completion record's event, held apart
  std::shared_ptr<StreamStop> stop_;
  std::vector<plat::Event> events_;
  std::vector<std::unique_ptr<ReadRecord>> records_;
  std::vector<size_t> waitList_;  // records in flight, in the order they are waited on
  uint32_t failure_ = 0;          // the error of a failed transfer
  std::unique_ptr<dli_alg_interface> detector_;
  static std::atomic<int> live_;
};

}  // namespace zynsvc
