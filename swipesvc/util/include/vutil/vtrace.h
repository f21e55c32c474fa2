// The service's channel-masked trace: one process-wide trace object writes the
// lines whose channel is enabled to a file (optionally echoed to the debug
// output), with time stamps shared by every tracing process. Configured under
// HKLM "SOFTWARE\Ostrel\VTrace"; off by default.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vutil {

// Channel bits; kError marks an error line.
enum : uint32_t {
  kChAssert = 0x1,
  kChTransport = 0x2,
  kChPower = 0x4,
  kChBanner = 0x20,
  kChSensor = 0x100,
  kChList = 0x200,
  kChNamed = 0x400,
  kChTestParam = 0x1000,
  kChBuffer = 0x4000,
  kChSecurity = 0x8000,
  kChService = 0x10000,
  kChBulk = 0x40000,
  kChBulkDump = 0x80000,
  kChSync = 0x100000,
  kChNotify = 0x200000,
  kChMouse = 0x400000,
  kError = 0x80000000,
};

// Size of the buffer a message is formatted into; longer messages are cut.
inline constexpr size_t kTraceMessageMax = 4096;

// The entry point of every line.
void traceIf(uint32_t mask, std::string_view text, bool verbose = false, bool forceEcho = false);
// As traceIf with any non-zero integer taken as true.
void traceFlags(uint32_t mask, std::string_view text, int verbose, int forceEcho);
// printf-style: formats only when trace is on or the line would reach the debug output.
void tracef(uint32_t mask, bool verbose, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void hexDump(uint32_t mask, const char* title, const void* data, int length, bool verbose = false,
             bool forceEcho = false);

// Creates the process-wide trace object (settings read now) and writes the build banner.
void traceBuildBanner();
// Destroys the process-wide trace object.
void deleteGlobal();
// True when no trace object is alive or `enabled` reads false.
bool traceIsOff();
// The `enabled` setting as read at start-up (gTraceEnabled).
bool traceEnabled();

// A failed check writes "[* Assert *] ..." and execution goes on.
void traceAssert(bool condition, const char* text, const char* file, int line);
#define V_ASSERT(cond) ::vutil::traceAssert(static_cast<bool>(cond), #cond, __FILE__, __LINE__)

// "<application data>/Ostrel/<fileName>", the folder created when missing.
std::string appDataPath(std::string_view fileName);

// Where lines for the debugger go (stderr unless a test installs its own sink).
using DebugSink = std::function<void(std::string_view)>;
void setDebugSink(DebugSink sink);

}  // namespace vutil
