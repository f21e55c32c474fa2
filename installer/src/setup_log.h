// The install log "DrvSetup.log": one line per message, opened for appending
// and closed for each line, so a crash loses nothing written before it.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace drvsetup {

class SetupLog {
 public:
  explicit SetupLog(std::filesystem::path file) : file_(std::move(file)) {}
  const std::filesystem::path& File() const { return file_; }
  // Appends "[time:YYYY/MM/DD hh:mm:ss] <message>" and a line feed (local time).
  void Write(std::string_view message) const;

  static std::string FormatLine(const std::tm& localTime, std::string_view message);

 private:
  std::filesystem::path file_;
};

}  // namespace drvsetup
