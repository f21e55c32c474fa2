// The LOCAL side: the block and objects under the capture client's names
// ("Global\" events and mutex) and under the device broker's names (no
// prefix), served by one thread; each caller is answered where it reads.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "behaviour.h"
#include "contract.h"
#include "serverlink/local_route.h"

namespace idserver {

class LocalServer {
 public:
  // `suffix` is appended to every object name (several servers on one machine, tests).
  LocalServer(Contract& contract, Behaviour behaviour, const std::string& suffix);
  ~LocalServer();
  bool Start(std::string* error);
  void Stop();

 private:
  void Loop();
  void ServeOne(serverlink::LocalServerEndpoint& endpoint, TemplateKind kind, const char* route);

  Contract& contract_;
  Behaviour behaviour_;
  std::unique_ptr<serverlink::LocalServerEndpoint> client_, broker_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The link parameters with `suffix` appended to every object name.
serverlink::LinkParameters WithSuffix(serverlink::LinkParameters p, const std::string& suffix);

}  // namespace idserver
