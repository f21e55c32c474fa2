/* A stand-in sensor-control library for the background-clear binding test:
   built once with the entry and once with another name only. */
#define EXPORT __attribute__((visibility("default")))
EXPORT int senctlGetVersion(void) { return 1; }
#ifndef WITHOUT_BACKGROUND_CLEAR
EXPORT int senctlBackGroundClear(int mode, const void* src, void* dst, int* mean, int* dark, int* background,
                                 int* found) {
  (void)mode, (void)src, (void)dst, (void)mean, (void)dark, (void)background, (void)found;
  return 0;
}
#endif
