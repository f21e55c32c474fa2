/*
 * Gives error and wait codes readable text, and manages a KernelObject's hold on a shared
 * ipc::Object. Each KernelObject owns one handle count on its object: it is added by Attach or
 * DuplicateInto, and released through the object's store by Close, move-assignment or destruction.
 * Attach parses the name, picks the global or local store, and asks that store to find or create
 * the object.
 */
#include "plat/kernel_object.h"

#include <utility>

#include "ipc_file_mapping.h"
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
    case ObjectError::TableBusy: return "the object is held locked by another process that does not let go";
    case ObjectError::Damaged: return "the handle's shared state was cut off";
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

// The source is left null, so its destructor releases nothing and there stays exactly one count
// per owner.
KernelObject::KernelObject(KernelObject&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}

KernelObject& KernelObject::operator=(KernelObject&& other) noexcept {
  if (this != &other) {
    // The self-check keeps a self-move from releasing the object it would then keep.
    Close();
    object_ = std::exchange(other.object_, nullptr);
  }
  return *this;
}

bool KernelObject::Intact() const { return object_ != nullptr; }

void KernelObject::Close() {
  if (!object_) return;
  // object_ is cleared as it is handed to the store, so a second Close does nothing.
  object_->store->ReleaseHandle(std::exchange(object_, nullptr));
}

bool KernelObject::DuplicateInto(KernelObject& copy) const {
  // Drops whatever copy held, even when this object is empty and false is returned.
  copy.Close();
  if (!object_) return false;
  // The count is added before the pointer is shared, so each copy's Close releases only its own
  // count.
  object_->store->AddHandle(object_);
  copy.object_ = object_;
  return true;
}

bool KernelObject::Attach(std::string_view name, const ipc::CreateRequest& request, bool* existed,
                          ObjectError* error) {
  Close();
  bool global = false;
  std::string_view bare;
  ObjectError result = ipc::ParseObjectName(name, &global, &bare);
  // An empty bare name is accepted only when creating; opening with one fails as InvalidName.
  if (result == ObjectError::None && !request.create && bare.empty()) result = ObjectError::InvalidName;
  ipc::Store* store = nullptr;
  if (result == ObjectError::None) store = ipc::Store::For(global, &result);
  bool found = false;
  ipc::Object* object = nullptr;
  if (store) result = store->Attach(bare, request, &object, &found);
  // On failure object_ stays null after the Close above, and *existed is left untouched.
  if (result == ObjectError::None) {
    object_ = object;
    if (existed) *existed = found;
  }
  return ipc::Report(result, error);
}
}  // namespace plat
