// The enrolment and verify dialogs' common window: the instruction, the two
// hands with their finger pictures, the capture boxes, the progress bar and
// the two buttons.
#pragma once

#include <QFrame>

#include <array>

#include "dialog_window.h"

class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace desktop {

struct FingerWindowLayout {
  const char* title;
  uint32_t leftBox, rightBox;          // capture boxes
  uint32_t leftBoxText, rightBoxText;  // their "Click here" texts
  uint32_t ok, cancel;
  const char* okText;
  const char* cancelText;
  bool fingersClickable;
};

// A capture box: a frame that presses its id when clicked, with its
// "Click here" text until a capture is shown in it.
class CaptureBox : public QFrame {
 public:
  CaptureBox(DialogWindow* window, uint32_t id, uint32_t textId);
  void ShowImage(const QImage& image);
  QLabel* Hint() const { return hint_; }
  QLabel* Image() const { return image_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  DialogWindow* window_;
  uint32_t id_;
  QLabel* hint_;
  QLabel* image_;
};

class FingerWindow : public DialogWindow {
 public:
  explicit FingerWindow(const FingerWindowLayout& layout);
  const FingerWindowLayout layout;

  void SingleFingerLayout();
  // Finger numbers 0 (thumb) .. 4 (little); -1: none on that hand.
  void Highlight(int left, int right);

  QLabel* status;
  QProgressBar* progress;
  QPushButton *ok, *cancel;
  CaptureBox *leftBox, *rightBox;
  QGroupBox* rightHand;
  std::array<QPushButton*, 10> fingers{};  // controls 1024 .. 1033
};

}  // namespace desktop
