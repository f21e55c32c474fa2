// Named file mappings shared between processes (page-file backed on Windows).
//
// Create-or-open: the creator's memory is zeroed before any other process can
// see it; an existing mapping keeps its size whatever size the caller asks for,
// and a view larger than it fails with ViewTooLarge. The mapping lives until its
// last handle in any process is closed, handles of crashed processes included.
//
// The data lives in a file that every process of the namespace may write: one
// that cuts it short takes the data away (it reads as zeros afterwards, in
// every process), but no process faults on its view.
#pragma once

#include <cstdint>
#include <string_view>

#include "plat/kernel_object.h"

namespace plat {

class PLAT_EXPORT SharedMemory : public KernelObject {
 public:
  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;

  // `size` > 0 bytes; ignored when the mapping exists.
  static SharedMemory Create(std::string_view name, uint64_t size, bool* existed = nullptr,
                             ObjectError* error = nullptr);
  static SharedMemory Open(std::string_view name, ObjectError* error = nullptr);

  uint64_t Size() const;  // the mapping's size

  // Maps a read-write view of the first `bytes` bytes (0: the whole mapping) and
  // returns it; a second call returns the same view when it is large enough.
  // The view stays valid until Close or destruction.
  void* Map(uint64_t bytes = 0, ObjectError* error = nullptr);
  void* Data() const { return view_; }
  uint64_t MappedSize() const { return viewSize_; }

  void Close();

 private:
  void Unmap();
  void* view_ = nullptr;
  uint64_t viewSize_ = 0;
};

}  // namespace plat
