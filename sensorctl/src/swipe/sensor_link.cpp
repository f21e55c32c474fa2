/*
 * Keeps one sensor handle in the shared state. The API is initialised once, with one retry, and a
 * held handle is reused while the sensor reports it available; otherwise it is closed and a new
 * one opened. stateWord becomes 1 with a new handle and 0 when a stale one is closed.
 */
#include "swipe/sensor_link.h"

#include "swipe/state.h"

namespace swipe {

int OpenSensorLink() {
  SwipeState& s = State();
  if (!s.apiInitialized) {
    int answer = zynInitialize(-2, &s.stateWord);
    if (answer != ZYN_SUCCESS) answer = zynInitialize(-2, &s.stateWord);
    if (answer != ZYN_SUCCESS) return answer;
    s.apiInitialized = true;
  }
  if (s.handle) {
    if (zynIsSensorAvailable(s.handle) == ZYN_SENSOR_AVAILABLE) return ZYN_SUCCESS;
    s.stateWord = 0;
    const int closed = zynCloseSensor(s.handle);
    // A failed close leaves the stale handle in place and returns its status.
    if (closed != ZYN_SUCCESS) return closed;
    s.handle = 0;
  }
  ZynSensorHandle handle = 0;
  // The open status is returned as is, even when a handle came back.
  const int answer = zynOpenSensor(-2, 0, (s.openMode & 0x01) ? 0 : 1, &handle);
  if (handle) {
    s.handle = handle;
    s.stateWord = 1;
  }
  return answer;
}

int CloseSensorLink() {
  SwipeState& s = State();
  if (!s.handle) return ZYN_SUCCESS;
  const int answer = zynCloseSensor(s.handle);
  if (answer == ZYN_SUCCESS) s.handle = 0;
  return answer;
}

void UninitializeApi() {
  SwipeState& s = State();
  zynUninitialize();
  s.apiInitialized = false;
  s.handle = 0;
}

}  // namespace swipe
