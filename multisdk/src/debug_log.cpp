/*
 * Keeps one process-wide log whose state (mask, open file and the mutex guarding both) is created
 * on first use and never destroyed. ReadLogSettings turns the profile's flag names into mask bits
 * and opens the log file; LogEvent then writes each line whose level shares a bit with the mask,
 * with a prefix, to the standard error stream and to the file when one is open. The mask only
 * grows through the settings; ResetLog returns it to Error | Warning.
 */
#include "debug_log.h"


#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "plat/paths.h"
#include "plat/process.h"
#include "plat/profile.h"
#include "plat/window.h"

namespace hollis {
namespace {

constexpr int kLineBytes = 512;

struct LogState {
  std::mutex lock;
  int mask = kLogError | kLogWarning;
  FILE* file = nullptr;
};
LogState& State() {
  // Never freed, so logging still works from destructors of other static objects at exit.
  static LogState* state = new LogState;  // lives until the process ends
  return *state;
}

void ToDebugger(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

const char* LevelName(int level) {
  static const char* const kNames[] = {"HOLS-Err", "HOLS-Wrn", "HOLS-Trc", "DUZODAD_Verbose", "", "", ""};
  // Bit 0 is checked first, then the lowest other set bit: level 6 (Warning | Trace) names
  // Warning; bits 16, 32 and 64 give empty names.
  if (level & 1) return kNames[0];
  for (int bit = 1; bit < 7; ++bit)
    if (level & (1 << bit)) return kNames[bit];
  return "";
}

}  // namespace

int LogMask() { return State().mask; }

void ResetLog() {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  s.mask = kLogError | kLogWarning;
}

void ReadLogSettings() {
  plat::Profile profile("win.ini");
  std::string flags = profile.GetString("Sensor", "DebugFlags", "Error,Warning");
  std::string path = profile.GetString("Sensor", "LogFile", "");
  flags = flags.substr(0, 127);
  path = path.substr(0, 127);
  static const struct {
    const char* name;
    int bit;
  } kFlags[] = {{"error", kLogError},     {"warning", kLogWarning}, {"trace", kLogTrace},
                {"verbose", kLogVerbose}, {"compact", kLogCompact}, {"time", kLogTime},
                {"time_compact", kLogTimeCompact}};
  int added = 0;
  std::string word;
  auto take = [&] {
    for (auto& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& f : kFlags)
      if (word == f.name) added |= f.bit;
    word.clear();
  };
  // Names are split on commas, spaces and tabs and matched whole and case-insensitively; unknown
  // words add nothing. "Error, TRACE,foo" adds 1 | 4 = 5.
  for (char c : flags) {
    if (c == ',' || c == ' ' || c == '\t')
      take();
    else
      word += c;
  }
  take();
  {
    LogState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.mask |= added;
  }
  // An empty path leaves any file already open as it is.
  if (!path.empty()) OpenLogFile(path);
}

void OpenLogFile(const std::string& path) {
  {
    // The block releases the non-recursive mutex before LogEvent, which takes it again.
    LogState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // A file opened by an earlier reading of the settings is closed first.
    if (s.file) std::fclose(s.file);
    s.file = std::fopen(plat::paths::ToLinux(path).c_str(), "a");
    if (!s.file) {
      ToDebugger("DUZODAD: Could not open logfile for append");
      ToDebugger(path.c_str());
      ToDebugger("\n");
    }
  }
  LogEvent(kLogTrace, "Log file '%s' begins", path.c_str());
}

void LogEvent(int level, const char* format, ...) {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!(level & s.mask)) return;
  char line[kLineBytes];
  int used;
  // A level carrying a Time bit gets a process and thread prefix; any other gets the local clock
  // time.
  if (level & (kLogTime | kLogTimeCompact)) {
    used = std::snprintf(line, sizeof line, "%d.%u> %s: ", plat::Process::CurrentId(), plat::CurrentThreadId(), LevelName(level));
  } else {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    used = std::snprintf(line, sizeof line, "HOLS:%02d:%02d:%02d> ", local.tm_hour, local.tm_min, local.tm_sec);
  }
  va_list args;
  va_start(args, format);
  const int more = std::vsnprintf(line + used, sizeof line - size_t(used), format, args);
  va_end(args);
  // A line that does not fit is dropped whole, never cut.
  if (more < 0 || used + more >= kLineBytes) {
    ToDebugger("GINA!LogEvent:  Could not pack string into 512 bytes\n");
    return;
  }
  ToDebugger(line);
  ToDebugger("\n");
  if (s.file) {
    std::fputs(line, s.file);
    std::fputs("\n", s.file);
    std::fflush(s.file);
  }
}

}  // namespace hollis
