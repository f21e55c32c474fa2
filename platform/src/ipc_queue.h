// Message queues of threads across processes. Each queue listens on a Unix
// seqpacket socket in the session folder named after its thread id; a sender
// keeps a route of up to eight connections (links) per target thread, each
// taking over when the one before is full; sequence numbers keep the messages
// between two threads in order, a full queue refuses at once and a dead queue
// fails at once. A send may go through the link's shared channel instead
// (ipc_send_channel.h). An epoll descriptor gathers the listener, the
// connections, the channels' doorbells and a timer descriptor: it is what outside
// event loops poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipc_process.h"
#include "plat/window.h"

namespace plat::ipc {

class OwnChannel;
class PeerChannel;

enum class WireKind : uint8_t { Post = 1, Send = 2, Notify = 3, Reply = 4 };

// One message between processes.
struct WireMessage {
  uint32_t magic;
  uint8_t kind;
  uint8_t chain[3];    // the sender's route (little-endian), with `sequence` below
  uint32_t hwnd;
  uint32_t message;
  uint64_t wParam;
  int64_t lParam;
  uint64_t token;      // pairs a Send with its Reply
  int32_t senderPid;
  int32_t senderTid;
  int64_t result;      // a Reply's answer
  uint32_t time;
  uint32_t sequence;   // on the route, from 1; 0: not on a route (taken as it comes)
};
static_assert(sizeof(WireMessage) == 64);
static_assert(offsetof(WireMessage, wParam) == 16);
static_assert(offsetof(WireMessage, token) == 32);
static_assert(offsetof(WireMessage, result) == 48);
static_assert(offsetof(WireMessage, sequence) == 60);

inline constexpr uint32_t kWireMagic = 0x47534D46;  // "FMSG"
inline constexpr uint32_t kChainMask = 0xFFFFFF;

inline uint32_t ChainOf(const WireMessage& wire) {
  return wire.chain[0] | (wire.chain[1] << 8) | (static_cast<uint32_t>(wire.chain[2]) << 16);
}
inline void SetChain(WireMessage* wire, uint32_t chain) {
  for (int i = 0; i < 3; ++i) wire->chain[i] = static_cast<uint8_t>(chain >> (8 * i));
}

WireMessage MakeWire(WireKind kind, Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam);

enum class Delivery { Done, Full, NoQueue };

// Delivers to the queue of thread `tid` of the session. With `owner`, only a
// queue made by that process will do (a start time of 0 is not compared): a
// dead thread's id may have gone to a thread of another process. `link` gets
// the calling thread's connection to that queue, on which a Send's reply comes.
// With `channel`, a Send goes through the link's shared channel when it can,
// and `channel` then gets it; the link's first Send offers the queue a channel.
Delivery DeliverTo(int32_t tid, const WireMessage& wire, const ProcessIdentity* owner = nullptr,
                   int* link = nullptr, std::shared_ptr<OwnChannel>* channel = nullptr);
inline bool Deliver(int32_t tid, const WireMessage& wire, const ProcessIdentity* owner = nullptr) {
  return DeliverTo(tid, wire, owner) == Delivery::Done;
}

// Removes the socket files of queues whose thread has ended (a killed process
// leaves its own behind). The caller holds the window table's lock, under which
// queues bind their files.
void SweepQueueFiles();

// True while the process runs on a VirtualClock.
bool VirtualTime();
// Told by the virtual clock that it has reached `nowMs`: wakes the descriptors
// of queues whose earliest timer is due by then.
void VirtualTimeAdvanced(uint64_t nowMs);

// Calls the procedure of a window of the calling thread (windows.cpp).
LResult CallLocalWindow(Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam);

struct Timer {
  Hwnd hwnd;
  uintptr_t id;
  uint32_t interval;
  uint64_t due;  // CurrentClock() milliseconds
  TimerProc proc;
};

class ThreadQueue {
 public:
  static ThreadQueue* Current();   // creates the calling thread's queue; nullptr on failure
  static ThreadQueue* IfExists();  // the calling thread's queue, if it has one
  ~ThreadQueue();

  int Descriptor() const { return epoll_; }
  int32_t Tid() const { return tid_; }
  // Takes in what has arrived, waiting up to `waitMs` (-1: no limit) for the
  // first arrival: sent messages are dispatched, posted ones queued, replies kept.
  void Pump(int waitMs);
  // Whether `link` is still one of this thread's connections (a procedure run
  // meanwhile may have closed it, and its number may be another's since).
  bool Holds(int link) const;
  // Reads one packet from a link (see DeliverTo), waiting at most a moment for
  // it (with `wait`); false when none came.
  bool ReadLink(int link, bool wait = true);
  // Lets Pump read a link's packets too.
  void Watch(int link);
  // Sends `wire` to thread (pid, tid) on the connection of a send from it that
  // this thread is answering, if any: that thread waits on it, so a call back
  // reaches it at once. `link` gets the connection.
  bool SendBack(int32_t pid, int32_t tid, const WireMessage& wire, int* link);
  // Re-arms the timer descriptor for the earliest timer, on the clock in force
  // (a virtual clock wakes it when it reaches the timer).
  void ArmTimerDescriptor();

  std::deque<Message> posted;
  std::vector<std::pair<uint64_t, LResult>> replies;
  std::vector<uint64_t> pendingSends;  // tokens of this thread's sends still waiting
  std::vector<Timer> timers;
  bool quitPending = false;
  uint64_t served = 0;  // sent and send-notify messages dispatched so far
  int quitCode = 0;
  uint64_t nextToken = 1;
  uintptr_t nextTimerId = 1;

 private:
  ThreadQueue() = default;
  bool Open();
  // `viaChannel`: a Send that came through the channel of connection `from`.
  void Handle(const WireMessage& wire, int from, bool viaChannel = false);
  // Takes a packet of an accepted connection in its route's order: one ahead
  // of its turn waits, its connection paused, until the packets before it came
  // (a send through the channel pauses nothing: its sender sends no more).
  void Take(const WireMessage& wire, int from, bool viaChannel = false);
  // Reads one packet of connection `c`, with the descriptors of a channel
  // offered with it; false when nothing more is to be read now.
  bool ReadConnection(int c);
  void AdoptChannel(int c, int memory, int doorbell, int answerBell);
  void TakeFromChannel(int doorbell);
  void DropChannel(int c);
  void Pause(int fd);
  void Resume(int fd);
  bool Paused(int fd) const;
  void ForgetConnection(int fd);
  void Abandon();  // after fork: forget the parent's descriptors

  int32_t pid_ = 0;
  int32_t tid_ = 0;
  int listener_ = -1;
  int epoll_ = -1;
  int timerFd_ = -1;
  int depth_ = 0;
  struct Serving {  // a send this thread is answering
    int32_t pid;
    int32_t tid;
    int from;
  };
  std::vector<Serving> serving_;  // innermost last
  std::vector<int> connections_;
  std::unordered_map<int, int32_t> peerPids_;  // of the accepted connections
  struct RouteKey {
    int32_t pid;
    int32_t tid;
    uint32_t chain;
    auto operator<=>(const RouteKey&) const = default;
  };
  struct Held {  // a packet ahead of its turn
    int from;
    WireMessage wire;
    bool viaChannel;
  };
  struct RouteState {
    uint32_t expected = 1;  // the next sequence number to take
    std::vector<Held> held;
    int connections = 0;
  };
  std::map<RouteKey, RouteState> routes_;          // of senders, by their route
  std::unordered_map<int, RouteKey> routeOf_;      // accepted connection -> its sender's route
  std::unordered_map<int, std::shared_ptr<PeerChannel>> channels_;  // of accepted connections
  std::unordered_map<int, int> doorbells_;                           // a channel's doorbell -> its connection
  std::vector<int> pendingChannels_;                                 // doorbells rung, their sends not yet taken
  std::vector<int> paused_;
  std::vector<int> closing_;
};

}  // namespace plat::ipc
