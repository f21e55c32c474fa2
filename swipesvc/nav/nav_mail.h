// The mail box "zynsvc_NAVMailBox" that carries mouse-emulation reports to
// the outside reader: a report FIFO that the service merges reports into and
// the reader empties. Every unit writes to the same box; each merge (copy in,
// enqueue, write back) runs under one hold of the box's lock, so reports of
// units that emulate at once never overwrite each other.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "nav_types.h"
#include "vutil/vshared.h"

namespace zynsvc::nav {

inline constexpr const char* kNavMailBoxName = "zynsvc_NAVMailBox";

class NavReportMailer {
 public:
  explicit NavReportMailer(const std::string& name = kNavMailBoxName);

  // A run's start: the box holds an empty report FIFO (reports the reader
  // has not taken go).
  bool clear();
  // sendNAVReportMail: merges one report into the box, dropping the oldest
  // when it is full. False when the report is kept back (status not 0) or the
  // box cannot be locked.
  bool send(const NAVReport& report);

 private:
  // Under the box's lock: the box's FIFO, changed by `change`, written back.
  bool merge(const std::function<void(RecordFifo&)>& change);

  std::mutex lock_;
  vutil::VMailBox box_;
  RecordFifo fifo_{sizeof(NAVReport), kNavReportFifoRecords};
  std::vector<uint8_t> copy_;
};

// The outside reader's side: takes every report that waits in the box.
class NavReportReader {
 public:
  explicit NavReportReader(const std::string& name = kNavMailBoxName);
  // The reports in the order they were sent; the box is left empty.
  std::vector<NAVReport> take();
  // Set when a report was written since the last take.
  const plat::Event& event() const { return box_.event(); }
  // False when the box's shared objects could not be made.
  bool valid() const { return box_.event().Valid(); }

 private:
  vutil::VMailBox box_;
  RecordFifo fifo_{sizeof(NAVReport), kNavReportFifoRecords};
  std::vector<uint8_t> copy_;
};

}  // namespace zynsvc::nav
