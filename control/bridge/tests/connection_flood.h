// A flood of connections by another local user: processes of that user (made
// by fork from a process run as root), in a session of their own as a login
// of that user would be, that each connect to a port on the loopback address
// and close at once, as fast as they can, each from a loopback address of its
// own, until the flood is stopped. The children use nothing but system calls,
// so they may be forked from a process with threads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "ipc_test_util.h"

namespace palvexbridge::testing {

class ConnectionFlood {
 public:
  static constexpr int kMostProcesses = 64;

  // Starts `processes` processes of user (and group) `uid` connecting to
  // `port` on 127.0.0.1 (each from 127.0.1.N) or, with `ipv6`, on ::1.
  ConnectionFlood(uid_t uid, uint16_t port, int processes, bool ipv6 = false) {
    if (::pipe2(stop_, O_CLOEXEC) != 0 || ::pipe2(counts_, O_CLOEXEC) != 0 || ::pipe2(started_, O_CLOEXEC) != 0)
      return;
    leader_ = plat::testing::RunChild([&] {
      // Only the pipe ends it uses stay open in the flood: no other file of
      // the parent's (the server's sockets, another flood's pipes) does.
      int kept[3] = {stop_[0], counts_[1], started_[1]};
      if (!KeepOnly(kept) || !plat::testing::BecomeUser(uid, uid) || ::setsid() < 0) return 99;
      const int stop = kept[0], counts = kept[1], started = kept[2];
      pid_t flooding[kMostProcesses];
      const int count = std::min(processes, kMostProcesses);
      for (int i = 0; i < count; ++i) {
        flooding[i] = ::fork();
        if (flooding[i] == 0) {
          const uint64_t made = Flood(port, i, ipv6, stop);
          ::_exit(::write(counts, &made, sizeof made) == sizeof made ? 0 : 1);
        }
        if (flooding[i] > 0 && ::write(started, "x", 1) != 1) return 1;
      }
      ::close(started);
      int failed = 0;
      for (int i = 0; i < count; ++i) failed += flooding[i] > 0 && plat::testing::JoinChild(flooding[i]) != 0;
      return failed;
    });
    for (int fd : {counts_[1], started_[1]}) ::close(fd);
    counts_[1] = started_[1] = -1;
  }
  ~ConnectionFlood() { Stop(); }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Whether every process started (waits for them).
  bool Started(int processes) {
    char c;
    int started = 0;
    while (started < processes && ::read(started_[0], &c, 1) == 1) ++started;
    return started == processes;
  }

  // Ends the flood; the connections made in all (each counted once connected).
  uint64_t Stop() {
    if (stop_[1] >= 0) ::close(stop_[1]);
    stop_[1] = -1;
    uint64_t total = 0, made = 0;
    while (counts_[0] >= 0 && ::read(counts_[0], &made, sizeof made) == sizeof made) total += made;
    if (leader_ > 0) plat::testing::JoinChild(leader_);
    leader_ = -1;
    for (int fd : {stop_[0], counts_[0], started_[0]})
      if (fd >= 0) ::close(fd);
    stop_[0] = counts_[0] = started_[0] = -1;
    return total;
  }

 private:
  // Makes the three files `fds` 3, 4 and 5 (as `fds` then says) and closes
  // every file above them.
  static bool KeepOnly(int (&fds)[3]) {
    int moved[3];
    for (int i = 0; i < 3; ++i)
      if ((moved[i] = ::fcntl(fds[i], F_DUPFD, 6)) < 0) return false;
    for (int i = 0; i < 3; ++i) {
      if (::dup2(moved[i], 3 + i) < 0) return false;
      fds[i] = 3 + i;
    }
    return ::close_range(6, ~0u, 0) == 0;
  }

  // Connects and closes until `stop` is readable (its writer closed); a
  // connect whose SYN the listener's full queue dropped waits as the kernel
  // retries it, as any client's would, but a second at most (then it starts
  // anew), so that the flood ends soon after it is stopped.
  static uint64_t Flood(uint16_t port, int index, bool ipv6, int stop) {
    sockaddr_storage from{}, to{};
    socklen_t length;
    if (ipv6) {
      auto& t = reinterpret_cast<sockaddr_in6&>(to);
      t.sin6_family = AF_INET6;
      t.sin6_addr = in6addr_loopback;
      t.sin6_port = htons(port);
      from = to;
      reinterpret_cast<sockaddr_in6&>(from).sin6_port = 0;
      length = sizeof(sockaddr_in6);
    } else {
      auto& t = reinterpret_cast<sockaddr_in&>(to);
      t.sin_family = AF_INET;
      t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      t.sin_port = htons(port);
      auto& f = reinterpret_cast<sockaddr_in&>(from);
      f.sin_family = AF_INET;
      f.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(1 + index % 250));
      length = sizeof(sockaddr_in);
    }
    uint64_t made = 0;
    for (unsigned n = 0;; ++n) {
      if (n % 32 == 0) {
        pollfd p{stop, POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) return made;
      }
      const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      const int one = 1;
      const timeval second{1, 0};
      ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), length) == 0 &&
          ::connect(fd, reinterpret_cast<const sockaddr*>(&to), length) == 0)
        ++made;
      ::close(fd);
    }
  }

  int stop_[2] = {-1, -1}, counts_[2] = {-1, -1}, started_[2] = {-1, -1};
  pid_t leader_ = -1;
};

}  // namespace palvexbridge::testing
