#include "dialog_support.h"

namespace palvex {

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
  if (!single && !otherCaptured)
    return left ? "Left finger scanned successfully.\nPlease click the right box to scan right finger."
                : "Right finger scanned successfully.\nPlease click the left box to scan left finger.";
  std::string text = single ? "Finger scanned successfully.\n" : "Both fingers scanned successfully.\n";
  text.append("Please click the ").append(button).append(" button to complete ").append(completes).append(".");
  return text;
}

}  // namespace palvex
