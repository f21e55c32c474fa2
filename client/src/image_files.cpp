#include "image_files.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "client_log.h"
#include "clientparts/file_utility.h"
#include "plat/paths.h"
#include "plat/private_file.h"

namespace palvex {

std::filesystem::path ImageFolder(const std::filesystem::path& configured) {
  return configured.empty() ? plat::paths::ProgramWritableFolder() : configured;
}

std::filesystem::path ImageFolderBeside(const std::filesystem::path& iniPath) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(iniPath, ec);
  return ImageFolder(ec ? std::filesystem::path() : absolute.parent_path());
}

bool IsImagePrefix(const std::string& prefix) {
  return clientparts::IsPlainFileName(prefix) && prefix.find('|') == std::string::npos;
}

bool KeepCaptureImage(const std::filesystem::path& folder, const std::string& prefix, const std::string& suffix,
                      const CapturedImage& image) {
  const std::string target = prefix + suffix + ".jpg";
  // The files stay inside the folder: the prefix is a plain name.
  if (!IsImagePrefix(prefix)) {
    ClientLog::Line("the image name prefix \"" + prefix + "\" is no plain file name; no image kept");
    return false;
  }
  const size_t pixels = static_cast<size_t>(image.width > 0 ? image.width : 0) *
                        static_cast<size_t>(image.height > 0 ? image.height : 0);
  if (pixels == 0 || image.pixels.size() < pixels) {
    ClientLog::Line("no captured image to keep as " + target);
    return false;
  }
  // OpenCV reads the pixels in place; it does not change them.
  const cv::Mat grey(image.height, image.width, CV_8UC1, const_cast<uint8_t*>(image.pixels.data()));
  std::vector<uint8_t> jpeg;
  try {
    if (!cv::imencode(".jpg", grey, jpeg)) jpeg.clear();
  } catch (const cv::Exception& e) {
    ClientLog::Line(std::string("the image encoder failed: ") + e.what());
  }
  if (jpeg.empty()) {
    ClientLog::Line("the captured image could not be encoded as " + target);
    return false;
  }
  // The person's print: a new file of the user's own takes the last one's
  // place in one step, so two clients writing into one folder never mix
  // their files.
  if (const std::error_code error = plat::WritePrivateFile(folder / target, jpeg)) {
    ClientLog::Line("the captured image could not be written to " + (folder / target).string() + ": " + error.message());
    return false;
  }
  return true;
}

}  // namespace palvex
