// The bridge's HTTP server: cpp-httplib's routing over connections that are
// bounded. Each peer address holds a limited number of connections; a
// request's header is read by the server itself (request_header.h), whole,
// within a byte and line budget and a deadline, and the library gets it
// rewritten from what was checked; the body, of the one length the header
// gave, must arrive within a deadline of its own, or the connection ends.
// Each connection has a thread of its own (up to a limit), so connections
// that send slowly hold up no other; stopping ends them all.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace palvexbridge {

struct ConnectionLimits {
  size_t perPeer = 64;              // connections of one peer address at once
  size_t connections = 256;         // connections served at once (one thread each)
  size_t headerBytes = 16 * 1024;   // request line and header fields together
  size_t headerLines = 100;         // request line and header fields
  std::chrono::milliseconds headerDeadline{10000};  // for the whole header of one request
  std::chrono::milliseconds bodyDeadline{10000};    // for its body, from the header's end
};

class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(ConnectionLimits limits);

  // Ends the listening: at once when it runs, and as soon as it begins when
  // it has not begun yet (cpp-httplib's stop() does nothing before then, and
  // the listening that began afterwards would run on).
  void StopListening();
  // Ends the listening, then every connection: their reading at once (a
  // request still arriving is not served), and the rest of those still open
  // after `grace` (an answer the peer does not take).
  void Stop(std::chrono::milliseconds grace);

 private:
  bool process_and_close_socket(socket_t sock) override;
  // False when the peer holds its limit of connections or the server stops.
  bool Admit(const std::string& peer, int sock);
  void Leave(const std::string& peer, int sock);

  const ConnectionLimits limits_;
  std::mutex mutex_;
  std::condition_variable left_;
  std::map<std::string, size_t> peers_;
  std::set<int> open_;  // the sockets of connections being served
  bool stopping_ = false;
};

}  // namespace palvexbridge
