// Stands in for the outside scanner manager ScanHub.dll: the exported calls
// check their arguments and pass on to the manager, which drives the built-in
// simulated scanners.
#include <cstring>

#include "manager.h"
#include "scanhubsim.h"

namespace {

template <class Fn>
int Guarded(Fn fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return HB_OUT_OF_MEMORY;
  } catch (...) {
    return HB_FAILED;
  }
}

scanhub::Manager& M() { return scanhub::Manager::Instance(); }

}  // namespace

extern "C" {

HB_API int HbInitialize(void) { return Guarded([] { return M().Initialize(); }); }
HB_API int HbFinalize(void) { return Guarded([] { return M().Finalize(); }); }
HB_API int HbGetScannerCount(void) { return Guarded([] { return M().ScannerCount(); }); }
HB_API int HbGetScannerId(int index, char* buffer, int size) {
  return Guarded([&] { return M().ScannerId(index, buffer, size); });
}
HB_API int HbStartCapturing(const char* id, HbImageCallback image, HbStatusCallback status, void* context) {
  return Guarded([&] { return M().StartCapturing(id, image, status, context); });
}
HB_API int HbStopCapturing(const char* id) { return Guarded([&] { return M().StopCapturing(id); }); }
HB_API int HbRemoveMonitor(void) { return Guarded([] { return M().RemoveMonitor(); }); }

HB_API void hbSimDefaultScanner(HbSimScanner* scanner) {
  if (!scanner) return;
  std::memset(scanner, 0, sizeof *scanner);
  scanner->plugged = 1;
  scanner->firstImageMs = 100;
  scanner->intervalMs = 300;
  scanner->unplugAfterMs = -1;
  scanner->resolution = 500;
}
HB_API int hbSimSetScanners(const HbSimScanner* scanners, int count) {
  return Guarded([&] { return M().SetScanners(scanners, count); });
}
HB_API int hbSimSetFinger(int index, const uint8_t* pixels, int width, int height) {
  return Guarded([&] { return M().SetFinger(index, pixels, width, height); });
}
HB_API int hbSimPlug(int index, int plugged) { return Guarded([&] { return M().Plug(index, plugged != 0); }); }
HB_API void hbSimSetInitializeAnswer(int answer) {
  Guarded([&] {
    M().SetInitializeAnswer(answer);
    return 0;
  });
}
HB_API void hbSimGetCounters(HbSimCounters* counters) {
  if (!counters) return;
  Guarded([&] {
    *counters = M().Counters();
    return 0;
  });
}
HB_API void hbSimReset(void) {
  Guarded([] {
    M().Reset();
    return 0;
  });
}

}  // extern "C"
