/*
 * Keeps one link-settings record for the whole process behind a single mutex. Readers get a copy
 * taken under the lock, and a store sets the flag and every value in one locked step.
 */
#include <mutex>

#include "link_settings.h"

namespace devbroker {
namespace {

std::mutex& Mutex() {
  // Allocated once and never deleted, so the mutex and the record stay usable for threads still
  // calling in while statics are destroyed.
  static std::mutex* m = new std::mutex;
  return *m;
}

BrokerLinkSettings& Settings() {
  static BrokerLinkSettings* s = new BrokerLinkSettings;
  return *s;
}

}  // namespace

BrokerLinkSettings LinkSettings() {
  std::lock_guard<std::mutex> lock(Mutex());
  return Settings();
}

bool Registered() { return LinkSettings().registered; }

void StoreLinkSettings(const std::string& ip, int32_t port, const std::string& reqHandler, int32_t locationId) {
  std::lock_guard<std::mutex> lock(Mutex());
  BrokerLinkSettings& s = Settings();
  s.registered = true;
  s.ip = ip;
  s.port = port;
  s.reqHandler = reqHandler;
  s.locationId = locationId;
}

}  // namespace devbroker
