/*
 * Writes each line as a UTC timestamp with milliseconds followed by the escaped text. The write
 * and flush happen under a mutex, so lines from concurrent requests never interleave.
 */
#include "request_log.h"

#include <chrono>
#include <ctime>

namespace idserver {

std::string EscapeForLog(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Printable ASCII stays as it is; byte 0xE9 becomes "\xe9" and byte 0x07 becomes "\x07".
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
    }
  }
  return out;
}

void RequestLog::Line(const std::string& text) {
  // A null file makes every Line call do nothing.
  if (!out_) return;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &tm);
  // Escaping and formatting happen before the lock is taken, so threads wait only for the write
  // itself.
  const std::string escaped = EscapeForLog(text);
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(out_, "%s.%03dZ %s\n", stamp, static_cast<int>(ms), escaped.c_str());
  // Each line is flushed at once, so the log stays current even if the process is killed.
  std::fflush(out_);
}

}  // namespace idserver
