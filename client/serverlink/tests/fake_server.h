// A scripted TCP server on loopback for one connection: it reads and sends
// what the script says and records every byte it received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace serverlink::testing {

// One action in the server's script. Steps run in order on a single accepted connection.
struct Step {
  enum Type { Read, Send, Close, Hold } type;
  // Used only by Read; the step blocks until exactly this many bytes have arrived.
  size_t count = 0;   // Read: bytes to read
  std::string bytes;  // Send: bytes to send
};

inline Step ReadBytes(size_t n) { return {Step::Read, n, {}}; }
inline Step SendBytes(std::string b) { return {Step::Send, 0, std::move(b)}; }
inline Step CloseNow() { return {Step::Close, 0, {}}; }
inline Step HoldUntilPeerCloses() { return {Step::Hold, 0, {}}; }

class FakeServer {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one, which getsockname
  // then reads back. The thread starts only after `port_` is set, so Port() is valid once the
  // constructor returns.
  explicit FakeServer(std::vector<Step> script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this] { Run(); });
  }
  // The thread is joined before the listener is closed, because Run may still be using the
  // listener.
  ~FakeServer() {
    Join();
    close(listener_);
  }
  uint16_t Port() const { return port_; }
  // Waits for the script to end; what it received.
  const std::string& Received() {
    Join();
    return received_;
  }
  bool Completed() {
    Join();
    return completed_;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  void Run() {
    // If no client connects within 10 s, Run returns without accepting and `completed_` stays
    // false.
    if (!WaitReadable(listener_, 10000)) return;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    for (const Step& s : script_) {
      if (s.type == Step::Read) {
        size_t left = s.count;
        char buf[4096];
        while (left > 0) {
          // Each wait is up to 10 s. A silent or closed peer ends the script as not completed.
          if (!WaitReadable(fd, 10000)) return Finish(fd, false);
          ssize_t n = recv(fd, buf, std::min(left, sizeof(buf)), 0);
          if (n <= 0) return Finish(fd, false);
          received_.append(buf, static_cast<size_t>(n));
          left -= static_cast<size_t>(n);
        }
      } else if (s.type == Step::Send) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return rather than a SIGPIPE. A
        // short send also counts as failure.
        if (send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.bytes.size()))
          return Finish(fd, false);
      } else if (s.type == Step::Close) {
        // Ends the script early, and this still counts as completed.
        return Finish(fd, true);
      } else {
        char buf[4096];
        // Hold records everything until the peer closes or stays silent for 20 s. Any later steps
        // then still run.
        while (WaitReadable(fd, 20000)) {
          ssize_t n = recv(fd, buf, sizeof(buf), 0);
          if (n <= 0) break;
          received_.append(buf, static_cast<size_t>(n));
        }
      }
    }
    Finish(fd, true);
  }
  void Finish(int fd, bool ok) {
    completed_ = ok;
    close(fd);
  }

  std::vector<Step> script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
  bool completed_ = false;
};

}  // namespace serverlink::testing
