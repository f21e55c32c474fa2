// The sockets a server listens on: one port on both loopback addresses a
// browser reaches by the name "localhost", 127.0.0.1 and ::1 (browsers
// resolve it to both, ::1 first). Holding both, the server leaves no other
// program, another user's included, a place to listen where that name leads.
// Both are held from the start whether or not the machine has them yet (::1
// may come up later, or be taken away and given back), so none of that
// changes who listens there. Only where the machine has no IPv6 at all, so
// that nothing can listen on ::1, is 127.0.0.1 alone held.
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
