/*
 * Draws one status line on a stream and rewrites it in place with a carriage return and an erase
 * to the end of the line. Message and the destructor erase it before anything else is written.
 */
#include "progress.h"

#include <unistd.h>

#include <iostream>

ProgressLine::ProgressLine() : ProgressLine(std::cerr, ::isatty(STDERR_FILENO) == 1) {}

ProgressLine::ProgressLine(std::ostream& out, bool shown) : out_(out), shown_(shown) {}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Show(const std::string& stage, size_t done, size_t total) {
  if (!shown_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first draw and a stage's final count (done equal to total) always pass the 100 ms
  // throttle.
  if (visible_ && done < total && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  // Carriage return and erase to the end of the line: the line is rewritten in place.
  out_ << "\r\033[Kfptool: " << stage << " " << done << " of " << total << std::flush;
  visible_ = true;
}

void ProgressLine::Message(const std::string& line) {
  Clear();
  out_ << line << "\n" << std::flush;
}

void ProgressLine::Clear() {
  if (!visible_) return;
  out_ << "\r\033[K" << std::flush;
  visible_ = false;
}
