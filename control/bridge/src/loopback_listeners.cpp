#include "loopback_listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace palvexbridge {
namespace {

// Tries a free port this many times before giving up: another program may
// hold ::1 at the port the kernel chose on 127.0.0.1.
constexpr int kAnyPortTries = 64;

sockaddr_storage LoopbackAddress(int family, uint16_t port) {
  sockaddr_storage a{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(port);
  }
  return a;
}

socklen_t LengthOf(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

std::string Name(int family, uint16_t port) {
  return (family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
}

// A socket listening on the loopback address of `family` at `port` (0: one
// the kernel chooses), or -1 with errno set.
int ListenOn(int family, uint16_t port, int backlog, sockaddr_storage* bound) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Only so that a port whose last connections wait out their time can be
  // taken again; no socket can join a listening one by this.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // The address is held even while the machine does not have it (::1 comes
  // up late, or is taken away and given back): once it is there, what comes
  // to it at the port comes here, and nobody else can listen there.
  ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  // The connections taken inherit it: short answers go out at once.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *bound = LoopbackAddress(family, port);
  socklen_t length = LengthOf(family);
  if (::bind(fd, reinterpret_cast<sockaddr*>(bound), length) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(bound), &length) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

uint16_t PortOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

// The machine has no IPv6 at all: nobody can listen on ::1.
bool NoIPv6(int error) { return error == EAFNOSUPPORT; }

}  // namespace

bool LoopbackListeners::Open(uint16_t port, int backlog, std::string* error) {
  Close();
  for (int attempt = 0; attempt < (port ? 1 : kAnyPortTries); ++attempt) {
    Listener v4, v6;
    v4.fd = ListenOn(AF_INET, port, backlog, &v4.address);
    if (v4.fd < 0) {
      *error = "cannot listen on " + Name(AF_INET, port) + ": " + std::strerror(errno);
      return false;
    }
    const uint16_t chosen = PortOf(v4.address);
    v6.fd = ListenOn(AF_INET6, chosen, backlog, &v6.address);
    const int v6Error = errno;
    if (v6.fd >= 0 || NoIPv6(v6Error)) {
      sockets_.push_back(v4);
      if (v6.fd >= 0) sockets_.push_back(v6);
      port_ = chosen;
      return true;
    }
    ::close(v4.fd);
    *error = "cannot listen on " + Name(AF_INET6, chosen) + ": " + std::strerror(v6Error) +
             (v6Error == EADDRINUSE ? " (another program holds it, and \"localhost\" would lead there)" : "");
    if (v6Error != EADDRINUSE) return false;
  }
  return false;
}

void LoopbackListeners::Close() {
  for (const Listener& l : sockets_) ::close(l.fd);
  sockets_.clear();
  port_ = 0;
}

}  // namespace palvexbridge
