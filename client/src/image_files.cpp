#include "image_files.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <system_error>

#include "client_log.h"
#include "plat/paths.h"
#include "plat/process.h"

namespace palvex {

std::filesystem::path ImageFolder(const std::filesystem::path& configured) {
  return configured.empty() ? plat::paths::ProgramFolder() : configured;
}

bool KeepCaptureImage(const std::filesystem::path& folder, const std::string& prefix, const std::string& suffix,
                      const CapturedImage& image) {
  const size_t pixels = static_cast<size_t>(image.width > 0 ? image.width : 0) *
                        static_cast<size_t>(image.height > 0 ? image.height : 0);
  if (pixels == 0 || image.pixels.size() < pixels) {
    ClientLog::Line("no captured image to keep as " + prefix + suffix + ".jpg");
    return false;
  }
  // A name of this write's own, so that two clients (or two tests) writing
  // into one folder never mix their files.
  static std::atomic<unsigned> writes{0};
  const std::filesystem::path saved = folder / (prefix + "." + std::to_string(plat::Process::CurrentId()) + "-" +
                                                std::to_string(++writes) + ".jpg");
  const std::filesystem::path target = folder / (prefix + suffix + ".jpg");
  // OpenCV reads the pixels in place; it does not change them.
  const cv::Mat grey(image.height, image.width, CV_8UC1, const_cast<uint8_t*>(image.pixels.data()));
  bool written = false;
  try {
    written = cv::imwrite(saved.string(), grey);
  } catch (const cv::Exception& e) {
    ClientLog::Line(std::string("the image encoder failed: ") + e.what());
  }
  if (!written) {
    ClientLog::Line("the captured image could not be written to " + saved.string());
    return false;
  }
  std::error_code error;
  std::filesystem::rename(saved, target, error);
  if (error) {
    ClientLog::Line("the captured image could not be moved to " + target.string() + ": " + error.message());
    std::filesystem::remove(saved, error);
    return false;
  }
  return true;
}

}  // namespace palvex
