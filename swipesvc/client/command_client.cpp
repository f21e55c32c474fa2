#include "command_client.h"

#include <algorithm>
#include <cstring>

#include "plat/clock.h"
#include "plat/process.h"

namespace zynsvc {

CommandClient::CommandClient()
    : box_(std::make_unique<vutil::VSharedMemory>(sizeof(CommandBox), kCommandBoxName)),
      send_(vutil::createNamedEvent(kSendCommandEventName)),
      reply_(vutil::createNamedEvent(kReceiveReplyEventName)),
      clientLock_(nullptr, kClientLockName, false),
      sequence_(kClientSequenceName, 0),
      pid_(plat::Process::CurrentId()) {}

CommandClient::Result CommandClient::transact(CommandBox& box, uint32_t timeoutMs) {
  vutil::VLocker client(&clientLock_);
  if (!client.lock(timeoutMs)) return Result::Busy;
  box_->renewIfDamaged();
  renewIfDamaged(send_, kSendCommandEventName);
  renewIfDamaged(reply_, kReceiveReplyEventName);
  presence_.renewIfDamaged();
  if (!valid() || presence_.gone()) return Result::NotConnected;
  const uint32_t mine = sequence_.increment();
  box.sequenceNumber = mine;
  // Every answer writes the status (a unit's command thread at least -1), so
  // a status that no answer gives marks the request as not answered yet.
  box.status = kStatusNotAnswered;
  // With the number, the client process tells this request from any other.
  std::memcpy(box.unused, &pid_, 4);
  box.ticksIn = plat::TickCount();
  reply_.Reset();
  {
    vutil::VLocker lock(box_->mutex());
    if (!lock.lock(timeoutMs)) return Result::Busy;
    // Only what the request carries: the rest of the box is not read.
    box_->write(&box, kCommandBoxHeaderBytes + requestDataBytes(box.requestType));
  }
  send_.Set();
  const Awaited answer = awaitAnswer(reply_, box_->mutex(), timeoutMs, presence_, [&] {
    box_->read(&box, kCommandBoxHeaderBytes);
    // Only this client writes requests while it holds the clients' lock, and
    // the service answers only over the request it read.
    if (box.sequenceNumber != mine || std::memcmp(box.unused, &pid_, 4) != 0) return Found::OtherRequest;
    if (box.status == kStatusNotAnswered) return Found::Waiting;
    if (const uint32_t bytes = replyDataBytes(box)) box_->read(box.data, bytes, nullptr, kCommandBoxHeaderBytes);
    return Found::Answer;
  });
  return answer == Awaited::Answered     ? Result::Answered
         : answer == Awaited::ServiceGone ? Result::NotConnected
                                          : Result::NoReply;
}

ServicePresence::ServicePresence() : running_(plat::Mutex::Create(kServiceRunningLockName)) {}

bool ServicePresence::gone() {
  if (!running_.Valid()) return false;
  // Free: no service holds it (it is given back at once).
  const plat::WaitStatus free = plat::Wait(running_, 0);
  if (free == plat::WaitStatus::Signaled || free == plat::WaitStatus::Abandoned) {
    running_.Release();
    return seen_;
  }
  seen_ = true;
  return false;
}

void ServicePresence::ended() { running_.Release(); }

void ServicePresence::renewIfDamaged() {
  if (!running_.Valid() || running_.Intact()) return;
  running_.Close();
  running_ = plat::Mutex::Create(kServiceRunningLockName);
}

void renewIfDamaged(plat::Event& event, const std::string& name) {
  if (!event.Valid() || event.Intact()) return;
  event.Close();
  event = vutil::createNamedEvent(name);
}

namespace {
// How often a waiting client looks whether its request still stands in the
// box when nothing wakes it (a request written over before the service read
// it gets no answer that would).
constexpr uint32_t kLookStepMs = 500;
}  // namespace

Awaited awaitAnswer(plat::Event& event, vutil::VMutex* lock, uint32_t timeoutMs, ServicePresence& presence,
                    const std::function<Found()>& look) {
  const uint64_t deadline = plat::CurrentClock().NowMs() + timeoutMs;
  for (;;) {
    const uint64_t now = plat::CurrentClock().NowMs();
    bool woken = false, gone = false;
    if (now < deadline) {
      const uint32_t left = static_cast<uint32_t>(std::min<uint64_t>(deadline - now, kLookStepMs));
      if (const plat::Mutex* running = presence.watch()) {
        const plat::WaitResult r = plat::WaitAny({&event, running}, left);
        woken = r.status == plat::WaitStatus::Signaled && r.index == 0;
        gone = r.index == 1 && (r.status == plat::WaitStatus::Signaled || r.status == plat::WaitStatus::Abandoned);
        if (gone) presence.ended();
      } else {
        woken = plat::Wait(event, left) == plat::WaitStatus::Signaled;
      }
    }
    if (woken) event.Reset();
    const bool last = plat::CurrentClock().NowMs() >= deadline;
    vutil::VLocker locker(lock);
    const Found found = locker.lock(timeoutMs) ? look() : Found::Waiting;
    if (found == Found::Answer) {
      presence.gone();  // a service that answered is seen running from now on
      return Awaited::Answered;
    }
    if (found == Found::OtherRequest) return Awaited::RequestGone;
    if (gone) return Awaited::ServiceGone;
    if (last) return Awaited::TimedOut;
  }
}

}  // namespace zynsvc
