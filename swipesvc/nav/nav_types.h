// The records of mouse emulation: a batch of lines (NAVInput), a report of
// motion events (NAVReport), and the fixed-size record FIFO that queues both;
// the report FIFO is also the layout of the mail box "zynsvc_NAVMailBox" that
// an outside reader empties.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zynsvc::nav {

inline constexpr uint32_t kNavLineBytes = 292;
inline constexpr uint32_t kNavInputLines = 1024;   // room of a batch
inline constexpr uint32_t kNavLinesPerRead = 256;  // lines a read fills
inline constexpr uint32_t kNavMaxEvents = 96;

enum NavEventCode : uint16_t {
  kNavFirst = 0,          // first event of a motion report: the batch's tick count
  kNavFingerDown = 1,
  kNavFingerUp = 2,
  kNavVelocity = 3,       // value: signed speed
  kNavPositionSpeed = 4,  // value: position change x 100 / time change
  kNavEnd = 5,
  kNavAborted = 7,
  kNavStarted = 8,
};

// NAV_Status_OK: the report is sent.
inline constexpr uint32_t kNavStatusOk = 0;

#pragma pack(push, 1)
struct NAVEvent {
  uint16_t code;
  int16_t value;
  uint32_t time;
};

struct NAVInput {
  uint32_t unit;
  uint32_t tickCount;     // ms when the read started
  uint32_t linesPerRead;  // 256
  uint8_t lines[kNavInputLines * kNavLineBytes];
  uint8_t reserved[36];   // the last 32 bytes cleared before use
  uint32_t cbRead;        // bytes read
  uint8_t reserved2[12];
};

struct NAVReport {
  uint32_t unit;
  uint32_t status;  // kNavStatusOk or kept back
  NAVEvent events[kNavMaxEvents];
};
#pragma pack(pop)

static_assert(sizeof(NAVEvent) == 8);
static_assert(sizeof(NAVInput) == 299072);
static_assert(offsetof(NAVInput, lines) == 12);
static_assert(offsetof(NAVInput, reserved) == 299020);
static_assert(offsetof(NAVInput, cbRead) == 299056);
static_assert(sizeof(NAVReport) == 776);
static_assert(offsetof(NAVReport, events) == 8);

// Queue depths: batches between the data pump and the signal thread, reports
// in the mail box.
inline constexpr uint32_t kNavInputFifoRecords = 3;
inline constexpr uint32_t kNavReportFifoRecords = 21;

// A FIFO of equal records in one byte block: a 24-byte header {write index,
// read index, count, buffer size in bytes, record size, capacity} followed by
// the records. A full FIFO drops its oldest record to take a new one.
class RecordFifo {
 public:
  static constexpr size_t kHeaderBytes = 24;
  enum Result { kEmpty = 0, kOk = 1, kOverflow = 2 };

  RecordFifo(uint32_t recordSize, uint32_t capacity);

  void reset();
  // kOk, or kOverflow when the oldest record was dropped to make room.
  Result enqueue(const void* record);
  // kOk with the oldest record copied out, or kEmpty.
  Result dequeue(void* record);
  uint32_t count() const { return header(2); }
  uint32_t capacity() const { return capacity_; }

  // The whole block (header and records), as the mail box holds it.
  std::span<const uint8_t> bytes() const { return block_; }
  std::span<uint8_t> bytes() { return block_; }
  // Takes a block written by another party. A block whose header does not
  // describe this FIFO (sizes, indexes, count) is refused: the FIFO is reset
  // and false returned.
  bool load(std::span<const uint8_t> block);

 private:
  uint32_t header(size_t word) const;
  void setHeader(size_t word, uint32_t value);
  uint8_t* record(uint32_t index) { return block_.data() + kHeaderBytes + size_t{index} * recordSize_; }

  uint32_t recordSize_;
  uint32_t capacity_;
  std::vector<uint8_t> block_;
};

// The report FIFO's whole block: 16,320 bytes, the size of the mail box.
inline constexpr uint32_t kNavMailBoxBytes =
    static_cast<uint32_t>(RecordFifo::kHeaderBytes) + kNavReportFifoRecords * sizeof(NAVReport);
static_assert(kNavMailBoxBytes == 16320);

}  // namespace zynsvc::nav
