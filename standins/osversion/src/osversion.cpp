// Stands in for the Windows version query (GetVersionExA): a version that tests set.
#include "osversion.h"

#include <atomic>

namespace {

constexpr OsVersionInfo kDefault = {OS_PLATFORM_NT, 6, 0};  // Windows Vista

std::atomic<int32_t> g_platform{kDefault.platform};
std::atomic<int32_t> g_major{kDefault.major};
std::atomic<int32_t> g_minor{kDefault.minor};

}  // namespace

extern "C" {

OSVERSION_API int osGetVersion(OsVersionInfo* info) {
  const int32_t platform = g_platform.load();
  if (!info || platform < 0) return 0;
  *info = OsVersionInfo{platform, g_major.load(), g_minor.load()};
  return 1;
}

OSVERSION_API void osSetVersion(const OsVersionInfo* info) {
  const OsVersionInfo v = info ? *info : kDefault;
  g_platform = v.platform;
  g_major = v.major;
  g_minor = v.minor;
}

}
