// The client side of a unit's print mailbox, as a client process speaks it:
// one request at a time per unit (the unit's client lock), the header written
// under the mailbox's lock, the request event set, and a bounded wait for the
// service's answer in the header and the print lines after it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "plat/sync.h"
#include "command_client.h"
#include "protocol.h"
#include "vutil/vshared.h"
#include "vutil/vthreads.h"

namespace zynsvc {

class PrintMailboxClient {
 public:
  explicit PrintMailboxClient(uint32_t unit);
  bool valid() const { return box_->valid() && request_.Valid() && available_.Valid(); }

  enum class Result { Answered, NoReply, NotConnected, Busy };
  // Sends the request in `header` (type, lengths, flags, sequence number,
  // process and thread as the caller set them) and waits up to `timeoutMs`
  // for the answer, which replaces `header`. `data`, when given, receives the
  // bytes read: whole print lines, never more than the mailbox holds.
  Result transact(BulkReadHeader& header, std::vector<uint8_t>* data, uint32_t timeoutMs);

 private:
  std::unique_ptr<vutil::VSharedMemory> box_;
  plat::Event request_, available_;
  vutil::VMutex clientLock_;
  uint32_t unit_;
  ServicePresence presence_;
};

}  // namespace zynsvc
