// The SDK's one static session per process: the sensor, the processing
// object, the image that background reads fill, and the registration of the
// caller's window in the shared window table. Its address is the handle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "bio_image.h"
#include "bio_proc_wrap.h"
#include "bio_sensor.h"
#include "plat/window.h"
#include "shared_registry.h"

namespace hollis {

struct SdkSession {
  std::unique_ptr<CBioSensor> sensor;  // null without a sensor
  void* reserved = nullptr;
  CBioProcWrap* processor = nullptr;   // non-null while the session is open
  BioImage* image = nullptr;
  int32_t kind = 0;
  int32_t initialised = 0;
  int32_t typeCode = 0;
  plat::Hwnd previousWindow = 0, currentWindow = 0;
  SharedTable* registryView = nullptr;
  std::unique_ptr<CSdkSharedData> registry;
  int32_t registryIndex = 0;
  int32_t registered = 0;
  // A read that ended with an image the caller's buffer could not hold: its
  // sensor result, kept for the next ReadImage until the next read starts.
  bool imageWaiting = false;
  int32_t waitingResult = 0;
  std::mutex lock;  // guards the release of the registry
};

SdkSession& TheSession();

// Enters `window` in the shared table, wires its notifications on the
// session's sensor and tells the other registered windows. 0, or -4 when the
// table cannot be opened.
int RegisterWindow(SdkSession& session, plat::Hwnd window);

}  // namespace hollis
