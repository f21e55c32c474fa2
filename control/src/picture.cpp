/*
 * Loads the control's picture into a 24-bit blue-green-red matrix from an embedded resource, from
 * encoded bytes decoded by OpenCV, or from the shared captured-image block, and stretches it over
 * a canvas when drawn. Each load releases the previous picture first, so a failed load leaves
 * nothing loaded; resource and decode failures show a stop box.
 */
#include "picture.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "plat/prompt.h"
#include "plat/shared_access.h"
#include "resources.h"

namespace palvexctl {

namespace {

// A first byte up to this marks an image block that holds no raw picture.
constexpr uint8_t kRawMarker = 20;

bool Fail(const char* text) {
  plat::Prompt::Show(text, kPictureErrorCaption, plat::PromptButtons::Ok, plat::PromptIcon::Stop);
  return false;
}

}  // namespace

std::optional<cv::Mat> ImageBlockPicture(const serverlink::ControlImageBlock& block) {
  const std::optional<serverlink::ImageSides> sides = serverlink::PublishedImage(block);
  if (!sides) return std::nullopt;
  cv::Mat picture(sides->height, sides->width, CV_8UC3);
  serverlink::CopyPublishedRows(block, *sides, picture.data, picture.step[0]);
  return picture;
}

bool Picture::LoadResource(int id, std::string_view type) {
  const std::optional<std::span<const uint8_t>> bytes = FindResource(id, type);
  if (!bytes) return Fail("FindResource() Failed\t");
  return LoadMemory(*bytes);
}

bool Picture::LoadMemory(std::span<const uint8_t> bytes) {
  Release();
  try {
    data_.assign(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return Fail("Can not allocate enough memory\t");
  }
  cv::Mat decoded;
  try {
    // Empty input is not decoded and falls through to the failure box.
    if (!data_.empty()) decoded = cv::imdecode(data_, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    decoded.release();
  }
  if (decoded.empty()) {
    Release();
    return Fail("IPicture interface is not supported\t");
  }
  pixels_ = decoded;
  return true;
}

bool Picture::LoadRaw(const serverlink::ControlImageBlock& block) {
  Release();
  std::optional<cv::Mat> picture = ImageBlockPicture(block);
  if (!picture) return false;
  pixels_ = std::move(*picture);
  // The first pixel byte is read through plat::shared::Read because the block is shared; 21 marks
  // the picture raw, 20 does not.
  raw_ = plat::shared::Read(&block.pixels[0]) > kRawMarker;
  return true;
}

void Picture::Release() {
  pixels_.release();
  data_.clear();
  raw_ = false;
}

void Picture::Render(cv::Mat& canvas) const {
  if (pixels_.empty() || canvas.empty()) return;
  // Linear interpolation to the canvas size, so the aspect ratio is not kept.
  cv::resize(pixels_, canvas, canvas.size(), 0, 0, cv::INTER_LINEAR);
}

}  // namespace palvexctl
