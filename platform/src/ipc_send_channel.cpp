#include "ipc_send_channel.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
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

// Whether `fd` is an event descriptor (anything else could stay readable for good).
bool IsEventDescriptor(int fd) {
  char target[64];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 && std::string_view(target, static_cast<size_t>(n)) == "anon_inode:[eventfd]";
}

}  // namespace

std::shared_ptr<OwnChannel> OwnChannel::Make() {
  std::shared_ptr<OwnChannel> channel(new OwnChannel);
  channel->memory_ = memfd_create("fpsuite-send", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  channel->event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (channel->memory_ < 0 || channel->event_ < 0 || ftruncate(channel->memory_, kChannelBytes) != 0 ||
      fcntl(channel->memory_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return nullptr;
  channel->shared_ = Map(channel->memory_);  // zero-filled: Idle, not adopted
  return channel->shared_ ? channel : nullptr;
}

OwnChannel::~OwnChannel() {
  if (shared_) munmap(shared_, kChannelBytes);
  for (int fd : {memory_, event_})
    if (fd >= 0) close(fd);
}

bool OwnChannel::Post(const WireMessage& wire) {
  if (shared_->adopted.load(std::memory_order_acquire) != 1 ||
      shared_->state.load(std::memory_order_acquire) != State(0, ChannelPhase::Idle))
    return false;
  shared_->message = wire;
  shared_->state.store(State(wire.token, ChannelPhase::Posted), std::memory_order_release);
  const uint64_t one = 1;
  // The queue's epoll descriptor watches the event edge-triggered: nobody reads it.
  [[maybe_unused]] auto n = write(event_, &one, sizeof one);
  return true;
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
    if (state == State(token, ChannelPhase::Posted))
      next = ChannelPhase::PostedBySocket;
    else if (state == State(token, ChannelPhase::Taken))
      next = ChannelPhase::TakenBySocket;
    else if (state == State(token, ChannelPhase::Writing))
      return Handover::Writing;
    else if (Answer(token, result))
      return Handover::Answered;
    else
      return Handover::BySocket;  // already handed over
    if (shared_->state.compare_exchange_weak(state, State(token, next), std::memory_order_acq_rel))
      return Handover::BySocket;
  }
}

uint32_t OwnChannel::Bell() const { return shared_->bell.load(std::memory_order_acquire); }

void OwnChannel::WaitBell(uint32_t seen, int64_t timeoutNs) { FutexWait(&shared_->bell, seen, timeoutNs); }

std::shared_ptr<PeerChannel> PeerChannel::Adopt(int memory, int event) {
  std::shared_ptr<PeerChannel> channel(new PeerChannel);
  channel->event_ = event;
  struct stat st {};
  // Sealed against shrinking, so the sender cannot take the mapping away under us.
  bool ok = fstat(memory, &st) == 0 && st.st_size == static_cast<off_t>(kChannelBytes) &&
            (fcntl(memory, F_GET_SEALS) & F_SEAL_SHRINK) != 0 && IsEventDescriptor(event);
  if (ok) channel->shared_ = Map(memory);
  close(memory);
  return channel->shared_ ? channel : nullptr;  // the destructor closes the event
}

PeerChannel::~PeerChannel() {
  if (shared_) munmap(shared_, kChannelBytes);
  if (event_ >= 0) close(event_);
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
  shared_->bell.fetch_add(1, std::memory_order_acq_rel);
  FutexWakeAll(&shared_->bell);
}

}  // namespace plat::ipc
