// Dialog 149, "Scan Fingerprint": instruction, the picture frame with the
// preview (or the swipe animation over it), the quality and swipe bars, the
// exchange progress bar and the buttons.
#include <QApplication>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "clientparts/preview_image.h"
#include "desktop/client_views.h"
#include "desktop/gif_animation_widget.h"
#include "desktop/gif_resources.h"
#include "dialog_window.h"

namespace desktop {
namespace {

// Control ids, set as object names through ControlName. kOk is the OK button's id, and kPoor,
// kGood and kGreat belong to the three quality labels.
constexpr uint32_t kOk = 1, kInstructions = 1041, kPicture = 1060,
                   kQuality = 1040, kPoor = 1046, kGood = 1047, kGreat = 1048, kSwipe = 1049, kAnimation = 1050;

}  // namespace

class ScanWindow : public DialogWindow {
 public:
  // DialogWindow is given the Cancel id, the same id the Cancel button gets below.
  ScanWindow() : DialogWindow(kCancel) {
    setWindowTitle("Scan Fingerprint");
    auto* outer = new QVBoxLayout(this);

    auto* group = new QGroupBox("Instructions", this);
    group->setObjectName(ControlName(kInstructions));
    auto* groupLayout = new QVBoxLayout(group);
    status = Label(group, kStatus, QString());  // the presenter says what to do
    status->setWordWrap(true);
    status->setMinimumHeight(44);
    groupLayout->addWidget(status);
    outer->addWidget(group);

    auto* middle = new QHBoxLayout;
    auto* pictureArea = new QWidget(this);
    // A grid with one cell lets the picture frame and the animation occupy the same place, both
    // centred in it.
    auto* stack = new QGridLayout(pictureArea);
    stack->setContentsMargins(0, 0, 0, 0);
    picture = Label(pictureArea, kPicture, QString());
    picture->setFrameStyle(QFrame::Box | QFrame::Plain);
    // The frame keeps a fixed size, so a preview of any size does not resize the dialog.
    picture->setFixedSize(141, 151);
    picture->setAlignment(Qt::AlignCenter);
    picture->setStyleSheet("background: white;");
    stack->addWidget(picture, 0, 0, Qt::AlignCenter);
    // The swipe animation lies over the picture frame, inside its border.
    animation = new GifAnimationWidget(pictureArea);
    animation->setObjectName(ControlName(kAnimation));
    animation->hide();
    stack->addWidget(animation, 0, 0, Qt::AlignCenter);
    middle->addWidget(pictureArea);

    quality = ProgressBar(this, kQuality, Qt::Vertical);
    auto* labels = new QVBoxLayout;
    great = Label(this, kGreat, "-Great");
    good = Label(this, kGood, "-Good");
    poor = Label(this, kPoor, "-Poor");
    labels->addWidget(great);
    labels->addStretch();
    labels->addWidget(good);
    labels->addStretch();
    labels->addWidget(poor);
    middle->addWidget(quality);
    middle->addLayout(labels);
    swipe = ProgressBar(this, kSwipe, Qt::Vertical);
    middle->addWidget(swipe);
    // The quality bar, its three labels and the swipe bar all start hidden. ShowQuality,
    // SetQuality, SetSwipeProgress and ShowAnimation reveal them.
    for (QWidget* w : {static_cast<QWidget*>(quality), static_cast<QWidget*>(great), static_cast<QWidget*>(good),
                       static_cast<QWidget*>(poor), static_cast<QWidget*>(swipe)})
      w->hide();
    middle->addStretch();
    outer->addLayout(middle);

    progress = ProgressBar(this, kProgress);
    progress->hide();
    outer->addWidget(progress);

    // OK starts hidden and nothing in this file shows it; EnableOk only changes whether it can be
    // pressed.
    ok = AddButton("&OK", kOk);
    ok->hide();
    cancel = AddButton("&Cancel", kCancel);
    outer->addLayout(ButtonRow({ok, cancel}));
    setMinimumWidth(300);
  }

  QLabel* status;
  QLabel* picture;
  GifAnimationWidget* animation;
  QProgressBar* quality;
  QLabel *great, *good, *poor;
  QProgressBar* swipe;
  QProgressBar* progress;
  QPushButton *ok, *cancel;
};

ScanWindowView::ScanWindowView() : window_(std::make_unique<ScanWindow>()) {}
ScanWindowView::~ScanWindowView() = default;
QDialog* ScanWindowView::Window() const { return window_.get(); }

void ScanWindowView::Opened(plat::Hwnd dialog) {
  window_->Attach(dialog);
  window_->PresentSoon();
}

void ScanWindowView::Hide() { window_->KeepHidden(); }

void ScanWindowView::SetTitle(const std::string& title) { window_->setWindowTitle(Text(title)); }
void ScanWindowView::SetStatus(const std::string& text) { window_->status->setText(Text(text)); }
void ScanWindowView::ShowProgress(bool shown) { window_->progress->setVisible(shown); }
// Unlike the quality and swipe bars, this position is passed on without clamping.
void ScanWindowView::SetProgress(int position) { window_->progress->setValue(position); }

// The quality bar belongs to the enrolment captures, the only ones rated on it.
void ScanWindowView::ShowQuality(bool shown) {
  for (QWidget* w : {static_cast<QWidget*>(window_->quality), static_cast<QWidget*>(window_->great),
                     static_cast<QWidget*>(window_->good), static_cast<QWidget*>(window_->poor)})
    w->setVisible(shown);
}

// Setting a value also reveals the quality bar and its labels, so a caller need not call
// ShowQuality first. A value of 130 is shown as 100.
void ScanWindowView::SetQuality(int position) {
  ShowQuality(true);
  window_->quality->setValue(std::clamp(position, 0, 100));
}

// Like SetQuality, this reveals its bar; a negative position shows as 0.
void ScanWindowView::SetSwipeProgress(int position) {
  window_->swipe->show();
  window_->swipe->setValue(std::clamp(position, 0, 100));
}

// The swipe animation is loaded when first shown and plays while it is shown.
void ScanWindowView::ShowAnimation(bool shown) {
  GifAnimationWidget* animation = window_->animation;
  if (!shown) {
    animation->hide();
    return;
  }
  // The GIF is loaded only when the widget does not already hold it. A failed load returns before
  // anything is shown, so the animation stays hidden and the swipe bar is not shown.
  if (animation->Resource() != kSwipeAnimation && !animation->LoadResource(kSwipeAnimation))
    return;  // the program is built with its resources: nothing to show without them
  animation->show();
  animation->Play();
  // The swipe bar appears together with the animation, but hiding the animation leaves the bar as
  // it is.
  window_->swipe->show();
}

void ScanWindowView::EnableOk(bool enabled) { window_->ok->setEnabled(enabled); }
void ScanWindowView::ShowCancel(bool shown) { window_->cancel->setVisible(shown); }
void ScanWindowView::EnableCancel(bool enabled) { window_->cancel->setEnabled(enabled); }

// The capture becomes a preview image using a factor chosen from its width, then goes into the
// picture frame. When the animation is shown, it lies over this frame.
void ScanWindowView::ShowPreview(const palvex::CapturedImage& image) {
  const QImage preview = PreviewImage(image.pixels.data(), image.width, image.height,
                                      clientparts::ScanPreviewFactor(image.width));
  window_->picture->setPixmap(QPixmap::fromImage(preview));
}

void ScanWindowView::Beep() { QApplication::beep(); }
// Raising and then activating puts the window on top and gives it focus, as far as the window
// manager allows.
void ScanWindowView::BringForward() {
  window_->raise();
  window_->activateWindow();
}
void ScanWindowView::Closed() { window_->Dismiss(); }

// kHiddenPosition means the window must stay hidden; any other value is handed to PlaceOnScreen.
void ScanWindowView::Place(int position) {
  if (position == palvex::kHiddenPosition)
    window_->KeepHidden();
  else
    window_->PlaceOnScreen(position);
}

}  // namespace desktop
