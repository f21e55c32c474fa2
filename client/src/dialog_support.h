// What the client's modal dialogs share: ending the dialog's loop exactly
// once, and the server answers that every dialog reports the same way.
#pragma once

#include <cstdint>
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

}  // namespace palvex
