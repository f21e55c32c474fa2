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

}  // namespace palvex
