// Cross-process data of the service and its clients: named shared memory with
// its own named lock, machine-wide 32-bit counters, and two boxes on shared
// memory (a one-record mail box and a letter box of equal slots). The object
// names are an interface with client processes.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "plat/shared_memory.h"
#include "plat/sync.h"
#include "vutil/renewal.h"
#include "vutil/vthreads.h"

namespace vutil {

// A print line and the largest print buffer of a mail box: buffers of print
// data hold whole lines only, at most 10,000 of them.
inline constexpr uint32_t kPrintLineBytes = 292;
inline constexpr uint32_t kMaxPrintBufferBytes = 2920000;
// A requested print-buffer length made safe: at most kMaxPrintBufferBytes and
// a whole number of lines.
constexpr uint32_t clampPrintBufferLength(uint32_t length) {
  const uint32_t capped = length < kMaxPrintBufferBytes ? length : kMaxPrintBufferBytes;
  return capped - capped % kPrintLineBytes;
}

class VSharedMemory {
 public:
  // Creates or opens the mapping name + "_zynSharedMemory" (the caller gives any
  // "Global\" prefix) and its lock name + "_zynSharedMemory_Mutex". An existing
  // mapping smaller than `size` is refused: the object stays empty.
  VSharedMemory(uint32_t size, const std::string& name);
  virtual ~VSharedMemory();
  VSharedMemory(const VSharedMemory&) = delete;
  VSharedMemory& operator=(const VSharedMemory&) = delete;

  bool valid() const;
  // Copy min(length, size - offset) bytes; false (count 0) when offset >= size,
  // a pointer is missing or the mapping is being made anew. They do not lock.
  // Other processes may change the bytes at any moment: every access to them
  // is an atomic one (plat/shared_access.h), and a caller checks what it
  // copied out, never the mapping.
  bool write(const void* source, uint32_t length, uint32_t* count = nullptr, uint32_t offset = 0);
  bool read(void* destination, uint32_t length, uint32_t* count = nullptr, uint32_t offset = 0) const;
  // Zeroes min(length, size - offset) bytes; false when offset >= size.
  bool clear(uint32_t length, uint32_t offset = 0);
  bool lock();
  bool unlock();
  uint32_t size() const;
  bool created() const { return created_; }
  VMutex* mutex() const { return m_pMutex.get(); }
  // Makes the mapping anew when its handle is no longer whole (another
  // process damaged its entry; see renewal.h) and the pace allows, and so
  // its lock; true when the mapping is new. Reads and writes of other
  // threads wait for it meanwhile.
  bool renewIfDamaged();
  void Delete();

 private:
  bool assertMapped() const;
  // Creates or opens the mapping and maps it; false when it cannot.
  bool map(bool* existed);

  std::string name_;
  uint32_t size_ = 0;
  std::unique_ptr<VMutex> m_pMutex;
  bool created_ = false;
  mutable std::shared_mutex mapLock_;  // guards m_p and mapping_; taken shared by reads and writes
  uint8_t* m_p = nullptr;
  plat::SharedMemory mapping_;
  RenewalPace pace_;
};

// A 32-bit counter shared by every process of the machine, by name. The first
// process to create it sets the initial value.
class SystemWideLONG {
 public:
  SystemWideLONG(const std::string& name, uint32_t initial);
  SystemWideLONG(const SystemWideLONG&) = delete;
  SystemWideLONG& operator=(const SystemWideLONG&) = delete;

  uint32_t increment();
  uint32_t decrement();
  uint32_t exchange(uint32_t v);  // the previous value
  uint32_t value() const;
  bool valid() const { return value_ != nullptr; }

 private:
  plat::SharedMemory mapping_;
  uint32_t* value_ = nullptr;
};

// One record that a writer replaces and a reader copies.
class VMailBox {
 public:
  VMailBox(const std::string& name, uint32_t size);
  virtual ~VMailBox();  // sets the event so that a waiting reader wakes
  VMailBox(const VMailBox&) = delete;
  VMailBox& operator=(const VMailBox&) = delete;

  // Copies the record and keeps the lock until unlock.
  bool lockAndCopy(void* destination);
  void unlock();
  bool sendMail(const void* source);
  const plat::Event& event() const { return event_; }
  uint32_t size() const { return memory_->size(); }

 private:
  plat::Event event_;
  VMutex mutex_;
  std::unique_ptr<VSharedMemory> memory_;
};

// Slots of equal size filled in order, followed by the fill count (u32). A box
// whose slots and count do not fit 32 bits is refused: it stays empty and
// takes no letter.
class VLetterBox {
 public:
  VLetterBox(const std::string& name, int32_t slotSize, int32_t slotCount);
  virtual ~VLetterBox();
  VLetterBox(const VLetterBox&) = delete;
  VLetterBox& operator=(const VLetterBox&) = delete;

  // False when the box is full (nothing written).
  bool append(const void* letter);
  void clear();
  uint32_t fillCount() const;
  bool readSlot(int32_t slot, void* destination) const;
  const plat::Event& event() const { return event_; }

 private:
  uint32_t countOffset() const;

  int32_t slotSize_;
  int32_t slotCount_;
  plat::Event event_;
  VMutex mutex_;
  std::unique_ptr<VSharedMemory> memory_;
  std::string name_;
};

}  // namespace vutil
