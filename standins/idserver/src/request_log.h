// One line per request: time, route, request summary, answer, duration.
// Templates are never written, only their kind and sizes.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace idserver {

class RequestLog {
 public:
  explicit RequestLog(std::FILE* out) : out_(out) {}
  void Line(const std::string& text);

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

}  // namespace idserver
