/*
 * Wraps a named section kernel object as memory shared between processes. Create and Open attach
 * to the section by name through KernelObject, and Map maps the section's data into this process
 * on demand. Only one view is kept at a time: a request that fits the current view reuses it, and
 * a larger one unmaps the view and maps again. Unmap, Close, move-assignment and the destructor
 * each drop the view.
 */
#include "plat/shared_memory.h"

#include <unistd.h>

#include <utility>

#include "ipc_file_mapping.h"
#include "ipc_objects.h"

namespace plat {

using ipc::CreateRequest;
using ipc::Kind;
using ipc::Report;

SharedMemory::~SharedMemory() { Unmap(); }

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : KernelObject(std::move(other)),
      view_(std::exchange(other.view_, nullptr)),
      viewSize_(std::exchange(other.viewSize_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    // This object's own view is dropped before the other's is taken, or overwriting view_ would
    // leave that mapping behind.
    Unmap();
    KernelObject::operator=(std::move(other));
    view_ = std::exchange(other.view_, nullptr);
    viewSize_ = std::exchange(other.viewSize_, 0);
  }
  return *this;
}

SharedMemory SharedMemory::Create(std::string_view name, uint64_t size, bool* existed,
                                  ObjectError* error) {
  SharedMemory memory;
  // The size must be from 1 byte up to 2^40 bytes. Zero or anything larger fails with
  // InvalidArgument before any named object is created.
  if (size == 0 || size > (uint64_t{1} << 40)) {
    Report(ObjectError::InvalidArgument, error);
    return memory;
  }
  memory.Attach(name, CreateRequest{.kind = Kind::Section, .size = size}, existed, error);
  return memory;
}

SharedMemory SharedMemory::Open(std::string_view name, ObjectError* error) {
  SharedMemory memory;
  memory.Attach(name, CreateRequest{.kind = Kind::Section, .create = false}, nullptr, error);
  return memory;
}

uint64_t SharedMemory::Size() const { return Valid() ? object()->desc.size : 0; }

void* SharedMemory::Map(uint64_t bytes, ObjectError* error) {
  if (!Valid()) {
    Report(ObjectError::InvalidArgument, error);
    return nullptr;
  }
  if (!KernelObject::Intact()) {
    Report(ObjectError::Damaged, error);
    return nullptr;
  }
  uint64_t size = Size();
  if (bytes == 0) bytes = size;
  if (bytes > size) {
    Report(ObjectError::ViewTooLarge, error);
    return nullptr;
  }
  // Example: with a 4096-byte view mapped, Map(1024) returns that view unchanged, while Map(8192)
  // on a larger section unmaps it and maps 8192 bytes.
  if (view_ && viewSize_ >= bytes) return Report(ObjectError::None, error), view_;
  Unmap();
  // The size comes from the name, never from the file: the data follows the
  // header page, and the mapping guard grows a file cut short back.
  const int fd = ipc::ReopenFile(object()->lockFd);
  // The data is mapped from offset kStatePage, past the state header page, through a descriptor
  // reopened for this call. That descriptor is closed whether or not the mapping succeeded.
  void* p = fd < 0 ? nullptr : ipc::MapFile(fd, bytes, static_cast<off_t>(ipc::kStatePage));
  if (fd >= 0) close(fd);
  if (!p) {
    Report(ObjectError::SystemError, error);
    return nullptr;
  }
  view_ = p;
  viewSize_ = bytes;
  Report(ObjectError::None, error);
  return view_;
}

void SharedMemory::Unmap() {
  ipc::UnmapFile(view_, viewSize_);
  view_ = nullptr;
  viewSize_ = 0;
}

void SharedMemory::Close() {
  Unmap();
  KernelObject::Close();
}

}  // namespace plat
