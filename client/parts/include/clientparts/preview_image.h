// Images of the dialog previews: 32-bit pixel arrays (bytes blue, green, red,
// 0; rows top-down, no padding) held with a background colour, and a chain of
// image processes run over them (the zoom that scales a preview).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace clientparts {

// A colour as 0x00BBGGRR (red in the low byte).
using Colour = uint32_t;
inline constexpr Colour kWhite = 0xFFFFFF;

// The largest side of a preview image, in pixels; larger sizes are refused.
inline constexpr int kMaxImageSide = 16384;

// The 40-byte header of a 32-bit top-down bitmap (the BMP file's info header).
#pragma pack(push, 1)
struct BitmapInfoHeader32 {
  uint32_t size;
  int32_t width;
  int32_t height;  // negative: rows top-down
  uint16_t planes;
  uint16_t bitCount;
  uint32_t compression;  // 0: BI_RGB
  uint32_t sizeImage;
  int32_t xPelsPerMeter;
  int32_t yPelsPerMeter;
  uint32_t clrUsed;
  uint32_t clrImportant;
};
#pragma pack(pop)
static_assert(sizeof(BitmapInfoHeader32) == 40);
static_assert(offsetof(BitmapInfoHeader32, sizeImage) == 20);

// One step of an image chain. The base copies its input.
class ImageProcess {
 public:
  virtual ~ImageProcess() = default;
  // The size this process makes of a width x height input; 0 x 0 when it cannot.
  virtual void GetOutputSize(int width, int height, int& outWidth, int& outHeight) const;
  // Writes the out-size result of `source` into `destination`; 1 success, 0 failure.
  virtual int Process(const uint8_t* source, int width, int height, uint8_t* destination, int outWidth,
                      int outHeight) const;
  bool Enlarging() const { return enlarging_ != 0; }

 protected:
  int enlarging_ = 0;
};

// Scales by a factor: enlarging by interpolated sampling, shrinking by box means.
class ZoomProcess : public ImageProcess {
 public:
  explicit ZoomProcess(double factor);
  void GetOutputSize(int width, int height, int& outWidth, int& outHeight) const override;
  int Process(const uint8_t* source, int width, int height, uint8_t* destination, int outWidth,
              int outHeight) const override;
  double Factor() const { return factor_; }

 private:
  double factor_;
};

// A preview image with its background colour (the dialogs use white).
class ImageBitmap {
 public:
  explicit ImageBitmap(Colour background = kWhite) : background_(background) {}

  bool HasImage() const { return width_ > 0; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  Colour Background() const { return background_; }

  // Takes `pixels` (width x height x 4 bytes); false, and nothing changes, for
  // a size out of range or a buffer of the wrong length.
  bool Assign(int width, int height, std::vector<uint8_t> pixels);
  // An 8-bit grey image as pixels (grey in blue, green and red).
  bool AssignGrey(const uint8_t* grey, int width, int height);
  // Copies the other's image; false, and nothing changes, when it has none.
  bool CopyFrom(const ImageBitmap& other);
  // A copy of the pixels; empty when there is no image.
  std::vector<uint8_t> GetPixels32() const;
  const std::vector<uint8_t>& Pixels() const { return pixels_; }
  // Runs the processes in order over the image: 1 success (an empty list
  // changes nothing), 0 failure (no image, a process failed or gave a size
  // out of range), in which case the image is unchanged.
  int ApplyProcesses(std::span<const ImageProcess* const> processes);

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> pixels_;
  Colour background_;
};

// The header of the image as a 32-bit top-down bitmap; returns the height, 0
// when there is no image.
int FillBitmapInfo32(const ImageBitmap& bitmap, BitmapInfoHeader32& header);

// Fills width x height pixels with a colour: white (or all bits set) makes every
// byte 0xFF, any other colour leaves the fourth bytes 0. 1, or 0 for a null
// buffer or a negative size.
int FillPixels(uint8_t* pixels, int width, int height, Colour colour);

// The zoom factors of the previews for a capture `width` pixels wide: the scan
// dialog's, and the enrolment and verify dialogs'.
double ScanPreviewFactor(int width);
double DialogPreviewFactor(int width);

}  // namespace clientparts
