#include "bounded_server.h"

#include "request_header.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

namespace palvexbridge {

// The threads that serve connections: grows a thread for each connection
// that finds no idle one, up to `most`; the rest wait for one.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(size_t most) : most_(std::max<size_t>(most, 1)) {}
  ~ConnectionThreads() { Shutdown(); }

  void Enqueue(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < most_) threads_.emplace_back([this] { Work(); });
    wake_.notify_one();
  }
  // Ends the threads once every job given is done.
  void Shutdown() {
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

namespace {

using Clock = std::chrono::steady_clock;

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

bool PollFor(int sock, short events, int timeoutMs) {
  pollfd p{sock, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, std::max(timeoutMs, 0));
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
}

// A connection's bytes. The server reads each request's header itself, within
// its limits and deadline; the library then reads that header as it was
// rewritten, and after it at most the body's length, within the body's
// deadline. Reads fail beyond it, and cpp-httplib then answers 400; the
// connection ends after the answer.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(int sock, const SocketEnds& ends, const ConnectionLimits& limits, int readTimeoutMs,
                int writeTimeoutMs)
      : sock_(sock), ends_(ends), limits_(limits), readTimeout_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs) {}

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

  // Reads the next request's header. True when it is whole; else `status` is
  // the answer it gets (0: none, the peer went away).
  bool ReadHeader(int* status) {
    RequestHeader header(limits_.headerBytes, limits_.headerLines);
    const auto deadline = Clock::now() + limits_.headerDeadline;
    for (;;) {
      pos_ += header.Take(std::string_view(buffer_ + pos_, len_ - pos_));
      if (header.state() == RequestHeader::State::Whole) break;
      if (header.state() == RequestHeader::State::Refused) {
        *status = header.RefusalStatus();
        return false;
      }
      const ssize_t n = Fill(deadline);
      if (n <= 0) {
        *status = n < 0 && header.Started() ? 400 : 0;
        return false;
      }
    }
    header_ = header.Text();
    headerRead_ = 0;
    bodyLeft_ = header.BodyLength();
    bodyDeadline_ = Clock::now() + limits_.bodyDeadline;
    return true;
  }

  // Whether the library read the request just as the header framed it (its
  // header and its whole body) and no read failed: only then may the
  // connection go on to the next request.
  bool ReadAsFramed() const { return !failed_ && headerRead_ == header_.size() && bodyLeft_ == 0; }

  bool is_readable() const override {
    return headerRead_ < header_.size() || pos_ < len_ || PollFor(sock_, POLLIN, static_cast<int>(readTimeout_.count()));
  }
  bool is_writable() const override { return PollFor(sock_, POLLOUT, writeTimeoutMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (headerRead_ < header_.size()) {
      const size_t n = std::min(size, header_.size() - headerRead_);
      std::copy_n(header_.data() + headerRead_, n, ptr);
      headerRead_ += n;
      return static_cast<ssize_t>(n);
    }
    if (bodyLeft_ == 0) return 0;  // the body is whole
    if (pos_ == len_ && Fill(bodyDeadline_) <= 0) {
      failed_ = true;
      return -1;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>({size, len_ - pos_, bodyLeft_}));
    std::copy_n(buffer_ + pos_, n, ptr);
    pos_ += n;
    bodyLeft_ -= n;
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

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = Address(ends_.remote);
    port = Port(ends_.remote);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = Address(ends_.local);
    port = Port(ends_.local);
  }
  socket_t socket() const override { return sock_; }

 private:
  const int sock_;
  const SocketEnds& ends_;
  const ConnectionLimits& limits_;
  const std::chrono::milliseconds readTimeout_;
  const int writeTimeoutMs_;
  char buffer_[4096];
  size_t pos_ = 0, len_ = 0;
  std::string header_;  // the header as the library reads it
  size_t headerRead_ = 0;
  uint64_t bodyLeft_ = 0;
  Clock::time_point bodyDeadline_{};
  bool failed_ = false;

  // Reads more of the connection into the empty buffer, waiting until
  // `deadline` and no longer than the read timeout: the count, 0 when the
  // peer ended the connection (or it failed), -1 when the wait ran out.
  ssize_t Fill(Clock::time_point deadline) {
    const auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), readTimeout_);
    if (wait.count() <= 0 || !PollFor(sock_, POLLIN, static_cast<int>(wait.count()))) return -1;
    ssize_t n;
    do {
      n = ::recv(sock_, buffer_, sizeof buffer_, 0);
    } while (n < 0 && errno == EINTR);
    pos_ = 0;
    len_ = n > 0 ? static_cast<size_t>(n) : 0;
    return n > 0 ? n : 0;
  }
};

// A short answer of the server's own, after which the connection ends.
void Answer(int sock, int status) {
  const char* reason = status == 400   ? "Bad Request"
                       : status == 411 ? "Length Required"
                       : status == 415 ? "Unsupported Media Type"
                                       : "Service Unavailable";
  const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                           "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  (void)!::send(sock, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

int Milliseconds(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

}  // namespace

BoundedServer::BoundedServer(ConnectionLimits limits, std::function<void(const std::string&)> log)
    : limits_(limits),
      log_(std::move(log)),
      user_(::geteuid()),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      spare_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
      threads_(std::make_unique<ConnectionThreads>(limits_.connections)) {}

BoundedServer::~BoundedServer() {
  StopListening();
  for (const int fd : {wake_, spare_})
    if (fd >= 0) ::close(fd);
}

bool BoundedServer::Bind(uint16_t port, std::string* error) {
  if (!listeners_.Open(port, static_cast<int>(limits_.pending), error)) return false;
  // The library's sign that the server runs: answers it streams end once it is gone.
  svr_sock_ = listeners_.Sockets().front().fd;
  return true;
}

bool BoundedServer::Listen() {
  {
    std::lock_guard lock(listenMutex_);
    if (stopListening_ || listeners_.Sockets().empty()) {
      listeners_.Close();
      return false;
    }
    listening_ = true;
  }
  std::vector<std::thread> takers;
  for (size_t i = 1; i < limits_.takers; ++i) takers.emplace_back([this] { Take(); });
  Take();
  for (std::thread& t : takers) t.join();
  std::lock_guard lock(listenMutex_);
  listeners_.Close();
  listening_ = false;
  return true;
}

void BoundedServer::StopListening() {
  std::lock_guard lock(listenMutex_);
  stopListening_ = true;
  svr_sock_ = INVALID_SOCKET;
  if (!listening_) {
    listeners_.Close();
  } else {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

void BoundedServer::Stop(std::chrono::milliseconds grace) {
  StopListening();
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (const int sock : open_) ::shutdown(sock, SHUT_RD);
    left_.wait_for(lock, grace, [&] { return open_.empty(); });
    for (const int sock : open_) ::shutdown(sock, SHUT_RDWR);
  }
  threads_->Shutdown();
}

bool BoundedServer::TakeBodyMemory(const httplib::Request& req, size_t bytes) {
  std::lock_guard lock(bodyMutex_);
  const auto it = bodyTaken_.find(&req);
  if (it == bodyTaken_.end() || bytes > limits_.bodyMemory - bodyUsed_) return false;
  bodyUsed_ += bytes;
  takenSinceIdle_ += bytes;
  it->second += bytes;
  return true;
}

void BoundedServer::GiveBodyMemory(const httplib::Request* req) {
  {
    std::lock_guard lock(bodyMutex_);
    const auto it = bodyTaken_.find(req);
    if (it == bodyTaken_.end()) return;
    bodyUsed_ -= it->second;
    givenSinceTrim_ += it->second;
    bodyTaken_.erase(it);
    const bool burstEnded = bodyUsed_ == 0 && takenSinceIdle_ >= kGiveBackWhenIdle;
    if (bodyUsed_ == 0) takenSinceIdle_ = 0;
    if (!burstEnded && givenSinceTrim_ < kGiveBackEvery) return;
    givenSinceTrim_ = 0;
    // One thread gives back at a time; one that is at it gives back again
    // for those that came meanwhile.
    if (trimming_) {
      trimAgain_ = true;
      return;
    }
    trimming_ = true;
  }
  // The memory the calls took lies freed in the allocator's heaps (one for
  // each of the threads that ran at once), in pieces between what is still
  // used: it is given back to the system, so that it does not stay resident
  // once the calls are answered.
  for (;;) {
    ::malloc_trim(0);
    std::lock_guard lock(bodyMutex_);
    if (!trimAgain_) {
      trimming_ = false;
      return;
    }
    trimAgain_ = false;
  }
}

std::vector<bool> BoundedServer::OwnUsersPeers(const std::vector<SocketEnds>& ends, PeerOwnerLookup* lookup) {
  const std::vector<std::optional<uid_t>> owners = lookup->Owners(ends);
  std::vector<bool> own;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    for (const std::optional<uid_t>& owner : owners) {
      own.push_back(owner == user_);
      if (owner == user_) continue;
      if (owner && usersRefused_.insert(*owner).second) {
        lines.push_back("closing every connection of user " + std::to_string(*owner) +
                        ": the bridge serves its own user (" + std::to_string(user_) + ") only");
      } else if (!owner && !ownerUnknownLogged_) {
        ownerUnknownLogged_ = true;
        lines.push_back("closing connections whose peer's owner cannot be found (its socket is gone)");
      }
    }
  }
  if (log_)
    for (const std::string& line : lines) log_(line);
  return own;
}

bool BoundedServer::Admit(const SocketEnds& ends, int sock) {
  const std::string peer = Address(ends.remote);
  std::lock_guard lock(mutex_);
  if (stopping_ || open_.size() >= limits_.connections + limits_.waiting) return false;
  size_t& count = peers_[peer];
  if (count >= limits_.perPeer) return false;
  ++count;
  open_.insert(sock);
  // Under the lock: once a stop has begun, no connection is given a thread.
  threads_->Enqueue([this, sock, ends] { Serve(sock, ends); });
  return true;
}

void BoundedServer::Leave(const std::string& peer, int sock) {
  std::lock_guard lock(mutex_);
  const auto it = peers_.find(peer);
  if (it != peers_.end() && --it->second == 0) peers_.erase(it);
  open_.erase(sock);
  left_.notify_all();
}

void BoundedServer::Take() {
  PeerOwnerLookup owners;
  std::vector<pollfd> polled;
  for (const Listener& l : listeners_.Sockets()) polled.push_back({l.fd, POLLIN, 0});
  polled.push_back({wake_, POLLIN, 0});
  while (!stopListening_) {
    if (::poll(polled.data(), polled.size(), 1000) > 0) TakeWaiting(&owners);
  }
}

void BoundedServer::TakeWaiting(PeerOwnerLookup* owners) {
  // A batch takes up to `each` from each listener in turn, so that a flood on
  // one address holds up none on the other; their owners are asked for together.
  const size_t each = PeerOwnerLookup::kBatch / std::max<size_t>(listeners_.Sockets().size(), 1);
  std::vector<Taken> batch;
  for (bool more = true; more && !stopListening_;) {
    more = false;
    batch.clear();
    for (const Listener& l : listeners_.Sockets()) {
      size_t n = 0;
      while (n < each) {
        Taken t{-1, {}};
        t.ends.local = l.address;
        socklen_t length = sizeof t.ends.remote;
        t.sock = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&t.ends.remote), &length, SOCK_CLOEXEC);
        if (t.sock >= 0) {
          batch.push_back(t);
        } else if (errno == EMFILE || errno == ENFILE) {
          // Out of files: a connection is taken with the spare file and
          // closed unread, so that the kernel's queue does not stay full.
          std::lock_guard lock(spareMutex_);
          if (spare_ < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            break;
          }
          ::close(spare_);
          const int dropped = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (dropped >= 0) ::close(dropped);
          spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        } else {
          break;
        }
        ++n;
      }
      more = more || n == each;  // the listener may hold more
    }
    if (!batch.empty()) Sort(batch, owners);
  }
}

void BoundedServer::Sort(const std::vector<Taken>& batch, PeerOwnerLookup* owners) {
  std::vector<SocketEnds> ends;
  for (const Taken& t : batch) ends.push_back(t.ends);
  const std::vector<bool> own = limits_.ownUserOnly ? OwnUsersPeers(ends, owners) : std::vector<bool>(ends.size(), true);
  for (size_t i = 0; i < batch.size(); ++i) {
    const int sock = batch[i].sock;
    if (!own[i]) {
      ::close(sock);  // before a byte of it is read
      continue;
    }
    // As the library sets them on the connections it accepts.
    const timeval read{read_timeout_sec_, static_cast<suseconds_t>(read_timeout_usec_)};
    const timeval write{write_timeout_sec_, static_cast<suseconds_t>(write_timeout_usec_)};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &read, sizeof read);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &write, sizeof write);
    if (!Admit(batch[i].ends, sock)) {
      Answer(sock, 503);
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }
}

void BoundedServer::Serve(int sock, const SocketEnds& ends) {
  BoundedStream strm(sock, ends, limits_, Milliseconds(read_timeout_sec_, read_timeout_usec_),
                     Milliseconds(write_timeout_sec_, write_timeout_usec_));
  const auto end = Clock::now() + limits_.connectionLife;
  const auto running = [this] { return !stopListening_; };
  for (size_t left = keep_alive_max_count_; left > 0 && running(); --left) {
    const auto life = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    const auto wait = std::min<int64_t>(keep_alive_timeout_sec_ * 1000, life);
    if (wait <= 0 || !strm.WaitForRequest(static_cast<int>(wait), running)) break;
    int status = 0;
    if (!strm.ReadHeader(&status)) {
      if (status) Answer(sock, status);
      break;
    }
    bool closed = false;
    const httplib::Request* request = nullptr;
    const bool ok = process_request(strm, left == 1, closed, [&](httplib::Request& req) {
      request = &req;
      std::lock_guard lock(bodyMutex_);
      bodyTaken_[request] = 0;
    });
    GiveBodyMemory(request);
    if (!ok || closed || !strm.ReadAsFramed()) break;
  }
  Leave(Address(ends.remote), sock);  // before the socket closes: a stop never shuts a socket that is no longer this one
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace palvexbridge
