/*
 * Builds the Qt side of a presenter's dialogs. Helper functions turn system text and grey captures
 * into Qt strings and images, and create controls named by their resource ids. DialogWindow
 * forwards button clicks, Escape and close requests to the presenter's window as posted messages.
 * Attach must give it the presenter's handle first; until then every press is dropped. PresentSoon
 * shows the window on a zero-delay timer unless KeepHidden or Dismiss set their flag first, Reopen
 * clears both flags, and PlaceOnScreen stores a place that every later resize applies again.
 */
#include "dialog_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <vector>

#include "clientparts/preview_image.h"

namespace desktop {
namespace {

constexpr uint32_t kWmCommand = 0x0111;

}  // namespace

// Latin-1 maps each byte to exactly one character, so no byte of the system text is dropped or
// merged, and passing the size keeps embedded zero bytes.
QString Text(const std::string& text) { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }

QString ControlName(uint32_t id) { return QString::number(id); }

QImage PreviewImage(const uint8_t* grey, int width, int height, double factor) {
  clientparts::ImageBitmap bitmap;
  // A null pointer, or grey data the bitmap rejects, gives a null image, as does a failed zoom
  // below.
  if (!grey || !bitmap.AssignGrey(grey, width, height)) return {};
  const clientparts::ZoomProcess zoom(factor);
  const clientparts::ImageProcess* chain[] = {&zoom};
  // The chain holds only the zoom, and its result is read back from the same bitmap.
  if (!bitmap.ApplyProcesses(chain)) return {};
  return BitmapImage(bitmap);
}

QImage BitmapImage(const clientparts::ImageBitmap& bitmap) {
  if (!bitmap.HasImage()) return {};
  // The pixels are blue, green, red, 0: Qt's 32-bit RGB in memory order.
  QImage image(bitmap.Width(), bitmap.Height(), QImage::Format_RGB32);
  const std::vector<uint8_t>& pixels = bitmap.Pixels();
  for (int y = 0; y < bitmap.Height(); ++y)
    std::copy_n(pixels.data() + static_cast<size_t>(y) * bitmap.Width() * 4, bitmap.Width() * 4, image.scanLine(y));
  return image;
}

QProgressBar* ProgressBar(QWidget* parent, uint32_t id, Qt::Orientation orientation) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(ControlName(id));
  bar->setOrientation(orientation);
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);
  return bar;
}

QLabel* Label(QWidget* parent, uint32_t id, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(ControlName(id));
  return label;
}

QHBoxLayout* DialogWindow::ButtonRow(std::initializer_list<QPushButton*> buttons) {
  auto* row = new QHBoxLayout;
  // The row has no parent; the caller adds it to the dialog's layout, which then owns it.
  row->addStretch();
  for (QPushButton* b : buttons) row->addWidget(b);
  return row;
}

DialogWindow::DialogWindow(uint32_t cancelId) : cancelId_(cancelId) {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
}

void DialogWindow::Press(uint32_t id) const {
  // Before Attach, dialog_ is 0, so clicks and Escape do nothing.
  if (dialog_) plat::PostMessage(dialog_, kWmCommand, id, 0);
}

QPushButton* DialogWindow::AddButton(const QString& text, uint32_t id) {
  auto* button = new QPushButton(text, this);
  button->setObjectName(ControlName(id));
  button->setAutoDefault(false);  // Enter presses nothing, as in the system's dialogs
  // Each button's lambda holds its own id by value, so it always sends that id.
  connect(button, &QPushButton::clicked, this, [this, id] { Press(id); });
  return button;
}

void DialogWindow::PresentSoon() {
  // A zero-delay shot runs only once control is back in the event loop, so a KeepHidden or Dismiss
  // made before then still keeps the window out of sight. The timer is bound to this window and
  // does not fire if the window is destroyed first.
  QTimer::singleShot(0, this, [this] { Present(); });
}

void DialogWindow::KeepHidden() {
  hidden_ = true;
  hide();
}

void DialogWindow::PlaceOnScreen(int position) {
  // Only 0 to 4 index the places array in MoveToPlace; any other value returns before placed_
  // changes.
  if (position < 0 || position > 4) return;
  placed_ = position;
  // The size is settled first, so the corner positions use the final frame size.
  adjustSize();
  MoveToPlace();
  if (isVisible()) {
    raise();
    activateWindow();
  }
}

void DialogWindow::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // placed_ stays -1 until PlaceOnScreen accepts a position, so an unplaced window is not moved.
  if (placed_ >= 0) MoveToPlace();
}

void DialogWindow::MoveToPlace() {
  constexpr int kMargin = 30;
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->geometry();
  const QSize size = frameGeometry().size();
  // QRect::right() is left plus width minus 1, hence the +1. On a 1920-wide screen starting at 0,
  // a 400-wide frame gets right = 1920 - 30 - 400 = 1490, leaving 30 pixels free at the right
  // edge.
  const int left = area.left() + kMargin, right = area.right() + 1 - kMargin - size.width();
  const int top = area.top() + kMargin, bottom = area.bottom() + 1 - kMargin - size.height();
  // The order must match PlaceOnScreen's numbers: 0 centre, then top-left, bottom-left,
  // bottom-right, top-right.
  const QPoint places[] = {{area.left() + (area.width() - size.width()) / 2,
                            area.top() + (area.height() - size.height()) / 2},
                           {left, top},
                           {left, bottom},
                           {right, bottom},
                           {right, top}};
  move(places[placed_]);
}

void DialogWindow::Present() {
  // A late PresentSoon timer never shows a dismissed or hidden window.
  if (dismissed_ || hidden_) return;
  show();
  raise();
  activateWindow();
}

void DialogWindow::Dismiss() {
  dismissed_ = true;
  hide();
}

void DialogWindow::Reopen() {
  dismissed_ = false;
  hidden_ = false;
}

void DialogWindow::closeEvent(QCloseEvent* event) {
  // The presenter decides whether the dialog closes while its window is
  // there. Once it has gone (its run ended, and the view's own close is still
  // on its way), nobody holds the dialog open: a host's quit is not refused.
  if (!dismissed_ && dialog_ && plat::IsWindow(dialog_)) {
    // The window stays open. The presenter gets WM_CLOSE and decides, and its closing later
    // reaches Dismiss, which hides the window.
    event->ignore();
    plat::PostMessage(dialog_, plat::WM_CLOSE, 0, 0);
    return;
  }
  event->accept();
}

void DialogWindow::keyPressEvent(QKeyEvent* event) {
  // Enter and Return never reach QDialog, so they cannot accept the dialog or click a default
  // button.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return;
  QDialog::keyPressEvent(event);
}

void DialogWindow::reject() {
  // Escape would otherwise close the dialog. Here it only presses the cancel command, and with
  // cancelId 0 the window simply stays.
  if (cancelId_) Press(cancelId_);
}

}  // namespace desktop
