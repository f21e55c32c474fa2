// A second process that reads with the SDK: it opens a dummy-sensor session,
// starts a read for a window of its own (which tells the windows already in
// the shared table) and ends its session. Exit code 0 when all of it worked.
#include <cstdio>

#include "hollissdk.h"
#include "plat/window.h"

int main() {
  const plat::Hwnd window = plat::CreateWindow({"HollisReader", "second process"}, plat::DefWindowProc);
  int32_t error = 0;
  HoBioSession session = HoBioSDK_Init(HOBIO_SENSOR_DUMMY, 0, 2, &error);
  if (!window || !session) {
    std::fprintf(stderr, "no session (%d)\n", error);
    return 1;
  }
  const int32_t started = HoBioSDK_StartRead(session, window, -1);
  HoBioSDK_StopRead(session);
  HoBioSDK_Terminate(session);
  plat::DestroyWindow(window);
  return started == 0 ? 0 : 2;
}
