/*
 * Stamps each message with the local time and appends it to the log file, opening and closing the
 * file on every write.
 */
#include "setup_log.h"

#include <cstdio>
#include <fstream>

namespace drvsetup {

std::string SetupLog::FormatLine(const std::tm& t, std::string_view message) {
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0, so 2026-01-02 prints as 2026/01/02.
  std::snprintf(stamp, sizeof stamp, "[time:%04d/%02d/%02d %02d:%02d:%02d] ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return std::string(stamp) + std::string(message) + "\n";
}

void SetupLog::Write(std::string_view message) const {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::ofstream out(file_, std::ios::app | std::ios::binary);
  out << FormatLine(local, message);
}

}  // namespace drvsetup
