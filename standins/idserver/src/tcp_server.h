// The TCP side: one thread accepts, a bounded pool of threads serves the
// connections, one at a time each: greeting, frames and raw template blocks in
// the order the callers send them, one answer per request (and per
// confirmation frame).
//
// At most `maxConnections` are open at once; further callers wait in the
// listen queue until one closes. When the process runs out of descriptors the
// acceptor waits for a connection to close (or a quarter of a second) before
// it tries again, instead of spinning. Stopping ends the reading side of every
// open connection, so callers that stay silent do not hold the server for the
// receive time-out; an answer being worked out still goes out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
  static constexpr size_t kDefaultMaxConnections = 64;
  TcpServer(Contract& contract, RequestLog& log, serverlink::LinkParameters keys, Behaviour behaviour,
            size_t maxConnections = kDefaultMaxConnections);
  ~TcpServer();
  // Listens on address:port (port 0: any free port); false with `error` set on failure.
  bool Start(const std::string& address, uint16_t port, std::string* error);
  uint16_t Port() const { return port_; }
  void Stop();

 private:
  void AcceptLoop();
  void WorkerLoop();
  void Serve(serverlink::Socket& s);

  Contract& contract_;
  RequestLog& log_;
  serverlink::LinkParameters keys_;
  Behaviour behaviour_;
  const size_t maxConnections_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  std::mutex mutex_;
  std::condition_variable changed_;  // a connection queued or closed, or the stop
  std::deque<int> queue_;            // accepted, waiting for a worker
  std::set<int> open_;               // accepted and not yet closed
  size_t idle_ = 0;                  // workers waiting for a connection
  std::vector<std::thread> workers_;  // grown by the acceptor up to maxConnections_
};

}  // namespace idserver
