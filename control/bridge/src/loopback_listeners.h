// The sockets a server listens on: one port on both loopback addresses a
// browser reaches by the name "localhost", 127.0.0.1 and ::1 (browsers
// resolve it to both, ::1 first). Holding both, the server leaves no other
// program, another user's included, a place to listen where that name leads.
// Where the machine has no IPv6 loopback address, nothing can listen on ::1,
// and 127.0.0.1 alone is held.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace palvexbridge {

struct Listener {
  int fd = -1;                 // listening, non-blocking
  sockaddr_storage address{};  // where it listens
};

class LoopbackListeners {
 public:
  LoopbackListeners() = default;
  ~LoopbackListeners() { Close(); }
  LoopbackListeners(const LoopbackListeners&) = delete;
  LoopbackListeners& operator=(const LoopbackListeners&) = delete;

  // Listens on `port` (0: any port free on both addresses) with room in the
  // kernel for `backlog` connections on each. False, with the reason in
  // `error`, when either address is taken at that port (or cannot be had).
  bool Open(uint16_t port, int backlog, std::string* error);
  void Close();

  const std::vector<Listener>& Sockets() const { return sockets_; }
  uint16_t Port() const { return port_; }

 private:
  std::vector<Listener> sockets_;
  uint16_t port_ = 0;
};

}  // namespace palvexbridge
