#include "desktop/gif_animation_widget.h"

#include <QMetaObject>
#include <QPainter>

#include "desktop/gif_resources.h"
#include "dialog_window.h"

namespace desktop {

GifAnimationWidget::GifAnimationWidget(QWidget* parent)
    : QWidget(parent), player_([this](std::size_t index) { FrameDrawn(index); }) {}

// The player's thread ends before the widget goes, so no frame reaches a widget that is gone.
GifAnimationWidget::~GifAnimationWidget() { player_.Unload(); }

bool GifAnimationWidget::Load(std::span<const uint8_t> bytes) {
  playing_ = false;
  resource_ = 0;
  framesDrawn_ = 0;
  lastFrame_ = 0;
  const bool loaded = player_.Load(bytes);
  if (loaded) setFixedSize(player_.Width(), player_.Height());
  update();
  return loaded;
}

bool GifAnimationWidget::LoadResource(int id) {
  if (!Load(GifResource(id))) return false;
  resource_ = id;
  return true;
}

bool GifAnimationWidget::Play() {
  if (player_.Frames().empty()) return false;
  playing_ = true;
  player_.Draw();  // false for a started animation: only a still picture counts as drawn
  update();
  return true;
}

void GifAnimationWidget::Stop() {
  playing_ = false;
  player_.Stop();
}

void GifAnimationWidget::Unload() {
  playing_ = false;
  resource_ = 0;
  player_.Unload();
  update();
}

// On the player's thread: the GUI thread repaints from the canvas.
void GifAnimationWidget::FrameDrawn(std::size_t index) {
  lastFrame_ = index;
  ++framesDrawn_;
  QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
}

void GifAnimationWidget::paintEvent(QPaintEvent*) {
  const QImage canvas = BitmapImage(player_.Canvas());
  if (canvas.isNull()) return;
  QPainter painter(this);
  painter.drawImage(0, 0, canvas);
}

void GifAnimationWidget::hideEvent(QHideEvent* event) {
  if (playing_) player_.Stop();
  QWidget::hideEvent(event);
}

void GifAnimationWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (playing_) player_.Draw();
}

}  // namespace desktop
