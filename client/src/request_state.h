// ClientRequestState: what the dispatcher, the frame and the dialogs share
// between requests. GUI thread only, except the messages-off flag, which server
// threads read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "plat/window.h"

namespace palvex {

// Where the answers to one request go: the requester's window (0: broadcast,
// -1: a second start, routed by [App Interface] InterfaceMechanism) and the
// broadcast reply message. Each operation keeps its own copy.
struct ReplyRoute {
  int32_t window = 0;
  uint32_t broadcastMessage = 0;
};

struct ClientRequestState {
  int32_t replyWindow = 0;          // the latest accepted request's reply window
  int32_t savedReplyWindow = 0;     // of a suspended active identification
  int savedPosition = 0;
  uint32_t replyBroadcastMessage = 0;
  plat::Hwnd captureWindow = 0;     // the open scan dialog
  plat::Hwnd cancelTarget = 0;      // the unattended enrolment dialog
  bool suspended = false;
  bool unattended = false;
  std::atomic<bool> messagesOff{false};
  bool serviceMode = false;
  std::string resultFile;
  bool cancelSeen = false;
  std::string runningCode;          // the request the open operation serves (busy guard)

  ReplyRoute Route() const { return {replyWindow, replyBroadcastMessage}; }
};

// Requests to the main frame. A posted request keeps the reply route of the
// request it serves, so that requests dispatched before the frame gets to it
// cannot redirect its answer.
class FrameRequests {
 public:
  virtual ~FrameRequests() = default;
  virtual plat::Hwnd Window() const = 0;
  // Handled after the current message, answered to `route`.
  virtual void PostFrameRequest(int code, plat::LParam argument, const ReplyRoute& route) = 0;
  // Handled before the call returns.
  virtual void SendFrameRequest(int code, plat::LParam argument) = 0;
};

// Suspends a running active identification ("IS") before another operation
// needs the scanner: frame request 9, sent so that it is complete on return.
// Resuming posts frame request 1 with the identification's reply window and position.
void SuspendActiveIdentification(ClientRequestState& state, FrameRequests* frame, bool suspend);

}  // namespace palvex
