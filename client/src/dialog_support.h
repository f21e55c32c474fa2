// What the client's modal dialogs share: ending the dialog's loop exactly
// once, and the server answers that every dialog reports the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client_messages.h"
#include "plat/window.h"

namespace palvex {

// The end of a modal dialog: the first End wins, also when it comes before
// the loop runs (a dialog that closes while it opens).
class ModalEnd {
 public:
  // Runs the loop unless the dialog has already ended; the dialog's result.
  int Run() { return ended_ ? result_ : loop_.Run(); }
  // False when the dialog had already ended.
  bool End(int result) {
    if (ended_) return false;
    ended_ = true;
    result_ = result;
    if (loop_.Running()) loop_.End(result);
    return true;
  }
  bool Ended() const { return ended_; }
  void Reset() { ended_ = false; }

 private:
  plat::ModalLoop loop_;
  bool ended_ = false;
  int result_ = 0;
};

// A failure answer of the server: its box (while boxes are on), the error sent
// to the requester and, for the verify dialog, one more message with a text.
struct FailureAnswer {
  const char* reply;
  const char* box;
  int error;
  uint32_t extraMessage;
  const char* extraText;
};

inline constexpr FailureAnswer kFailureAnswers[] = {
    {"-1", "No record found for this person", CLIENT_E_NORECORD, 0, nullptr},
    {"-411", "Server did not respond. Please contact administrator", CLIENT_E_SERVERTIMEOUT,
     WM_CLIENT_SERVERTIMEOUT, "101"},
    {"-0", "Database is unavailable. Please contact your system administrator", CLIENT_E_DATABASE,
     WM_CLIENT_DBUNAVAILABLE, "102"},
};

// The failure answer `reply` is, or null.
inline const FailureAnswer* FindFailureAnswer(std::string_view reply) {
  for (const FailureAnswer& a : kFailureAnswers)
    if (reply == a.reply) return &a;
  return nullptr;
}

// The instruction after a finger capture failed or was cancelled: one box, or
// the box of the hand that failed when the other hand is already captured.
std::string CaptureFailedText(bool single, bool left, bool otherCaptured);

// The instruction after a finger was captured; `button` and `completes` name
// what the OK button does ("Verify", "verification").
std::string CaptureDoneText(bool single, bool left, bool otherCaptured, std::string_view button,
                            std::string_view completes);

// True when `route`, client.ini's [Harbeck] Request_Handler, names a route to
// the server ("SERVER" or "LOCAL"); otherwise the client's log says which
// value `dialog` cannot use.
bool NamesRouteToServer(std::string_view dialog, std::string_view route);

// Presses a headless dialog's buttons the way a person would: the first
// capture box once captures are open, the second (two fingers) after the
// first capture, then OK; Cancel after a capture that failed.
class HeadlessButtons {
 public:
  HeadlessButtons(uint32_t leftBox, uint32_t rightBox, uint32_t ok, uint32_t cancel)
      : left_(leftBox), right_(rightBox), ok_(ok), cancel_(cancel) {}
  void Attach(plat::Hwnd dialog) { dialog_ = dialog; }
  void CapturesOpen(bool open) {
    if (!open || started_) return;
    started_ = true;
    Press(left_);
  }
  void Captured(bool left, bool single) { Press(left && !single ? right_ : ok_); }
  void Status(std::string_view text) {
    if (text.find("scanning failed or cancelled") != std::string_view::npos || text == "Error Occurred.")
      Press(cancel_);
  }

 private:
  void Press(uint32_t id) {
    if (dialog_) plat::PostMessage(dialog_, WM_COMMAND, id, 0);
  }
  uint32_t left_, right_, ok_, cancel_;
  plat::Hwnd dialog_ = 0;
  bool started_ = false;
};

}  // namespace palvex
