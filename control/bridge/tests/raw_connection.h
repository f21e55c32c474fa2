// A TCP connection of a test's own to the bridge, for requests no HTTP client
// would send: bytes exactly as given, sent at once or a few at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace palvexbridge::testing {

class RawConnection {
 public:
  explicit RawConnection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return connected_; }
  // Sends what it can (the bridge may end the connection first).
  bool Send(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Everything the bridge answers until it closes (or 60 seconds pass).
  std::string ReadAll() {
    std::string out;
    char buffer[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return out;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  // The first line of the next answer (up to its CR LF), the rest left
  // unread; empty when the connection ends first (or 60 seconds pass).
  std::string ReadLine() {
    while (pending_.find("\r\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      char buffer[256];
      const ssize_t n = ::poll(&p, 1, 60000) > 0 ? ::recv(fd_, buffer, sizeof buffer, 0) : -1;
      if (n <= 0) return {};
      pending_.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = pending_.find("\r\n");
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    return line;
  }
  // The next answer whole (its header and the body its Content-Length gives),
  // or empty when the connection ends first (or 60 seconds pass).
  std::string ReadAnswer() {
    for (;;) {
      const size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        const size_t field = Lower(pending_.substr(0, end)).find("\r\ncontent-length:");
        if (field != std::string::npos) length = std::stoul(pending_.substr(field + 17));
        if (pending_.size() >= end + 4 + length) {
          std::string answer = pending_.substr(0, end + 4 + length);
          pending_.erase(0, answer.size());
          return answer;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      char buffer[4096];
      const int ready = ::poll(&p, 1, 60000);
      const ssize_t n = ready > 0 ? ::recv(fd_, buffer, sizeof buffer, 0) : -1;
      if (n <= 0) {
        closed_ = ready > 0 && (n == 0 || errno == ECONNRESET);
        return {};
      }
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }
  // Whether ReadAll or ReadAnswer ended because the bridge closed the connection.
  bool ClosedByBridge() const { return closed_; }
  // True while the bridge keeps the connection open and has not answered.
  bool StillOpen() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  int fd_;
  std::string pending_;  // read beyond the last whole answer
  bool connected_ = false;
  bool closed_ = false;
};

// Connections that each send `start` (a header or a body that does not end)
// and then `more` every 200 ms, so that the bridge never finds them idle
// (its read time-out is 5 s, which a busy machine can pass while a test
// does other things), until they are dropped.
class TricklingConnections {
 public:
  TricklingConnections(uint16_t port, const std::string& start, std::string more, size_t count)
      : more_(std::move(more)) {
    for (size_t i = 0; i < count; ++i) {
      connections_.push_back(std::make_unique<RawConnection>(port));
      sent_ = connections_.back()->Send(start) && sent_;
    }
    trickle_ = std::thread([this] {
      while (going_) {
        {
          std::lock_guard lock(mutex_);
          for (auto& c : connections_) c->Send(more_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~TricklingConnections() {
    going_ = false;
    trickle_.join();
  }
  TricklingConnections(const TricklingConnections&) = delete;
  TricklingConnections& operator=(const TricklingConnections&) = delete;

  // Whether every connection was made and sent its start.
  bool Sent() const { return sent_; }
  // How many the bridge keeps open.
  size_t StillOpen() {
    std::lock_guard lock(mutex_);
    size_t open = 0;
    for (auto& c : connections_) open += c->StillOpen() ? 1 : 0;
    return open;
  }
  // Closes one of them.
  void DropOne() {
    std::lock_guard lock(mutex_);
    if (!connections_.empty()) connections_.pop_back();
  }

 private:
  const std::string more_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<RawConnection>> connections_;
  bool sent_ = true;
  std::atomic<bool> going_{true};
  std::thread trickle_;
};

}  // namespace palvexbridge::testing
