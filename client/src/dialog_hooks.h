// Where the scan, enrolment and verify dialogs plug into the client. Until they
// are built in, UnavailableDialogs answers every request that needs them with
// error 106 ("Fingerprint Scanner Not Found") and runs nothing.
#pragma once

#include <string>
#include <vector>

#include "replies.h"
#include "request_state.h"

namespace palvex {

struct EnrollOptions {
  bool shortCapture = false;
  bool single = false;
  bool unattended = false;
};

// A request for the frame's scan dialog: the frame request code (0, 1, 4, 6,
// 13, 15, 17-26), its display position and the request ID.
struct ScanRequest {
  int code = 0;
  int position = 0;
  std::string id;
};

// The scanners the main frame finds at start-up, the scanner manager's first,
// then the swipe sensor, then the SecuGen devices.
struct StartupScanners {
  int count = 0;                        // of the first family that has any
  std::vector<std::string> scanHubIds;  // the scanner manager's ids (at most eight)
  bool secuGenFailed = false;           // the SecuGen library could not make a sensor object
};

// The scanners for "SS", "SC" and "SL": the identifiers of the first family
// that has any. The SecuGen library is asked last; when it cannot make its
// sensor object, nothing is known and `secuGenFailed` says so.
struct ScannerAnswer {
  std::vector<std::string> ids;
  bool secuGenFailed = false;
};

class DialogFactory {
 public:
  virtual ~DialogFactory() = default;
  // Each runs its dialog modally and returns when it has closed.
  virtual void RunVerify(const std::string& id, bool single, const ReplyRoute& route) = 0;
  // `state.cancelTarget` names an unattended dialog's window while it is open.
  virtual void RunEnroll(char action, const std::string& id, const EnrollOptions& options,
                         const ReplyRoute& route) = 0;
  virtual void RunScan(const ScanRequest& request, const ReplyRoute& route) = 0;
  // Ends the frame's active identification (frame request 9); true when it stopped.
  virtual bool StopActiveIdentification() { return false; }
  // The scanner identifiers for "SS", "SC" and "SL"; empty: none found.
  virtual ScannerAnswer Scanners() { return {}; }
  // The start-up count of the scanners.
  virtual StartupScanners DetectScanners() { return {}; }
};

class UnavailableDialogs : public DialogFactory {
 public:
  explicit UnavailableDialogs(const ReplyChannel& replies) : replies_(replies) {}
  void RunVerify(const std::string&, bool, const ReplyRoute& route) override;
  void RunEnroll(char, const std::string&, const EnrollOptions&, const ReplyRoute& route) override;
  void RunScan(const ScanRequest&, const ReplyRoute& route) override;

 private:
  const ReplyChannel& replies_;
};

}  // namespace palvex
