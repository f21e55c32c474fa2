// Library start and stop, the trace and the raw transfer log.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "plat/private_file.h"
#include "vutil/vshared.h"
#include "vutil/vthreads.h"
#include "vutil/vtrace.h"
#include "zyncomm.h"

namespace zynusb {
namespace {

// The objects the library creates for the service and holds until the last cleanup.
struct SharedObjects {
  // Named objects shared with the service, created when the first initialisation binds the library
  // and destroyed at the last cleanup.
  vutil::VMutex suspendResumeMutex{"Ostrel_init_seg", "SuspendResumeMutex", true};
  vutil::SystemWideLONG suspendResumeCount{"OstrelSuspendResumeCount", 0};
  vutil::SystemWideLONG sequenceNumberIn{"zynsvcHandler_sequenceNumberIn", 0};
};

struct LibraryState {
  std::mutex initLock;
  // Initialisations not yet matched by a cleanup.
  int count = 0;
  bool bound = false;
  std::unique_ptr<SharedObjects> shared;

  // The raw transfer log is shared by every device and thread: its own lock.
  std::mutex rawLock;
  FILE* raw = nullptr;
};

LibraryState& state() {
  // Made on the heap and never destroyed, so calls made while static objects are torn down still
  // find it.
  static auto* s = new LibraryState;
  return *s;
}

std::string hex(const void* data, uint32_t length) {
  // Two lowercase digits per byte, high nibble first: 0xA5 becomes "a5".
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace

void trace(uint32_t channel, const char* format, ...) {
  // Checked before formatting, so a disabled trace formats nothing; vsnprintf cuts messages at
  // kTraceMessageMax − 1 characters.
  if (vutil::traceIsOff()) return;
  char text[vutil::kTraceMessageMax];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  vutil::traceIf(channel, std::string("OstrelUSB20: ") + text);
}

bool libraryBound() {
  std::lock_guard lock(state().initLock);
  return state().bound;
}

// Writes one line for the input and one for the output of a finished transfer, with the code in
// signed decimal: 0x222000 prints as 2236416.
void rawLog(uint32_t code, const void* input, uint32_t inputLength, const void* output, uint32_t outputBytes) {
  auto& s = state();
  std::lock_guard lock(s.rawLock);
  // With no log open the call returns after taking the lock.
  if (!s.raw) return;
  if (inputLength > 0 && input) std::fprintf(s.raw, ">%d %s\n", static_cast<int>(code), hex(input, inputLength).c_str());
  // Output lines end with the byte count.
  if (outputBytes > 0 && output)
    std::fprintf(s.raw, ">%d %s %d\n", static_cast<int>(code), hex(output, outputBytes).c_str(),
                 static_cast<int>(outputBytes));
  // Flushed after each transfer, so the file is complete up to the last one.
  std::fflush(s.raw);
}

}  // namespace zynusb

using namespace zynusb;

extern "C" PLAT_EXPORT int zynCommInitializeLibrary(void) {
  try {
    auto& s = state();
    std::lock_guard lock(s.initLock);
    // Only the first initialisation prints the banner and creates the shared objects; later ones
    // only count.
    if (s.count++ == 0 && !s.bound) {
      vutil::traceBuildBanner();
      s.shared = std::make_unique<SharedObjects>();
      s.bound = true;
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" PLAT_EXPORT int zynCommCleanupLibrary(void) {
  try {
    auto& s = state();
    std::lock_guard lock(s.initLock);
    // A cleanup without a matching initialisation fails and leaves the count at 0.
    if (s.count == 0) {
      trace(kChUsbError, "zynCommCleanupLibrary without zynCommInitializeLibrary");
      return 0;
    }
    // The last cleanup unbinds the library, so new iterators are refused until the next
    // initialisation.
    if (--s.count == 0) {
      s.bound = false;
      s.shared.reset();
      vutil::deleteGlobal();
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" PLAT_EXPORT int zynCommSetRawOutputFile(const char* path) {
  if (!path) {
    ZYN_CHECK_FAILED("null path");
    // A null path is reported yet still returns 1, keeping the result that is always 1.
    return 1;
  }
  auto& s = state();
  std::lock_guard lock(s.rawLock);
  // Any open log is closed first, so an empty path only closes it.
  if (s.raw) std::fclose(s.raw);
  s.raw = nullptr;
  if (*path) {
    // Every byte the sensor sends, the print among them: a new file that only the user reads.
    std::error_code error;
    const int fd = plat::CreatePrivateFile(path, error);
    // When fdopen fails, the descriptor is closed here and errno becomes the reported error; when
    // creation failed, error already holds its reason.
    if (fd >= 0 && !(s.raw = ::fdopen(fd, "w+"))) {
      error.assign(errno, std::generic_category());
      ::close(fd);
    }
    // A failure is only traced: the result stays 1 and no log is open.
    if (!s.raw) trace(kChUsbError, "cannot open the raw output file %s: %s", path, error.message().c_str());
  }
  return 1;
}
