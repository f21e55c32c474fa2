/*
 * Writes the client's log lines and shows its message boxes. One mutex covers both the choice of
 * output and each write. The box functions pass their text to the prompt service, or log it
 * instead while boxes are switched off.
 */
#include "client_log.h"

#include <mutex>
#include <string>

#include "plat/prompt.h"

namespace palvex {
namespace {

// Guards gLogFile and every write, so lines from different threads never interleave and a file
// change never lands in the middle of a line.
std::mutex gLogMutex;
std::FILE* gLogFile = nullptr;

}  // namespace

void ClientLog::SetFile(std::FILE* file) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLogFile = file;
}

void ClientLog::Line(std::string_view text) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  std::FILE* out = gLogFile ? gLogFile : stderr;
  // The length is passed as the precision, so the view need not be null-terminated.
  std::fprintf(out, "palvexclient: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(out);
}

namespace {

// False (the text logged) while boxes are switched off.
bool BoxesOn(const std::atomic<bool>& messagesOff, std::string_view text) {
  if (!messagesOff.load()) return true;
  // The prefix marks the line as a box that was not shown.
  ClientLog::Line(std::string("(box off) ") + std::string(text));
  return false;
}

}  // namespace

void ShowBox(const std::atomic<bool>& messagesOff, std::string_view text, std::string_view caption,
             plat::PromptIcon icon) {
  if (BoxesOn(messagesOff, text)) plat::Prompt::Show(text, caption, plat::PromptButtons::Ok, icon);
}

void ShowWorkerBox(const std::atomic<bool>& messagesOff, std::string_view text) {
  if (BoxesOn(messagesOff, text)) plat::Prompt::ShowAndWait(text, "palvexclient");
}

void ShowBoxAlways(std::string_view text, std::string_view caption) { plat::Prompt::Show(text, caption); }

void ShowWorkerBoxAlways(std::string_view text) { plat::Prompt::ShowAndWait(text, "palvexclient"); }

}  // namespace palvex
