#include "image_files.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <cerrno>

#include "client_log.h"
#include "clientparts/file_utility.h"
#include "plat/paths.h"
#include "plat/process.h"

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
  // A name of this write's own, so that two clients (or two tests) writing
  // into one folder never mix their files.
  static std::atomic<unsigned> writes{0};
  const std::string saved =
      prefix + "." + std::to_string(plat::Process::CurrentId()) + "-" + std::to_string(++writes) + ".jpg";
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
  bool written = false;
  try {
    written = cv::imwrite((folder / saved).string(), grey);
  } catch (const cv::Exception& e) {
    ClientLog::Line(std::string("the image encoder failed: ") + e.what());
  }
  if (!written) {
    ClientLog::Line("the captured image could not be written to " + (folder / saved).string());
    return false;
  }
  clientparts::CFileUtility files;
  const std::string where = folder.string();
  if (!files.DeletePath(where, target) && files.LastErrorCode() != ENOENT)
    ClientLog::Line("the old " + target + " could not be deleted: " + files.LastErrorText());
  if (!files.Rename(where, saved, target)) {
    ClientLog::Line("the captured image could not be moved to " + target + ": " + files.LastErrorText());
    files.DeletePath(where, saved);
    return false;
  }
  return true;
}

}  // namespace palvex
