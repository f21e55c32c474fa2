// The fixed-size record FIFO of mouse emulation (see nav_types.h).
#include <cstring>

#include "nav_types.h"

namespace zynsvc::nav {

namespace {
// The six header words are 32-bit values at byte offset word × 4, so the count sits at bytes 8 to
// 11 and the records start at byte 24.
enum Word : size_t { kWrite = 0, kRead = 1, kCount = 2, kBufferBytes = 3, kRecordSize = 4, kCapacity = 5 };
}

RecordFifo::RecordFifo(uint32_t recordSize, uint32_t capacity)
    : recordSize_(recordSize), capacity_(capacity), block_(kHeaderBytes + size_t{recordSize} * capacity, 0) {
  // The block is already zeroed here; reset() writes the three size words, so a new FIFO's header
  // describes it as load() expects.
  reset();
}

uint32_t RecordFifo::header(size_t word) const {
  uint32_t v;
  std::memcpy(&v, block_.data() + word * 4, 4);
  return v;
}

void RecordFifo::setHeader(size_t word, uint32_t value) { std::memcpy(block_.data() + word * 4, &value, 4); }

void RecordFifo::reset() {
  std::fill(block_.begin(), block_.end(), 0);
  setHeader(kBufferBytes, recordSize_ * capacity_);
  setHeader(kRecordSize, recordSize_);
  setHeader(kCapacity, capacity_);
}

RecordFifo::Result RecordFifo::enqueue(const void* record) {
  // A FIFO with capacity 0 takes nothing; the modulo below would otherwise divide by zero.
  if (capacity_ == 0) return kEmpty;
  Result result = kOk;
  // When full, the write index equals the read index. Example: capacity 3, read 1, write 1, count
  // 3: read becomes 2 and count 2, the new record overwrites slot 1 (the dropped oldest), then
  // count is 3 and write 2.
  if (count() == capacity_) {
    // Full: the oldest record goes.
    setHeader(kRead, (header(kRead) + 1) % capacity_);
    setHeader(kCount, count() - 1);
    result = kOverflow;
  }
  const uint32_t at = header(kWrite);
  std::memcpy(this->record(at), record, recordSize_);
  setHeader(kCount, count() + 1);
  setHeader(kWrite, (at + 1) % capacity_);
  return result;
}

RecordFifo::Result RecordFifo::dequeue(void* record) {
  // With a count of 0 this returns before the modulo, so a capacity of 0 never divides.
  if (count() == 0) return kEmpty;
  const uint32_t at = header(kRead);
  std::memcpy(record, this->record(at), recordSize_);
  setHeader(kCount, count() - 1);
  setHeader(kRead, (at + 1) % capacity_);
  return kOk;
}

bool RecordFifo::load(std::span<const uint8_t> block) {
  if (block.size() == block_.size()) {
    uint32_t h[6];
    std::memcpy(h, block.data(), sizeof h);
    // The indexes must agree with the count. Example: capacity 21, read 20, count 3 gives (20 + 3)
    // % 21 = 2, so write must be 2.
    const bool fits = h[kBufferBytes] == recordSize_ * capacity_ && h[kRecordSize] == recordSize_ &&
                      h[kCapacity] == capacity_ && h[kWrite] < capacity_ && h[kRead] < capacity_ &&
                      h[kCount] <= capacity_ && (h[kRead] + h[kCount]) % capacity_ == h[kWrite];
    if (fits) {
      std::memcpy(block_.data(), block.data(), block_.size());
      return true;
    }
  }
  // A refused block leaves an empty FIFO, not the contents it had before.
  reset();
  return false;
}

}  // namespace zynsvc::nav
