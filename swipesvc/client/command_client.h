// The client side of the command channel, as a client process speaks it: one
// request at a time machine-wide (the client lock), the request written under
// the CommandBox's lock, and a bounded wait for the reply that carries the
// request's own sequence number.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plat/sync.h"
#include "protocol.h"
#include "vutil/vshared.h"
#include "vutil/vthreads.h"

namespace zynsvc {

inline constexpr int32_t kStatusNotAnswered = INT32_MIN;

// Whether the service runs, as a client follows it: the service holds the
// running lock for its life. A client that has seen it run learns at once
// when it is gone; one that never has waits for it (the service may be
// starting).
class ServicePresence {
 public:
  ServicePresence();
  // True when a service ran for this client and none holds the lock now.
  bool gone();
  // The lock to watch while an answer is awaited; null while no service was
  // seen.
  const plat::Mutex* watch() const { return seen_ ? &running_ : nullptr; }
  // The watched lock came free: the service ended.
  void ended();
  // Makes the lock anew when another process damaged its entry.
  void renewIfDamaged();

 private:
  plat::Mutex running_;
  bool seen_ = false;
};

// A client that lives long makes anew, under their names, the channel's
// objects whose handles no longer reach them (see vutil/renewal.h), before
// each request.
void renewIfDamaged(plat::Event& event, const std::string& name);

enum class Awaited { Answered, TimedOut, ServiceGone, RequestGone };

// What a look into the box finds: the caller's request still waiting, its
// answer, or another request in its place (someone wrote over the box or cut
// its file: no answer to the caller's request can come any more).
enum class Found { Waiting, Answer, OtherRequest };

// Waits up to `timeoutMs` for the service's answer: on each wake-up of
// `event`, and at least every half second, it resets the event and, under
// `lock`, asks `look` what stands in the box; after the deadline it looks
// once more. Wait, reset, look: an answer written after the look sets the
// event after the reset, so the next wait sees it; a late answer to an
// earlier request only costs one more look. When `presence` shows the service
// gone, or the box holds another request, it stops waiting at once: the
// caller gives its locks up instead of holding them for a request that is
// no longer there.
Awaited awaitAnswer(plat::Event& event, vutil::VMutex* lock, uint32_t timeoutMs, ServicePresence& presence,
                    const std::function<Found()>& look);

class CommandClient {
 public:
  CommandClient();
  bool valid() const { return box_->valid() && send_.Valid() && reply_.Valid(); }

  enum class Result { Answered, NoReply, NotConnected, Busy };
  // Sends the request in `box` (unit, type, command and payload as the caller
  // set them) and waits up to `timeoutMs` for its reply, which replaces the
  // header of `box` and the part of its data that the reply may have written.
  Result transact(CommandBox& box, uint32_t timeoutMs = 30000);

 private:
  std::unique_ptr<vutil::VSharedMemory> box_;
  plat::Event send_, reply_;
  vutil::VMutex clientLock_;
  vutil::SystemWideLONG sequence_;
  int32_t pid_;  // the process that made this client
  ServicePresence presence_;
};

}  // namespace zynsvc
