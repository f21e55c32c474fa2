// The broker's helpers: pictures (8-bit grey cv::Mat), image files, file
// names and date texts. OpenCV does every image operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "plat/window.h"

namespace devbroker {

struct FittedSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const FittedSize&, const FittedSize&) = default;
};

// The raw ".dat" image header: the 112-byte image record of a 32-bit build,
// little-endian, written field by field on every build (pointers 0). Readers
// take nChannels, depth, width and height only. The pixel rows follow, each
// padded to a multiple of 4 bytes (widthStep).
#pragma pack(push, 1)
struct RawImageHeader {
  int32_t nSize;         // 112
  int32_t id;
  int32_t nChannels;
  int32_t alphaChannel;
  int32_t depth;         // 8: unsigned 8-bit
  char colorModel[4];    // "GRAY" or "RGB"
  char channelSeq[4];    // "GRAY" or "BGR"
  int32_t dataOrder;
  int32_t origin;        // 0: top-left
  int32_t align;         // 4
  int32_t width;
  int32_t height;
  uint32_t roi, maskRoi, imageId, tileInfo;  // 32-bit pointers
  int32_t imageSize;     // widthStep x height
  uint32_t imageData;    // 32-bit pointer
  int32_t widthStep;
  int32_t borderMode[4];
  int32_t borderConst[4];
  uint32_t imageDataOrigin;  // 32-bit pointer
};
#pragma pack(pop)
static_assert(sizeof(RawImageHeader) == 112);
static_assert(offsetof(RawImageHeader, nChannels) == 8);
static_assert(offsetof(RawImageHeader, depth) == 16);
static_assert(offsetof(RawImageHeader, width) == 40);
static_assert(offsetof(RawImageHeader, height) == 44);
static_assert(offsetof(RawImageHeader, imageSize) == 64);
static_assert(offsetof(RawImageHeader, widthStep) == 72);
static_assert(offsetof(RawImageHeader, imageDataOrigin) == 108);

enum class RawStatus { Ok, NotOpened, Empty, Corrupted };

namespace GlobalClass {

// The size that fits w x h into the box keeping the aspect ratio.
FittedSize FitSize(int boxWidth, int boxHeight, int width, int height);
// The picture scaled to the fitted size with linear interpolation; empty for an empty picture.
cv::Mat FitImageToBox(const cv::Mat& picture, int boxWidth, int boxHeight);
// A copy of the rectangle: grey when `colour` is 0, else BGR (a colour source keeps its channels).
// Empty when the rectangle does not lie inside the source.
cv::Mat CropImage(const cv::Mat& source, int x, int y, int width, int height, int colour);
// The header and the pixel rows (padded to widthStep) in one buffer; empty for an empty image.
std::vector<uint8_t> SerializeImage(const cv::Mat& image);
// Releases the image `image` holds, leaving it empty; null: nothing.
void ReleaseImage(cv::Mat* image);

// Window frames. The desktop draws a broker window; the frame is an image laid
// over the whole window: BGRA, transparent inside, a hollow rectangle of
// `colour` (0x00BBGGRR) along the edges, `width` pixels wide, inside the bounds.
inline constexpr int kSystemBorderWidth = 1;
inline constexpr int kWindowFrameWidth = 2 * kSystemBorderWidth;
cv::Mat WindowFrameImage(cv::Size size, uint32_t colour, int width);
// Draws that frame, kWindowFrameWidth wide, over `window`: the scanner dialog's
// window while it runs, from any thread. False when nothing was drawn (no
// such window, or a dialog without a desktop view).
bool DrawWindowFrame(plat::Hwnd window, uint32_t colour);

// The last three characters, lower-cased, of the first file matching base + ".*"; "" when none.
std::string GetFileExtension(const std::filesystem::path& base);
// Loads base + ".dat", ".jpg" or ".bmp" (by GetFileExtension) as grey; empty when nothing loads.
// A ".jpg" or ".bmp" file is decoded only when it holds a JPEG or BMP picture.
cv::Mat LoadImageFile(const std::filesystem::path& base);
// Empties `picture`, then loads base into it (LoadImageFile), keeping the
// loaded image's channels; the picture's image, or null when nothing loaded.
cv::Mat* LoadIntoPicture(const std::filesystem::path& base, cv::Mat& picture);
// The image of a raw file; `status` says why it is empty. The header is checked
// against the file's size: a file shorter than its header claims is corrupted.
cv::Mat ReadRawImage(const std::filesystem::path& path, RawStatus* status = nullptr);
// Writes the 112-byte header and the padded pixel rows; the bytes written, 0 on failure.
size_t WriteRawImage(const std::filesystem::path& path, const cv::Mat& image);
// Saves the picture as a JPEG file; false when it cannot be written.
bool SaveJpeg(const std::filesystem::path& path, const cv::Mat& picture);
int DeleteImageFiles(const std::filesystem::path& base);
bool DeleteFileAnyExtension(const std::filesystem::path& base);
// 1 when a file matches the path (wildcards * and ? in the file name), else 0.
int FileExists(const std::filesystem::path& pattern);

// Date texts of local time; `now` is the moment they are taken at.
std::string TodayText(std::time_t now);
std::string YesterdayText(std::time_t now);
std::string NowText(std::time_t now);
std::string DurationText(int64_t milliseconds);
// a - b in seconds; each text is "YYYY-MM-DD HH:MM:SS" (or a date alone).
double TimeDifference(const std::string& a, const std::string& b);
struct DateRange {
  std::string from, to;
};
DateRange ThisWeekRange(std::time_t now);
DateRange LastWeekRange(std::time_t now);
DateRange ThisMonthRange(std::time_t now);
DateRange LastMonthRange(std::time_t now);
DateRange ThisYearRange(std::time_t now);
DateRange LastYearRange(std::time_t now);

}  // namespace GlobalClass
}  // namespace devbroker
