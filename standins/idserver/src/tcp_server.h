// The TCP side: one thread accepts, one thread per connection runs the
// conversation: greeting, frames and raw template blocks in the order the
// callers send them, one answer per request (and per confirmation frame).
// Stopping ends the reading side of every open connection, so callers that
// stay silent do not hold the server for the receive time-out; an answer
// being worked out still goes out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "behaviour.h"
#include "contract.h"
#include "serverlink/link_parameters.h"
#include "serverlink/socket.h"

namespace idserver {

class TcpServer {
 public:
  TcpServer(Contract& contract, RequestLog& log, serverlink::LinkParameters keys, Behaviour behaviour);
  ~TcpServer();
  // Listens on address:port (port 0: any free port); false with `error` set on failure.
  bool Start(const std::string& address, uint16_t port, std::string* error);
  uint16_t Port() const { return port_; }
  void Stop();

 private:
  void AcceptLoop();
  void Serve(serverlink::Socket& s);

  Contract& contract_;
  RequestLog& log_;
  serverlink::LinkParameters keys_;
  Behaviour behaviour_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  struct Session {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Session> sessions_;
  std::set<int> open_;  // descriptors of the connections being served
};

}  // namespace idserver
