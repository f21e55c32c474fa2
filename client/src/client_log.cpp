#include "client_log.h"

#include <mutex>
#include <string>

#include "plat/prompt.h"

namespace palvex {
namespace {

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
  std::fprintf(out, "palvexclient: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(out);
}

void ShowBox(const std::atomic<bool>& messagesOff, std::string_view text, std::string_view caption) {
  if (messagesOff.load()) {
    ClientLog::Line(std::string("(box off) ") + std::string(text));
    return;
  }
  plat::Prompt::Show(text, caption);
}

void ShowBoxAlways(std::string_view text, std::string_view caption) { plat::Prompt::Show(text, caption); }

}  // namespace palvex
