/*
 * Builds the fingerprint enrolment and verification windows and the views that drive them.
 * FingerWindow lays out a status label, two hands of five checkable finger buttons, two capture
 * boxes, a hidden progress bar and an OK/Cancel row; every click reaches the presenter through
 * DialogWindow::Press. FingerBoxesView wraps one such window for either view type. Opened attaches
 * and presents it, the presenter's later calls set text, progress, highlights and captures, and
 * Closed dismisses it. After Hide, the same calls also go to an unattended_ object built from the
 * window's control ids. EnrollWindowView adds title, OK text, a beep and a searching popup.
 */
#include "finger_window.h"

#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPoint>
#include <QProgressBar>
#include <QPushButton>
#include <QRect>
#include <QVBoxLayout>

#include "clientparts/preview_image.h"
#include "desktop/client_views.h"
#include "desktop/gif_animation_widget.h"
#include "desktop/gif_resources.h"

namespace desktop {
namespace {

constexpr uint32_t kFirstFinger = 1024;  // 1024..1028 left little..thumb, 1029..1033 right little..thumb
constexpr uint32_t kLeftHand = 1022, kRightHand = 1023, kFrame = 1045;
// Indexed by finger number, 0 thumb to 4 little, the same numbering FingerControl takes.
constexpr const char* kFingerNames[] = {"Thumb", "Index", "Middle", "Ring", "Little"};

// The control of finger `number` (0 thumb .. 4 little) of a hand.
uint32_t FingerControl(bool left, int number) { return (left ? 1028u : 1033u) - static_cast<uint32_t>(number); }

}  // namespace

// A click presses the box's own id; textId only names the hint label inside it.
CaptureBox::CaptureBox(DialogWindow* window, uint32_t id, uint32_t textId) : QFrame(window), window_(window), id_(id) {
  setObjectName(ControlName(id));
  setFrameStyle(QFrame::Box | QFrame::Plain);
  setFixedSize(100, 110);
  setCursor(Qt::PointingHandCursor);
  setStyleSheet("CaptureBox { background: white; }");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  hint_ = new QLabel("Click here to capture fingerprint", this);
  hint_->setObjectName(ControlName(textId));
  hint_->setWordWrap(true);
  hint_->setAlignment(Qt::AlignCenter);
  image_ = new QLabel(this);
  image_->setAlignment(Qt::AlignCenter);
  image_->hide();
  layout->addWidget(hint_);
  layout->addWidget(image_);
}

// Once an image arrives the hint label is hidden, and nothing here shows it again.
void CaptureBox::ShowImage(const QImage& image) {
  hint_->hide();
  image_->setPixmap(QPixmap::fromImage(image));
  image_->show();
}

void CaptureBox::mouseReleaseEvent(QMouseEvent* event) {
  // A press counts only for a left-button release inside the box while it is enabled. Releasing
  // after dragging off the box sends nothing, and EnableCapture(false) blocks clicks.
  if (event->button() == Qt::LeftButton && isEnabled() && rect().contains(event->position().toPoint()))
    window_->Press(id_);
  QFrame::mouseReleaseEvent(event);
}

// The layout is copied into the public member, which Hide later reads for the control ids.
FingerWindow::FingerWindow(const FingerWindowLayout& layout) : DialogWindow(layout.cancel), layout(layout) {
  setWindowTitle(layout.title);
  auto* outer = new QVBoxLayout(this);
  status = Label(this, kStatus, QString());  // the presenter says what to do
  status->setWordWrap(true);
  status->setMinimumHeight(44);
  outer->addWidget(status);

  auto* hands = new QHBoxLayout;
  for (bool left : {true, false}) {
    auto* hand = new QGroupBox(left ? "Left hand" : "Right hand", this);
    hand->setObjectName(ControlName(left ? kLeftHand : kRightHand));
    auto* row = new QHBoxLayout(hand);
    row->setSpacing(2);
    // Left hand shown little finger to thumb, right hand thumb to little finger.
    for (int i = 0; i < 5; ++i) {
      // Left hand, i = 0 gives number 4 (little), control 1028 - 4 = 1024; right hand, i = 0 gives
      // the thumb, control 1033.
      const int number = left ? 4 - i : i;
      const uint32_t id = FingerControl(left, number);
      auto* finger = new QPushButton(kFingerNames[number], hand);
      finger->setObjectName(ControlName(id));
      finger->setCheckable(true);
      finger->setAutoDefault(false);
      finger->setFocusPolicy(Qt::NoFocus);
      finger->setMinimumWidth(44);
      finger->setStyleSheet("QPushButton:checked { background: #3a8f3a; color: white; font-weight: bold; }");
      if (layout.fingersClickable) {
        // Qt toggles a checkable button before clicked fires, so the lambda toggles it back; the
        // check changes only through HighlightFingers.
        connect(finger, &QPushButton::clicked, this, [this, finger, id] {
          finger->setChecked(!finger->isChecked());  // the presenter decides what is highlighted
          Press(id);
        });
      } else {
        // Mouse events pass through these buttons, so they only display highlights.
        finger->setAttribute(Qt::WA_TransparentForMouseEvents);
      }
      // id - 1024 gives slots 0..9, left little first; the right thumb is 1033 - 1024 = 9.
      fingers[id - kFirstFinger] = finger;
      row->addWidget(finger);
    }
    hands->addWidget(hand);
    // Kept so SingleFingerLayout can hide the right hand.
    if (!left) rightHand = hand;
  }
  outer->addLayout(hands);

  auto* frame = new QGroupBox(this);
  frame->setObjectName(ControlName(kFrame));
  auto* boxes = new QHBoxLayout(frame);
  leftBox = new CaptureBox(this, layout.leftBox, layout.leftBoxText);
  rightBox = new CaptureBox(this, layout.rightBox, layout.rightBoxText);
  // Each box centred in its half; alone (one finger), centred in the frame.
  boxes->addWidget(leftBox, 0, Qt::AlignCenter);
  boxes->addWidget(rightBox, 0, Qt::AlignCenter);
  outer->addWidget(frame);

  progress = ProgressBar(this, kProgress);
  // Stays hidden until the presenter calls ShowProgress(true).
  progress->hide();
  outer->addWidget(progress);

  ok = AddButton(layout.okText, layout.ok);
  cancel = AddButton(layout.cancelText, layout.cancel);
  outer->addLayout(ButtonRow({ok, cancel}));
}

void FingerWindow::SingleFingerLayout() {
  // With the right box hidden, the left box sits alone and centred in the frame, and adjustSize
  // shrinks the window to fit.
  rightHand->hide();
  rightBox->hide();
  adjustSize();
}

// A hand whose value is outside 0..4 has all its fingers unchecked, since no number matches;
// Highlight(1, -1) checks only the left index finger, control 1027.
void FingerWindow::Highlight(int left, int right) {
  for (bool isLeft : {true, false}) {
    const int chosen = isLeft ? left : right;
    for (int number = 0; number < 5; ++number)
      fingers[FingerControl(isLeft, number) - kFirstFinger]->setChecked(number == chosen);
  }
}

template <typename View>
FingerBoxesView<View>::FingerBoxesView(std::unique_ptr<FingerWindow> window) : window_(std::move(window)) {}
template <typename View>
FingerBoxesView<View>::~FingerBoxesView() = default;
template <typename View>
QDialog* FingerBoxesView<View>::Window() const {
  return window_.get();
}
template <typename View>
void FingerBoxesView<View>::Opened(plat::Hwnd dialog) {
  window_->Attach(dialog);
  // Attach comes before PresentSoon, so clicks on the shown window reach the presenter.
  window_->PresentSoon();
}
template <typename View>
void FingerBoxesView<View>::Hide() {
  // Dialog() is the handle Opened attached, so the unattended object posts to the same presenter
  // window while this one stays out of sight.
  window_->KeepHidden();
  const FingerWindowLayout& l = window_->layout;
  unattended_.emplace(l.leftBox, l.rightBox, l.ok, l.cancel);
  unattended_->Attach(window_->Dialog());
}
template <typename View>
void FingerBoxesView<View>::SingleFingerLayout() {
  // single_ goes with every later Captured call to the unattended object.
  single_ = true;
  window_->SingleFingerLayout();
}
template <typename View>
void FingerBoxesView<View>::SetStatus(const std::string& text) {
  window_->status->setText(Text(text));
  if (unattended_) unattended_->Status(text);
}
template <typename View>
void FingerBoxesView<View>::ShowProgress(bool shown) {
  window_->progress->setVisible(shown);
}
template <typename View>
void FingerBoxesView<View>::SetProgress(int position) {
  // Clamped to the bar's 0..100 range: 150 shows as 100 and -5 as 0.
  window_->progress->setValue(std::clamp(position, 0, 100));
}
template <typename View>
void FingerBoxesView<View>::EnableCapture(bool enabled) {
  window_->leftBox->setEnabled(enabled);
  window_->rightBox->setEnabled(enabled);
  if (unattended_) unattended_->CapturesOpen(enabled);
}
template <typename View>
void FingerBoxesView<View>::HighlightFingers(int left, int right) {
  window_->Highlight(left, right);
}
// The zoom factor comes from the capture's width. A null preview image still hides the box's hint
// and leaves an empty pixmap.
template <typename View>
void FingerBoxesView<View>::ShowCapture(bool left, const palvex::CapturedImage& image) {
  (left ? window_->leftBox : window_->rightBox)
      ->ShowImage(PreviewImage(image.pixels.data(), image.width, image.height,
                               clientparts::DialogPreviewFactor(image.width)));
  if (unattended_) unattended_->Captured(left, single_);
}
template <typename View>
void FingerBoxesView<View>::Closed() {
  // After Dismiss the window stays hidden, and close events pass without asking the presenter;
  // only Reopen undoes this.
  window_->Dismiss();
}

// The template's members are defined only here, so these two view types are the ones it can be
// used with.
template class FingerBoxesView<palvex::EnrollView>;
template class FingerBoxesView<palvex::VerifyView>;

EnrollWindowView::EnrollWindowView()
    : FingerBoxesView(std::make_unique<FingerWindow>(FingerWindowLayout{
          "Fingerprint Enrollment", palvex::kEnrollLeftBox, palvex::kEnrollRightBox, 1008, 1009, palvex::kEnrollOk,
          palvex::kEnrollCancel, "OK", "Cancel", true})) {}

void EnrollWindowView::SetTitle(const std::string& title) { window_->setWindowTitle(Text(title)); }
void EnrollWindowView::SetOkText(const std::string& text) { window_->ok->setText(Text(text)); }
void EnrollWindowView::EnableOk(bool enabled) { window_->ok->setEnabled(enabled); }
void EnrollWindowView::Beep() { QApplication::beep(); }

// The searching animation plays from its opening; closing stops and unloads it.
void EnrollWindowView::ShowSearching(bool shown) {
  if (!shown) {
    if (searching_) {
      searching_->hide();
      searchingAnimation_->Unload();
    }
    return;
  }
  // Built once as a frameless, dialog-flagged child of the enrolment window, so it floats above
  // that window and is destroyed with it; later calls reuse it.
  if (!searching_) {
    searching_ = new QWidget(window_.get(), Qt::Dialog | Qt::FramelessWindowHint);
    searching_->setObjectName("138");
    auto* layout = new QVBoxLayout(searching_);
    searchingAnimation_ = new GifAnimationWidget(searching_);
    searchingAnimation_->setObjectName("1210");
    auto* text = new QLabel(QStringLiteral("Searching...... "), searching_);
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(searchingAnimation_, 0, Qt::AlignCenter);
    layout->addWidget(text);
  }
  // The animation plays only if its resource loads; the popup is shown either way.
  if (searchingAnimation_->LoadResource(kSearchingAnimation)) searchingAnimation_->Play();
  searching_->adjustSize();
  // Centred over the enrolment dialog.
  const QRect over = window_->frameGeometry();
  // A 200 by 100 popup over a frame centred at (600, 400) moves to (500, 350).
  searching_->move(over.center() - QPoint(searching_->width() / 2, searching_->height() / 2));
  searching_->show();
  searching_->raise();
}

// The ampersands in the button texts give Alt shortcuts on V and C.
VerifyWindowView::VerifyWindowView()
    : FingerBoxesView(std::make_unique<FingerWindow>(FingerWindowLayout{
          "Verify Fingerprints", palvex::kLeftCaptureBox, palvex::kRightCaptureBox, 1010, 1011,
          palvex::kVerifyButton, palvex::kCancelButton, "&Verify", "&Cancel", false})) {}

void VerifyWindowView::EnableVerify(bool enabled) { window_->ok->setEnabled(enabled); }

}  // namespace desktop
