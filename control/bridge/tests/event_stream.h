// Reads the bridge's event stream as a page does: server-sent events, one
// block per event ("id:", "event:" and "data:" lines, then a blank line).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "json_values.h"

namespace palvexbridge::testing {

struct StreamEvent {
  uint64_t seq = 0;
  std::string name;
  Json data;
};

class EventStreamReader {
 public:
  explicit EventStreamReader(std::function<void(const StreamEvent&)> onEvent) : onEvent_(std::move(onEvent)) {}

  // Takes the next bytes of the stream; calls back for each event completed.
  void Feed(const char* data, size_t size) {
    text_.append(data, size);
    size_t end;
    while ((end = text_.find("\n\n")) != std::string::npos) {
      const std::string block = text_.substr(0, end);
      text_.erase(0, end + 2);
      StreamEvent e;
      for (size_t start = 0; start < block.size();) {
        size_t nl = block.find('\n', start);
        if (nl == std::string::npos) nl = block.size();
        const std::string line = block.substr(start, nl - start);
        if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
        if (line.rfind("data: ", 0) == 0) e.data = Json::parse(line.substr(6), nullptr, false);
        if (line.rfind("id: ", 0) == 0) e.seq = std::stoull(line.substr(4));
        start = nl + 1;
      }
      if (!e.name.empty()) onEvent_(e);  // comments (keep-alives) name no event
    }
  }

 private:
  std::function<void(const StreamEvent&)> onEvent_;
  std::string text_;
};

}  // namespace palvexbridge::testing
