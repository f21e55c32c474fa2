/*
 * Supplies the broker's picture and file helpers on top of OpenCV and the file system, plus
 * local-time date texts. Raw .dat images share one header layout: RawHeader and SerializeImage
 * write it field by field in little-endian order, and ReadRawImage reads back only channels,
 * depth, width and height, rebuilding the row step with the same RowStep. LoadImageFile finds a
 * file's extension with a case-blind directory scan, then sends .dat files to ReadRawImage and
 * .jpg or .bmp files to a checked decoder. The date helpers normalise through mktime on local
 * time.
 */
#include "global_class.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "messages.h"
#include "plat/paths.h"
#include "plat/private_file.h"
#include "plat/prompt.h"

namespace fs = std::filesystem;

namespace devbroker::GlobalClass {
namespace {

// Writes v as four little-endian bytes whatever the host order, so files match across builds;
// Get32 reads them back the same way.
void Put32(uint8_t* at, int32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

int32_t Get32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | at[i];
  return static_cast<int32_t>(v);
}

constexpr size_t kHeaderSize = sizeof(RawImageHeader);

void PutField(std::vector<uint8_t>& h, size_t offset, int32_t v) { Put32(&h[offset], v); }

// Rows of the image record start on 4-byte boundaries (its align field).
constexpr int64_t kRowAlign = 4;

// Rounds a row's byte count up to the next multiple of 4: width 5 with 3 channels is 15 bytes,
// padded to 16.
int64_t RowStep(int64_t width, int64_t channels) {
  return (width * channels + kRowAlign - 1) / kRowAlign * kRowAlign;
}

// The image record of a 32-bit build for an 8-bit image, little-endian, pointers 0.
std::vector<uint8_t> RawHeader(const cv::Mat& image) {
  // Zero-filled, so every field not set below, pointers included, is written as 0.
  std::vector<uint8_t> h(kHeaderSize, 0);
  const auto step = static_cast<int32_t>(RowStep(image.cols, image.channels()));
  const bool grey = image.channels() == 1;
  PutField(h, offsetof(RawImageHeader, nSize), static_cast<int32_t>(kHeaderSize));
  PutField(h, offsetof(RawImageHeader, nChannels), image.channels());
  PutField(h, offsetof(RawImageHeader, depth), 8);
  std::memcpy(&h[offsetof(RawImageHeader, colorModel)], grey ? "GRAY" : "RGB\0", 4);
  std::memcpy(&h[offsetof(RawImageHeader, channelSeq)], grey ? "GRAY" : "BGR\0", 4);
  PutField(h, offsetof(RawImageHeader, align), static_cast<int32_t>(kRowAlign));
  PutField(h, offsetof(RawImageHeader, width), image.cols);
  PutField(h, offsetof(RawImageHeader, height), image.rows);
  PutField(h, offsetof(RawImageHeader, imageSize), step * image.rows);
  PutField(h, offsetof(RawImageHeader, widthStep), step);
  return h;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first file in base's folder whose name matches base's name + ".*", without case.
fs::path FirstMatch(const fs::path& base) {
  const fs::path folder = base.has_parent_path() ? base.parent_path() : fs::path(".");
  // The trailing dot keeps "scan" from matching "scanner.jpg"; the size test below also needs at
  // least one character after the dot.
  const std::string prefix = Lower(base.filename().string()) + ".";
  std::error_code ec;
  std::vector<fs::path> found;
  // A folder that cannot be read sets ec and yields no entries, so the result is an empty path.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = Lower(entry.path().filename().string());
    if (entry.is_regular_file(ec) && name.size() > prefix.size() && name.rfind(prefix, 0) == 0)
      found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found.empty() ? fs::path() : found.front();
}

std::string DateText(const std::tm& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return text;
}

std::tm Local(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

// Today's date moved by `days` (normalised through mktime at noon, so daylight saving never shifts the day).
std::string DaysFrom(std::time_t now, int days) {
  std::tm t = Local(now);
  // Days that run past the month, such as day 0 or day 32, are carried into the neighbouring month
  // by mktime.
  t.tm_mday += days;
  t.tm_hour = 12;
  t.tm_min = t.tm_sec = 0;
  t.tm_isdst = -1;
  std::time_t moved = std::mktime(&t);
  return DateText(Local(moved));
}

}  // namespace

FittedSize FitSize(int boxWidth, int boxHeight, int width, int height) {
  if (width <= 0 || height <= 0 || boxWidth <= 0 || boxHeight <= 0) return {};
  const float rx = static_cast<float>(boxWidth) / static_cast<float>(width);
  const float ry = static_cast<float>(boxHeight) / static_cast<float>(height);
  // The smaller ratio fits both sides: a 400 x 400 image in a 200 x 100 box uses 0.25, giving 100
  // x 100.
  const float s = rx <= ry ? rx : ry;
  return {static_cast<int>(static_cast<float>(width) * s + 0.5f), static_cast<int>(static_cast<float>(height) * s + 0.5f)};
}

cv::Mat FitImageToBox(const cv::Mat& picture, int boxWidth, int boxHeight) {
  if (picture.empty()) return {};
  const FittedSize size = FitSize(boxWidth, boxHeight, picture.cols, picture.rows);
  // A box or image side of 0 or less gives a zero size, and a very small scale can round a side to
  // 0; both end as an empty image.
  if (size.width <= 0 || size.height <= 0) return {};
  cv::Mat out;
  cv::resize(picture, out, cv::Size(size.width, size.height), 0, 0, cv::INTER_LINEAR);
  return out;
}

cv::Mat CropImage(const cv::Mat& source, int x, int y, int width, int height, int colour) {
  if (source.empty() || x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > source.cols ||
      y + height > source.rows)
    return {};
  const cv::Mat region = source(cv::Rect(x, y, width, height));
  // Colour 0 asks for one channel; otherwise a colour source keeps its count and a grey source
  // becomes 3-channel BGR.
  const int channels = colour == 0 ? 1 : (source.channels() > 1 ? source.channels() : 3);
  cv::Mat out;
  if (channels == source.channels()) {
    region.copyTo(out);
  } else if (channels == 1) {
    cv::cvtColor(region, out, cv::COLOR_BGR2GRAY);
  } else {
    cv::cvtColor(region, out, cv::COLOR_GRAY2BGR);
  }
  return out;
}

std::vector<uint8_t> SerializeImage(const cv::Mat& image) {
  if (image.empty() || image.depth() != CV_8U) return {};
  std::vector<uint8_t> out = RawHeader(image);
  const size_t rowBytes = image.cols * image.elemSize();
  const auto step = static_cast<size_t>(RowStep(image.cols, image.channels()));
  out.resize(kHeaderSize + step * image.rows, 0);
  for (int y = 0; y < image.rows; ++y) std::memcpy(&out[kHeaderSize + step * y], image.ptr(y), rowBytes);
  return out;
}

void ReleaseImage(cv::Mat* image) {
  if (image) image->release();
}

cv::Mat WindowFrameImage(cv::Size size, uint32_t colour, int width) {
  if (size.width <= 0 || size.height <= 0) return {};
  cv::Mat frame(size, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  if (width <= 0) return frame;
  // colour is 0x00BBGGRR, so its top byte lands in the first (blue) channel of BGRA; alpha 255
  // makes the frame opaque while the rest stays transparent.
  const cv::Scalar pen(colour >> 16 & 0xFF, colour >> 8 & 0xFF, colour & 0xFF, 255);
  // An inside-frame pen: the band lies within the bounds, however wide.
  const int band = std::min({width, (size.width + 1) / 2, (size.height + 1) / 2});
  // Each pass draws a 1-pixel rectangle one step further in; for a 3 x 3 size and width 5 the band
  // is clamped to 2, which fills it.
  for (int i = 0; i < band; ++i)
    cv::rectangle(frame, cv::Point(i, i), cv::Point(size.width - 1 - i, size.height - 1 - i), pen, 1);
  return frame;
}

bool DrawWindowFrame(plat::Hwnd window, uint32_t colour) {
  // Only a reply of exactly 1 to the frame message counts as drawn; a null window is false without
  // sending.
  return window && plat::SendMessage(window, WM_DRAW_FRAME, colour, 0) == 1;
}

std::string GetFileExtension(const fs::path& base) {
  const fs::path found = FirstMatch(base);
  if (found.empty()) return {};
  const std::string name = found.filename().string();
  // The last three characters are taken, so "scan.JPEG" gives "peg".
  return Lower(name.size() >= 3 ? name.substr(name.size() - 3) : name);
}

namespace {

// JPEG and BMP are the picture files the broker reads; anything else is not
// handed to a decoder.
bool IsJpegOrBmp(const std::vector<uint8_t>& bytes) {
  // The JPEG start-of-image marker or the BMP "BM" signature at the start of the file.
  const bool jpeg = bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
  const bool bmp = bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M';
  return jpeg || bmp;
}

cv::Mat LoadPicture(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!IsJpegOrBmp(bytes)) return {};
  try {
    // Decoded straight to one grey channel whatever the file's colour.
    return cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
  } catch (const cv::Exception&) {
    return {};
  }
}

// base + "." + ext as the file system finds it, without case.
fs::path WithExtension(const fs::path& base, const std::string& ext) {
  // FindNoCase maps the name to the file as spelled on disk, since the extension from
  // GetFileExtension is lower-cased.
  return plat::paths::FindNoCase(fs::path(base.string() + "." + ext));
}

}  // namespace

cv::Mat LoadImageFile(const fs::path& base) {
  const std::string ext = GetFileExtension(base);
  const fs::path file = WithExtension(base, ext);
  if (ext == "dat") return ReadRawImage(file);
  if (ext == "jpg" || ext == "bmp") return LoadPicture(file);
  return {};
}

cv::Mat* LoadIntoPicture(const fs::path& base, cv::Mat& picture) {
  // Emptied first, so a failed load leaves an empty picture rather than the previous one.
  picture.release();
  cv::Mat loaded = LoadImageFile(base);
  if (loaded.empty()) return nullptr;
  loaded.copyTo(picture);
  ReleaseImage(&loaded);
  return &picture;
}

cv::Mat ReadRawImage(const fs::path& path, RawStatus* status) {
  RawStatus ignored;
  RawStatus& s = status ? *status : ignored;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    s = RawStatus::NotOpened;
    return {};
  }
  uint8_t header[kHeaderSize] = {};
  in.read(reinterpret_cast<char*>(header), kHeaderSize);
  const std::streamsize got = in.gcount();
  // Zero bytes read means an empty file and shows an error prompt; a partly read header is caught
  // below as corrupted instead.
  if (got == 0) {
    plat::Prompt::Show("Image file is empty", "Error", plat::PromptButtons::Ok, plat::PromptIcon::Stop);
    s = RawStatus::Empty;
    return {};
  }
  const int32_t channels = Get32(header + offsetof(RawImageHeader, nChannels));
  const int32_t depth = Get32(header + offsetof(RawImageHeader, depth));
  const int32_t width = Get32(header + offsetof(RawImageHeader, width));
  const int32_t height = Get32(header + offsetof(RawImageHeader, height));
  std::error_code ec;
  const uintmax_t fileSize = fs::file_size(path, ec);
  // The header must describe an 8-bit image of 1 or 3 channels whose pixels the file holds in full.
  const bool described = got == static_cast<std::streamsize>(kHeaderSize) && !ec && depth == 8 &&
                         (channels == 1 || channels == 3) && width > 0 && height > 0 && width <= 65535 &&
                         height <= 65535;
  // data counts the pixel bytes after the header; when the header is not described it stays 0 and
  // fails the check below.
  const uintmax_t data = described && fileSize >= kHeaderSize ? fileSize - kHeaderSize : 0;
  const auto rowBytes = static_cast<uintmax_t>(width) * static_cast<uintmax_t>(channels);
  // Rows lie on their 4-byte steps; files of earlier builds hold exactly the packed rows.
  uintmax_t step = described ? static_cast<uintmax_t>(RowStep(width, channels)) : 0;
  // Padding fallback: 5-pixel grey rows, 2 high, need 16 bytes padded, but a 10-byte body equals
  // the packed size, so the step becomes 5.
  if (described && data < step * height && data == rowBytes * height) step = rowBytes;
  if (!described || data < step * height) {
    plat::Prompt::Show("Image file is corrupted", "Error", plat::PromptButtons::Ok, plat::PromptIcon::Stop);
    s = RawStatus::Corrupted;
    return {};
  }
  cv::Mat image(height, width, channels == 1 ? CV_8UC1 : CV_8UC3);
  std::vector<char> row(step);
  for (int y = 0; y < height; ++y) {
    in.read(row.data(), static_cast<std::streamsize>(step));
    std::memcpy(image.ptr(y), row.data(), rowBytes);
  }
  s = RawStatus::Ok;
  return image;
}

size_t WriteRawImage(const fs::path& path, const cv::Mat& image) {
  const std::vector<uint8_t> bytes = SerializeImage(image);
  // A non-zero result from WritePrivateFile is taken as a failed write and gives 0, as does an
  // image SerializeImage rejects.
  if (bytes.empty() || plat::WritePrivateFile(path, bytes)) return 0;
  return bytes.size();
}

bool SaveJpeg(const fs::path& path, const cv::Mat& picture) {
  if (picture.empty()) return false;
  std::vector<uint8_t> bytes;
  try {
    // The encoder the file's extension names, as a file written by OpenCV.
    if (!cv::imencode(path.extension().string(), picture, bytes)) return false;
  } catch (const cv::Exception&) {
    return false;
  }
  return !plat::WritePrivateFile(path, bytes);
}

int DeleteImageFiles(const fs::path& base) {
  std::error_code ec;
  // Missing files are not errors: each remove reports through ec, and the function always returns
  // 0.
  for (const char* ext : {".jpg", ".dat", ".bmp"}) fs::remove(fs::path(base.string() + ext), ec);
  return 0;
}

bool DeleteFileAnyExtension(const fs::path& base) {
  const std::string ext = GetFileExtension(base);
  if (ext.empty()) return false;
  std::error_code ec;
  // Removes only the first match GetFileExtension finds, so other extensions of the same base
  // remain.
  return fs::remove(WithExtension(base, ext), ec);
}

int FileExists(const fs::path& pattern) {
  const fs::path folder = pattern.has_parent_path() ? pattern.parent_path() : fs::path(".");
  const std::string name = pattern.filename().string();
  std::error_code ec;
  // FNM_CASEFOLD makes the wildcard match ignore case; the search stops at the first regular file
  // that matches.
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.is_regular_file(ec) && ::fnmatch(name.c_str(), entry.path().filename().c_str(), FNM_CASEFOLD) == 0)
      return 1;
  return 0;
}

std::string TodayText(std::time_t now) { return DateText(Local(now)); }
std::string YesterdayText(std::time_t now) { return DaysFrom(now, -1); }

std::string NowText(std::time_t now) {
  const std::tm t = Local(now);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string DurationText(int64_t ms) {
  // 3723456 ms gives 1 hour, 62 - 60 = 2 minutes and 3723 - 3600 - 120 = 3 seconds, printed as
  // "01:02:03.456".
  const int64_t h = ms / 1000 / 3600, m = ms / 1000 / 60 - 60 * h, s = ms / 1000 - 3600 * h - 60 * m;
  char text[96];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(h),
                static_cast<long long>(m), static_cast<long long>(s), static_cast<long long>(ms % 1000));
  return text;
}

double TimeDifference(const std::string& a, const std::string& b) {
  auto parse = [](std::string text) {
    // Dashes and colons become spaces so the fields read as six integers; a date alone leaves the
    // time at midnight.
    for (char& c : text)
      if (c == ':' || c == '-') c = ' ';
    std::istringstream in(text);
    std::tm t{};
    in >> t.tm_year >> t.tm_mon >> t.tm_mday >> t.tm_hour >> t.tm_min >> t.tm_sec;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    return std::mktime(&t);
  };
  return std::difftime(parse(a), parse(b));
}

DateRange ThisWeekRange(std::time_t now) {
  // Sunday counts as day 1, so on a Wednesday (4) the week starts 3 days back, on Sunday.
  const int dayOfWeek = Local(now).tm_wday + 1;  // Sunday is day 1
  return {DaysFrom(now, -(dayOfWeek - 1)), TodayText(now)};
}

DateRange LastWeekRange(std::time_t now) {
  const int dayOfWeek = Local(now).tm_wday + 1;
  // On a Wednesday the range runs from 10 days back to 4 days back: the previous Sunday to
  // Saturday.
  return {DaysFrom(now, -(dayOfWeek + 6)), DaysFrom(now, -dayOfWeek)};
}

DateRange ThisMonthRange(std::time_t now) {
  std::tm t = Local(now);
  t.tm_mday = 1;
  return {DateText(t), TodayText(now)};
}

DateRange LastMonthRange(std::time_t now) {
  // Moving back by today's day of the month lands on the last day of the previous month; its year
  // and month with day 01 start the range.
  const std::string to = DaysFrom(now, -Local(now).tm_mday);
  return {to.substr(0, 8) + "01", to};
}

DateRange ThisYearRange(std::time_t now) {
  return {std::to_string(Local(now).tm_year + 1900) + "-01-01", TodayText(now)};
}

DateRange LastYearRange(std::time_t now) {
  const std::string year = std::to_string(Local(now).tm_year + 1900 - 1);
  return {year + "-01-01", year + "-12-31"};
}

}  // namespace devbroker::GlobalClass
