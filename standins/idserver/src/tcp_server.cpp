/*
 * Accepts TCP callers on one thread and hands each accepted descriptor to a pool of worker threads
 * through queue_, all guarded by mutex_ and signalled through changed_. open_ holds each
 * descriptor from accept to close, which lets Stop end their reading side and lets the acceptor
 * hold back while maxConnections_ are open. A worker starts only when queued connections outnumber
 * idle ones. Serving a connection sends a scrambled random greeting, derives a session key from
 * it, decrypts up to kMaxFramesPerConnection frames and scrambles the contract's reply back. Stop
 * joins the acceptor first and then every worker.
 */
#include "tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>

#include "frame_text.h"
#include "plat/clock.h"
#include "serverlink/frames.h"
#include "serverlink/socket.h"

namespace idserver {
namespace {

constexpr int kMaxFramesPerConnection = 8;  // two confirmations, two headers, the request, and room
// A frame header that declares more text than this drops the connection before any buffer is made
// for it.
constexpr size_t kMaxTextBytes = 4096;

// Draws twelve characters from the 62 letters and digits; sizeof is 63 because it counts the
// trailing NUL, so pick runs from 0 to 61.
std::string RandomGreeting() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Each thread gets its own generator, so workers draw greetings without a lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
  std::string g(12, ' ');
  for (char& c : g) c = kChars[pick(rng)];
  return g;
}

}  // namespace

// A limit of 0 is raised to 1, since the acceptor could otherwise never see a free slot.
TcpServer::TcpServer(Contract& contract, RequestLog& log, serverlink::LinkParameters keys, Behaviour behaviour,
                     size_t maxConnections)
    : contract_(contract), log_(log), keys_(std::move(keys)), behaviour_(behaviour),
      maxConnections_(std::max<size_t>(1, maxConnections)) {}

TcpServer::~TcpServer() { Stop(); }

bool TcpServer::Start(const std::string& address, uint16_t port, std::string* error) {
  // After any later failure, listener_ stays set, and Stop, which the destructor also calls,
  // closes it.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    *error = std::string("cannot create a socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  // Lets a restarted server bind the port while connections from its last run linger in TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    *error = "not an IPv4 address: " + address;
    return false;
  }
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener_, 64) != 0) {
    *error = "cannot listen on " + address + ":" + std::to_string(port);
    return false;
  }
  // Reads back the port the kernel chose, which Port() reports when port 0 was asked for.
  socklen_t len = sizeof(a);
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The acceptor starts only after listen succeeded, so it never polls a descriptor that is not
  // listening.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TcpServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that a thread in changed_.wait cannot check the predicate, miss the
    // flag and then sleep through the notification.
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RD);  // a waiting receive sees the end at once
  }
  changed_.notify_all();
  // The acceptor is joined before the listener is closed, so it never polls a closed or reused
  // descriptor.
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  for (std::thread& w : workers_) w.join();  // the acceptor, which grows the pool, has ended
  workers_.clear();
}

// Each pass waits for a free slot and then polls with a 100 ms timeout, so stopping_ is checked
// again at least that often even when no caller comes.
void TcpServer::AcceptLoop() {
  bool starved = false;
  while (!stopping_) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Blocks while maxConnections_ are open; a worker closing a connection notifies, and the
      // caller waits meanwhile in the listen queue.
      changed_.wait(lock, [&] { return stopping_ || open_.size() < maxConnections_; });
      if (stopping_) break;
    }
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // Only running out of descriptors or memory waits; other failures, such as a caller that
      // gave up before the accept, just try again.
      if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) continue;
      std::unique_lock<std::mutex> lock(mutex_);
      // Logged once per spell of shortage, not on every retry.
      if (!starved)
        log_.Line("tcp: cannot accept (" + std::string(std::strerror(error)) + ") with " +
                  std::to_string(open_.size()) + " connections open; new callers wait until one closes");
      starved = true;
      // The caller stays in the listen queue; try again once a connection closes.
      const size_t openNow = open_.size();
      // Waits until fewer connections are open than were counted just now, or 250 ms pass, instead
      // of spinning on accept.
      changed_.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopping_ || open_.size() < openNow; });
      continue;
    }
    starved = false;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // greeting and answer go out at once
    std::lock_guard<std::mutex> lock(mutex_);
    // Stop may have begun while accept ran; the new descriptor is closed rather than queued for
    // workers that are ending.
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_.insert(fd);
    queue_.push_back(fd);
    // For example, with 2 idle workers and 3 queued descriptors one more worker starts; workers
    // never exceed maxConnections_ and never end before Stop.
    if (queue_.size() > idle_ && workers_.size() < maxConnections_) {
      try {
        workers_.emplace_back([this] { WorkerLoop(); });
      } catch (const std::system_error& e) {
        log_.Line(std::string("tcp: cannot start a worker: ") + e.what());
        if (workers_.empty()) {  // nobody would ever serve it
          queue_.pop_back();
          open_.erase(fd);
          ::close(fd);
        }
      }
    }
    // Wakes an idle worker for the queued descriptor, and also the acceptor, whose slot test may
    // have changed.
    changed_.notify_all();
  }
}

// Counts itself idle while it waits. Once stopping, it still takes each queued descriptor but
// closes it without serving, and it returns only when the queue is empty.
void TcpServer::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    const int fd = queue_.front();
    queue_.pop_front();
    // Serving runs without the lock, so the acceptor and other workers keep going.
    lock.unlock();
    serverlink::Socket s(fd);
    if (!stopping_) Serve(s);
    lock.lock();
    // Closed under the lock, so Stop never meets a reused number.
    open_.erase(fd);
    s.Close();
    changed_.notify_all();
  }
}

// Each connection gets its own cipher state and a session key derived from its own greeting, so
// one caller's frames never decrypt with another's key.
void TcpServer::Serve(serverlink::Socket& s) {
  serverlink::ARACrypt crypt(keys_.cipherKey);
  const uint32_t wait = keys_.receiveWaitMs;
  const std::string greeting = RandomGreeting();
  if (s.SendAll(serverlink::Scramble(keys_.greetingKey, greeting, keys_.cipherKey), wait) != serverlink::IoStatus::Ok)
    return;
  const std::string key = serverlink::SessionKey(greeting, keys_.greetingKey);
  // The request gathers parts across frames: template headers fill left or right before the
  // request frame arrives.
  ServerRequest request{"tcp", {}, {}, {}};

  // Sends one reply after the configured delay, cut to kGreetingSize characters; with neverAnswer
  // it reads and discards until the caller closes, an error occurs or the wait runs out.
  auto answer = [&](const std::string& reply) {
    if (behaviour_.delayMs) plat::Sleep(behaviour_.delayMs);
    if (behaviour_.neverAnswer) {
      // Hold the connection until the caller gives up.
      char sink[256];
      size_t got;
      while (s.ReceiveSome(sink, sizeof(sink), &got, wait) == serverlink::IoStatus::Ok) {
      }
      return;
    }
    s.SendAll(serverlink::Scramble(key, reply.substr(0, serverlink::kGreetingSize), keys_.cipherKey), wait);
  };
  auto drop = [&](const std::string& why) { log_.Line("tcp connection dropped: " + why); };

  for (int frame = 0; frame < kMaxFramesPerConnection; ++frame) {
    char header[serverlink::kFrameHeaderSize];
    serverlink::IoStatus st = s.ReceiveExact(header, sizeof(header), wait);
    if (st != serverlink::IoStatus::Ok) {
      // A caller that closes before its first frame goes unlogged; a timeout, or a break after
      // some frames, is logged as a drop.
      if (frame > 0 || st == serverlink::IoStatus::Timeout) drop("the caller sent no complete frame");
      return;
    }
    auto length = serverlink::ParseFrameHeader(std::string_view(header, sizeof(header)));
    if (!length || *length > kMaxTextBytes) return drop("malformed frame header");
    std::string text(*length, '\0');
    // A zero-length text needs no second read.
    if (*length && s.ReceiveExact(text.data(), text.size(), wait) != serverlink::IoStatus::Ok)
      return drop("frame shorter than its header");
    crypt.TransformString(key, text);

    std::optional<FrameText> f = ClassifyFrame(text);
    if (!f) return drop("malformed header frame");
    if (f->type == FrameText::Confirmation) {
      // Confirmations get "OK" and the loop waits for the next frame on the same connection.
      answer("OK");
      if (behaviour_.neverAnswer) return;
      continue;
    }
    if (f->type == FrameText::Request) {
      request.text = text;
      answer(contract_.Handle(request));
      return;
    }
    // A raw block of exactly the size the header frame named follows the frame text, unencrypted
    // by the transform above.
    Template t{f->kind, std::vector<uint8_t>(f->size), f->count};
    if (s.ReceiveExact(t.bytes.data(), t.bytes.size(), wait) != serverlink::IoStatus::Ok)
      return drop("template bytes shorter than their header");
    if (f->type == FrameText::TemplateHeader) {
      (f->side == 'L' ? request.left : request.right) = std::move(t);
      continue;
    }
    request.text = text;  // identification: the capture stands for both fingers
    // Left gets a copy, since t is moved into right on the next line.
    request.left = t;
    request.right = std::move(t);
    answer(contract_.Handle(request));
    return;
  }
  // Reached only after eight frames, none of them a request or an identification.
  drop("too many frames");
}

}  // namespace idserver
