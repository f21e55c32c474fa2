#include "tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "frame_text.h"
#include "plat/clock.h"
#include "serverlink/frames.h"
#include "serverlink/socket.h"

namespace idserver {
namespace {

constexpr int kMaxFramesPerConnection = 8;  // two confirmations, two headers, the request, and room
constexpr size_t kMaxTextBytes = 4096;

std::string RandomGreeting() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
  std::string g(12, ' ');
  for (char& c : g) c = kChars[pick(rng)];
  return g;
}

}  // namespace

TcpServer::TcpServer(Contract& contract, RequestLog& log, serverlink::LinkParameters keys, Behaviour behaviour)
    : contract_(contract), log_(log), keys_(std::move(keys)), behaviour_(behaviour) {}

TcpServer::~TcpServer() { Stop(); }

bool TcpServer::Start(const std::string& address, uint16_t port, std::string* error) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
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
  socklen_t len = sizeof(a);
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TcpServer::Stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  std::vector<Session> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RD);  // a waiting receive sees the end at once
    sessions.swap(sessions_);
  }
  for (auto& s : sessions) s.thread.join();
}

void TcpServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // greeting and answer go out at once
    std::lock_guard<std::mutex> lock(mutex_);
    // Join the sessions that have ended, so threads never pile up.
    std::erase_if(sessions_, [](Session& s) {
      if (!*s.done) return false;
      s.thread.join();
      return true;
    });
    open_.insert(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    sessions_.push_back(Session{std::thread([this, fd, done] {
                                  serverlink::Socket s(fd);
                                  Serve(s);
                                  {
                                    // Forgotten before it closes, so Stop never touches a reused number.
                                    std::lock_guard<std::mutex> lock(mutex_);
                                    open_.erase(fd);
                                  }
                                  s.Close();
                                  *done = true;
                                }),
                                done});
  }
}

void TcpServer::Serve(serverlink::Socket& s) {
  serverlink::ARACrypt crypt(keys_.cipherKey);
  const uint32_t wait = keys_.receiveWaitMs;
  const std::string greeting = RandomGreeting();
  if (s.SendAll(serverlink::Scramble(keys_.greetingKey, greeting, keys_.cipherKey), wait) != serverlink::IoStatus::Ok)
    return;
  const std::string key = serverlink::SessionKey(greeting, keys_.greetingKey);
  ServerRequest request{"tcp", {}, {}, {}};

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
      if (frame > 0 || st == serverlink::IoStatus::Timeout) drop("the caller sent no complete frame");
      return;
    }
    auto length = serverlink::ParseFrameHeader(std::string_view(header, sizeof(header)));
    if (!length || *length > kMaxTextBytes) return drop("malformed frame header");
    std::string text(*length, '\0');
    if (*length && s.ReceiveExact(text.data(), text.size(), wait) != serverlink::IoStatus::Ok)
      return drop("frame shorter than its header");
    crypt.TransformString(key, text);

    std::optional<FrameText> f = ClassifyFrame(text);
    if (!f) return drop("malformed header frame");
    if (f->type == FrameText::Confirmation) {
      answer("OK");
      if (behaviour_.neverAnswer) return;
      continue;
    }
    if (f->type == FrameText::Request) {
      request.text = text;
      answer(contract_.Handle(request));
      return;
    }
    Template t{f->kind, std::vector<uint8_t>(f->size), f->count};
    if (s.ReceiveExact(t.bytes.data(), t.bytes.size(), wait) != serverlink::IoStatus::Ok)
      return drop("template bytes shorter than their header");
    if (f->type == FrameText::TemplateHeader) {
      (f->side == 'L' ? request.left : request.right) = std::move(t);
      continue;
    }
    request.text = text;  // identification: the capture stands for both fingers
    request.left = t;
    request.right = std::move(t);
    answer(contract_.Handle(request));
    return;
  }
  drop("too many frames");
}

}  // namespace idserver
