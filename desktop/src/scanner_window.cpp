// Dialog 201 of the device broker, "Scan".
#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "desktop/broker_views.h"
#include "dialog_window.h"
#include "global_class.h"
#include "messages.h"

namespace desktop {
namespace {

constexpr int kInstructions = 209;
constexpr int kFrameWidth = 135, kFrameHeight = 168;

// A fitted capture (8-bit grey or BGR) as a Qt image.
QImage ToImage(const cv::Mat& mat) {
  if (mat.empty() || mat.depth() != CV_8U) return {};
  if (mat.channels() == 1)
    return QImage(mat.data, mat.cols, mat.rows, static_cast<qsizetype>(mat.step), QImage::Format_Grayscale8).copy();
  if (mat.channels() == 3)
    return QImage(mat.data, mat.cols, mat.rows, static_cast<qsizetype>(mat.step), QImage::Format_BGR888).copy();
  return {};
}

}  // namespace

class ScannerWindow : public DialogWindow {
 public:
  ScannerWindow() : DialogWindow(devbroker::IDCANCEL) {
    setWindowTitle("Scan");
    // It stays above all other windows, as the system-modal dialog did.
    setWindowFlag(Qt::WindowStaysOnTopHint);
    // No system menu, so no close button: continuous identification ends only when it is stopped.
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* outer = new QVBoxLayout(this);
    auto* group = new QGroupBox("Instructions", this);
    group->setObjectName(ControlName(kInstructions));
    auto* groupLayout = new QVBoxLayout(group);
    prompt = Label(group, devbroker::kPrompt, QString());
    prompt->setWordWrap(true);
    groupLayout->addWidget(prompt);
    outer->addWidget(group);

    auto* middle = new QHBoxLayout;
    middle->addWidget(ProgressBar(this, devbroker::kSwipeBar, Qt::Vertical));
    picture = Label(this, devbroker::kFrame, QString());
    picture->setFixedSize(kFrameWidth, kFrameHeight);
    picture->setAlignment(Qt::AlignCenter);
    picture->setStyleSheet("background: white; border: 1px solid black;");
    middle->addWidget(picture);
    auto* quality = ProgressBar(this, devbroker::kQualityBar, Qt::Vertical);
    quality->hide();
    middle->addWidget(quality);
    auto* labels = new QVBoxLayout;
    for (auto [id, text] : {std::pair{devbroker::kGreatLabel, "- Great"}, std::pair{devbroker::kGoodLabel, "- Good"},
                            std::pair{devbroker::kPoorLabel, "- Poor"}}) {
      QLabel* label = Label(this, id, text);
      label->hide();
      label->setEnabled(false);
      labels->addWidget(label);
      labels->addStretch();
    }
    middle->addLayout(labels);
    outer->addLayout(middle);

    auto* progress = ProgressBar(this, devbroker::kProgressBar);
    progress->hide();
    outer->addWidget(progress);
    outer->addLayout(ButtonRow({AddButton("OK", devbroker::IDOK), AddButton("Cancel", devbroker::IDCANCEL)}));

    // The window keeps one size, as the dialog's fixed layout did, so that it
    // stays where it was placed: a hidden control keeps its room, and the
    // prompt has room for four lines of any text.
    prompt->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    prompt->setFixedHeight(4 * prompt->fontMetrics().lineSpacing());
    for (QWidget* control : findChildren<QWidget*>()) {
      QSizePolicy policy = control->sizePolicy();
      policy.setRetainSizeWhenHidden(true);
      control->setSizePolicy(policy);
    }
  }

  QWidget* Control(int id) const { return findChild<QWidget*>(ControlName(static_cast<uint32_t>(id))); }

  // The overlay over the whole window, made on first use; it passes the mouse through.
  QLabel* Overlay() {
    if (!overlay) {
      overlay = new QLabel(this);
      overlay->setObjectName("frame overlay");
      overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
      overlay->setAttribute(Qt::WA_TranslucentBackground);
    }
    return overlay;
  }

  QLabel* prompt;
  QLabel* picture;
  QLabel* overlay = nullptr;
};

ScannerWindowView::ScannerWindowView() : window_(std::make_unique<ScannerWindow>()) {}
ScannerWindowView::~ScannerWindowView() = default;
QDialog* ScannerWindowView::Window() const { return window_.get(); }

// Each run shows the window afresh (an earlier run closed or hid it).
void ScannerWindowView::Opening() { window_->Reopen(); }

void ScannerWindowView::Opened(plat::Hwnd dialog) {
  window_->Attach(dialog);
  window_->PresentSoon();  // once the presenter has set the dialog up and placed (or hidden) it
}

void ScannerWindowView::Closed(int) {
  // A frame lasts as long as the dialog's run.
  if (window_->overlay) window_->overlay->hide();
  window_->Dismiss();
}
void ScannerWindowView::SetTitle(std::string_view title) { window_->setWindowTitle(Text(std::string(title))); }
void ScannerWindowView::SetPrompt(std::string_view text) { window_->prompt->setText(Text(std::string(text))); }

void ScannerWindowView::ShowControl(int id, bool visible) {
  if (QWidget* control = window_->Control(id)) control->setVisible(visible);
}

void ScannerWindowView::EnableControl(int id, bool enabled) {
  if (QWidget* control = window_->Control(id)) control->setEnabled(enabled);
}

void ScannerWindowView::SetBar(int id, int value) {
  if (auto* bar = qobject_cast<QProgressBar*>(window_->Control(id))) bar->setValue(std::clamp(value, 0, 100));
}

cv::Size ScannerWindowView::ScreenSize() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? cv::Size(screen->size().width(), screen->size().height()) : cv::Size(1024, 768);
}

cv::Size ScannerWindowView::DialogSize() {
  // A window not shown yet has the toolkit's default size: it takes the size
  // its controls need now, as it will be shown.
  if (!window_->isVisible()) window_->adjustSize();
  const QSize size = window_->frameGeometry().size();
  return {size.width(), size.height()};
}

void ScannerWindowView::Place(int x, int y, bool hidden) {
  window_->move(x, y);
  if (hidden) window_->KeepHidden();
}

cv::Size ScannerWindowView::FrameBox() { return {kFrameWidth, kFrameHeight}; }

void ScannerWindowView::ShowPicture(const cv::Mat& fitted) {
  window_->picture->setPixmap(QPixmap::fromImage(ToImage(fitted)));
}

void ScannerWindowView::Beep() { QApplication::beep(); }

bool ScannerWindowView::ShowFrame(uint32_t colour, int width) {
  // Over the window's inside: the window manager draws the frame around it.
  return ShowOverlay(devbroker::GlobalClass::WindowFrameImage({window_->width(), window_->height()}, colour, width));
}

bool ScannerWindowView::ShowOverlay(const cv::Mat& bgra) {
  if (bgra.empty() || bgra.type() != CV_8UC4) return false;
  // BGRA bytes are Qt's ARGB32 on a little-endian machine.
  const QImage image(bgra.data, bgra.cols, bgra.rows, static_cast<qsizetype>(bgra.step), QImage::Format_ARGB32);
  QLabel* overlay = window_->Overlay();
  overlay->setGeometry(0, 0, bgra.cols, bgra.rows);
  overlay->setPixmap(QPixmap::fromImage(image.copy()));
  overlay->show();
  overlay->raise();
  return true;
}

void ScannerWindowView::BringToFront() {
  if (!window_->isVisible()) return;
  window_->raise();
  window_->activateWindow();
}

}  // namespace desktop
