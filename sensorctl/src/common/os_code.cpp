/*
 * Maps the platform and the major and minor version from osGetVersion to one code. A version that
 * cannot be read gives -1.
 */
#include "common/os_code.h"

#include "osversion.h"

namespace sensorctl {

int GetOsCode() {
  OsVersionInfo v{};
  if (!osGetVersion(&v)) return -1;
  switch (v.platform) {
    case OS_PLATFORM_WIN32S:
      return 0;
    case OS_PLATFORM_WIN9X:
      if (v.major == 4 && v.minor == 0) return 1;
      if (v.major == 4 && v.minor == 10) return 2;
      if (v.major == 4 && v.minor == 90) return 3;
      return -1;
    case OS_PLATFORM_NT:
      if (v.major <= 4) return 10;
      // For major 5, minors 0, 1 and 2 give 11, 12 and 13 (5.1 gives 12); higher minors give 99.
      if (v.major == 5) return v.minor <= 2 ? 11 + v.minor : 99;
      if (v.major == 6) return v.minor == 0 ? 14 : 99;
      // Above major 6, minor 0 gives -1 and every other minor gives 99.
      return v.minor == 0 ? -1 : 99;
    default:
      return -1;
  }
}

}  // namespace sensorctl
