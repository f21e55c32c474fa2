/*
 * Maps a named region of fixed size beside a named VMutex that orders its users across processes.
 * Copies run under a shared hold of mapLock_, while renewIfDamaged and Delete take the whole lock
 * to replace or drop the view. A size_ of 0 marks a region never made or already deleted.
 * SystemWideLONG is a 4-byte shared counter. VMailBox pairs one region with an event and a mutex
 * for a single message. VLetterBox lays out slots followed by a 4-byte fill count.
 */
#include "vutil/vshared.h"

#include "plat/shared_access.h"
#include "vutil/vtrace.h"

namespace vutil {

namespace {
long errorNumber(plat::ObjectError error) { return static_cast<long>(error); }
const void* mappingHandle(const plat::KernelObject& handle) { return handle.object(); }
}  // namespace

// Any failure leaves size_ at 0 and no view.
VSharedMemory::VSharedMemory(uint32_t size, const std::string& name) : name_(name), size_(size) {
  bool existed = false;
  if (!map(&existed)) {
    tracef(kChBuffer | kError, false, "VSharedMemory - failed to create %lu bytes called %s",
           static_cast<unsigned long>(size), name.c_str());
    size_ = 0;
    return;
  }
  // The lock's name is the region's name plus its own suffix, so each process that opens the
  // region also opens the same mutex.
  auto mutex = std::make_unique<VMutex>(name.c_str(), "_zynSharedMemory_Mutex", false);
  if (!mutex->valid()) {
    traceAssert(false, "NULL != pMutex->getOsHandle()", __FILE__, __LINE__);
    tracef(kChBuffer | kError, false, "VSharedMemory - failed to create %lu bytes called %s",
           static_cast<unsigned long>(size), name.c_str());
    size_ = 0;
    m_p = nullptr;
    mapping_.Close();
    return;
  }
  // The platform zero-fills a new mapping before another process can see it,
  // so opening needs no hold of the lock, which another process may keep long.
  created_ = !existed;
  m_pMutex = std::move(mutex);
}

bool VSharedMemory::map(bool* existed) {
  const std::string mappingName = name_ + "_zynSharedMemory";
  plat::ObjectError error = plat::ObjectError::None;
  // A new mapping of no bytes cannot be made.
  plat::SharedMemory mapping;
  if (size_ != 0)
    mapping = plat::SharedMemory::Create(mappingName, size_, existed, &error);
  else
    error = plat::ObjectError::InvalidArgument;
  // On any failure, the mapping made here is dropped and mapping_ and m_p are left as they were.
  // Only a full success replaces them.
  if (!mapping.Valid()) {
    traceAssert(false, "hMapping != NULL", __FILE__, __LINE__);
    tracef(kChBuffer | kError, false,
           "VSharedMemory - failed to create file mapping if %lu bytes called %s, error %ld",
           static_cast<unsigned long>(size_), mappingName.c_str(), errorNumber(error));
    return false;
  }
  // An existing mapping keeps its size: one smaller than asked for would let
  // every user read and write past its end.
  if (mapping.Size() < size_) {
    tracef(kChBuffer | kError, false,
           "VSharedMemory - %s holds %llu bytes, fewer than the %u asked for", mappingName.c_str(),
           static_cast<unsigned long long>(mapping.Size()), size_);
    return false;
  }
  void* view = mapping.Map(size_, &error);
  if (!view) {
    traceAssert(false, "NULL != pVoid", __FILE__, __LINE__);
    tracef(kChBuffer | kError, false, "VSharedMemory - failed to create %lu bytes called %s, error %ld",
           static_cast<unsigned long>(size_), mappingName.c_str(), errorNumber(error));
    return false;
  }
  mapping_ = std::move(mapping);
  m_p = static_cast<uint8_t*>(view);
  return true;
}

bool VSharedMemory::renewIfDamaged() {
  // Returns true only when a new view was made; renewing the lock does not count.
  if (size_ == 0) return false;
  // Its lock is renewed on its own: clients that cannot open a damaged one
  // never ask the service to take it.
  if (m_pMutex) m_pMutex->renewIfDamaged();
  {
    // A data file that another process cut short is grown back by the
    // platform as this view's end is read; until then no other process can
    // open the mapping.
    std::shared_lock look(mapLock_);
    if (m_p) [[maybe_unused]] const uint8_t last = plat::shared::Read(m_p + size_ - 1);
    // An intact mapping with a view needs nothing. This is decided under the shared hold, so
    // copies are not held up.
    if (m_p && mapping_.Intact()) return false;
  }
  std::unique_lock guard(mapLock_);
  // Checked again under the exclusive hold, since another thread may have renewed it meanwhile.
  // The pace limits how often a failing name is tried.
  if ((m_p && mapping_.Intact()) || !pace_.take()) return false;
  // The damaged mapping goes first: its entry may have to go before the name
  // can be made anew.
  const bool wasMapped = m_p != nullptr;
  m_p = nullptr;
  mapping_.Close();
  bool existed = false;
  // When this fails, m_p stays null, so copies return false and valid() reads false until a later
  // call renews it.
  const bool renewed = map(&existed);
  tracef(kChBuffer | kError, false, "VSharedMemory(%s) - %s by another process, %s", name_.c_str(),
         wasMapped ? "changed" : "lost", renewed ? "made anew" : "cannot be made anew yet");
  return renewed;
}

VSharedMemory::~VSharedMemory() { Delete(); }

bool VSharedMemory::valid() const {
  std::shared_lock guard(mapLock_);
  return m_p != nullptr;
}

bool VSharedMemory::assertMapped() const {
  // A mapping being made anew is no fault of the caller's.
  traceAssert(size_ != 0, "NULL != m_hMapping", __FILE__, __LINE__);
  return m_p != nullptr;
}

// Length is cut to the bytes left after offset: with size 100, offset 90 and length 20, 10 bytes
// are written and count reads 10. count is 0 on every failure. The shared hold lets copies run
// side by side; lock() orders them across processes.
bool VSharedMemory::write(const void* source, uint32_t length, uint32_t* count, uint32_t offset) {
  if (count) *count = 0;
  std::shared_lock guard(mapLock_);
  if (!assertMapped() || offset >= size_) return false;
  const uint32_t n = length < size_ - offset ? length : size_ - offset;
  if (!source) return false;
  plat::shared::CopyIn(m_p + offset, source, n);
  if (count) *count = n;
  return true;
}

bool VSharedMemory::read(void* destination, uint32_t length, uint32_t* count, uint32_t offset) const {
  if (count) *count = 0;
  std::shared_lock guard(mapLock_);
  if (!assertMapped() || offset >= size_) return false;
  const uint32_t n = length < size_ - offset ? length : size_ - offset;
  if (!destination) return false;
  plat::shared::CopyOut(destination, m_p + offset, n);
  if (count) *count = n;
  return true;
}

// Zeroes at most the bytes left after offset; clear(50, 80) on 100 bytes zeroes 20.
bool VSharedMemory::clear(uint32_t length, uint32_t offset) {
  std::shared_lock guard(mapLock_);
  if (!assertMapped() || offset >= size_) return false;
  plat::shared::Fill(m_p + offset, 0, length < size_ - offset ? length : size_ - offset);
  return true;
}

uint32_t VSharedMemory::size() const {
  traceAssert(size_ != 0, "NULL != m_hMapping", __FILE__, __LINE__);
  return size_;
}

// Waits on the cross-process mutex for its pending time-out. Returns false when the constructor
// gave up before making the mutex.
bool VSharedMemory::lock() {
  traceAssert(size_ != 0, "NULL != m_hMapping", __FILE__, __LINE__);
  if (!m_pMutex) return false;
  return m_pMutex->acquire();
}

bool VSharedMemory::unlock() {
  traceAssert(size_ != 0, "NULL != m_hMapping", __FILE__, __LINE__);
  if (m_pMutex) m_pMutex->release();
  return true;
}

// Runs under the exclusive hold, so no copy is in flight. The asserts trace a region that is
// already deleted or was never made.
void VSharedMemory::Delete() {
  std::unique_lock guard(mapLock_);
  tracef(kChBuffer, true, "VSharedMemory::Delete(%s), m_hMapping=%p, m_p=%p, m_pMuxtex=%p, this=%p",
         name_.c_str(), mapping_.Valid() ? mappingHandle(mapping_) : nullptr, static_cast<void*>(m_p),
         static_cast<void*>(m_pMutex.get()), static_cast<const void*>(this));
  traceAssert(mapping_.Valid(), "NULL != m_hMapping", __FILE__, __LINE__);
  traceAssert(m_p != nullptr, "NULL != m_p", __FILE__, __LINE__);
  traceAssert(m_pMutex != nullptr, "NULL != m_pMutex", __FILE__, __LINE__);
  size_ = 0;
  name_.clear();
  m_pMutex.reset();
  if (!m_p)
    tracef(kChBuffer, true, "VSharedMemory::Delete(%s), NULL m_p, this=%p", name_.c_str(),
           static_cast<const void*>(this));
  m_p = nullptr;
  if (!mapping_.Valid())
    tracef(kChBuffer, true, "VSharedMemory::Delete(%s), NULL m_hMapping, this=%p", name_.c_str(),
           static_cast<const void*>(this));
  mapping_.Close();
  created_ = false;
}

// initial is stored only by the process that made the mapping; a process that opened it keeps the
// running value. On failure no value is kept, and the methods below return their fallbacks.
SystemWideLONG::SystemWideLONG(const std::string& name, uint32_t initial) {
  const std::string full = "Global\\Ostrel Sensors,Inc. SystemWideLONG:" + name;
  bool existed = false;
  plat::ObjectError error = plat::ObjectError::None;
  mapping_ = plat::SharedMemory::Create(full, 4, &existed, &error);
  if (!mapping_.Valid() || mapping_.Size() < 4 || !mapping_.Map(4, &error)) {
    mapping_.Close();
    return;
  }
  value_ = static_cast<uint32_t*>(mapping_.Data());
  if (!existed) plat::shared::Store(value_, initial);
}

// Returns the value after the step; without a mapping, 0.
uint32_t SystemWideLONG::increment() { return value_ ? plat::shared::FetchAdd(value_, 1) + 1 : 0; }

// Adding 0xFFFFFFFF subtracts 1 modulo 2^32: from 5 it returns 4, and from 0 it returns
// 0xFFFFFFFF.
uint32_t SystemWideLONG::decrement() { return value_ ? plat::shared::FetchAdd(value_, 0xFFFFFFFFu) - 1 : 0; }

// Returns the previous value, or v itself when there is no mapping.
uint32_t SystemWideLONG::exchange(uint32_t v) { return value_ ? plat::shared::Exchange(value_, v) : v; }

uint32_t SystemWideLONG::value() const { return value_ ? plat::shared::Load(value_) : 0; }

namespace {
// A failure is traced and the invalid event returned; callers check Valid before setting it.
plat::Event boxEvent(const std::string& name, const char* what) {
  bool existed = false;
  plat::ObjectError error = plat::ObjectError::None;
  plat::Event event = plat::Event::Create(name, true, false, &existed, &error);
  if (!event.Valid())
    tracef(kChNamed | kError, false, "%sFailed to create event %s, error 0x%08lx", what, name.c_str(),
           static_cast<unsigned long>(error));
  return event;
}
}  // namespace

VMailBox::VMailBox(const std::string& name, uint32_t size)
    : event_(boxEvent("Global\\VMailBox_Event_" + name, "")),
      mutex_("VMailBox_Mutex", name.c_str(), true),
      memory_(std::make_unique<VSharedMemory>(size, "Global\\" + name)) {}

VMailBox::~VMailBox() {
  if (event_.Valid()) event_.Set();
}

// On success the mutex stays held and the caller must call unlock(). The whole region is copied
// out.
bool VMailBox::lockAndCopy(void* destination) {
  if (!mutex_.acquire()) return false;
  memory_->read(destination, memory_->size());
  return true;
}

void VMailBox::unlock() { mutex_.release(); }

// The event is set after the lock is released, and also when the write failed.
bool VMailBox::sendMail(const void* source) {
  if (!mutex_.acquire()) return false;
  const bool ok = memory_->write(source, memory_->size());
  mutex_.release();
  if (event_.Valid()) event_.Set();
  return ok;
}

namespace {
// Bytes of a letter box's slots and fill count, or 0 when they do not fit the
// 32-bit size of a mapping.
uint32_t letterBoxBytes(int32_t slotSize, int32_t slotCount) {
  // E.g. 16 slots of 256 bytes need 4096 + 4 = 4100 bytes; the count's 4 bytes sit after the last
  // slot.
  const uint64_t bytes = uint64_t{static_cast<uint32_t>(slotSize)} * static_cast<uint32_t>(slotCount) + 4;
  return bytes <= UINT32_MAX ? static_cast<uint32_t>(bytes) : 0;
}
}  // namespace

// Negative sizes become 0. A box whose slots overflow gets a region of 0 bytes, which
// VSharedMemory refuses, so the box stays empty.
VLetterBox::VLetterBox(const std::string& name, int32_t slotSize, int32_t slotCount)
    : slotSize_(slotSize > 0 ? slotSize : 0),
      slotCount_(slotCount > 0 ? slotCount : 0),
      event_(boxEvent("Global\\VLetterBox_Event_" + name, "VLetterBox: ")),
      mutex_("VLetterBox_Mutex", name.c_str(), true),
      name_(name) {
  const uint32_t bytes = letterBoxBytes(slotSize_, slotCount_);
  if (bytes == 0) {
    // Refused whole: an empty box takes no letter and has no count.
    tracef(kChNamed | kError, false, "VLetterBox %s: %d slots of %d bytes do not fit a mapping", name.c_str(),
           slotCount_, slotSize_);
    slotSize_ = slotCount_ = 0;
  }
  memory_ = std::make_unique<VSharedMemory>(bytes, "Global\\" + name);
  // Every construction, including one that opens a box another process made, sets the shared fill
  // count to 0.
  if (bytes) clear();
}

VLetterBox::~VLetterBox() {
  if (event_.Valid()) event_.Set();
}

uint32_t VLetterBox::countOffset() const {
  return static_cast<uint32_t>(slotCount_) * static_cast<uint32_t>(slotSize_);
}

uint32_t VLetterBox::fillCount() const {
  uint32_t count = 0;
  if (memory_->valid()) memory_->read(&count, 4, nullptr, countOffset());
  return count;
}

void VLetterBox::clear() {
  const uint32_t zero = 0;
  memory_->write(&zero, 4, nullptr, countOffset());
}

// The next letter goes into the slot numbered by the fill count. With 64-byte slots and a count of
// 2, it is written at offset 128 and the count becomes 3. A full box refuses the letter before the
// mutex is taken.
bool VLetterBox::append(const void* letter) {
  const uint32_t slot = fillCount();
  if (slot >= static_cast<uint32_t>(slotCount_)) return false;
  if (!mutex_.acquire()) return false;
  const uint32_t size = static_cast<uint32_t>(slotSize_);
  const bool ok = memory_->write(letter, size, nullptr, slot * size);
  const uint32_t filled = slot + 1;
  if (filled > fillCount()) memory_->write(&filled, 4, nullptr, countOffset());
  mutex_.release();
  if (event_.Valid()) event_.Set();
  return ok;
}

bool VLetterBox::readSlot(int32_t slot, void* destination) const {
  // Reads without the mutex; a slot out of range gives false.
  if (slot < 0 || slot >= slotCount_) return false;
  return memory_->read(destination, static_cast<uint32_t>(slotSize_), nullptr,
                      static_cast<uint32_t>(slot) * static_cast<uint32_t>(slotSize_));
}

}  // namespace vutil
