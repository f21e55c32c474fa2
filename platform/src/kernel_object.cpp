#include "plat/kernel_object.h"

#include <utility>

#include "ipc_objects.h"

namespace plat {

const char* ToString(ObjectError error) {
  switch (error) {
    case ObjectError::None: return "no error";
    case ObjectError::InvalidName: return "invalid object name";
    case ObjectError::NameTooLong: return "object name too long";
    case ObjectError::WrongKind: return "the name belongs to an object of another kind";
    case ObjectError::NotFound: return "no object of that name";
    case ObjectError::InvalidArgument: return "invalid argument or handle";
    case ObjectError::TableFull: return "the namespace holds no more objects";
    case ObjectError::ViewTooLarge: return "view larger than the mapping";
    case ObjectError::NotOwner: return "the caller does not own the mutex";
    case ObjectError::LimitExceeded: return "count above the object's maximum";
    case ObjectError::SystemError: return "runtime folder or mapping not available";
    case ObjectError::TableBusy: return "the namespace's object table is held by another process that does not release it";
    case ObjectError::Damaged: return "the object's entry was changed by another process";
  }
  return "unknown error";
}

const char* ToString(WaitStatus status) {
  switch (status) {
    case WaitStatus::Signaled: return "signaled";
    case WaitStatus::Abandoned: return "abandoned";
    case WaitStatus::TimedOut: return "timed out";
    case WaitStatus::Failed: return "failed";
  }
  return "unknown";
}

KernelObject::~KernelObject() { Close(); }

KernelObject::KernelObject(KernelObject&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), slot_(other.slot_), identity_(other.identity_) {}

KernelObject& KernelObject::operator=(KernelObject&& other) noexcept {
  if (this != &other) {
    Close();
    dir_ = std::exchange(other.dir_, nullptr);
    slot_ = other.slot_;
    identity_ = other.identity_;
  }
  return *this;
}

bool KernelObject::Intact() const { return dir_ && dir_->Matches(slot_, identity_); }

void KernelObject::Close() {
  if (!dir_) return;
  dir_->ReleaseHandle(slot_, identity_);
  dir_ = nullptr;
}

bool KernelObject::DuplicateInto(KernelObject& copy) const {
  copy.Close();
  if (!dir_ || !dir_->AddHandle(slot_, identity_)) return false;
  copy.dir_ = dir_;
  copy.slot_ = slot_;
  copy.identity_ = identity_;
  return true;
}

bool KernelObject::Attach(std::string_view name, const ipc::CreateRequest& request, bool* existed,
                          ObjectError* error) {
  Close();
  bool global = false;
  std::string_view bare;
  ObjectError result = ipc::ParseObjectName(name, &global, &bare);
  if (result == ObjectError::None && !request.create && bare.empty()) result = ObjectError::InvalidName;
  ipc::Directory* dir = nullptr;
  if (result == ObjectError::None) dir = ipc::Directory::For(global, &result);
  bool found = false;
  uint32_t slot = 0;
  ipc::ObjectIdentity identity;
  if (dir) result = dir->CreateOrOpen(bare, request, &slot, &found, &identity);
  if (result == ObjectError::None) {
    dir_ = dir;
    slot_ = slot;
    identity_ = identity;
    if (existed) *existed = found;
  }
  return ipc::Report(result, error);
}
}  // namespace plat
