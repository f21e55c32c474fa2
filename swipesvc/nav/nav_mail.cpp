// The mouse-emulation mail box (see the header).
#include "nav_mail.h"

#include "vutil/vtrace.h"

namespace zynsvc::nav {

using vutil::kChMouse;
using vutil::kError;
using vutil::tracef;

// The box is opened under the given name with room for kNavMailBoxBytes, and copy_ gets the same
// size so lockAndCopy can fill it whole.
NavReportMailer::NavReportMailer(const std::string& name)
    : box_(name, kNavMailBoxBytes), copy_(kNavMailBoxBytes) {}

// lock_ is taken before the box's own lock, so two threads of this process never interleave their
// copy, change and write-back in one box.
bool NavReportMailer::merge(const std::function<void(RecordFifo&)>& change) {
  std::lock_guard guard(lock_);
  // A failed lock leaves nothing held, so this return needs no unlock.
  if (!box_.lockAndCopy(copy_.data())) {
    tracef(kChMouse | kError, false, "sendNAVReportMail: cannot lock the mail box");
    return false;
  }
  // What the reader took is gone from the box; a box that holds no FIFO
  // (new, or written by someone else) starts empty.
  if (!fifo_.load(copy_)) tracef(kChMouse, false, "sendNAVReportMail: the mail box held no report FIFO, reset");
  change(fifo_);
  // The box stays locked through sendMail, and the unlock below runs whatever the send returned.
  const bool sent = box_.sendMail(fifo_.bytes().data());
  box_.unlock();
  return sent;
}

bool NavReportMailer::clear() {
  // The reset runs inside a merge, so the empty FIFO is written back under the same locks as any
  // send.
  return merge([](RecordFifo& fifo) { fifo.reset(); });
}

bool NavReportMailer::send(const NAVReport& report) {
  // A report whose status is not kNavStatusOk never reaches the box.
  if (report.status != kNavStatusOk) {
    tracef(kChMouse, false, "sendNAVReportMail: pNAVReport->status (%lu) != NAV_Status_OK",
           static_cast<unsigned long>(report.status));
    return false;
  }
  return merge([&](RecordFifo& fifo) {
    if (fifo.enqueue(&report) == RecordFifo::kOverflow)
      tracef(kChMouse, false, "sendNAVReportMail: OVERFLOW, the oldest report was dropped");
  });
}

NavReportReader::NavReportReader(const std::string& name) : box_(name, kNavMailBoxBytes), copy_(kNavMailBoxBytes) {}

std::vector<NAVReport> NavReportReader::take() {
  std::vector<NAVReport> out;
  if (!box_.lockAndCopy(copy_.data())) return out;
  // The event is reset again after sendMail, so this reader's own write-back is not taken as a new
  // report.
  box_.event().Reset();
  // A box holding no FIFO, or an empty one, is not written back, and the result stays empty.
  if (fifo_.load(copy_) && fifo_.count() > 0) {
    NAVReport report;
    while (fifo_.dequeue(&report) == RecordFifo::kOk) out.push_back(report);
    box_.sendMail(fifo_.bytes().data());
    box_.event().Reset();
  }
  box_.unlock();
  return out;
}

}  // namespace zynsvc::nav
