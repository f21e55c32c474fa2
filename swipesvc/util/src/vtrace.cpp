/*
 * Process-wide trace: one VTrace object, configured from persistent settings, writes filtered
 * lines to a file that rolls over into numbered files, with optional time stamps and an echo to a
 * debug sink or stderr. The free functions take the recursive traceLock first; write() then takes
 * the object's own lock_. Before traceBuildBanner creates the object, and after deleteGlobal
 * closes it, lines go straight to the debug output, filtered only by the verbose flags. gAlive,
 * gVerbose and gTraceEnabled are atomics read without locks by the cheap checks. traceBuildBanner
 * must run for anything to reach the file.
 */
#include "vutil/vtrace.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <unistd.h>

#include "plat/clock.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "vutil/persistent_setting.h"
#include "vutil/vshared.h"
#include "vutil/vthreads.h"

namespace vutil {

namespace {

// The trace lock: process-wide, recursive, built on first use so that it is
// there before anything traces and outlives everything that does.
VCriticalSection& traceLock() {
  static auto* lock = new VCriticalSection;
  return *lock;
}

// Like the trace lock, allocated and never freed, so tracing during static destruction still finds
// it.
DebugSink& debugSink() {
  static auto* sink = new DebugSink;
  return *sink;
}

// A sink that tests false sends text to stderr instead.
void toDebugger(std::string_view text) {
  if (debugSink()) {
    debugSink()(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// True from the end of configure() until close().
std::atomic<bool> gAlive{false};
std::atomic<bool> gVerbose{false};
std::atomic<int32_t> gTraceEnabled{-1};  // -1: not read yet

class VTrace {
 public:
  VTrace() { configure(); }
  // Closing ends the object: no line is written any more, the file and the
  // tick counters are let go. Its memory is kept, for a thread that saw it
  // alive may still ask it about a line.
  void close() {
    VSingleLock guard(&lock_, true);
    gAlive = false;
    if (file_) std::fclose(file_), file_ = nullptr;
    lastTick_.reset();
    totalTicks_.reset();
  }

  // Also used to reconfigure: the open file is closed so the next write reopens at the path now in
  // the settings. By default tracing is disabled, all channels are on, the stamp type is 2, and a
  // maximum size of 0 turns rolling off.
  void configure() {
    VSingleLock guard(&lock_, true);
    if (file_) std::fclose(file_), file_ = nullptr;
    PersistentSetting enabled("VTrace", "enabled", 0);
    enabled_ = enabled.flag();
    gTraceEnabled = enabled_ ? 1 : 0;
    PersistentSetting filename("VTrace", "filename", appDataPath("VTrace.out").c_str());
    timestampType_ = PersistentSetting("VTrace", "timestamptype", 2).number();
    channelFlags_ = static_cast<uint32_t>(
        PersistentSetting("VTrace", "channelFlags", static_cast<int32_t>(0xFFFFFFFF)).number());
    echo_ = PersistentSetting("VTrace", "echoDebugOutput", 0).flag();
    gVerbose = PersistentSetting("VTrace", "verbose", 0).flag();
    maxFileSize_ = PersistentSetting("VTrace", "maxFileSize", 0).number();
    // The path is capped at 259 characters, and roll numbering restarts at .1 on each configure.
    path_ = plat::paths::ToLinux(filename.text()).string().substr(0, 259);
    rollCount_ = 0;
    const std::string program = plat::paths::ProgramPath().string();
    // Keeps only the last 32 characters. Example: a 40-character program path loses its first 8.
    processName_ = program.size() > 32 ? program.substr(program.size() - 32) : program;
    // Making the counters may fail and trace why: until the trace is whole,
    // such lines go to the debug output.
    if (!lastTick_) lastTick_ = std::make_unique<SystemWideLONG>("VTraceLastTick", 0);
    if (!totalTicks_) totalTicks_ = std::make_unique<SystemWideLONG>("VTraceTotalTicks", 0);
    origin_ = plat::PerformanceCounter();
    frequency_ = plat::PerformanceFrequency();
    gAlive = true;
  }

  bool acceptsChannel(uint32_t mask) const { return (mask & channelFlags_) != 0; }
  // A line passes only if its mask shares a bit with channelFlags_ and tracing is enabled; verbose
  // lines also need gVerbose. Example: mask 0x4 passes with flags 0xFFFFFFFF but not with flags
  // 0x3.
  bool accepts(uint32_t mask, bool verbose) const {
    return (mask & channelFlags_) != 0 && enabled_ && (!verbose || gVerbose);
  }

  // The file opens lazily on the first accepted line.
  void write(uint32_t mask, std::string_view text, bool verbose, bool forceEcho) {
    VSingleLock guard(&lock_, true);
    if (!gAlive.load() || !accepts(mask, verbose)) return;
    try {
      if (!file_) openAtEnd(path_);
      // Rolls while the open file is at or over the limit, trying path.1, path.2 and so on. A
      // numbered file already full from an earlier run is skipped too. Example: limit 1000,
      // VTrace.out at 1200 bytes opens VTrace.out.1; if that holds 1500, it goes on to .2.
      while (file_ && maxFileSize_ != 0 && std::ftell(file_) >= maxFileSize_) {
        const std::string next = path_ + "." + std::to_string(++rollCount_);
        std::fclose(file_);
        file_ = nullptr;
        openAtEnd(next.substr(0, 259));
      }
      const std::string stamp = timestampType_ != 0 ? makeStamp() : std::string();
      std::string line;
      if (file_) {
        // Process name padded to 32 columns, then the stamp; with stamp type 0 the line is the
        // bare text.
        line = timestampType_ != 0 ? format("%-*s|%s|", 32, processName_.c_str(), stamp.c_str()) : "";
        line.append(text).append("\n");
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fflush(file_);
        // The echo is capped at 8191 characters; the file gets the whole line.
        if (forceEcho || echo_) toDebugger(line.substr(0, 8191));
      } else {
        line = timestampType_ != 0 ? stamp + "|NO FILE|" : "NO FILE|";
        line.append(text).append("\n");
        toDebugger(line);
      }
    } catch (...) {
      toDebugger("VTrace::Trace caught an exception\n");
    }
  }

  // Public so hexDump can hold it across several traceIf calls, which take it again inside
  // write().
  VCriticalSection lock_;

 private:
  // Output longer than 511 characters is cut off.
  static std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2))) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
  }

  // With "a+" every write appends. The seek to the end makes ftell() report the file size for the
  // rolling check.
  void openAtEnd(const std::string& path) {
    file_ = std::fopen(path.c_str(), "a+");
    if (file_)
      std::fseek(file_, 0, SEEK_END);
    else
      toDebugger(format("Can't open file %s, error %d\n", path.c_str(), errno));
  }

  std::string makeStamp() {
    const std::time_t wall = std::time(nullptr);
    std::tm local{};
    localtime_r(&wall, &local);
    char date[16], time[16];
    std::strftime(date, sizeof date, "%m/%d/%y", &local);
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    const uint32_t now = plat::TickCount();
    // The counters are shared system-wide by name, so deltas run across all processes tracing. On
    // the very first line the last tick is 0 and is set to now, making the delta 0. Example:
    // previous line at tick 10000, now 10250, gives delta 250, added to the total.
    if (lastTick_->value() == 0) lastTick_->exchange(now);
    const uint32_t delta = now - lastTick_->exchange(now);
    totalTicks_->exchange(totalTicks_->value() + delta);
    std::string stamp;
    // Type 2 shows seconds since configure, the delta, the process id and the thread id; any other
    // nonzero type shows the raw tick count and the delta.
    if (timestampType_ == 2) {
      const double seconds = double(plat::PerformanceCounter() - origin_) / double(frequency_);
      stamp = format("%s %s|%14.6f sec|%10u|P:%08u|T:%08u", date, time, seconds, delta,
                     static_cast<unsigned>(plat::Process::CurrentId()), currentThreadId());
    } else {
      stamp = format("%s %s|%10u|%10u", date, time, now, delta);
    }
    return stamp.substr(0, 99);
  }

  bool enabled_ = false;
  bool echo_ = false;
  int32_t timestampType_ = 2;
  int32_t maxFileSize_ = 0;
  int32_t rollCount_ = 0;
  uint32_t channelFlags_ = 0xFFFFFFFF;
  std::string path_;
  std::string processName_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<SystemWideLONG> lastTick_, totalTicks_;
  int64_t origin_ = 0, frequency_ = 1;
};

// Set once, under the trace lock; read without it.
std::atomic<VTrace*> gTrace{nullptr};

// Mirrors the filter of traceIf and write(), so tracef can skip formatting lines that would be
// dropped.
bool wouldWrite(uint32_t mask, bool verbose, bool forceEcho) {
  if (VTrace* trace = gTrace.load(); trace && gAlive.load()) return trace->accepts(mask, verbose);
  return !verbose || forceEcho || gVerbose.load();
}

}  // namespace

// Without a live trace object, a line reaches the debug output unless it is verbose and neither
// forced nor enabled by gVerbose.
void traceIf(uint32_t mask, std::string_view text, bool verbose, bool forceEcho) {
  VSingleLock guard(&traceLock(), true);
  if (VTrace* trace = gTrace.load(); trace && gAlive.load()) {
    trace->write(mask, text, verbose, forceEcho);
    return;
  }
  if (!verbose || forceEcho || gVerbose.load()) {
    std::string line(text);
    line += '\n';
    toDebugger(line);
  }
}

void traceFlags(uint32_t mask, std::string_view text, int verbose, int forceEcho) {
  traceIf(mask, text, verbose != 0, forceEcho != 0);
}

// The message is cut to kTraceMessageMax - 1 characters.
void tracef(uint32_t mask, bool verbose, const char* format, ...) {
  if (!wouldWrite(mask, verbose, false)) return;
  char buffer[kTraceMessageMax];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  traceIf(mask, buffer, verbose, false);
}

// Checks only the channel here; each traceIf call still applies the enabled and verbose filters.
// Lines hold 20 bytes. Example: length 45 gives a title line, then ranges 0-19, 20-39, and 40-59
// with only 5 bytes.
void hexDump(uint32_t mask, const char* title, const void* data, int length, bool verbose,
             bool forceEcho) {
  VSingleLock guard(&traceLock(), true);
  // Without a trace object there is no channel to dump on.
  VTrace* trace = gTrace.load();
  if (!trace || !gAlive.load()) return;
  VSingleLock objectLock(&trace->lock_, true);
  if (!trace->acceptsChannel(mask)) return;
  char line[kTraceMessageMax];
  if (!data) {
    std::snprintf(line, sizeof line, "hexDump (%s): no data", title);
    traceIf(mask, line, verbose, forceEcho);
    return;
  }
  if (length == 0) {
    std::snprintf(line, sizeof line, "hexDump(%s): zero length", title);
    traceIf(mask, line, verbose, forceEcho);
    return;
  }
  std::snprintf(line, sizeof line, "%s (len=%d): ", title, length);
  traceIf(mask, line, verbose, forceEcho);
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (int offset = 0; offset < length; offset += 20) {
    int n = std::snprintf(line, sizeof line, "%08ld: %05d-%05d:",
                          static_cast<long>(static_cast<int32_t>(reinterpret_cast<uintptr_t>(bytes + offset))),
                          offset, offset + 19);
    for (int i = offset; i < length && i < offset + 20; ++i)
      n += std::snprintf(line + n, sizeof line - n, " %02x", bytes[i]);
    traceIf(mask, line, verbose, forceEcho);
  }
}

// Does nothing while the trace is alive. Otherwise it reconfigures a closed object or creates the
// first one. The banner lines are verbose, so they show only when verbose tracing is on.
void traceBuildBanner() {
  VSingleLock guard(&traceLock(), true);
  if (gAlive.load()) return;
  if (VTrace* trace = gTrace.load())
    trace->configure();
  else
    gTrace = new VTrace;
  const std::string rule(59, '=');
  traceIf(kChBanner, rule, true);
  traceIf(kChBanner, "Build Version: " FP_VERSION, true);
  traceIf(kChBanner, std::string("Build Date:    ") + __DATE__ + " Time: " + __TIME__, true);
  traceIf(kChBanner, rule, true);
}

// Only closes the object. A later traceBuildBanner revives the same object through configure().
void deleteGlobal() {
  VSingleLock guard(&traceLock(), true);
  if (VTrace* trace = gTrace.load()) trace->close();
}

// An enabled value not yet read (-1) counts as off.
bool traceIsOff() { return !gAlive.load() || gTraceEnabled.load() != 1; }

// Reads the setting once if configure() has not run yet, then keeps the cached value.
bool traceEnabled() {
  if (gTraceEnabled.load() < 0)
    gTraceEnabled = PersistentSetting("VTrace", "enabled", 0).flag() ? 1 : 0;
  return gTraceEnabled.load() == 1;
}

// A failed condition is only traced; execution continues.
void traceAssert(bool condition, const char* text, const char* file, int line) {
  if (condition) return;
  tracef(kChAssert | kError, false, "[* Assert *] condition [%s] not met, file %s line %d", text,
         file, line);
}

// Creates the program's folder under the app data folder. If that fails, the bare file name is
// returned, which resolves against the working directory.
std::string appDataPath(std::string_view fileName) {
  std::error_code error;
  const std::filesystem::path folder = plat::paths::AppDataFolder() / "Ostrel";
  std::filesystem::create_directories(folder, error);
  if (error) return std::string(fileName);
  return (folder / fileName).string();
}

// Taken under the trace lock so it is not swapped while a traced line holds that lock.
void setDebugSink(DebugSink sink) {
  VSingleLock guard(&traceLock(), true);
  debugSink() = std::move(sink);
}

}  // namespace vutil
