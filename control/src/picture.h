// The control's picture object: a picture loaded from one of the control's
// resources, from encoded bytes in memory, or raw from the captured-image
// block, drawn stretched over a rectangle. Failures to load show their boxes
// captioned "CPicture Error".
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "serverlink/layouts.h"

namespace palvexctl {

inline constexpr char kPictureErrorCaption[] = "CPicture Error";

// The pixel rows of the image block as a top-down 24-bit picture (the block
// holds them bottom-up, each row padded to four bytes). Nothing when the first
// byte is 0 or the geometry (written by another process) does not describe
// rows inside the block.
std::optional<cv::Mat> ImageBlockPicture(const serverlink::ControlImageBlock& block);

class Picture {
 public:
  // A resource of the control (FindResource, LoadResource, LockResource), then LoadMemory.
  bool LoadResource(int id, std::string_view type);
  // Encoded picture bytes (JPEG, PNG, BMP, ...).
  bool LoadMemory(std::span<const uint8_t> bytes);
  // The captured image; raw when its first byte is above 20.
  bool LoadRaw(const serverlink::ControlImageBlock& block);
  void Release();

  bool Loaded() const { return !pixels_.empty(); }
  bool Raw() const { return raw_; }
  int Width() const { return pixels_.cols; }
  int Height() const { return pixels_.rows; }
  // The encoded bytes the picture was loaded from (empty for a raw one).
  std::span<const uint8_t> Data() const { return data_; }
  // Stretches the whole picture over the whole canvas; nothing when none is loaded.
  void Render(cv::Mat& canvas) const;

 private:
  cv::Mat pixels_;  // 24-bit, blue-green-red
  std::vector<uint8_t> data_;
  bool raw_ = false;
};

}  // namespace palvexctl
