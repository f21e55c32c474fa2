// What the enrolment and verify dialogs show in common: one or two capture
// boxes (left and right hand) with the registered or selected fingers, an
// instruction, a progress bar. Recording and headless forms for tests and
// runs without a desktop.
#pragma once

#include <string>
#include <vector>

#include "dialog_support.h"
#include "plat/window.h"
#include "scanner_families.h"

namespace palvex {

class FingerBoxView {
 public:
  virtual ~FingerBoxView() = default;
  // The dialog's window, where its buttons' WM_COMMAND messages go.
  virtual void Opened(plat::Hwnd /*dialog*/) {}
  // An unattended dialog stays out of sight.
  virtual void Hide() {}
  virtual void SingleFingerLayout() = 0;
  virtual void SetStatus(const std::string& text) = 0;
  virtual void ShowProgress(bool shown) = 0;
  virtual void SetProgress(int position) = 0;
  virtual void EnableCapture(bool enabled) = 0;
  // Finger numbers 0 (thumb) to 4 (little); -1 highlights none on that hand.
  virtual void HighlightFingers(int left, int right) = 0;
  virtual void ShowCapture(bool left, const CapturedImage& image) = 0;
  virtual void Closed() = 0;
};

// Keeps what a dialog showed through `View` (a FingerBoxView).
template <typename View>
class RecordingFingerBoxes : public View {
 public:
  void SingleFingerLayout() override { single = true; }
  void SetStatus(const std::string& text) override {
    status = text;
    events.push_back("status " + text);
  }
  void ShowProgress(bool shown) override { progressShown = shown; }
  void SetProgress(int position) override { progress = position; }
  void EnableCapture(bool enabled) override { captureEnabled = enabled; }
  void HighlightFingers(int l, int r) override {
    left = l;
    right = r;
    events.push_back("fingers " + std::to_string(l) + " " + std::to_string(r));
  }
  void ShowCapture(bool isLeft, const CapturedImage&) override { events.push_back(isLeft ? "left shown" : "right shown"); }
  void Closed() override {
    closed = true;
    events.push_back("closed");
  }

  bool single = false, progressShown = false, captureEnabled = false, closed = false;
  int progress = 0, left = -1, right = -1;
  std::string status;
  std::vector<std::string> events;
};

// A recording view (`Recording`) that presses the dialog's buttons itself.
template <typename Recording>
class HeadlessFingerBoxes : public Recording {
 public:
  HeadlessFingerBoxes(bool single, HeadlessButtons buttons) : single_(single), buttons_(buttons) {}
  void Opened(plat::Hwnd dialog) override { buttons_.Attach(dialog); }
  void EnableCapture(bool enabled) override {
    Recording::EnableCapture(enabled);
    buttons_.CapturesOpen(enabled);
  }
  void ShowCapture(bool left, const CapturedImage& image) override {
    Recording::ShowCapture(left, image);
    buttons_.Captured(left, single_);
  }
  void SetStatus(const std::string& text) override {
    Recording::SetStatus(text);
    Seen(text);
  }

 protected:
  // A text the dialog showed, which may call for a button.
  void Seen(const std::string& text) { buttons_.Status(text); }

 private:
  bool single_;
  HeadlessButtons buttons_;
};

}  // namespace palvex
