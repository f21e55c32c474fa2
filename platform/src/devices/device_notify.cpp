// Device notifications on device handles: a service hears of the removal of a
// device it holds open through a handle broadcast of its own.
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "devices/backends.h"
#include "nocase.h"
#include "plat/service.h"
#include "plat/system_events.h"
#include "service/dispatcher.h"

namespace plat {
namespace devices {
namespace {

// One entry per successful RegisterDeviceNotification. It holds the path and the liveness token
// that FindOpenFile gave for the handle.
struct HandleRegistration {
  DeviceNotifyHandle id = 0;
  ServiceStatusHandle recipient = 0;
  uint64_t handle = 0;
  std::string path;
  std::weak_ptr<void> alive;  // expires when the handle is closed
  bool delivered = false;     // a handle's device goes away once
};

struct HandleRegistrations {
  std::mutex m;
  std::list<HandleRegistration> list;
  DeviceNotifyHandle next = 1;
};

HandleRegistrations& handleRegistrations() {
  static auto* r = new HandleRegistrations;
  return *r;
}

// Reads 4 bytes at `at` in host byte order. memcpy avoids an unaligned load. The caller must make
// sure that at + 4 fits in `bytes`.
uint32_t Word(std::span<const uint8_t> bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

}  // namespace

void DeviceRemoved(std::string_view path) {
  std::vector<std::pair<ServiceStatusHandle, std::vector<uint8_t>>> due;
  {
    HandleRegistrations& r = handleRegistrations();
    std::lock_guard lock(r.m);
    for (HandleRegistration& reg : r.list) {
      // An entry is skipped if it was already delivered, if its handle has since been closed, or
      // if its path differs from the removed one other than by letter case.
      if (reg.delivered || reg.alive.expired() || !detail::EqualNoCase(reg.path, path)) continue;
      reg.delivered = true;
      due.emplace_back(reg.recipient, DeviceHandleBroadcast(reg.handle, reg.id));
    }
  }
  // Outside the lock: the service's handler may unregister at once.
  for (auto& [recipient, broadcast] : due) {
    // The service may have stopped since it registered. It is not told then, though its entry
    // stays marked as delivered.
    if (!service_detail::StatusHandleLive(recipient)) continue;
    // Each recipient gets two controls in order, query-remove and then remove-complete, both with
    // the same record. The first takes a copy and the second takes the moved buffer.
    PostServiceControl(kControlDeviceEvent, kDbtDeviceQueryRemove, broadcast);
    PostServiceControl(kControlDeviceEvent, kDbtDeviceRemoveComplete, std::move(broadcast));
  }
}

}  // namespace devices

DeviceNotifyHandle RegisterDeviceNotification(uint64_t recipient, std::span<const uint8_t> filter, uint32_t flags) {
  // The flags must be exactly the service-handle flag. The filter must hold a full broadcast
  // record. Its size word must lie between the record size and the filter length. Its type word
  // must be the handle type.
  if (flags != kDeviceNotifyServiceHandle || filter.size() < kDeviceHandleBroadcastSize ||
      devices::Word(filter, 0) < kDeviceHandleBroadcastSize || devices::Word(filter, 0) > filter.size() ||
      devices::Word(filter, 4) != kDbtDevtypHandle) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  uint64_t handle;
  // The handle sits as 8 bytes at offset 16, where DeviceHandleBroadcast writes it.
  std::memcpy(&handle, filter.data() + 16, sizeof handle);
  const std::optional<devices::OpenFile> file = devices::FindOpenFile(handle);
  // The handle must name a device file that is open right now, and the recipient must be a live
  // service status handle.
  if (!file || !service_detail::StatusHandleLive(recipient)) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  devices::HandleRegistrations& r = devices::handleRegistrations();
  std::lock_guard lock(r.m);
  devices::HandleRegistration& reg = r.list.emplace_back();
  reg.id = r.next++;
  reg.recipient = recipient;
  reg.handle = handle;
  reg.path = file->path;
  // The token is held weakly, so registering does not keep the file open. Once the file is closed,
  // DeviceRemoved skips this entry.
  reg.alive = file->alive;
  SetLastError(kErrorSuccess);
  return reg.id;
}

bool UnregisterDeviceNotification(DeviceNotifyHandle notification) {
  devices::HandleRegistrations& r = devices::handleRegistrations();
  std::lock_guard lock(r.m);
  const size_t before = r.list.size();
  // Ids are unique, so at most one entry goes. An unknown id or 0 returns false and leaves the
  // last error unchanged.
  r.list.remove_if([&](const devices::HandleRegistration& reg) { return reg.id == notification; });
  return r.list.size() != before;
}

// Builds a zero-filled record of the fixed broadcast size. It holds the size and type words, the
// handle at 16 and the notification id at 24, and -1 at 48 for no name. Every other byte stays
// zero.
std::vector<uint8_t> DeviceHandleBroadcast(uint64_t handle, DeviceNotifyHandle notification) {
  std::vector<uint8_t> out(kDeviceHandleBroadcastSize, 0);
  const uint32_t size = kDeviceHandleBroadcastSize, type = kDbtDevtypHandle;
  const int32_t noName = -1;
  std::memcpy(out.data(), &size, 4);
  std::memcpy(out.data() + 4, &type, 4);
  std::memcpy(out.data() + 16, &handle, 8);
  std::memcpy(out.data() + 24, &notification, 8);
  std::memcpy(out.data() + 48, &noName, 4);
  return out;
}

}  // namespace plat
