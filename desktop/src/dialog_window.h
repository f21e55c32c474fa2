// The Qt window of a presenter's dialog: its controls carry their resource
// ids as object names, and every button, key and close goes to the
// presenter's window as the message a dialog of the system would get.
#pragma once

#include <QDialog>
#include <QImage>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "clientparts/preview_image.h"
#include "plat/window.h"

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace desktop {

// Resource ids of controls several dialogs have.
inline constexpr uint32_t kCancel = 2, kProgress = 1003, kStatus = 1084;

// System text (8-bit) as Qt text.
QString Text(const std::string& text);

// A control's object name: its resource id.
QString ControlName(uint32_t id);

// An 8-bit grey capture scaled by `factor` with the dialogs' zoom (box means
// when shrinking, interpolation when enlarging); a null image when there is none.
QImage PreviewImage(const uint8_t* grey, int width, int height, double factor);

// A 32-bit picture of the client's image helpers as a Qt image; a null image when it has none.
QImage BitmapImage(const clientparts::ImageBitmap& bitmap);

// Controls named by their ids: a progress bar of 0..100 without text, a label.
QProgressBar* ProgressBar(QWidget* parent, uint32_t id, Qt::Orientation orientation = Qt::Horizontal);
QLabel* Label(QWidget* parent, uint32_t id, const QString& text);

class DialogWindow : public QDialog {
 public:
  // `cancelId`: the command Escape sends (0: none).
  DialogWindow(uint32_t cancelId);

  void Attach(plat::Hwnd dialog) { dialog_ = dialog; }
  plat::Hwnd Dialog() const { return dialog_; }
  // Posts WM_COMMAND with `id` to the presenter's window.
  void Press(uint32_t id) const;
  // A push button that presses `id` when clicked.
  QPushButton* AddButton(const QString& text, uint32_t id);
  // The row of buttons at the dialog's foot, right-aligned.
  QHBoxLayout* ButtonRow(std::initializer_list<QPushButton*> buttons);
  // Shows the window on top once the presenter's opening is through, unless
  // the presenter hid it meanwhile.
  void PresentSoon();
  void Present();
  // Keeps the window out of sight for the whole dialog.
  void KeepHidden();
  // Moves the window on its screen: 0 centred, 1 top-left, 2 bottom-left,
  // 3 bottom-right, 4 top-right, 30 pixels from the edges; a shown window is
  // brought forward. Other values leave it where it is. The place is kept
  // when the window's size changes.
  void PlaceOnScreen(int position);
  // Hides the window for good (the presenter closed the dialog).
  void Dismiss();
  // Undoes Dismiss and KeepHidden for a presenter that runs the dialog again.
  void Reopen();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void reject() override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void MoveToPlace();
  int placed_ = -1;  // the screen place kept, -1: none
  uint32_t cancelId_;
  plat::Hwnd dialog_ = 0;
  bool dismissed_ = false;
  bool hidden_ = false;
};

}  // namespace desktop
