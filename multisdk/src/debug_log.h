// The SDK's optional debug log, configured from the user's profile (win.ini,
// section "Sensor"): "DebugFlags" (names, default "Error,Warning") and
// "LogFile" (a path to append to). Lines go to the debugger output (the
// standard error stream) and, with a file open, to the file.
#pragma once

#include <string>

namespace hollis {

enum LogLevel : int {
  kLogError = 1,
  kLogWarning = 2,
  kLogTrace = 4,
  kLogVerbose = 8,
  kLogCompact = 16,
  kLogTime = 32,
  kLogTimeCompact = 64,
};

// Reads both settings (adding the flags named to the mask) and opens the file.
void ReadLogSettings();
void OpenLogFile(const std::string& path);
void LogEvent(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int LogMask();
// Closes the file and sets the mask back to Error | Warning.
void ResetLog();

}  // namespace hollis
