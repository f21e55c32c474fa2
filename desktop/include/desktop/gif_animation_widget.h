// A dialog's animation control: the client's GIF player (CGifAnimation) drawn
// in a Qt widget. The player draws each frame into its canvas on its own
// thread; the widget repaints from the canvas on the GUI thread.
#pragma once

#include <QWidget>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "clientparts/gif_animation.h"

namespace desktop {

class GifAnimationWidget : public QWidget {
 public:
  explicit GifAnimationWidget(QWidget* parent = nullptr);
  ~GifAnimationWidget() override;

  // Loads a GIF (or a still BMP, JPEG or PNG picture) and takes its size;
  // false, with the player's error, and nothing shown, when it cannot.
  bool Load(std::span<const uint8_t> bytes);
  // Loads one of the program's GIF resources (gif_resources.h).
  bool LoadResource(int id);
  // Starts the animation or shows the still picture; false when nothing is loaded.
  bool Play();
  void Stop();
  void Unload();

  const clientparts::CGifAnimation& Player() const { return player_; }
  // The resource last loaded (0: none or other bytes).
  int Resource() const { return resource_; }
  // Frames drawn since the last load, and the latest of them.
  std::size_t FramesDrawn() const { return framesDrawn_.load(); }
  std::size_t LastFrame() const { return lastFrame_.load(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // A hidden control lets its player rest; shown again, it plays on.
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void FrameDrawn(std::size_t index);

  clientparts::CGifAnimation player_;
  int resource_ = 0;
  bool playing_ = false;  // asked to play (it rests while hidden)
  std::atomic<std::size_t> framesDrawn_{0};
  std::atomic<std::size_t> lastFrame_{0};
};

}  // namespace desktop
