/*
 * Creates, opens and changes named mutexes, events and semaphores shared across processes. Each
 * Create builds a CreateRequest holding the kind and initial state and hands it to
 * KernelObject::Attach. Each Open passes create=false and no existed flag. Events and semaphores
 * change state through ipc::ChangeObject on the shared StateHeader, whose atomic count holds the
 * event's flag or the semaphore's count.
 */
#include "plat/sync.h"

#include <climits>

#include "ipc_objects.h"
#include "ipc_process.h"

namespace plat {

using ipc::CreateRequest;
using ipc::Kind;
using ipc::StateHeader;
using ipc::Report;

Mutex Mutex::Create(std::string_view name, bool initialOwner, bool* existed, ObjectError* error) {
  Mutex mutex;
  CreateRequest request{.kind = Kind::Mutex, .initialOwner = initialOwner};
  mutex.Attach(name, request, existed, error);
  return mutex;
}

Mutex Mutex::Open(std::string_view name, ObjectError* error) {
  Mutex mutex;
  mutex.Attach(name, CreateRequest{.kind = Kind::Mutex, .create = false}, nullptr, error);
  return mutex;
}

Mutex Mutex::Duplicate() const {
  Mutex copy;
  DuplicateInto(copy);
  return copy;
}

bool Mutex::Release(ObjectError* error) const {
  // An invalid handle, or a handle of another kind, fails with InvalidArgument. Otherwise
  // GiveMutex hands back ownership held by the calling thread's id, and Report's result is
  // returned.
  if (!Valid() || object()->desc.kind != Kind::Mutex) return Report(ObjectError::InvalidArgument, error);
  return Report(ipc::GiveMutex(*object(), ipc::CurrentThreadId()), error);
}

int Mutex::OwnerProcessId() const {
  // Gives zero for an invalid handle or one that is not a mutex.
  return Valid() && object()->desc.kind == Kind::Mutex ? ipc::MutexOwnerPid(*object()) : 0;
}

Event Event::Create(std::string_view name, bool manualReset, bool initialState, bool* existed,
                    ObjectError* error) {
  Event event;
  // The event's signal state lives in count: 1 when it starts set, 0 otherwise.
  CreateRequest request{.kind = Kind::Event, .manualReset = manualReset, .count = initialState};
  event.Attach(name, request, existed, error);
  return event;
}

Event Event::Open(std::string_view name, ObjectError* error) {
  Event event;
  event.Attach(name, CreateRequest{.kind = Kind::Event, .create = false}, nullptr, error);
  return event;
}

Event Event::Duplicate() const {
  Event copy;
  DuplicateInto(copy);
  return copy;
}

bool Event::Set() const {
  return ipc::ChangeObject(*this, Kind::Event, [](StateHeader& h) {
           // Stores 1 whether or not anyone waits. A waiter on an auto-reset event turns it back
           // to 0 when it takes the event.
           h.count.store(1);
           return ObjectError::None;
         }) == ObjectError::None;
}

bool Event::Reset() const {
  return ipc::ChangeObject(*this, Kind::Event, [](StateHeader& h) {
           h.count.store(0);
           return ObjectError::None;
         }) == ObjectError::None;
}

Semaphore Semaphore::Create(std::string_view name, int32_t initialCount, int32_t maximumCount,
                            bool* existed, ObjectError* error) {
  Semaphore semaphore;
  // Example: (3, 5) passes, while (6, 5), (-1, 5) and (0, 0) fail with InvalidArgument before
  // anything is attached.
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    Report(ObjectError::InvalidArgument, error);
    return semaphore;
  }
  CreateRequest request{.kind = Kind::Semaphore, .count = initialCount, .maximum = maximumCount};
  semaphore.Attach(name, request, existed, error);
  return semaphore;
}

Semaphore Semaphore::Open(std::string_view name, ObjectError* error) {
  Semaphore semaphore;
  semaphore.Attach(name, CreateRequest{.kind = Kind::Semaphore, .create = false}, nullptr, error);
  return semaphore;
}

Semaphore Semaphore::Duplicate() const {
  Semaphore copy;
  DuplicateInto(copy);
  return copy;
}

bool Semaphore::Release(int32_t count, int32_t* previousCount, ObjectError* error) const {
  if (count <= 0) return Report(ObjectError::InvalidArgument, error);
  const int32_t maximum = Valid() ? object()->desc.maximum : 0;
  return Report(ipc::ChangeObject(*this, Kind::Semaphore, [&](StateHeader& h) {
                  int32_t raw = h.count.load();
                  int32_t current;
                  do {
                    current = ipc::ClampedCount(raw, maximum);
                    // Comparing against maximum - count keeps current + count from overflowing.
                    // Example: with maximum 5, current 4 and count 2, 4 > 3 gives LimitExceeded
                    // and the count stays 4.
                    if (current > maximum - count) return ObjectError::LimitExceeded;
                  } while (!h.count.compare_exchange_weak(raw, current + count));
                  // previousCount is written only on success.
                  if (previousCount) *previousCount = current;
                  return ObjectError::None;
                }),
                error);
}

}  // namespace plat
