/*
 * Wraps a nonblocking IPv4 TCP socket whose every wait is timed on the process clock rather than
 * by poll's own time-out. Connect resolves the host, starts a nonblocking connect, waits until the
 * socket can write and reads SO_ERROR; SendAll and ReceiveExact repeat partial sends and receives,
 * waiting through WaitReady between them. A Socket owns its descriptor and closes it on
 * destruction, on Close and when another Socket is moved over it.
 */
#include "serverlink/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "plat/clock.h"

namespace serverlink {
namespace {

constexpr uint32_t kSliceMs = 50;  // longest single poll, so the process clock is read often

}  // namespace

IoStatus WaitReady(int fd, bool forWrite, uint32_t waitMs) {
  plat::Clock& clock = plat::CurrentClock();
  const bool virtualTime = dynamic_cast<plat::VirtualClock*>(&clock) != nullptr;
  const uint64_t start = clock.NowMs();
  for (;;) {
    // Time is read from the plat clock, so a virtual clock, not real time, decides the time-out.
    const uint64_t elapsed = clock.NowMs() - start;
    const bool finite = waitMs != plat::kInfinite;
    if (finite && elapsed >= waitMs) {
      // One last look, so that data already there never counts as a time-out.
      pollfd last{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
      return poll(&last, 1, 0) > 0 ? IoStatus::Ok : IoStatus::Timeout;
    }
    // A waitMs of 120 with 100 ms gone gives a 20 ms slice; an infinite wait polls in 50 ms slices
    // until the socket is ready or an error occurs.
    const uint32_t slice = finite ? static_cast<uint32_t>(std::min<uint64_t>(waitMs - elapsed, kSliceMs)) : kSliceMs;
    pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int r = poll(&p, 1, static_cast<int>(slice));
    if (r > 0) return IoStatus::Ok;  // ready, or an error or hang-up that the next call reports
    if (r < 0 && errno != EINTR) return IoStatus::Error;
    // Under a virtual clock, as with the kernel objects' waits, a wait that finds
    // nothing within one real slice lets the whole time-out pass at once.
    if (virtualTime && r == 0 && finite) clock.SleepMs(static_cast<uint32_t>(waitMs - elapsed));
  }
}

Socket::~Socket() { Close(); }

// The self-assignment guard keeps the descriptor from being closed and then kept.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Socket Socket::Connect(std::string_view host, uint16_t port, uint32_t waitMs, ConnectStatus* status) {
  auto fail = [&](ConnectStatus s) {
    if (status) *status = s;
    return Socket();
  };
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An empty host is refused before lookup, and only the first IPv4 address found is used.
  std::string name(host);
  if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found)
    return fail(ConnectStatus::BadName);
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof(address));
  freeaddrinfo(found);
  address.sin_port = htons(port);

  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!s.Valid()) return fail(ConnectStatus::NoSocket);
  int r = ::connect(s.fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  // A connect that finished at once skips the wait; otherwise writability ends the wait and
  // SO_ERROR tells whether the connect succeeded.
  if (r != 0) {
    if (errno != EINPROGRESS) return fail(ConnectStatus::Failed);
    if (WaitReady(s.fd_, true, waitMs) != IoStatus::Ok) return fail(ConnectStatus::Failed);
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return fail(ConnectStatus::Failed);
  }
  int one = 1;
  // Small frames go out at once rather than waiting to be merged.
  setsockopt(s.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (status) *status = ConnectStatus::Ok;
  return s;
}

// waitMs limits each stall, not the whole send.
IoStatus Socket::SendAll(const void* data, size_t size, uint32_t waitMs) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE rather than a signal.
    ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A peer that never reads must not hold the sender for ever either.
        if (WaitReady(fd_, true, waitMs) != IoStatus::Ok) return IoStatus::Timeout;
        continue;
      }
      return errno == EPIPE || errno == ECONNRESET ? IoStatus::Closed : IoStatus::Error;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return IoStatus::Ok;
}

IoStatus Socket::ReceiveSome(void* buffer, size_t max, size_t* got, uint32_t waitMs) {
  *got = 0;
  for (;;) {
    IoStatus ready = WaitReady(fd_, false, waitMs);
    if (ready != IoStatus::Ok) return ready;
    // Readiness can be stale, so EAGAIN after it loops back to wait again.
    ssize_t n = ::recv(fd_, buffer, max, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return IoStatus::Ok;
    }
    // A zero-byte receive is the peer's orderly close.
    if (n == 0) return IoStatus::Closed;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return errno == ECONNRESET ? IoStatus::Closed : IoStatus::Error;
  }
}

// Each piece gets its own waitMs, so the whole receive can take longer than waitMs.
IoStatus Socket::ReceiveExact(void* buffer, size_t size, uint32_t waitMs) {
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    size_t got = 0;
    IoStatus s = ReceiveSome(p, size, &got, waitMs);
    if (s != IoStatus::Ok) return s;
    p += got;
    size -= got;
  }
  return IoStatus::Ok;
}

}  // namespace serverlink
