/*
 * Wraps OpenCV for the tools' grey images. AsMat lends a GreyImage's pixels to OpenCV without
 * copying, and FromMat copies results back row by row. Reading goes through ReadGrey, which after
 * SilenceImageLibraryLog has set the shared flag redirects standard error to /dev/null around each
 * decode, one read at a time. Resample and FitToSize are applied in that order by PrepareImage.
 */
#include "fptools/image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace fptools {
namespace {

// Borrows the pixel buffer, so the Mat must not outlive the image, and pixels must hold width x
// height bytes; the const_cast only satisfies the Mat constructor, and the result is used as input
// only.
cv::Mat AsMat(const GreyImage& image) {
  return cv::Mat(image.height, image.width, CV_8UC1, const_cast<uint8_t*>(image.pixels.data()));
}

// Copies row by row because an OpenCV row may be longer than its visible columns; the result is
// tightly packed, width bytes a row.
GreyImage FromMat(const cv::Mat& mat, int dpi) {
  GreyImage out;
  out.width = mat.cols;
  out.height = mat.rows;
  out.dpi = dpi;
  out.pixels.resize(static_cast<size_t>(mat.cols) * mat.rows);
  for (int y = 0; y < mat.rows; ++y) std::memcpy(&out.pixels[static_cast<size_t>(y) * mat.cols], mat.ptr(y), mat.cols);
  return out;
}

// Atomic because it is written once by SilenceImageLibraryLog and read by every LoadImage,
// possibly on several threads.
std::atomic<bool> gQuietDecoding{false};

// Standard error goes to /dev/null while it lives: OpenCV's codecs and the
// libraries under them (libpng, libjpeg) print their complaints about a file
// straight to it, past OpenCV's log level.
class QuietStandardError {
 public:
  // Flushes first so output buffered before the silence still reaches the real standard error; if
  // /dev/null cannot be opened, nothing is redirected and saved_ stays -1.
  QuietStandardError() {
    std::fflush(stderr);
    std::cerr.flush();
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) return;
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    // When the redirect fails the saved copy is dropped, so the destructor leaves standard error
    // alone.
    if (saved_ >= 0 && ::dup2(sink, STDERR_FILENO) < 0) {
      ::close(saved_);
      saved_ = -1;
    }
    ::close(sink);
  }
  // Flushing before restoring sends what the libraries buffered meanwhile to /dev/null rather than
  // to the restored stream.
  ~QuietStandardError() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    std::cerr.flush();
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor twice.
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_ = -1;
};

// The lock keeps silences from overlapping: otherwise a second reader could save the already
// redirected /dev/null as its original and, finishing last, leave standard error pointing there.
cv::Mat ReadGrey(const std::string& path) {
  if (!gQuietDecoding.load()) return cv::imread(path, cv::IMREAD_GRAYSCALE);
  static std::mutex quiet;
  const std::lock_guard<std::mutex> lock(quiet);
  const QuietStandardError silence;
  return cv::imread(path, cv::IMREAD_GRAYSCALE);
}

}  // namespace

void SilenceImageLibraryLog() {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  gQuietDecoding.store(true);
}

// A dpi of 0 or less becomes 500; an empty decode is told apart as a missing file or an unreadable
// one, and the error_code overload of exists keeps that check from throwing.
GreyImage LoadImage(const std::string& path, int dpi, std::string* error) {
  cv::Mat mat;
  try {
    mat = ReadGrey(path);
  } catch (const cv::Exception& e) {
    if (error) *error = path + ": " + e.what();
    return {};
  }
  if (mat.empty()) {
    std::error_code ec;
    if (error) *error = path + (std::filesystem::exists(path, ec) ? ": not a readable image" : ": no such file");
    return {};
  }
  return FromMat(mat, dpi > 0 ? dpi : 500);
}

// A false return from imwrite, such as for an unknown extension, and an exception from it both
// give false with a message naming the path.
bool SaveImage(const std::string& path, const GreyImage& image, std::string* error) {
  try {
    if (cv::imwrite(path, AsMat(image))) return true;
  } catch (const cv::Exception& e) {
    if (error) *error = path + ": " + e.what();
    return false;
  }
  if (error) *error = path + ": cannot write image";
  return false;
}

// Returns the image unchanged when it is empty, the target is not positive or already met; scale
// 0.5 (1000 to 500 dpi) uses area averaging, scale 2.0 (250 to 500 dpi) linear interpolation.
GreyImage Resample(const GreyImage& image, int dpi) {
  if (image.Empty() || dpi <= 0 || dpi == image.dpi) return image;
  const double scale = static_cast<double>(dpi) / image.dpi;
  cv::Mat out;
  cv::resize(AsMat(image), out, cv::Size(), scale, scale, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  return FromMat(out, dpi);
}

// Example: 300 wide into 256 gives dx = -22, so source columns 22..277 fill the row; 200 wide into
// 256 gives dx = 28, filling columns 28..227 and leaving white margins. An odd difference rounds
// toward zero.
GreyImage FitToSize(const GreyImage& image, int width, int height) {
  GreyImage out;
  out.width = width;
  out.height = height;
  out.dpi = image.dpi;
  out.pixels.assign(static_cast<size_t>(width) * height, 255);
  // Centre the source on the target: a negative offset crops, a positive one pads.
  const int dx = (width - image.width) / 2;
  const int dy = (height - image.height) / 2;
  for (int y = 0; y < height; ++y) {
    const int sy = y - dy;
    if (sy < 0 || sy >= image.height) continue;
    const int x0 = std::max(0, dx), x1 = std::min(width, dx + image.width);
    if (x1 > x0)
      std::memcpy(&out.pixels[static_cast<size_t>(y) * width + x0],
                  &image.pixels[static_cast<size_t>(sy) * image.width + (x0 - dx)], x1 - x0);
  }
  return out;
}

}  // namespace fptools
