// The captured prints the client keeps as image files for the server side's
// image code: each enrolment capture of a hand becomes <prefix>L.jpg or
// <prefix>R.jpg in the image folder, the folder of the client.ini the client
// uses (by default beside the program in its build tree, else in the program's
// folder under the settings root).
#pragma once

#include <filesystem>
#include <string>

#include "scanner_families.h"

namespace palvex {

// A location id fit to name the image files and to go into the server's
// requests: a plain file name (no folder, "." or "..") without "|".
bool IsImagePrefix(const std::string& prefix);

// The folder `configured` names, or the default image folder when it is empty.
std::filesystem::path ImageFolder(const std::filesystem::path& configured);
// The image folder of a client that uses the settings file `iniPath`: its folder.
std::filesystem::path ImageFolderBeside(const std::filesystem::path& iniPath);

// Keeps the grey image as <prefix><suffix>.jpg in `folder`: a new file that
// only the user reads takes the old one's place in one step, so a reader
// never meets a half-written file. False (said in the log) when the prefix is
// no plain file name, the image is empty, or the name holds something other
// than the user's own file (another user's file, a link, a folder) or the
// file cannot be written.
bool KeepCaptureImage(const std::filesystem::path& folder, const std::string& prefix, const std::string& suffix,
                      const CapturedImage& image);

}  // namespace palvex
