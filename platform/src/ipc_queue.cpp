#include "ipc_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ipc_process.h"
#include "ipc_send_channel.h"
#include "ipc_window_table.h"
#include "plat/runtime.h"

namespace plat::ipc {

void ForgetThreadWindows(int32_t tid);  // windows.cpp

namespace {

// A link's send buffer: the usual net.core.wmem_max, so every host grants the
// same (the kernel doubles it, and each message takes some 770 bytes of it):
// room for some 550 unread messages per link.
constexpr int kSendBufferBytes = 212992;
// Links a thread keeps to one queue: a full one hands on to the next, so a
// queue holds some 4400 unread messages per sender.
constexpr size_t kLinksPerTarget = 8;
constexpr int kMaxEvents = 16;
constexpr int kReplyRetries = 1000;        // 1 ms apart: a reply waits for room up to a second
constexpr int kReplyGlanceUs = 200;        // a sender reads only its link this long (rounded up to a clock tick)

constexpr std::string_view kQueuePrefix = "queue-";  // + the thread id: a queue's socket file

const std::string& SessionFolderName() {
  static const std::string folder = runtime::SessionFolder().string();
  return folder;
}

// The socket address of thread `tid`'s queue. Long folder paths go through the
// folder's descriptor, as a socket path holds at most 107 characters.
bool QueueAddress(int32_t tid, sockaddr_un* addr, socklen_t* length) {
  const std::string& folder = SessionFolderName();
  static const int folderFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string leaf = "/";
  leaf.append(kQueuePrefix).append(std::to_string(tid));
  std::string path = folder + leaf;
  if (path.size() >= sizeof addr->sun_path) path = "/proc/self/fd/" + std::to_string(folderFd) + leaf;
  if (path.size() >= sizeof addr->sun_path) return false;
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  path.copy(addr->sun_path, path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// A connection to another queue and the process that listens at its end.
struct Link {
  int fd;
  int32_t peerPid;
};

// The calling thread's links to one queue. Messages go by the current link
// until it is full, then by the next; their sequence numbers on the route keep
// them in order at the queue.
struct Route {
  std::vector<int> fds;  // never empty
  size_t current = 0;
  int32_t peerPid = 0;
  uint32_t chain = 0;    // tells this route from earlier ones of the same thread id
  uint32_t nextSequence = 1;
  // The links' channels for sends (null: none to be had on that link).
  std::unordered_map<int, std::shared_ptr<OwnChannel>> channels;
  void Close() {
    channels.clear();
    for (int fd : fds) close(fd);
  }
};

// The calling thread's routes to other queues, by target thread.
struct Connections {
  int32_t pid = 0;
  std::unordered_map<int32_t, Route> byThread;
  ~Connections() {
    for (auto& [tid, route] : byThread) route.Close();
  }
};

uint32_t NewChain() {
  static std::atomic<uint32_t> next{1};
  uint32_t chain = next.fetch_add(1) & kChainMask;
  return chain ? chain : NewChain();
}

// Gives a link its send buffer. A host that caps buffers below the usual
// maximum grants less, unless the process may pass the cap.
void SetSendBuffer(int fd) {
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
  int granted = 0;
  socklen_t length = sizeof granted;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &granted, &length) == 0 && granted < 2 * kSendBufferBytes)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSendBufferBytes, sizeof kSendBufferBytes);
}

// Connects to thread `tid`'s queue; with `owner`, only when that process made it.
bool Connect(int32_t tid, const ProcessIdentity* owner, Link* link) {
  sockaddr_un addr;
  socklen_t length;
  if (!QueueAddress(tid, &addr, &length)) return false;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  SetSendBuffer(fd);
  // Replies come back on the link: a waiting sender reads them with a blocking
  // read that gives up after a glance (sends never wait: they pass MSG_DONTWAIT).
  const timeval glance{0, kReplyGlanceUs};
  ucred peer{};
  socklen_t peerLength = sizeof peer;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 &&
            getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0 &&
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &glance, sizeof glance) == 0 && fcntl(fd, F_SETFL, 0) == 0;
  // The listener's pid says whose queue it is; its start time that the pid was
  // not reused after the owner ended.
  if (ok && owner)
    ok = peer.pid == owner->pid && (owner->start == 0 || owner->pid == CurrentProcess().pid ||
                                    ProcessStartTime(owner->pid) == owner->start);
  if (!ok) {
    close(fd);
    return false;
  }
  *link = Link{fd, peer.pid};
  return true;
}

// Sends one packet without waiting; with `offer`, the channel's descriptors go with it.
bool SendPacket(int fd, const WireMessage& wire, const OwnChannel* offer) {
  if (!offer) return send(fd, &wire, sizeof wire, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof wire;
  iovec io{const_cast<WireMessage*>(&wire), sizeof wire};
  alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&msg);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(3 * sizeof(int));
  const int fds[3] = {offer->Memory(), offer->Doorbell(), offer->AnswerBell()};
  std::memcpy(CMSG_DATA(header), fds, sizeof fds);
  return sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof wire;
}

constexpr int kMaxPassed = 8;  // descriptors read with one packet; the kernel drops more

// Reads one packet without waiting (a longer one reports its length); the
// descriptors passed with it go to `passed`, all of them or none.
ssize_t ReceivePacket(int fd, WireMessage* wire, int* passed, int* count) {
  iovec io{wire, sizeof *wire};
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxPassed * sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
  *count = 0;
  if (got < 0) return got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n && *count < kMaxPassed; ++i)
      std::memcpy(&passed[(*count)++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
  }
  if (msg.msg_flags & MSG_CTRUNC) {  // some were dropped: none is taken
    for (int i = 0; i < *count; ++i) close(passed[i]);
    *count = 0;
  }
  return got;
}

bool OurWire(const WireMessage& wire) {
  return wire.magic == kWireMagic && wire.kind >= 1 && wire.kind <= 4;
}

// A read of 0 bytes is an empty packet or the end of the connection.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

thread_local std::unique_ptr<ThreadQueue> t_queue;

// Timer descriptors of queues waiting for a virtual clock, with the virtual
// time their earliest timer is due. The lock also orders an arming against an
// advance, so no advance passes a timer unseen.
struct VirtualWaiters {
  std::mutex lock;
  std::unordered_map<int, uint64_t> dueByDescriptor;
};

VirtualWaiters& Waiters() {
  static auto* waiters = new VirtualWaiters;  // never destroyed: threads end after statics
  return *waiters;
}

// Arms a timer descriptor to wake after `ms` milliseconds (0: disarms it).
void SetTimerDescriptor(int fd, uint64_t ms) {
  itimerspec spec{};
  if (ms) {
    spec.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    spec.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  }
  timerfd_settime(fd, 0, &spec, nullptr);
}

void WakeNow(int fd) {
  itimerspec spec{};
  spec.it_value.tv_nsec = 1;  // the shortest time that still arms it
  timerfd_settime(fd, 0, &spec, nullptr);
}

}  // namespace

void SweepQueueFiles() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(SessionFolderName(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kQueuePrefix)) continue;
    int32_t tid = 0;
    const char* digits = name.data() + kQueuePrefix.size();
    auto [rest, error] = std::from_chars(digits, name.data() + name.size(), tid);
    if (error != std::errc() || rest != name.data() + name.size() || rest == digits || tid <= 0) continue;
    if (ProcessStartTime(tid) == 0) unlink(it->path().c_str());  // no such thread any more
  }
}

bool VirtualTime() { return dynamic_cast<VirtualClock*>(&CurrentClock()) != nullptr; }

void VirtualTimeAdvanced(uint64_t nowMs) {
  auto& waiters = Waiters();
  std::lock_guard<std::mutex> lock(waiters.lock);
  std::erase_if(waiters.dueByDescriptor, [&](const auto& entry) {
    if (entry.second > nowMs) return false;
    WakeNow(entry.first);
    return true;
  });
}

WireMessage MakeWire(WireKind kind, Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam) {
  WireMessage wire{};
  wire.magic = kWireMagic;
  wire.kind = static_cast<uint8_t>(kind);
  wire.hwnd = hwnd;
  wire.message = message;
  wire.wParam = wParam;
  wire.lParam = lParam;
  wire.senderPid = CurrentProcess().pid;
  wire.senderTid = CurrentThreadId();
  wire.time = TickCount();
  return wire;
}

namespace {

Connections& ThreadConnections() {
  thread_local Connections connections;
  int32_t pid = CurrentProcess().pid;
  if (connections.pid != pid) {  // after fork the parent's connections are not ours
    connections.byThread.clear();
    connections.pid = pid;
  }
  return connections;
}

}  // namespace

Delivery DeliverTo(int32_t tid, const WireMessage& wire, const ProcessIdentity* owner, int* link,
                   std::shared_ptr<OwnChannel>* channel) {
  const bool viaChannel = channel && wire.kind == static_cast<uint8_t>(WireKind::Send);
  Connections& connections = ThreadConnections();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto it = connections.byThread.find(tid);
    if (it != connections.byThread.end() && owner && it->second.peerPid != owner->pid) {
      it->second.Close();  // a queue of another process that had or has this thread id
      connections.byThread.erase(it);
      it = connections.byThread.end();
    }
    if (it == connections.byThread.end()) {
      Link first;
      if (!Connect(tid, owner, &first)) return Delivery::NoQueue;
      Route route;
      route.fds.push_back(first.fd);
      route.peerPid = first.peerPid;
      route.chain = NewChain();
      it = connections.byThread.emplace(tid, std::move(route)).first;
    }
    Route& route = it->second;
    WireMessage sequenced = wire;
    SetChain(&sequenced, route.chain);
    sequenced.sequence = route.nextSequence;
    bool broken = false;
    for (size_t tried = 0; tried <= kLinksPerTarget && !broken; ++tried) {
      int fd = route.fds[route.current];
      std::shared_ptr<OwnChannel> offer;
      if (viaChannel) {
        auto own = route.channels.find(fd);
        if (own == route.channels.end()) {
          offer = OwnChannel::Make();  // offered with this send; the next ones may use it
        } else if (own->second && own->second->Post(sequenced)) {
          ++route.nextSequence;
          if (link) *link = fd;
          *channel = own->second;
          return Delivery::Done;
        }
      }
      if (SendPacket(fd, sequenced, offer.get())) {
        ++route.nextSequence;
        if (viaChannel) route.channels.emplace(fd, std::move(offer));
        if (link) *link = fd;
        return Delivery::Done;
      }
      broken = errno != EAGAIN && errno != EWOULDBLOCK;
      if (broken) break;
      // This link is full: on to the next, opened when fewer than the limit exist.
      Link extra{-1, 0};
      bool opened = route.fds.size() < kLinksPerTarget && Connect(tid, owner, &extra);
      if (opened && extra.peerPid == route.peerPid) {
        route.fds.push_back(extra.fd);
        route.current = route.fds.size() - 1;
      } else {
        if (opened) close(extra.fd);
        route.current = (route.current + 1) % route.fds.size();
      }
    }
    if (!broken) return Delivery::Full;
    // The queue went away (its thread ended; the id may now be another's): reconnect once.
    route.Close();
    connections.byThread.erase(it);
  }
  return Delivery::NoQueue;
}

ThreadQueue* ThreadQueue::IfExists() {
  if (t_queue && t_queue->pid_ != CurrentProcess().pid) {
    t_queue->Abandon();
    t_queue.reset();
  }
  return t_queue.get();
}

ThreadQueue* ThreadQueue::Current() {
  if (ThreadQueue* queue = IfExists()) return queue;
  std::unique_ptr<ThreadQueue> queue(new ThreadQueue);
  if (!queue->Open()) {
    queue->Abandon();
    return nullptr;
  }
  t_queue = std::move(queue);
  return t_queue.get();
}

bool ThreadQueue::Open() {
  pid_ = CurrentProcess().pid;
  tid_ = CurrentThreadId();
  sockaddr_un addr;
  socklen_t length;
  if (!QueueAddress(tid_, &addr, &length)) return false;
  listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (listener_ < 0 || epoll_ < 0 || timerFd_ < 0) return false;
  auto bindHere = [&] {
    unlink(addr.sun_path);  // left by an ended thread that had the same id
    return bind(listener_, reinterpret_cast<sockaddr*>(&addr), length) == 0 && listen(listener_, 128) == 0;
  };
  // Under the window table's lock, which the sweep of ended threads' files holds too.
  WindowTable* table = WindowTable::Get();
  if (!(table ? table->WithLock(bindHere) : bindHere())) return false;
  for (int fd : {listener_, timerFd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  }
  return true;
}

void ThreadQueue::Abandon() {
  if (timerFd_ >= 0 && pid_ == CurrentProcess().pid) {  // a forked child never locks what the parent held
    auto& waiters = Waiters();
    std::lock_guard<std::mutex> lock(waiters.lock);
    waiters.dueByDescriptor.erase(timerFd_);
  }
  channels_.clear();
  doorbells_.clear();
  pendingChannels_.clear();
  for (int fd : connections_) close(fd);
  for (int fd : {listener_, epoll_, timerFd_})
    if (fd >= 0) close(fd);
  connections_.clear();
  peerPids_.clear();
  routes_.clear();
  routeOf_.clear();
  paused_.clear();
  listener_ = epoll_ = timerFd_ = -1;
}

ThreadQueue::~ThreadQueue() {
  if (pid_ != CurrentProcess().pid || listener_ < 0) {
    Abandon();
    return;
  }
  ForgetThreadWindows(tid_);
  sockaddr_un addr;
  socklen_t length;
  if (QueueAddress(tid_, &addr, &length)) unlink(addr.sun_path);
  Abandon();
}

void ThreadQueue::Handle(const WireMessage& wire, int from, bool viaChannel) {
  switch (static_cast<WireKind>(wire.kind)) {
    case WireKind::Post:
      posted.push_back(Message{wire.hwnd, wire.message, wire.wParam, wire.lParam, wire.time});
      break;
    case WireKind::Notify:
      ++served;
      CallLocalWindow(wire.hwnd, wire.message, wire.wParam, wire.lParam);
      break;
    case WireKind::Send: {
      ++served;
      // The sender waits for this reply in the channel or on the link the send
      // came by: it goes out even when the procedure throws.
      std::shared_ptr<PeerChannel> channel;
      if (auto it = channels_.find(from); viaChannel && it != channels_.end()) channel = it->second;
      WireMessage reply = MakeWire(WireKind::Reply, wire.hwnd, wire.message, 0, 0);
      reply.token = wire.token;
      auto answer = [&] {
        if (channel && channel->Answer(wire.token, reply.result)) return;
        for (int i = 0; i < kReplyRetries; ++i) {
          if (send(from, &reply, sizeof reply, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof reply) return;
          if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // the sender is gone
          usleep(1000);  // the link is full: give the sender time to read
        }
      };
      // Only accepted connections serve for calls back (they close only once no
      // pump runs), and only for the process behind them.
      auto peer = peerPids_.find(from);
      bool trusted = peer != peerPids_.end() && peer->second == wire.senderPid;
      struct ServingScope {
        std::vector<Serving>& serving;
        bool pushed;
        ~ServingScope() {
          if (pushed) serving.pop_back();
        }
      } scope{serving_, trusted};
      if (trusted) serving_.push_back(Serving{wire.senderPid, wire.senderTid, from});
      try {
        reply.result = CallLocalWindow(wire.hwnd, wire.message, wire.wParam, wire.lParam);
      } catch (...) {
        answer();
        throw;
      }
      answer();
      break;
    }
    case WireKind::Reply:  // a reply after its send gave up is dropped
      if (std::find(pendingSends.begin(), pendingSends.end(), wire.token) != pendingSends.end())
        replies.emplace_back(wire.token, wire.result);
      break;
  }
}

void ThreadQueue::Take(const WireMessage& wire, int from, bool viaChannel) {
  if (wire.sequence == 0 || !peerPids_.count(from)) return Handle(wire, from, viaChannel);
  RouteKey key{wire.senderPid, wire.senderTid, ChainOf(wire)};
  if (!routeOf_.count(from)) {
    routeOf_.emplace(from, key);
    ++routes_[key].connections;
  }
  RouteState& route = routes_[key];
  int32_t ahead = static_cast<int32_t>(wire.sequence - route.expected);
  if (ahead < 0) return;  // taken before: not from a sender of ours
  if (ahead > 0) {
    route.held.push_back(Held{from, wire, viaChannel});
    if (!viaChannel) Pause(from);  // its later packets come later still
    return;
  }
  // Counted before the procedure runs: a nested pump takes the next in turn.
  ++route.expected;
  Handle(wire, from, viaChannel);
  for (;;) {
    auto it = routes_.find(key);
    if (it == routes_.end()) return;
    auto& held = it->second.held;
    auto next = std::find_if(held.begin(), held.end(),
                             [&](const Held& h) { return h.wire.sequence == it->second.expected; });
    if (next == held.end()) return;
    Held packet = *next;
    held.erase(next);
    ++it->second.expected;
    if (!packet.viaChannel) Resume(packet.from);
    Handle(packet.wire, packet.from, packet.viaChannel);
  }
}

void ThreadQueue::Pause(int fd) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  paused_.push_back(fd);
}

void ThreadQueue::Resume(int fd) {
  paused_.erase(std::remove(paused_.begin(), paused_.end(), fd), paused_.end());
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

bool ThreadQueue::Paused(int fd) const { return std::find(paused_.begin(), paused_.end(), fd) != paused_.end(); }

// An accepted connection that has ended: its route is forgotten with its last one.
void ThreadQueue::ForgetConnection(int fd) {
  peerPids_.erase(fd);
  auto it = routeOf_.find(fd);
  if (it == routeOf_.end()) return;
  auto route = routes_.find(it->second);
  if (route != routes_.end() && --route->second.connections <= 0 && route->second.held.empty()) routes_.erase(route);
  routeOf_.erase(it);
}

bool ThreadQueue::Holds(int link) const {
  if (peerPids_.count(link)) return true;
  for (const auto& [tid, route] : ThreadConnections().byThread)
    if (std::find(route.fds.begin(), route.fds.end(), link) != route.fds.end()) return true;
  return false;
}

bool ThreadQueue::ReadLink(int link, bool wait) {
  // A connection this queue accepted is read as the pump reads it: its sends
  // take their turn on their route, or a later one would wait for good.
  if (peerPids_.count(link)) return !Paused(link) && ReadConnection(link);
  WireMessage wire;
  // Waits at most the link's glance; descriptors passed on a link of ours are dropped.
  ssize_t got = recv(link, &wire, sizeof wire, MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
  if (got <= 0) return false;  // nothing yet, or the queue at the other end closed
  if (got == sizeof wire && OurWire(wire)) Handle(wire, link);
  return true;
}

bool ThreadQueue::SendBack(int32_t pid, int32_t tid, const WireMessage& wire, int* link) {
  for (auto it = serving_.rbegin(); it != serving_.rend(); ++it) {
    if (it->pid != pid || it->tid != tid) continue;
    if (send(it->from, &wire, sizeof wire, MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof wire) return false;
    // A sender waiting on its channel reads the link when the bell rings.
    if (auto channel = channels_.find(it->from); channel != channels_.end()) channel->second->Ring();
    *link = it->from;
    return true;
  }
  return false;
}

void ThreadQueue::Watch(int link) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = link;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, link, &ev);  // already watched: EEXIST, nothing changes
}

void ThreadQueue::Pump(int waitMs) {
  struct Depth {  // a procedure that throws leaves the count right
    int& depth;
    explicit Depth(int& d) : depth(d) { ++depth; }
    ~Depth() { --depth; }
  } depth(depth_);
  epoll_event events[kMaxEvents];
  // Channel edges this or an outer pump has seen and not yet served: they come
  // only once, so a procedure waiting in a nested pump must still find them.
  int n = epoll_wait(epoll_, events, kMaxEvents, pendingChannels_.empty() ? waitMs : 0);
  for (int i = 0; i < n; ++i)
    if (doorbells_.count(events[i].data.fd)) pendingChannels_.push_back(events[i].data.fd);
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    std::vector<int> readable;
    if (doorbells_.count(fd)) continue;
    if (fd == timerFd_) {
      uint64_t expirations;
      [[maybe_unused]] auto r = read(timerFd_, &expirations, sizeof expirations);
      continue;
    }
    if (fd == listener_) {
      for (int c; (c = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = c;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, c, &ev);
        connections_.push_back(c);
        ucred peer{};
        socklen_t length = sizeof peer;
        peerPids_[c] = getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.pid : -1;
        readable.push_back(c);  // its first messages may already wait
      }
    } else {
      readable.push_back(fd);
    }
    for (int c : readable)
      if (!Paused(c)) ReadConnection(c);  // another pump of this loop may have paused it
  }
  while (!pendingChannels_.empty()) {
    int doorbell = pendingChannels_.front();
    pendingChannels_.erase(pendingChannels_.begin());
    TakeFromChannel(doorbell);
  }
  // Descriptors close only outside nested pumps, so none is reused while an
  // outer pump still holds its number.
  if (depth_ == 1 && !closing_.empty()) {
    for (int c : closing_) {
      DropChannel(c);
      close(c);
      connections_.erase(std::remove(connections_.begin(), connections_.end(), c), connections_.end());
      ForgetConnection(c);
    }
    closing_.clear();
  }
}

bool ThreadQueue::ReadConnection(int c) {
  for (;;) {
    WireMessage wire;
    int passed[kMaxPassed];
    int count = 0;
    ssize_t got = ReceivePacket(c, &wire, passed, &count);
    // A channel is offered with a send on a connection this queue accepted.
    bool offer = count == 3 && got == sizeof wire && OurWire(wire) &&
                 wire.kind == static_cast<uint8_t>(WireKind::Send) && peerPids_.count(c) && !channels_.count(c);
    if (offer) {
      AdoptChannel(c, passed[0], passed[1], passed[2]);
    } else {
      for (int i = 0; i < count; ++i) close(passed[i]);
    }
    // An empty packet from a live sender is skipped; from one that has
    // closed it cannot be told from the end, which drops the rest it sent.
    if (got == 0 && !PeerClosed(c)) continue;
    if (got == 0) {  // the other end closed
      bool accepted = std::find(connections_.begin(), connections_.end(), c) != connections_.end();
      if (!accepted) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c, nullptr);  // a link of ours: DeliverTo closes it
      } else if (std::find(closing_.begin(), closing_.end(), c) == closing_.end()) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c, nullptr);
        closing_.push_back(c);
      }
      return false;
    }
    if (got < 0) return false;
    if (got == sizeof wire && OurWire(wire)) Take(wire, c);  // anything else is not ours and is dropped
    return true;  // one packet per connection and pump: the descriptor stays ready for more
  }
}

void ThreadQueue::AdoptChannel(int c, int memory, int doorbell, int answerBell) {
  std::shared_ptr<PeerChannel> channel = PeerChannel::Adopt(memory, doorbell, answerBell);
  if (!channel) return;
  // Edge-triggered: every byte written rings anew, and nobody reads them.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = doorbell;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, doorbell, &ev) != 0) return;
  doorbells_[doorbell] = c;
  channels_[c] = channel;
  channel->MarkAdopted();
}

void ThreadQueue::TakeFromChannel(int doorbell) {
  auto connection = doorbells_.find(doorbell);
  if (connection == doorbells_.end()) return;
  int c = connection->second;
  std::shared_ptr<PeerChannel> channel = channels_[c];
  WireMessage wire;
  if (!channel->Take(&wire)) return;  // an edge of a send taken before
  if (wire.magic != kWireMagic || wire.kind != static_cast<uint8_t>(WireKind::Send)) {
    channel->Answer(wire.token, 0);  // not a send of ours: only frees the channel
    return;
  }
  Take(wire, c, true);
}

// Forgets the channel of a connection that closes: its doorbell leaves the
// epoll descriptor by hand, as the sender still holds the pipe open.
void ThreadQueue::DropChannel(int c) {
  auto channel = channels_.find(c);
  if (channel == channels_.end()) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, channel->second->Doorbell(), nullptr);
  doorbells_.erase(channel->second->Doorbell());
  std::erase(pendingChannels_, channel->second->Doorbell());
  channels_.erase(channel);
}

void ThreadQueue::ArmTimerDescriptor() {
  auto earliest = std::min_element(timers.begin(), timers.end(),
                                   [](const Timer& a, const Timer& b) { return a.due < b.due; });
  auto& waiters = Waiters();
  std::lock_guard<std::mutex> lock(waiters.lock);
  waiters.dueByDescriptor.erase(timerFd_);
  uint64_t now = CurrentClock().NowMs();
  if (earliest == timers.end()) {
    SetTimerDescriptor(timerFd_, 0);
  } else if (earliest->due <= now) {
    WakeNow(timerFd_);
  } else if (VirtualTime()) {
    SetTimerDescriptor(timerFd_, 0);  // the virtual clock wakes it when it gets there
    waiters.dueByDescriptor[timerFd_] = earliest->due;
  } else {
    SetTimerDescriptor(timerFd_, earliest->due - now);
  }
}

}  // namespace plat::ipc
