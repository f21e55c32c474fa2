// Device notifications for interface classes: the registrations of this
// process, each with its own handle to the event it sets.
#include <map>
#include <mutex>

#include "devices/backends.h"

namespace plat {
namespace devices {
namespace {

// The event is the duplicate made in Register, so it stays valid after the caller's own Event
// object is closed or destroyed.
struct Registration {
  Guid interfaceClass;
  Event event;
};

struct Registrations {
  std::mutex m;
  std::map<uint64_t, Registration> all;
  // Ids start at 1 and only grow, so 0 never names a registration and can mark a notification that
  // holds none.
  uint64_t next = 1;
};

Registrations& registrations() {
  static auto* r = new Registrations;
  return *r;
}

}  // namespace

void AnnounceInterfaceChange(const Guid& interfaceClass) {
  Registrations& r = registrations();
  std::lock_guard lock(r.m);
  // Events are set under the lock, so an Unregister running at the same time cannot destroy an
  // event while it is being set.
  for (const auto& [id, registration] : r.all)
    if (registration.interfaceClass == interfaceClass) registration.event.Set();
}

}  // namespace devices

DeviceNotification DeviceNotification::Register(const Guid& interfaceClass, const Event& event) {
  DeviceNotification notification;
  // An invalid event, or one that fails to duplicate, yields a notification that was never entered
  // in the map.
  if (!event.Valid()) return notification;
  Event own = event.Duplicate();
  if (!own.Valid()) return notification;
  devices::Registrations& r = devices::registrations();
  std::lock_guard lock(r.m);
  notification.id_ = r.next++;
  r.all.emplace(notification.id_, devices::Registration{interfaceClass, std::move(own)});
  return notification;
}

void DeviceNotification::Unregister() {
  if (!id_) return;
  // The registration is moved out so that its event is destroyed at the end of the function, after
  // the lock is released.
  devices::Registration gone;
  {
    devices::Registrations& r = devices::registrations();
    std::lock_guard lock(r.m);
    const auto it = r.all.find(id_);
    if (it != r.all.end()) {
      gone = std::move(it->second);
      r.all.erase(it);
    }
  }
  id_ = 0;
}

DeviceNotification::~DeviceNotification() { Unregister(); }

DeviceNotification::DeviceNotification(DeviceNotification&& other) noexcept : id_(other.id_) { other.id_ = 0; }

DeviceNotification& DeviceNotification::operator=(DeviceNotification&& other) noexcept {
  if (this != &other) {
    // The current registration is dropped first so it is not left in the map with no owner.
    Unregister();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

}  // namespace plat
