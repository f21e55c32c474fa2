#include "peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace palvexbridge {
namespace {

// One end of a TCP connection: its family, its address as in the socket
// address (an IPv4 address in the first word, the rest 0) and its port (both
// in network order). An IPv4 address mapped into IPv6 is taken as IPv4.
struct End {
  int family = 0;
  uint32_t address[4]{};
  uint16_t port = 0;

  bool operator==(const End& o) const {
    return family == o.family && port == o.port && std::memcmp(address, o.address, sizeof address) == 0;
  }
};

End FromWords(int family, const uint32_t words[4], uint16_t port) {
  End e;
  e.port = port;
  const auto* v6 = reinterpret_cast<const in6_addr*>(words);
  if (family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(v6)) {
    e.family = AF_INET;
    e.address[0] = words[3];
  } else {
    e.family = family;
    std::memcpy(e.address, words, family == AF_INET ? 4 : 16);
  }
  return e;
}

std::optional<End> EndOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    const uint32_t words[4] = {in.sin_addr.s_addr, 0, 0, 0};
    return FromWords(AF_INET, words, in.sin_port);
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    uint32_t words[4];
    std::memcpy(words, &in6.sin6_addr, sizeof words);
    return FromWords(AF_INET6, words, in6.sin6_port);
  }
  return std::nullopt;
}

// What a source says of a peer's socket: its owner; that no process holds
// such a socket; or nothing (the source is not to be had here).
struct Lookup {
  enum class Found { Owner, Nobody, Unknown } found;
  uid_t uid = 0;
};
constexpr Lookup kNobody{Lookup::Found::Nobody};
constexpr Lookup kUnknown{Lookup::Found::Unknown};

// The kernel's socket diagnostics, asked for the one socket whose local end
// is `peer` and remote end `self` (an exact lookup, not a listing).
Lookup AskSocketDiagnostics(const End& peer, const End& self) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return kUnknown;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<uint8_t>(peer.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = peer.port;
  message.request.id.idiag_dport = self.port;
  std::memcpy(message.request.id.idiag_src, peer.address, sizeof peer.address);
  std::memcpy(message.request.id.idiag_dst, self.address, sizeof self.address);
  message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  alignas(nlmsghdr) char reply[8192];
  if (n == static_cast<ssize_t>(sizeof message)) {
    pollfd p{fd, POLLIN, 0};
    do {
      n = ::poll(&p, 1, 1000) > 0 ? ::recv(fd, reply, sizeof reply, 0) : -1;
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
  if (n <= 0 || !NLMSG_OK(h, static_cast<unsigned>(n))) return kUnknown;
  // An error (no such socket among them included) leaves it to the other source.
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return kUnknown;
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  const End local = FromWords(m->idiag_family, m->id.idiag_src, m->id.idiag_sport);
  const End remote = FromWords(m->idiag_family, m->id.idiag_dst, m->id.idiag_dport);
  // A socket no process holds (closed, or waiting out its time) has no inode,
  // and the owner it shows tells nothing.
  if (!(local == peer) || !(remote == self) || m->idiag_inode == 0) return kNobody;
  return {Lookup::Found::Owner, m->idiag_uid};
}

// An end as /proc/net/tcp and tcp6 show it: each 32-bit word of the address
// as the kernel holds it, in hex, then the port.
std::string ProcText(const End& e, bool asIPv6) {
  char text[48];
  if (!asIPv6) {
    std::snprintf(text, sizeof text, "%08X:%04X", e.address[0], ntohs(e.port));
  } else {
    uint32_t w[4] = {e.address[0], e.address[1], e.address[2], e.address[3]};
    if (e.family == AF_INET) {  // as mapped into IPv6
      w[0] = w[1] = 0;
      w[2] = htonl(0xFFFF);
      w[3] = e.address[0];
    }
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(e.port));
  }
  return text;
}

// The socket with local end `peer` and remote end `self` in one of the
// tables of /proc/net (a line: number, local end, remote end, state, queues,
// timer, retransmits, owner, time-out, inode, ...).
Lookup ReadProcTable(const char* path, const End& peer, const End& self, bool asIPv6) {
  std::ifstream table(path);
  if (!table) return kUnknown;
  // The two ends, one space apart, as whole fields.
  const std::string ends = " " + ProcText(peer, asIPv6) + " " + ProcText(self, asIPv6) + " ";
  std::string line;
  std::getline(table, line);  // the titles
  while (std::getline(table, line)) {
    if (line.find(ends) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string number, l, r, state, queues, timer, retransmits, timeout;
    unsigned long uid = 0, inode = 0;
    if (!(fields >> number >> l >> r >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (inode == 0) return kNobody;
    return {Lookup::Found::Owner, static_cast<uid_t>(uid)};
  }
  return kNobody;
}

Lookup ReadProcNet(const End& peer, const End& self) {
  if (peer.family == AF_INET6) return ReadProcTable("/proc/net/tcp6", peer, self, true);
  // An IPv4 connection belongs to an IPv4 socket, or to an IPv6 one by a mapped address.
  const Lookup v4 = ReadProcTable("/proc/net/tcp", peer, self, false);
  if (v4.found != Lookup::Found::Nobody) return v4;
  const Lookup v6 = ReadProcTable("/proc/net/tcp6", peer, self, true);
  return v6.found == Lookup::Found::Unknown ? v4 : v6;
}

// The owner as the sources allowed tell it, the socket diagnostics first.
std::optional<uid_t> LookUp(const SocketEnds& ends, bool diagnostics, bool procNet) {
  const std::optional<End> peer = EndOf(ends.remote), self = EndOf(ends.local);
  if (!peer || !self || peer->family != self->family) return std::nullopt;
  Lookup found = diagnostics ? AskSocketDiagnostics(*peer, *self) : kUnknown;
  if (found.found == Lookup::Found::Unknown && procNet) found = ReadProcNet(*peer, *self);
  if (found.found != Lookup::Found::Owner) return std::nullopt;
  return found.uid;
}

}  // namespace

std::optional<SocketEnds> EndsOf(int sock) {
  SocketEnds ends;
  socklen_t length = sizeof ends.local;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&ends.local), &length) != 0) return std::nullopt;
  length = sizeof ends.remote;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&ends.remote), &length) != 0) return std::nullopt;
  return ends;
}

std::optional<uid_t> PeerOwner(const SocketEnds& ends, OwnerSource source) {
  return LookUp(ends, source == OwnerSource::SocketDiagnostics, source == OwnerSource::ProcNet);
}

std::optional<uid_t> PeerOwner(const SocketEnds& ends) { return LookUp(ends, true, true); }

}  // namespace palvexbridge
