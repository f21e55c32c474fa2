// Shared channels of links for sent messages. The sending thread makes one per
// link (a sealed memory file, a pipe as its doorbell and a socket pair as its
// answer bell) and hands the memory, the pipe's reading end and one end of the
// socket pair to the queue with a send on the link; once the queue has taken
// them, a send goes by writing the message into the channel and a byte into
// the pipe (the queue's epoll descriptor watches it, edge-triggered, and never
// reads it), and the answer comes back into the channel with a byte on the
// answer bell when the sender sleeps on it: two system calls a side, where a
// packet each way takes three at the queue. The bells are pipes and sockets,
// not futexes, because their writers tell the scheduler that they are about
// to sleep (a synchronous wake-up): the woken thread may run on the writer's
// processor at once instead of waking an idle one. One send at a time uses a
// channel; others take the link itself.
//
// The phase word says who owns the channel: the sender posts (Idle -> Posted),
// the queue takes (-> Taken), answers (-> Writing -> Done) and the sender reads
// the answer (-> Idle). A sender that stops waiting on the channel (it serves
// its own queue meanwhile, or gives up) moves it to the *BySocket phases: the
// queue then answers by a Reply packet on the link and frees the channel. A
// posted message is always served, as one sent on the link would be: its
// sequence number on the route is taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ipc_queue.h"

namespace plat::ipc {

enum class ChannelPhase : uint8_t { Idle, Posted, Taken, PostedBySocket, TakenBySocket, Writing, Done };

struct SendChannel {
  std::atomic<uint32_t> adopted;  // set by the queue once it watches the doorbell
  std::atomic<uint32_t> bell;     // rung for the sender (an answer here, or a packet on the link)
  std::atomic<uint64_t> state;    // the send's token << 8 | ChannelPhase
  int64_t result;
  WireMessage message;
  // Set while the sender sleeps on the answer bell (or is about to): only then
  // does the queue write a byte there. Each side writes its word and then reads
  // the other's, so one of them always sees the other.
  std::atomic<uint32_t> sleeping;
};
static_assert(sizeof(SendChannel) == 96);
static_assert(offsetof(SendChannel, bell) == 4);
static_assert(offsetof(SendChannel, state) == 8);
static_assert(offsetof(SendChannel, result) == 16);
static_assert(offsetof(SendChannel, message) == 24);
static_assert(offsetof(SendChannel, sleeping) == 88);

// The sender's end: the mapping and the descriptors it hands on.
class OwnChannel {
 public:
  static std::shared_ptr<OwnChannel> Make();  // nullptr when the system refuses
  ~OwnChannel();
  int Memory() const { return memory_; }
  int Doorbell() const { return doorbell_[0]; }  // the reading end, for the queue
  int AnswerBell() const { return answerBell_[1]; }  // the queue's end
  SendChannel* Shared() const { return shared_; }
  // Posts `wire` (a Send with its token and sequence) when the queue has
  // adopted the channel and no send uses it; false: it goes by the link.
  bool Post(const WireMessage& wire);
  // The answer to the send of `token`, once written: the channel is free again.
  bool Answer(uint64_t token, LResult* result);
  enum class Handover { Answered, Writing, BySocket };
  // Stops waiting on the channel: the answer comes by the link (BySocket),
  // unless it was already written (Answered, in `result`) or is being written
  // (Writing: ask again once the bell rings). A queue that dies while writing
  // leaves the channel unused for good.
  Handover ToSocket(uint64_t token, LResult* result);
  uint32_t Bell() const;
  // Sleeps while the bell still reads `seen`, at most `timeoutNs` (or until a
  // byte left over from an earlier ring: callers check the bell again).
  void WaitBell(uint32_t seen, int64_t timeoutNs);

 private:
  OwnChannel() = default;
  // Rings the doorbell; a full pipe is emptied first through this end's own
  // copy of its reading end (the queue never reads it).
  void RingDoorbell();
  int memory_ = -1;
  int doorbell_[2] = {-1, -1};
  int answerBell_[2] = {-1, -1};  // [0] this end, [1] the queue's
  bool queueGone_ = false;        // the queue's end of the answer bell closed
  SendChannel* shared_ = nullptr;
};

// The queue's end, of one accepted connection.
class PeerChannel {
 public:
  // Checks what a peer handed over (a sealed memory file of the channel's size,
  // the reading end of a pipe and a local socket) and maps it; takes the
  // descriptors, closed on failure.
  static std::shared_ptr<PeerChannel> Adopt(int memory, int doorbell, int answerBell);
  ~PeerChannel();
  int Doorbell() const { return doorbell_; }
  void MarkAdopted();
  // Takes a posted message; false when none is posted.
  bool Take(WireMessage* wire);
  // Writes the answer to the send of `token` into the channel; false when the
  // sender waits for it on the link instead.
  bool Answer(uint64_t token, LResult result);
  // Tells the sender that a packet waits on its link.
  void Ring();

 private:
  PeerChannel() = default;
  int doorbell_ = -1;
  int answerBell_ = -1;
  SendChannel* shared_ = nullptr;
};

}  // namespace plat::ipc
