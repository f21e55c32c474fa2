// One line per request: time, route, request summary, answer, duration.
// Templates are never written, only their kind and sizes. Callers' text is
// written escaped (line breaks, control and non-ASCII bytes as \n, \r, \t or
// \xNN, the backslash doubled), so no request can forge or break a line.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace idserver {

// `text` with every byte outside printable ASCII, and the backslash, escaped.
std::string EscapeForLog(const std::string& text);

class RequestLog {
 public:
  explicit RequestLog(std::FILE* out) : out_(out) {}
  // Writes `text` escaped as one line.
  void Line(const std::string& text);

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

}  // namespace idserver
