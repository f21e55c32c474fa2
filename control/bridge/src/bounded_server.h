// The bridge's HTTP server: cpp-httplib's routing over connections that are
// bounded. Each peer address holds a limited number of connections; a
// request's header must arrive whole, within a byte and line budget and a
// deadline, and must give one body length for certain, or the connection
// ends; and each connection has a thread of its own (up to a limit), so
// connections that send slowly hold up no other.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace palvexbridge {

struct ConnectionLimits {
  size_t perPeer = 64;              // connections of one peer address at once
  size_t connections = 256;         // connections served at once (one thread each)
  size_t headerBytes = 16 * 1024;   // request line and header fields together
  size_t headerLines = 100;         // request line and header fields
  std::chrono::milliseconds headerDeadline{10000};  // for the whole header of one request
};

class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(ConnectionLimits limits);

  // Ends the listening: at once when it runs, and as soon as it begins when
  // it has not begun yet (cpp-httplib's stop() does nothing before then, and
  // the listening that began afterwards would run on).
  void StopListening();

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool AdmitPeer(const std::string& peer);
  void LeavePeer(const std::string& peer);

  const ConnectionLimits limits_;
  std::mutex mutex_;
  std::map<std::string, size_t> peers_;
};

}  // namespace palvexbridge
