// Who is at the other end of a connection on this machine. On the loopback
// address the peer's socket is a socket of a local process, and the kernel
// keeps its owner: the user that made it. It is found by the connection's
// addresses and ports (the peer's socket has them the other way round),
// asked of the kernel's socket diagnostics (NETLINK_SOCK_DIAG) and, where
// that is not allowed, read from /proc/net/tcp and tcp6. IPv4 and IPv6.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace palvexbridge {

// The two ends of a connected socket.
struct SocketEnds {
  sockaddr_storage local{}, remote{};
};

// The ends of the connected socket `sock`; none when it has none (any more).
std::optional<SocketEnds> EndsOf(int sock);

// Where the owner of a peer's socket is looked up.
enum class OwnerSource { SocketDiagnostics, ProcNet };

// The user owning the socket at the far end of a connection with `ends`: the
// socket whose local end is `ends.remote` and remote end `ends.local`. None
// when no process holds such a socket (it is closed, or the peer is not on
// this machine) or its owner cannot be told.
std::optional<uid_t> PeerOwner(const SocketEnds& ends);
// The same, from one source only.
std::optional<uid_t> PeerOwner(const SocketEnds& ends, OwnerSource source);

}  // namespace palvexbridge
