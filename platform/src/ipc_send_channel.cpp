#include "ipc_send_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ipc_futex.h"

namespace plat::ipc {
namespace {

constexpr uint64_t kTokenMask = (uint64_t{1} << 56) - 1;
constexpr size_t kChannelBytes = 4096;  // one page; the channel needs less
static_assert(sizeof(SendChannel) <= kChannelBytes);
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

constexpr uint64_t State(uint64_t token, ChannelPhase phase) {
  return (token & kTokenMask) << 8 | static_cast<uint8_t>(phase);
}

SendChannel* Map(int memory) {
  void* at = mmap(nullptr, kChannelBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
  return at == MAP_FAILED ? nullptr : static_cast<SendChannel*>(at);
}

// Whether `fd` is the reading end of a pipe (a doorbell that rings only when written).
bool IsPipeReadingEnd(int fd) {
  struct stat st {};
  int flags = fcntl(fd, F_GETFL);
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}

// The longest one sleep on the answer bell lasts; longer waits sleep again.
constexpr timeval kAnswerSlice{0, 1000};

}  // namespace

std::shared_ptr<OwnChannel> OwnChannel::Make() {
  std::shared_ptr<OwnChannel> channel(new OwnChannel);
  channel->memory_ = memfd_create("fpsuite-send", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (channel->memory_ < 0 || pipe2(channel->doorbell_, O_CLOEXEC | O_NONBLOCK) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel->answerBell_) != 0 ||
      setsockopt(channel->answerBell_[0], SOL_SOCKET, SO_RCVTIMEO, &kAnswerSlice, sizeof kAnswerSlice) != 0 ||
      ftruncate(channel->memory_, kChannelBytes) != 0 ||
      fcntl(channel->memory_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return nullptr;
  channel->shared_ = Map(channel->memory_);  // zero-filled: Idle, not adopted
  return channel->shared_ ? channel : nullptr;
}

OwnChannel::~OwnChannel() {
  if (shared_) munmap(shared_, kChannelBytes);
  for (int fd : {memory_, doorbell_[0], doorbell_[1], answerBell_[0], answerBell_[1]})
    if (fd >= 0) close(fd);
}

bool OwnChannel::Post(const WireMessage& wire) {
  if (shared_->adopted.load(std::memory_order_acquire) != 1 ||
      shared_->state.load(std::memory_order_acquire) != State(0, ChannelPhase::Idle))
    return false;
  shared_->message = wire;
  shared_->state.store(State(wire.token, ChannelPhase::Posted), std::memory_order_release);
  RingDoorbell();
  return true;
}

void OwnChannel::RingDoorbell() {
  const char byte = 1;
  if (write(doorbell_[1], &byte, 1) == 1) return;
  char drained[4096];
  while (read(doorbell_[0], drained, sizeof drained) > 0) {
  }
  [[maybe_unused]] auto n = write(doorbell_[1], &byte, 1);
}

bool OwnChannel::Answer(uint64_t token, LResult* result) {
  if (shared_->state.load(std::memory_order_acquire) != State(token, ChannelPhase::Done)) return false;
  *result = shared_->result;
  shared_->state.store(State(0, ChannelPhase::Idle), std::memory_order_release);
  return true;
}

OwnChannel::Handover OwnChannel::ToSocket(uint64_t token, LResult* result) {
  for (;;) {
    uint64_t state = shared_->state.load(std::memory_order_acquire);
    ChannelPhase next;
    bool untaken = state == State(token, ChannelPhase::Posted);
    if (untaken)
      next = ChannelPhase::PostedBySocket;
    else if (state == State(token, ChannelPhase::Taken))
      next = ChannelPhase::TakenBySocket;
    else if (state == State(token, ChannelPhase::Writing))
      return Handover::Writing;
    else if (Answer(token, result))
      return Handover::Answered;
    else
      return Handover::BySocket;  // already handed over
    if (shared_->state.compare_exchange_weak(state, State(token, next), std::memory_order_acq_rel)) {
      // Not taken yet: rings again into an emptied pipe, which wakes the queue on
      // every kernel (some woke a watcher only when a pipe went from empty).
      if (untaken) {
        char drained[4096];
        while (read(doorbell_[0], drained, sizeof drained) > 0) {
        }
        RingDoorbell();
      }
      return Handover::BySocket;
    }
  }
}

uint32_t OwnChannel::Bell() const { return shared_->bell.load(std::memory_order_acquire); }

void OwnChannel::WaitBell(uint32_t seen, int64_t timeoutNs) {
  if (timeoutNs <= 0) return;
  if (queueGone_) return FutexWait(&shared_->bell, seen, timeoutNs);  // nobody rings: a plain timed sleep
  shared_->sleeping.store(1, std::memory_order_seq_cst);
  if (shared_->bell.load(std::memory_order_seq_cst) == seen) {
    char rung[64];  // every byte waiting: each ring since the last sleep
    ssize_t got;
    if (timeoutNs >= int64_t{kAnswerSlice.tv_usec} * 1000) {
      got = recv(answerBell_[0], rung, sizeof rung, 0);  // at most one slice (SO_RCVTIMEO)
    } else {
      pollfd p{answerBell_[0], POLLIN, 0};
      const timespec wait{0, static_cast<long>(timeoutNs)};
      got = ppoll(&p, 1, &wait, nullptr) > 0 ? recv(answerBell_[0], rung, sizeof rung, MSG_DONTWAIT) : -1;
    }
    if (got == 0) queueGone_ = true;
  }
  shared_->sleeping.store(0, std::memory_order_relaxed);
}

std::shared_ptr<PeerChannel> PeerChannel::Adopt(int memory, int doorbell, int answerBell) {
  std::shared_ptr<PeerChannel> channel(new PeerChannel);
  channel->doorbell_ = doorbell;
  channel->answerBell_ = answerBell;
  struct stat st {};
  struct stat answer {};
  // Sealed against shrinking, so the sender cannot take the mapping away under us.
  bool ok = fstat(memory, &st) == 0 && st.st_size == static_cast<off_t>(kChannelBytes) &&
            (fcntl(memory, F_GET_SEALS) & F_SEAL_SHRINK) != 0 && IsPipeReadingEnd(doorbell) &&
            fstat(answerBell, &answer) == 0 && S_ISSOCK(answer.st_mode);
  if (ok) channel->shared_ = Map(memory);
  close(memory);
  return channel->shared_ ? channel : nullptr;  // the destructor closes the bells
}

PeerChannel::~PeerChannel() {
  if (shared_) munmap(shared_, kChannelBytes);
  for (int fd : {doorbell_, answerBell_})
    if (fd >= 0) close(fd);
}

void PeerChannel::MarkAdopted() { shared_->adopted.store(1, std::memory_order_release); }

bool PeerChannel::Take(WireMessage* wire) {
  for (;;) {
    uint64_t state = shared_->state.load(std::memory_order_acquire);
    auto phase = static_cast<ChannelPhase>(state & 0xFF);
    if (phase != ChannelPhase::Posted && phase != ChannelPhase::PostedBySocket) return false;
    *wire = shared_->message;  // the sender leaves it alone until the channel is free
    wire->token = state >> 8;
    ChannelPhase next = phase == ChannelPhase::Posted ? ChannelPhase::Taken : ChannelPhase::TakenBySocket;
    if (shared_->state.compare_exchange_weak(state, State(wire->token, next), std::memory_order_acq_rel)) return true;
  }
}

bool PeerChannel::Answer(uint64_t token, LResult result) {
  for (;;) {
    uint64_t state = shared_->state.load(std::memory_order_acquire);
    if (state == State(token, ChannelPhase::Taken)) {
      if (!shared_->state.compare_exchange_weak(state, State(token, ChannelPhase::Writing), std::memory_order_acq_rel))
        continue;
      shared_->result = result;
      shared_->state.store(State(token, ChannelPhase::Done), std::memory_order_release);
      Ring();
      return true;
    }
    if (state != State(token, ChannelPhase::TakenBySocket)) return false;
    // The sender waits on the link: the channel is free once this answer goes there.
    if (shared_->state.compare_exchange_weak(state, State(0, ChannelPhase::Idle), std::memory_order_acq_rel))
      return false;
  }
}

void PeerChannel::Ring() {
  shared_->bell.fetch_add(1, std::memory_order_seq_cst);
  if (shared_->sleeping.load(std::memory_order_seq_cst) == 0) return;  // it sees the bell before it sleeps
  const char byte = 1;
  // A full socket already holds a wake-up; a sender gone takes none.
  [[maybe_unused]] auto n = send(answerBell_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace plat::ipc
