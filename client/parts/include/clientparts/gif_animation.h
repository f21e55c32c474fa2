// An animated picture for the client's dialogs: a GIF decoded into frames with
// their delays and disposal methods and played on its own thread onto a canvas,
// or any other picture (BMP, JPEG, PNG) shown still. Whoever draws the control
// is told of each frame through the frame callback and copies the canvas.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "clientparts/preview_image.h"
#include "plat/sync.h"

namespace clientparts {

// The largest canvas or frame side accepted, the most pixels of all frames
// together and the most frames.
inline constexpr int kMaxGifSide = 4096;
inline constexpr std::size_t kMaxGifPixels = std::size_t{64} << 20;
inline constexpr std::size_t kMaxGifFrames = 4096;

enum class GifError {
  None,
  Empty,        // no bytes
  Malformed,    // truncated or corrupt GIF data
  TooLarge,     // a canvas, frame or frame count beyond the limits above
  NoFrames,     // a GIF without any image
  NotAPicture,  // neither a GIF nor a picture the decoder knows
  Unreadable,   // the file could not be read
};

const char* ToString(GifError error);

// One frame: its place on the canvas, 32-bit pixels (blue, green, red, 0) and
// which of them are drawn (transparent ones are not).
struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  int delay = -1;    // hundredths of a second; -1 without a graphic control extension
  int disposal = 0;  // 2 restore to background, 3 restore previous, others leave the frame
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> opaque;  // one per pixel: 1 drawn, 0 transparent
};

class CGifAnimation {
 public:
  // Called on the animation thread (or in Draw for a still picture) after a
  // frame was drawn into the canvas. It may copy the canvas; it must neither
  // block nor stop the animation.
  using FrameCallback = std::function<void(std::size_t frameIndex)>;

  // The colour the canvas shows before anything is drawn (a dialog's face).
  static constexpr Colour kCanvasColour = 0xF0F0F0;

  explicit CGifAnimation(FrameCallback onFrame = {});
  ~CGifAnimation();
  CGifAnimation(const CGifAnimation&) = delete;
  CGifAnimation& operator=(const CGifAnimation&) = delete;

  // Unloads, then decodes `bytes`: a GIF when they start with "GIF", else a
  // still picture. False, with LastError() set and nothing loaded, on failure.
  bool Load(std::span<const uint8_t> bytes);
  bool LoadFile(const std::filesystem::path& path);
  // Starts the animation (two or more frames) and answers false, or draws
  // the still picture and answers true. False when nothing is loaded.
  bool Draw();
  // Ends the animation thread and waits for it; harmless when none runs.
  void Stop();
  // Stops and forgets everything.
  void Unload();

  GifError LastError() const { return error_; }
  const std::string& LastErrorText() const { return errorText_; }
  bool Animated() const { return animated_; }
  bool Running() const { return running_.load(); }
  int Width() const { return width_; }
  int Height() const { return height_; }
  Colour Background() const { return background_; }
  const std::vector<GifFrame>& Frames() const { return frames_; }
  // A copy of the canvas as it is now.
  ImageBitmap Canvas() const;

 private:
  bool Fail(GifError error, std::string text);
  bool LoadGif(std::span<const uint8_t> bytes);
  bool LoadStill(std::span<const uint8_t> bytes);
  void PrepareCanvas(int width, int height);
  void ThreadAnimation();
  void DrawFrame(const GifFrame& frame);
  void FillRect(int left, int top, int width, int height, Colour colour);
  void SaveUnder(const GifFrame& frame);
  void RestoreSaved();

  FrameCallback onFrame_;
  GifError error_ = GifError::None;
  std::string errorText_;
  bool animated_ = false;
  bool prepared_ = false;
  int width_ = 0, height_ = 0;
  Colour background_ = kWhite;
  std::vector<GifFrame> frames_;
  std::size_t current_ = 0;

  mutable std::mutex canvasLock_;  // the canvas is drawn on the thread and copied on others
  std::vector<uint8_t> canvas_;
  struct SavedArea {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<uint8_t> pixels;  // empty: nothing to restore
  } saved_;  // under the frame shown, when its disposal restores it

  plat::Event stopEvent_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> exit_{false};
};

}  // namespace clientparts
