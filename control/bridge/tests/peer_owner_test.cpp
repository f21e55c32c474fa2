// The owner of a connection's far end, as each source tells it: the user of
// the process that made the connection, and that there is none once its
// socket is closed or reset; over IPv4, IPv6, and IPv4 through IPv6 sockets on
// either end.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "ipc_test_util.h"
#include "peer_owner.h"

namespace palvexbridge {
namespace {

constexpr uid_t kNobody = 65534;

// Where a test listens and where its peers connect to.
struct Route {
  std::string name;
  int listenFamily;
  const char* listenAddress;
  int peerFamily;
  const char* peerAddress;
  const char* peerFrom = nullptr;  // the peer's own address, when not the kernel's choice
};

sockaddr_storage AddressOf(int family, const char* text, uint16_t port) {
  sockaddr_storage a{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, text, &in.sin_addr);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &in6.sin6_addr);
  }
  return a;
}

socklen_t LengthOf(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// A listening socket on the route's address; -1 where the machine has none such.
int Listen(const Route& r, uint16_t* port) {
  const int fd = ::socket(r.listenFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int no = 0;
  if (r.listenFamily == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  sockaddr_storage a = AddressOf(r.listenFamily, r.listenAddress, 0);
  socklen_t length = LengthOf(r.listenFamily);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(r.listenFamily == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                          : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
  return fd;
}

int Connect(const Route& r, uint16_t port) {
  const int fd = ::socket(r.peerFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_storage from = AddressOf(r.peerFamily, r.peerFrom ? r.peerFrom : "", 0);
  if (r.peerFrom && ::bind(fd, reinterpret_cast<const sockaddr*>(&from), LengthOf(r.peerFamily)) != 0) {
    ::close(fd);
    return -1;
  }
  const sockaddr_storage a = AddressOf(r.peerFamily, r.peerAddress, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), LengthOf(r.peerFamily)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(PeerOwner, EachSourceTellsWhoseSocketIsAtTheOtherEnd) {
  const std::vector<Route> routes = {
      {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
      {"IPv4 from another loopback address", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", "127.0.0.7"},
      {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
      {"IPv4 from an IPv6 socket", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
      {"IPv4 to an IPv6 socket", AF_INET6, "::", AF_INET, "127.0.0.1"},
  };
  const bool root = ::geteuid() == 0;
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    uint16_t port = 0;
    const int listener = Listen(route, &port);
    if (listener < 0) {
      ADD_FAILURE() << "cannot listen on " << route.listenAddress;
      continue;
    }
    struct Peer {
      std::string who;
      int accepted;
      std::optional<uid_t> owner;  // none: no process holds the socket
      std::optional<SocketEnds> ends;
    };
    std::vector<Peer> peers;
    const auto take = [&](const std::string& who, std::optional<uid_t> owner) -> Peer& {
      const int accepted = ::accept(listener, nullptr, nullptr);
      return peers.emplace_back(Peer{who, accepted, owner, EndsOf(accepted)});
    };
    // This process's own connection.
    const int own = Connect(route, port);
    ASSERT_GE(own, 0);
    take("this user", ::geteuid());
    // A connection closed before it is looked up.
    const int gone = Connect(route, port);
    ASSERT_GE(gone, 0);
    ::close(gone);
    take("a closed socket", std::nullopt);
    // One reset after it was taken: its socket is gone from the kernel's tables.
    const int reset = Connect(route, port);
    ASSERT_GE(reset, 0);
    const int resetAccepted = take("a reset socket", std::nullopt).accepted;
    const linger abort{1, 0};
    ::setsockopt(reset, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(reset);
    pollfd reached{resetAccepted, POLLIN, 0};
    ASSERT_EQ(::poll(&reached, 1, 60000), 1) << "the reset did not arrive";
    // Another user's, held until the lookups are done.
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = -1;
    if (root) {
      child = plat::testing::RunChild([&] {
        const gid_t gid = kNobody;
        if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(kNobody) != 0) return 99;
        const int fd = Connect(route, port);
        (void)!::write(held[1], "x", 1);
        char c;
        (void)!::read(release[0], &c, 1);
        return fd >= 0 ? 0 : 1;
      });
      char c;
      ASSERT_EQ(::read(held[0], &c, 1), 1);
      take("another user", kNobody);
    }
    // All at once, as the bridge asks for the connections it takes together.
    std::vector<SocketEnds> ends;
    for (const Peer& peer : peers) {
      ASSERT_TRUE(peer.ends) << peer.who;
      ends.push_back(*peer.ends);
    }
    const std::vector<PeerSocket> byDiagnostics = LookUpPeers(ends, OwnerSource::SocketDiagnostics);
    const std::vector<PeerSocket> fromProcNet = LookUpPeers(ends, OwnerSource::ProcNet);
    const std::vector<std::optional<uid_t>> owners = PeerOwners(ends);
    for (size_t i = 0; i < peers.size(); ++i) {
      SCOPED_TRACE(peers[i].who);
      // Each source can tell, so neither leaves it to the other.
      const PeerSocket want = peers[i].owner ? PeerSocket{PeerSocket::Found::Owner, *peers[i].owner}
                                             : PeerSocket{PeerSocket::Found::Nobody};
      for (const auto& [source, told] : {std::pair{"by socket diagnostics", byDiagnostics[i]},
                                         std::pair{"from /proc/net", fromProcNet[i]}}) {
        EXPECT_EQ(told.found, want.found) << source;
        EXPECT_EQ(told.owner, want.owner) << source;
      }
      EXPECT_EQ(owners[i], peers[i].owner);
    }
    (void)!::write(release[1], "x", 1);
    if (child > 0) {
      EXPECT_EQ(plat::testing::JoinChild(child), 0);
    }
    for (const Peer& peer : peers) ::close(peer.accepted);
    for (int fd : {own, listener, held[0], held[1], release[0], release[1]}) ::close(fd);
  }
}

}  // namespace
}  // namespace palvexbridge
