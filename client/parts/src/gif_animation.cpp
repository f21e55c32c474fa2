// The animated picture: GIF decoding with giflib, still pictures with OpenCV,
// playback on its own thread.
#include "clientparts/gif_animation.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string_view>
#include <opencv2/imgcodecs.hpp>

namespace clientparts {
namespace {

// A frame's delay below 5 hundredths (or none) shows it for 100 ms.
constexpr uint32_t kShortFrameMs = 100;
// The largest file LoadFile reads.
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

struct MemoryReader {
  std::span<const uint8_t> bytes;
  std::size_t position = 0;
};

int ReadFromMemory(GifFileType* gif, GifByteType* out, int wanted) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  if (wanted <= 0) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(wanted),
                                              reader->bytes.size() - reader->position);
  std::memcpy(out, reader->bytes.data() + reader->position, n);
  reader->position += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};

std::string GifText(int code) {
  const char* text = GifErrorString(code);
  return text ? text : "GIF error " + std::to_string(code);
}

bool SideOk(int side) { return side > 0 && side <= kMaxGifSide; }

// Steps over the rest of a frame's data blocks; false when they run past the data.
bool SkipImageData(GifFileType* gif) {
  GifByteType* block = nullptr;
  do {
    if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
  } while (block != nullptr);
  return true;
}

Colour ColourOf(const GifColorType& c) {
  return static_cast<Colour>(c.Red) | (static_cast<Colour>(c.Green) << 8) | (static_cast<Colour>(c.Blue) << 16);
}

}  // namespace

const char* ToString(GifError error) {
  switch (error) {
    case GifError::None: return "no error";
    case GifError::Empty: return "no picture data";
    case GifError::Malformed: return "truncated or corrupt GIF";
    case GifError::TooLarge: return "picture too large";
    case GifError::NoFrames: return "GIF without images";
    case GifError::NotAPicture: return "not a picture";
    case GifError::Unreadable: return "file cannot be read";
  }
  return "unknown";
}

CGifAnimation::CGifAnimation(FrameCallback onFrame)
    : onFrame_(std::move(onFrame)), stopEvent_(plat::Event::Create("", true, false)) {}

CGifAnimation::~CGifAnimation() { Unload(); }

bool CGifAnimation::Fail(GifError error, std::string text) {
  frames_.clear();
  animated_ = false;
  width_ = height_ = 0;
  background_ = kWhite;
  error_ = error;
  errorText_ = std::string(ToString(error)) + (text.empty() ? "" : ": " + text);
  return false;
}

bool CGifAnimation::Load(std::span<const uint8_t> bytes) {
  Unload();
  error_ = GifError::None;
  errorText_.clear();
  if (bytes.empty()) return Fail(GifError::Empty, "");
  const bool gif = bytes.size() >= 3 && std::memcmp(bytes.data(), "GIF", 3) == 0;
  if (!(gif ? LoadGif(bytes) : LoadStill(bytes))) return false;
  PrepareCanvas(width_, height_);
  return true;
}

bool CGifAnimation::LoadFile(const std::filesystem::path& path) {
  Unload();
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return Fail(GifError::Unreadable, error.message());
  if (size > kMaxFileBytes) return Fail(GifError::TooLarge, path.string());
  std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    return Fail(GifError::Unreadable, path.string());
  return Load(bytes);
}

// Reads record by record so that every size is checked before anything is
// allocated for it; any read past the data or corrupt block fails the load.
bool CGifAnimation::LoadGif(std::span<const uint8_t> bytes) {
  MemoryReader reader{bytes};
  int code = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, ReadFromMemory, &code));
  if (!gif) return Fail(GifError::Malformed, GifText(code));
  // A logical screen of no size is a canvas that shows nothing.
  if (gif->SWidth < 0 || gif->SWidth > kMaxGifSide || gif->SHeight < 0 || gif->SHeight > kMaxGifSide)
    return Fail(GifError::TooLarge, std::to_string(gif->SWidth) + " x " + std::to_string(gif->SHeight));
  width_ = gif->SWidth;
  height_ = gif->SHeight;
  background_ = kWhite;
  if (gif->SColorMap && gif->SBackGroundColor < gif->SColorMap->ColorCount)
    background_ = ColourOf(gif->SColorMap->Colors[gif->SBackGroundColor]);

  GraphicsControlBlock control{};
  bool hasControl = false;
  std::size_t totalPixels = 0;
  std::vector<GifFrame> frames;
  // A block that cannot be read ends the frames: those read whole before it
  // are played (one alone is shown still); without any the load fails.
  bool broken = false;
  for (GifRecordType type = UNDEFINED_RECORD_TYPE; type != TERMINATE_RECORD_TYPE && !broken;) {
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
      broken = true;
      break;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int function = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &function, &block) == GIF_ERROR) {
        broken = true;
        break;
      }
      // The first control extension before an image is the frame's; a later one is stepped over.
      if (function == GRAPHICS_EXT_FUNC_CODE && !hasControl && block != nullptr &&
          DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
        hasControl = true;
      }
      while (block != nullptr && !broken)
        broken = DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR;
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      if (frames.size() >= kMaxGifFrames) return Fail(GifError::TooLarge, "too many frames");
      if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
        broken = true;
        break;
      }
      const GifImageDesc& desc = gif->Image;
      const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
      if (desc.Width <= 0 || desc.Height <= 0 || map == nullptr) {
        // Nothing the decoder can draw (no pixels, or no colours for them): the frame is skipped.
        broken = !SkipImageData(gif.get());
        hasControl = false;
        continue;
      }
      if (!SideOk(desc.Width) || !SideOk(desc.Height))
        return Fail(GifError::TooLarge, "frame " + std::to_string(desc.Width) + " x " + std::to_string(desc.Height));
      const std::size_t count = static_cast<std::size_t>(desc.Width) * desc.Height;
      totalPixels += count;
      if (totalPixels > kMaxGifPixels) return Fail(GifError::TooLarge, "too many frame pixels");
      std::vector<GifPixelType> raster(count);
      // Rows in the order they are stored: four passes when interlaced.
      std::vector<int> rows;
      if (desc.Interlace) {
        const int offsets[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
          for (int y = offsets[pass]; y < desc.Height; y += steps[pass]) rows.push_back(y);
      } else {
        for (int y = 0; y < desc.Height; ++y) rows.push_back(y);
      }
      bool defective = false;
      for (int y : rows) {
        if (DGifGetLine(gif.get(), &raster[static_cast<std::size_t>(y) * desc.Width], desc.Width) == GIF_OK) continue;
        // Picture data that does not decode: the frame is skipped, the data
        // blocks after it are stepped over and the next frame is read.
        defective = gif->Error == D_GIF_ERR_IMAGE_DEFECT && SkipImageData(gif.get());
        broken = !defective;
        break;
      }
      if (broken) break;
      if (defective) {
        hasControl = false;
        continue;
      }
      GifFrame frame;
      frame.left = desc.Left;
      frame.top = desc.Top;
      frame.width = desc.Width;
      frame.height = desc.Height;
      frame.delay = hasControl ? control.DelayTime : -1;
      frame.disposal = hasControl ? control.DisposalMode : 0;
      const int transparent = hasControl ? control.TransparentColor : NO_TRANSPARENT_COLOR;
      frame.pixels.resize(count * 4);
      frame.opaque.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        const int index = raster[i];
        frame.opaque[i] = index != transparent ? 1 : 0;
        // An index past the table draws black, as decoders commonly do.
        const GifColorType c = index < map->ColorCount ? map->Colors[index] : GifColorType{0, 0, 0};
        frame.pixels[i * 4] = c.Blue;
        frame.pixels[i * 4 + 1] = c.Green;
        frame.pixels[i * 4 + 2] = c.Red;
      }
      frames.push_back(std::move(frame));
      hasControl = false;
    }
  }
  if (frames.empty())
    return broken ? Fail(GifError::Malformed, GifText(gif->Error))
                  : Fail(GifError::NoFrames, "");
  frames_ = std::move(frames);
  animated_ = true;
  return true;
}

namespace {

// The still formats a picture resource may hold, by the bytes they begin with.
// Only these reach the image decoder: handed anything else, it would try every
// reader it was built with on bytes that promise none of them.
bool IsStillPicture(std::span<const uint8_t> bytes) {
  static constexpr std::string_view kSignatures[] = {
      {"BM", 2}, {"\xFF\xD8\xFF", 3}, {"\x89PNG\r\n\x1A\n", 8}};
  for (std::string_view signature : kSignatures) {
    if (bytes.size() >= signature.size() && std::memcmp(bytes.data(), signature.data(), signature.size()) == 0)
      return true;
  }
  return false;
}

}  // namespace

bool CGifAnimation::LoadStill(std::span<const uint8_t> bytes) {
  if (!IsStillPicture(bytes)) return Fail(GifError::NotAPicture, "neither GIF, BMP, JPEG nor PNG");
  cv::Mat image;
  try {
    const cv::Mat raw(1, static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)), CV_8UC1,
                      const_cast<uint8_t*>(bytes.data()));
    image = cv::imdecode(raw, cv::IMREAD_COLOR);
  } catch (const std::exception& e) {
    return Fail(GifError::NotAPicture, e.what());
  }
  if (image.empty() || image.type() != CV_8UC3) return Fail(GifError::NotAPicture, "");
  if (!SideOk(image.cols) || !SideOk(image.rows))
    return Fail(GifError::TooLarge, std::to_string(image.cols) + " x " + std::to_string(image.rows));
  GifFrame still;
  still.width = width_ = image.cols;
  still.height = height_ = image.rows;
  const std::size_t count = static_cast<std::size_t>(image.cols) * image.rows;
  still.pixels.resize(count * 4);
  still.opaque.assign(count, 1);
  for (int y = 0; y < image.rows; ++y) {
    const uint8_t* row = image.ptr<uint8_t>(y);
    for (int x = 0; x < image.cols; ++x) {
      std::memcpy(&still.pixels[(static_cast<std::size_t>(y) * image.cols + x) * 4], row + x * 3, 3);
    }
  }
  frames_.push_back(std::move(still));
  animated_ = false;
  return true;
}

void CGifAnimation::PrepareCanvas(int width, int height) {
  std::lock_guard<std::mutex> guard(canvasLock_);
  canvas_.assign(static_cast<std::size_t>(width) * height * 4, 0);
  FillPixels(canvas_.data(), width, height, kCanvasColour);
  prepared_ = true;
}

ImageBitmap CGifAnimation::Canvas() const {
  ImageBitmap image(background_);
  std::lock_guard<std::mutex> guard(canvasLock_);
  if (prepared_) image.Assign(width_, height_, canvas_);
  return image;
}

// True when the still picture was drawn; starting the animation answers
// false. A second Draw while the thread runs starts no second one.
bool CGifAnimation::Draw() {
  if (!prepared_ || frames_.empty()) return false;
  if (animated_ && frames_.size() > 1) {
    if (!thread_.joinable()) {
      exit_ = false;
      running_ = true;
      thread_ = std::thread([this] { ThreadAnimation(); });
    }
    return false;
  }
  DrawFrame(frames_.front());
  if (onFrame_) onFrame_(0);
  return true;
}

// Joins the thread without a time limit: it sleeps only on the stop event,
// so it ends at once, and a thread left running would go on drawing into a
// canvas that Unload or the destructor frees next.
void CGifAnimation::Stop() {
  exit_ = true;
  stopEvent_.Set();
  if (thread_.joinable()) thread_.join();
  stopEvent_.Reset();
  exit_ = false;
}

void CGifAnimation::Unload() {
  Stop();
  std::lock_guard<std::mutex> guard(canvasLock_);
  frames_.clear();
  canvas_.clear();
  saved_ = SavedArea{};
  animated_ = prepared_ = false;
  width_ = height_ = 0;
  current_ = 0;
  background_ = kWhite;
}

// Draws the frame's opaque pixels at its place, clipped to the canvas.
void CGifAnimation::DrawFrame(const GifFrame& frame) {
  std::lock_guard<std::mutex> guard(canvasLock_);
  for (int y = 0; y < frame.height; ++y) {
    const int cy = frame.top + y;
    if (cy < 0 || cy >= height_) continue;
    for (int x = 0; x < frame.width; ++x) {
      const int cx = frame.left + x;
      const std::size_t source = static_cast<std::size_t>(y) * frame.width + x;
      if (cx < 0 || cx >= width_ || !frame.opaque[source]) continue;
      std::memcpy(&canvas_[(static_cast<std::size_t>(cy) * width_ + cx) * 4], &frame.pixels[source * 4], 4);
    }
  }
}

void CGifAnimation::FillRect(int left, int top, int width, int height, Colour colour) {
  const uint8_t pixel[4] = {static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8),
                            static_cast<uint8_t>(colour), 0};
  std::lock_guard<std::mutex> guard(canvasLock_);
  for (int y = std::max(0, top); y < std::min(height_, top + height); ++y) {
    for (int x = std::max(0, left); x < std::min(width_, left + width); ++x) {
      std::memcpy(&canvas_[(static_cast<std::size_t>(y) * width_ + x) * 4], pixel, 4);
    }
  }
}

// What lay under a frame to be restored, kept from when it was drawn until its
// disposal, also across a stop: the next start restores it first.
void CGifAnimation::SaveUnder(const GifFrame& frame) {
  std::lock_guard<std::mutex> guard(canvasLock_);
  saved_ = SavedArea{frame.left, frame.top, frame.width, frame.height, {}};
  for (int y = frame.top; y < frame.top + frame.height; ++y) {
    for (int x = frame.left; x < frame.left + frame.width; ++x) {
      const bool inside = x >= 0 && x < width_ && y >= 0 && y < height_;
      const uint8_t* p = inside ? &canvas_[(static_cast<std::size_t>(y) * width_ + x) * 4] : nullptr;
      for (int c = 0; c < 4; ++c) saved_.pixels.push_back(p ? p[c] : 0);
    }
  }
}

void CGifAnimation::RestoreSaved() {
  std::lock_guard<std::mutex> guard(canvasLock_);
  if (saved_.pixels.empty()) return;
  std::size_t i = 0;
  for (int y = saved_.top; y < saved_.top + saved_.height; ++y) {
    for (int x = saved_.left; x < saved_.left + saved_.width; ++x, i += 4) {
      if (x >= 0 && x < width_ && y >= 0 && y < height_)
        std::memcpy(&canvas_[(static_cast<std::size_t>(y) * width_ + x) * 4], &saved_.pixels[i], 4);
    }
  }
  saved_.pixels.clear();
}

void CGifAnimation::ThreadAnimation() {
  if (frames_[current_].disposal == 2) {
    const GifFrame& f = frames_[current_];
    FillRect(f.left, f.top, f.width, f.height, background_);
  } else {
    RestoreSaved();
  }
  while (!exit_) {
    const GifFrame& frame = frames_[current_];
    if (frame.disposal == 3) SaveUnder(frame);
    DrawFrame(frame);
    if (onFrame_) onFrame_(current_);
    if (exit_) break;
    const uint32_t waitMs = frame.delay >= 5 ? static_cast<uint32_t>(frame.delay) * 10 : kShortFrameMs;
    plat::Wait(stopEvent_, waitMs);
    if (exit_) break;
    if (frame.disposal == 2) FillRect(frame.left, frame.top, frame.width, frame.height, background_);
    if (frame.disposal == 3) RestoreSaved();
    if (++current_ >= frames_.size()) {
      current_ = 0;
      FillRect(0, 0, width_, height_, background_);
    }
  }
  running_ = false;
}

}  // namespace clientparts
