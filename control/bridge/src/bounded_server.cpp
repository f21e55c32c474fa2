#include "bounded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace palvexbridge {
namespace {

using Clock = std::chrono::steady_clock;

// Grows a thread for each connection that finds no idle one, up to `most`.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t most) : most_(std::max<size_t>(most, 1)) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < most_) threads_.emplace_back([this] { Work(); });
    wake_.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, and every connection served
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const size_t most_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

std::string Address(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  else if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  return text;
}

int Port(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The body length a Content-Length value gives: a decimal number, or a list of
// members that all give the same number; none for anything else.
std::optional<uint64_t> LengthValue(std::string_view value) {
  std::optional<uint64_t> length;
  for (;;) {
    const size_t comma = value.find(',');
    std::string_view member = value.substr(0, comma);
    while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) member.remove_prefix(1);
    while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) member.remove_suffix(1);
    uint64_t n = 0;
    const auto [end, error] = std::from_chars(member.data(), member.data() + member.size(), n);
    if (member.empty() || error != std::errc() || end != member.data() + member.size() || (length && *length != n))
      return std::nullopt;
    length = n;
    if (comma == std::string_view::npos) return length;
    value.remove_prefix(comma + 1);
  }
}

bool PollFor(int sock, short events, int timeoutMs) {
  pollfd p{sock, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, std::max(timeoutMs, 0));
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
}

// A connection's bytes. While a request's header is read, its bytes and lines
// are counted, its deadline holds and its Content-Length fields must agree on
// one number (a reader that took another would read the body, and the next
// request, differently); reads fail beyond any of them, and cpp-httplib then
// answers 400 and ends the connection.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(int sock, const ConnectionLimits& limits, int readTimeoutMs, int writeTimeoutMs)
      : sock_(sock), limits_(limits), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs) {}

  // Waits for the first byte of the next request while `running` holds.
  bool WaitForRequest(int timeoutMs, const std::function<bool()>& running) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (running()) {
      if (pos_ < len_) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      if (PollFor(sock_, POLLIN, static_cast<int>(std::min<int64_t>(left, 100)))) return true;
    }
    return false;
  }
  void StartRequest() {
    inHeader_ = true;
    headerBytes_ = headerLines_ = lineLength_ = 0;
    line_.clear();
    length_.reset();
    deadline_ = Clock::now() + limits_.headerDeadline;
  }

  // A header that broke a limit ends the connection after its answer.
  bool Exceeded() const { return exceeded_; }

  bool is_readable() const override { return pos_ < len_ || PollFor(sock_, POLLIN, readTimeoutMs_); }
  bool is_writable() const override { return PollFor(sock_, POLLOUT, writeTimeoutMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      int waitMs = readTimeoutMs_;
      if (inHeader_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return Exceed();
        waitMs = static_cast<int>(std::min<int64_t>(waitMs, left));
      }
      if (!PollFor(sock_, POLLIN, waitMs)) return inHeader_ ? Exceed() : -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    if (inHeader_) {
      for (size_t i = 0; i < n; ++i) {
        const char c = buffer_[pos_ + i];
        if (++headerBytes_ > limits_.headerBytes) return Exceed();
        if (c == '\r') continue;
        if (c != '\n') {
          ++lineLength_;
          line_ += c;
          continue;
        }
        if (lineLength_ == 0) {  // the blank line: the header is whole
          inHeader_ = false;
          n = i + 1;
          break;
        }
        lineLength_ = 0;
        if (++headerLines_ > limits_.headerLines || !LengthAgrees()) return Exceed();
        line_.clear();
      }
    }
    std::copy_n(buffer_ + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { EndOf(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { EndOf(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  const int sock_;
  const ConnectionLimits& limits_;
  const int readTimeoutMs_, writeTimeoutMs_;
  char buffer_[4096];
  size_t pos_ = 0, len_ = 0;
  bool inHeader_ = false;
  size_t headerBytes_ = 0, headerLines_ = 0, lineLength_ = 0;
  std::string line_;                // the header line being read
  std::optional<uint64_t> length_;  // the body length of the fields so far
  Clock::time_point deadline_{};
  bool exceeded_ = false;

  // The address and port of one end of the connection.
  void EndOf(int (*name)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (name(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      ip = Address(a);
      port = Port(a);
    }
  }

  // False when the complete line is a Content-Length field whose value is no
  // length or another length than the fields before it gave.
  bool LengthAgrees() {
    const size_t colon = line_.find(':');
    if (colon == std::string::npos || !SameNoCase(std::string_view(line_).substr(0, colon), "Content-Length"))
      return true;
    const std::optional<uint64_t> length = LengthValue(std::string_view(line_).substr(colon + 1));
    if (!length || (length_ && *length_ != *length)) return false;
    length_ = length;
    return true;
  }

  ssize_t Exceed() {
    exceeded_ = true;
    return -1;
  }
};

int Milliseconds(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

}  // namespace

BoundedServer::BoundedServer(ConnectionLimits limits) : limits_(limits) {
  new_task_queue = [most = limits_.connections] { return new ConnectionThreads(most); };
}

void BoundedServer::StopListening() {
  const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock == INVALID_SOCKET) return;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

bool BoundedServer::AdmitPeer(const std::string& peer) {
  std::lock_guard lock(mutex_);
  size_t& count = peers_[peer];
  if (count >= limits_.perPeer) return false;
  ++count;
  return true;
}

void BoundedServer::LeavePeer(const std::string& peer) {
  std::lock_guard lock(mutex_);
  const auto it = peers_.find(peer);
  if (it != peers_.end() && --it->second == 0) peers_.erase(it);
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  BoundedStream strm(sock, limits_, Milliseconds(read_timeout_sec_, read_timeout_usec_),
                     Milliseconds(write_timeout_sec_, write_timeout_usec_));
  std::string peer;
  int port = 0;
  strm.get_remote_ip_and_port(peer, port);
  bool ok = false;
  if (AdmitPeer(peer)) {
    const auto running = [this] { return svr_sock_ != INVALID_SOCKET; };
    for (size_t left = keep_alive_max_count_; left > 0 && running(); --left) {
      if (!strm.WaitForRequest(static_cast<int>(keep_alive_timeout_sec_ * 1000), running)) break;
      strm.StartRequest();
      bool closed = false;
      ok = process_request(strm, left == 1, closed, [](httplib::Request&) {});
      if (!ok || closed || strm.Exceeded()) break;
    }
    LeavePeer(peer);
  } else {
    static constexpr char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    (void)!::send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace palvexbridge
