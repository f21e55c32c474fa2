// The captured prints the client keeps as image files for the server side's
// image code: each enrolment capture of a hand becomes <prefix>L.jpg or
// <prefix>R.jpg in the image folder (the program's folder by default).
#pragma once

#include <filesystem>
#include <string>

#include "scanner_families.h"

namespace palvex {

// A location id fit to name the image files and to go into the server's
// requests: a plain file name (no folder, "." or "..") without "|".
bool IsImagePrefix(const std::string& prefix);

// The folder `configured` names, or the program's folder when it is empty.
std::filesystem::path ImageFolder(const std::filesystem::path& configured);

// Writes the grey image as a JPEG file of its own in `folder`, then moves it
// over <prefix><suffix>.jpg, so that a reader meets the old file or the whole
// new one. False (said in the log, nothing replaced) when the prefix is no
// plain file name, the image is empty or a file cannot be written.
bool KeepCaptureImage(const std::filesystem::path& folder, const std::string& prefix, const std::string& suffix,
                      const CapturedImage& image);

}  // namespace palvex
