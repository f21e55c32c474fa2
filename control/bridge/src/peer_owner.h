// Who is at the other end of a connection on this machine. On the loopback
// address the peer's socket is a socket of a local process, and the kernel
// keeps its owner: the user that made it. It is found by the connection's
// addresses and ports (the peer's socket has them the other way round),
// asked of the kernel's socket diagnostics (NETLINK_SOCK_DIAG) and, where
// that is not allowed, read from /proc/net/tcp and tcp6. IPv4 and IPv6.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace palvexbridge {

// The two ends of a connected socket.
struct SocketEnds {
  sockaddr_storage local{}, remote{};
};

// The ends of the connected socket `sock`; none when it has none (any more).
std::optional<SocketEnds> EndsOf(int sock);

// Where the owner of a peer's socket is looked up.
enum class OwnerSource { SocketDiagnostics, ProcNet };

// What a source tells of a peer's socket: its owner; that no process holds
// such a socket; or nothing (the source is not to be had here).
struct PeerSocket {
  enum class Found { Owner, Nobody, Unknown } found = Found::Unknown;
  uid_t owner = 0;
};

// Looks owners up again and again, for one thread at a time: its socket
// diagnostics socket stays open, and the connections asked for together are
// asked for in one message to the kernel (up to kBatch a message), whose
// answers are read together.
class PeerOwnerLookup {
 public:
  static constexpr size_t kBatch = 64;

  PeerOwnerLookup();
  ~PeerOwnerLookup();
  PeerOwnerLookup(const PeerOwnerLookup&) = delete;
  PeerOwnerLookup& operator=(const PeerOwnerLookup&) = delete;

  // The user owning the socket at the far end of each connection with the
  // given ends: the socket whose local end is `ends.remote` and remote end
  // `ends.local`. None when no process holds such a socket (it is closed, or
  // the peer is not on this machine) or its owner cannot be told. The socket
  // diagnostics are asked first; where they cannot tell, /proc/net is read,
  // once for all the connections asked for.
  std::vector<std::optional<uid_t>> Owners(const std::vector<SocketEnds>& ends);
  // What one source alone tells of each of those sockets.
  std::vector<PeerSocket> Sources(const std::vector<SocketEnds>& ends, OwnerSource source);

 private:
  std::vector<PeerSocket> LookUp(const std::vector<SocketEnds>& ends, bool diagnostics, bool procNet);

  int diagnostics_;          // NETLINK_SOCK_DIAG, or -1
  uint32_t sequence_ = 1;    // the next request's number
  bool tellTcp_ = false;     // the diagnostics have shown a TCP socket: they can tell them here
};

// One lookup of PeerOwnerLookup::Owners and of PeerOwnerLookup::Sources.
std::vector<std::optional<uid_t>> PeerOwners(const std::vector<SocketEnds>& ends);
std::vector<PeerSocket> LookUpPeers(const std::vector<SocketEnds>& ends, OwnerSource source);

}  // namespace palvexbridge
