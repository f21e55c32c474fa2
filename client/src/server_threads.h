// The identification-server exchanges of the dialogs: one exchange record and
// one worker thread per dialog kind (enrolment, verify, scan, maintenance).
//
// The dialog fills its record and starts the thread; the thread clears the
// previous reply, runs the exchange over the route client.ini [Harbeck]
// Request_Handler names, stores the reply and posts WM_SERVER_RESULT to the
// dialog. A failure is answered by the thread itself (a box while boxes are
// on, which the exchange waits for; then SendControlError with 101-105) and
// marked in the error flag, so the dialog sends no second answer; a time-out
// leaves the reply "-411". The scan exchange's unreachable block and failed
// socket send no error code. A server on this machine that does not answer
// in time is told as a failure but not marked: its reply "-411" is the
// dialog's to answer too. A block another user held too long is no failure
// of the thread: the reply "-411" is the dialog's to answer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ini_file.h"
#include "plat/window.h"
#include "replies.h"
#include "request_state.h"
#include "serverlink/exchange.h"
#include "serverlink/link_parameters.h"
#include "serverlink/local_route.h"

namespace palvex {

enum class ServerKind { Enroll, Verify, Scan, Maintenance };
inline constexpr size_t kServerKinds = 4;

inline constexpr size_t kMaxRequestText = 303;  // the record's 304-byte request text
inline constexpr size_t kMaxReplyText = 199;    // the record's 200-byte reply text
inline constexpr size_t kMaxTemplateBytes = 1024;

// The verify dialog's box when the server on this machine does not answer in
// time (the error sent is the other dialogs' 104 text all the same).
inline constexpr char kVerifyLocalTimeoutBox[] = "Timeout waiting for server";

struct ServerExchange {
  std::string request;
  std::string reply;
  std::vector<uint8_t> left, right;  // the scan dialog's capture goes in `left`
  std::atomic<bool> running{false};
  std::atomic<int> error{0};
  bool skipTemplates = false;        // enrolment and verify: the request frame alone
  std::string route;                 // [Harbeck] Request_Handler as read by the dialog
  std::string scanAction;            // scan: "V" verifies, anything else identifies
  std::string location;              // scan identification: the location id
};

class ServerLink {
 public:
  // Creates the LOCAL route's objects for every kind (start-up).
  ServerLink(const CIniFile& ini, const ReplyChannel& replies, const std::atomic<bool>& messagesOff,
             serverlink::LinkParameters params = serverlink::LinkParameters::Client());
  ~ServerLink();  // waits for running exchanges
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  ServerExchange& Record(ServerKind kind) { return records_[Index(kind)]; }

  // Starts the kind's thread for the dialog window; errors go to `route`. False
  // when an exchange of this kind is still under way.
  bool Start(ServerKind kind, plat::Hwnd dialog, const ReplyRoute& route);
  // True while the kind's thread has not finished.
  bool Busy(ServerKind kind) const;
  // The dialog that started the running exchange has gone: its end is neither
  // reported nor posted. The next Start waits for it to finish.
  void Abandon(ServerKind kind);
  // How many exchanges have not finished.
  int Unfinished() const;

  // The thread bodies.
  void EnrollServerThread(plat::Hwnd dialog, ReplyRoute route) { Run(ServerKind::Enroll, dialog, route); }
  void VerifyServerThread(plat::Hwnd dialog, ReplyRoute route) { Run(ServerKind::Verify, dialog, route); }
  void ScanServerThread(plat::Hwnd dialog, ReplyRoute route) { Run(ServerKind::Scan, dialog, route); }
  void MaintenanceServerThread(plat::Hwnd dialog, ReplyRoute route) { Run(ServerKind::Maintenance, dialog, route); }

 private:
  static size_t Index(ServerKind kind) { return static_cast<size_t>(kind); }
  void Run(ServerKind kind, plat::Hwnd dialog, ReplyRoute route);
  serverlink::ExchangeResult Exchange(ServerKind kind, ServerExchange& record, serverlink::Route route);
  void ReportFailure(ServerKind kind, serverlink::Route via, serverlink::LinkFailure failure, const ReplyRoute& route);

  const CIniFile& ini_;
  const ReplyChannel& replies_;
  const std::atomic<bool>& messagesOff_;
  serverlink::LinkParameters params_;
  std::array<ServerExchange, kServerKinds> records_;
  std::array<std::unique_ptr<serverlink::LocalRoute>, kServerKinds> local_;
  std::array<std::thread, kServerKinds> threads_;
  std::array<std::atomic<bool>, kServerKinds> finished_{};
  std::array<std::atomic<bool>, kServerKinds> abandoned_{};
};

// The enrolment's two empty confirmation frames go first over TCP when the
// server keeps the images elsewhere: [Server] FINGER_IMAGE_LOCATION is exactly
// "274813", IP is not exactly "localhost", and the request carries templates.
bool ConfirmationFramesWanted(std::string_view ip, std::string_view fingerImageLocation, bool skipTemplates);

// The client error code a server failure is answered with.
int FailureCode(serverlink::LinkFailure failure);

}  // namespace palvex
