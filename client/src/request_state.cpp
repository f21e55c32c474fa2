/*
 * Suspending acts only on a running "IS": it sends frame request 9 and destroys the scan window.
 * Resuming restores the saved reply window and posts request 1 with the saved position.
 */
#include "request_state.h"

#include "client_messages.h"

namespace palvex {

void SuspendActiveIdentification(ClientRequestState& state, FrameRequests* frame, bool suspend) {
  if (suspend) {
    if (state.runningCode != "IS") return;
    state.runningCode.clear();
    if (frame) frame->SendFrameRequest(9, 0);
    if (state.captureWindow) plat::DestroyWindow(state.captureWindow);
    state.captureWindow = 0;
    state.suspended = true;
    return;
  }
  if (!state.suspended) return;
  state.replyWindow = state.savedReplyWindow;
  if (frame) frame->PostFrameRequest(1, state.savedPosition, {state.savedReplyWindow, state.replyBroadcastMessage});
  state.suspended = false;
}

}  // namespace palvex
