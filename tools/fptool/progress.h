// A progress line for long runs: "fptool: extracting 12 of 80" rewritten in
// place on a terminal, and nothing at all when the output is no terminal (a
// log or a pipe gets only the results).
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

class ProgressLine {
 public:
  // On standard error, shown only when standard error is a terminal.
  ProgressLine();
  ProgressLine(std::ostream& out, bool shown);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // At most ten updates a second, and always the last one of a stage.
  void Show(const std::string& stage, size_t done, size_t total);
  // A line of its own (a problem found on the way) above the progress line.
  void Message(const std::string& line);
  // Removes the progress line.
  void Clear();

 private:
  std::ostream& out_;
  bool shown_;
  bool visible_ = false;
  std::chrono::steady_clock::time_point last_{};
};
