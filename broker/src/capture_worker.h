// The capture worker of the scanner dialog and the process-wide capture state
// it shares with the dialog and the sensor's event callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "plat/window.h"
#include "sensorimage.h"

namespace devbroker {

struct CaptureState {
  std::atomic<int> stop{0};            // 1: the worker of the current run must end
  std::atomic<int> mode{0};            // the running dialog's mode
  std::atomic<plat::Hwnd> window{0};   // the running dialog's window
  std::atomic<uint32_t> generation{0}; // the running dialog's run
  std::atomic<bool> running{false};    // a dialog runs in this process
  int width = SENSOR_IMAGE_WIDTH;      // from the sensor's information
  int height = SENSOR_IMAGE_HEIGHT;
};
CaptureState& Capture();

// A worker of `generation` is to end: the stop flag is set or another run began.
bool CaptureStopped(uint32_t generation);

inline constexpr uint32_t kBackOffMs = 300;  // after a sensor failure, and between continuous captures

// One capture: 0 an image, 1 a time-out or a stop, or the sensor's failure (-99, -1).
int CaptureOnce(SensorImage& image, uint32_t generation);

// The sensor's progress events, posted to the running dialog as WM_SCANNER_EVENT.
int ScannerEventCallback(int code, const void* data, int user);

// Loops until stopped: each image goes to `store`, then WM_SCANNER_IMAGE is
// posted to `window`; in continuous mode it pauses and captures again, else it
// ends. A sensor failure pauses before the next try.
void ScannerCaptureThread(plat::Hwnd window, uint32_t generation,
                          const std::function<void(const SensorImage&)>& store);

}  // namespace devbroker
