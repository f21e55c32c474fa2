// BrokerLinkSettings: one set per process, written by RegisterCOM, read by the
// server exchanges. The registered flag never goes back to false.
#pragma once

#include <cstdint>
#include <string>

namespace devbroker {

struct BrokerLinkSettings {
  bool registered = false;
  std::string ip;
  int32_t port = 0;
  std::string reqHandler;
  int32_t locationId = 0;
};

// A copy of the process's settings.
BrokerLinkSettings LinkSettings();
bool Registered();
// Sets the registered flag, then the values.
void StoreLinkSettings(const std::string& ip, int32_t port, const std::string& reqHandler, int32_t locationId);

}  // namespace devbroker
