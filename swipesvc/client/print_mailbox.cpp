/*
 * Client side of one unit's print mailbox. transact holds the unit's client lock throughout,
 * renews damaged named objects, marks the header unanswered, writes it under the mailbox lock and
 * sets the request event. awaitAnswer then calls the look lambda, which copies the answered header
 * and whole print lines back and clears the mailbox's data.
 */
#include "print_mailbox.h"

#include <algorithm>
#include <string>

#include "command_client.h"

namespace zynsvc {

namespace {
// Appends the decimal unit number to a stem, so unit 12 adds "12" to each name.
std::string unitName(const char* stem, uint32_t unit) { return stem + std::to_string(unit); }
}  // namespace

PrintMailboxClient::PrintMailboxClient(uint32_t unit)
    : box_(std::make_unique<vutil::VSharedMemory>(kBulkReadMailboxBytes, unitName(kBulkReadMailboxStem, unit))),
      request_(vutil::createNamedEvent(unitName(kBulkReadEventStem, unit))),
      available_(vutil::createNamedEvent(unitName(kBulkReadAvailableEventStem, unit))),
      clientLock_(nullptr, unitName(kBulkReadClientLockStem, unit).c_str(), false),
      unit_(unit) {}

PrintMailboxClient::Result PrintMailboxClient::transact(BulkReadHeader& header, std::vector<uint8_t>* data,
                                                        uint32_t timeoutMs) {
  vutil::VLocker client(&clientLock_);
  if (!client.lock(timeoutMs)) return Result::Busy;
  box_->renewIfDamaged();
  renewIfDamaged(request_, unitName(kBulkReadEventStem, unit_));
  renewIfDamaged(available_, unitName(kBulkReadAvailableEventStem, unit_));
  presence_.renewIfDamaged();
  // NotConnected when a handle is invalid, or when a service seen earlier no longer holds the
  // running lock.
  if (!valid() || presence_.gone()) return Result::NotConnected;
  // Every answer writes the status, so a status no answer gives marks the
  // request as not answered yet.
  header.status = kStatusNotAnswered;
  header.bytesRead = 0;
  // Reset before the request is written, so a set left over from an earlier answer does not wake
  // the first wait.
  available_.Reset();
  {
    vutil::VLocker lock(box_->mutex());
    if (!lock.lock(timeoutMs)) return Result::Busy;
    box_->write(&header, sizeof header);
  }
  request_.Set();
  const Awaited answer = awaitAnswer(available_, box_->mutex(), timeoutMs, presence_, [&] {
    BulkReadHeader answer{};
    box_->read(&answer, sizeof answer);
    if (answer.status == kStatusNotAnswered) return Found::Waiting;
    header = answer;
    // Caps bytesRead at the data size, then cuts to whole 292-byte lines: 1000 bytes give 876
    // (three lines).
    const uint32_t bytes = std::min(answer.bytesRead, kBulkReadDataBytes) / kPrintLineBytes * kPrintLineBytes;
    // The clear below uses the uncut count, so a partial last line is wiped too, even when data is
    // null.
    if (data) {
      data->resize(bytes);
      if (bytes) box_->read(data->data(), bytes, nullptr, sizeof answer);
    }
    // The print is the requester's: once read it is not left for others.
    box_->clear(std::min(answer.bytesRead, kBulkReadDataBytes), sizeof answer);
    return Found::Answer;
  });
  // A timeout and a request overwritten in the box both give NoReply.
  return answer == Awaited::Answered     ? Result::Answered
         : answer == Awaited::ServiceGone ? Result::NotConnected
                                          : Result::NoReply;
}

}  // namespace zynsvc
