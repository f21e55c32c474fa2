#include "command_client.h"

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
  if (!valid()) return Result::NotConnected;
  vutil::VLocker client(&clientLock_);
  if (!client.lock(timeoutMs)) return Result::Busy;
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
  const bool answered = awaitAnswer(reply_, box_->mutex(), timeoutMs, [&] {
    box_->read(&box, kCommandBoxHeaderBytes);
    if (box.sequenceNumber != mine || std::memcmp(box.unused, &pid_, 4) != 0 || box.status == kStatusNotAnswered)
      return false;
    if (const uint32_t bytes = replyDataBytes(box)) box_->read(box.data, bytes, nullptr, kCommandBoxHeaderBytes);
    return true;
  });
  return answered ? Result::Answered : Result::NoReply;
}

bool awaitAnswer(plat::Event& event, vutil::VMutex* lock, uint32_t timeoutMs, const std::function<bool()>& look) {
  const uint64_t deadline = plat::CurrentClock().NowMs() + timeoutMs;
  for (;;) {
    const uint64_t now = plat::CurrentClock().NowMs();
    const bool woken =
        now < deadline && plat::Wait(event, static_cast<uint32_t>(deadline - now)) == plat::WaitStatus::Signaled;
    if (woken) event.Reset();
    vutil::VLocker locker(lock);
    if (locker.lock(timeoutMs) && look()) return true;
    if (!woken) return false;
  }
}

}  // namespace zynsvc
