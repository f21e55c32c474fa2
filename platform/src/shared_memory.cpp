#include "plat/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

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

uint64_t SharedMemory::Size() const {
  return Valid() ? directory()->Object(slot()).size : 0;
}

void* SharedMemory::Map(uint64_t bytes, ObjectError* error) {
  if (!Valid()) {
    Report(ObjectError::InvalidArgument, error);
    return nullptr;
  }
  uint64_t size = Size();
  if (bytes == 0) bytes = size;
  if (bytes > size) {
    Report(ObjectError::ViewTooLarge, error);
    return nullptr;
  }
  if (view_ && viewSize_ >= bytes) return Report(ObjectError::None, error), view_;
  Unmap();
  // The handle keeps the file: it is unlinked only when the last handle closes.
  int fd = open(directory()->SectionFile(slot()).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    Report(ObjectError::SystemError, error);
    return nullptr;
  }
  // The recorded size is shared with every process of the namespace: a view
  // never reaches past the data file, where access would fault.
  struct stat st{};
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < bytes) {
    close(fd);
    Report(ObjectError::SystemError, error);
    return nullptr;
  }
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    Report(ObjectError::SystemError, error);
    return nullptr;
  }
  view_ = p;
  viewSize_ = bytes;
  Report(ObjectError::None, error);
  return view_;
}

void SharedMemory::Unmap() {
  if (view_) munmap(view_, viewSize_);
  view_ = nullptr;
  viewSize_ = 0;
}

void SharedMemory::Close() {
  Unmap();
  KernelObject::Close();
}

}  // namespace plat
