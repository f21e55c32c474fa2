/*
 * Builds the instruction texts that the capture dialogs show after each capture, and checks the
 * configured request route before a dialog contacts the server.
 */
#include "dialog_support.h"

#include "client_log.h"
#include "serverlink/exchange.h"

namespace palvex {

bool NamesRouteToServer(std::string_view dialog, std::string_view route) {
  // Any parsed route other than Other is accepted; only an unknown value is logged, together with
  // the dialog's name and the value read.
  if (serverlink::ParseRoute(route) != serverlink::Route::Other) return true;
  ClientLog::Line(std::string(dialog) + ": client.ini [Harbeck] Request_Handler \"" + std::string(route) +
                  "\" names no route to the server (SERVER or LOCAL)");
  return false;
}

// HeadlessButtons::Status presses Cancel on "scanning failed or cancelled", so every variant keeps
// that phrase. For example, single=false, left=true and otherCaptured=true gives "Left finger
// scanning failed or cancelled.\nPlease click the left box below to scan left finger."
std::string CaptureFailedText(bool single, bool left, bool otherCaptured) {
  if (single) return "Finger scanning failed or cancelled.\nPlease click the box below to scan finger.";
  std::string text = left ? "Left" : "Right";
  text += " finger scanning failed or cancelled.\n";
  if (!otherCaptured) {
    text += "Please click the boxes below to scan fingers.";
  } else {
    const char* hand = left ? "left" : "right";
    text.append("Please click the ").append(hand).append(" box below to scan ").append(hand).append(" finger.");
  }
  return text;
}

std::string CaptureDoneText(bool single, bool left, bool otherCaptured, std::string_view button,
                            std::string_view completes) {
  // In a two-finger dialog with only this hand done, the text points to the other box and ignores
  // button and completes. Otherwise, for example single=false, otherCaptured=true, "Verify" and
  // "verification" give "Both fingers scanned successfully.\nPlease click the Verify button to
  // complete verification."
  if (!single && !otherCaptured)
    return left ? "Left finger scanned successfully.\nPlease click the right box to scan right finger."
                : "Right finger scanned successfully.\nPlease click the left box to scan left finger.";
  std::string text = single ? "Finger scanned successfully.\n" : "Both fingers scanned successfully.\n";
  text.append("Please click the ").append(button).append(" button to complete ").append(completes).append(".");
  return text;
}

}  // namespace palvex
