// Finger queries: whether a finger lies on the swipe sensor, reported to the
// query callback as it goes.
#include <algorithm>

#include "plat/clock.h"
#include "swipe/call_lock.h"
#include "swipe/capture.h"
#include "swipe/params.h"
#include "swipe/sensor_link.h"
#include "swipe/state.h"

namespace swipe {
namespace {

// Without a callback the answer is 1, which the query loop treats as "go on".
int ReportQuery(SwipeState& s, int code, const void* data) { return s.queryCallback ? s.queryCallback(code, data) : 1; }

}  // namespace

int RawQuery(uint32_t timeoutMs) {
  SwipeState& s = State();
  plat::Clock& clock = plat::CurrentClock();
  // This is the wider limit for the second phase: 10,000 ms for time-outs under 5,000 ms,
  // otherwise twice the time-out, so 6,000 gives 12,000.
  const uint64_t longest = timeoutMs < kRawStepTimeoutMs ? kLongTimeoutMs : uint64_t{2} * timeoutMs;
  LockedCall lock(longest);
  if (!lock) return 1;
  const bool raw = (s.captureMode & 0x02) != 0;
  ResetRecord(s.record);
  ResetPositions();
  uint64_t limit = std::max<uint64_t>(timeoutMs, kMinQueryTimeoutMs);
  // Every exit after the lock goes through finish. It stops the capture, frees a raw record,
  // closes the link and releases the lock, then pauses 100 ms on ZYN_CANNOT_OPEN.
  auto finish = [&](int result) {
    zynStopCapture(s.handle);
    if (raw) {
      zynFreeCapturedFingerprint(&s.record);
      ResetRecord(s.record);
    }
    CloseSensorLink();
    lock.Release();
    if (result == ZYN_CANNOT_OPEN) plat::Sleep(100);
    return result;
  };
  if (OpenSensorLink() != ZYN_SUCCESS || !s.handle) return finish(ZYN_CANNOT_OPEN);
  // Failures of the first phase and captures ready without lines are counted apart.
  int failures = 0, emptyCaptures = 0, fingerRun = 0, noFingerRun = 0, status = 0;
  // Each pass starts a new capture; it repeats only after a reopen in the first phase or an empty
  // ready capture in the second.
  for (;;) {
    // Start; the first phase runs up to the time-out from here.
    PublishHold(limit);
    uint64_t start = clock.NowMs();
    zynSetImageOrientation(0, 0);
    // captureMode bit 0 picks API mode 0, otherwise 1; bit 1 takes the raw path, and bit 3 uses
    // zynCapture even then.
    zynSetCaptureMode(s.handle, (s.captureMode & 0x01) ? 0 : 1);
    if (raw && !(s.captureMode & 0x08))
      zynRawCapture(s.handle, &s.record);
    else
      zynCapture(s.handle, &s.record);
    status = zynCaptureStatus(s.handle, &s.record);
    // First phase.
    bool haveReference = false, restart = false;
    uint32_t reference = 0;
    // The first phase reports each position with code 0. It ends on a ready capture, on the finger
    // leaving, or on a position differing from the first one read.
    while (clock.NowMs() - start < limit && zynIsSensorAvailable(s.handle) == ZYN_SENSOR_AVAILABLE &&
           (status == ZYN_CAPTURE_READY || status == ZYN_CAPTURE_PENDING)) {
      status = zynCaptureStatus(s.handle, &s.record);
      plat::Sleep(0);
      if (status == ZYN_CAPTURE_PENDING || (status == ZYN_CAPTURE_READY && s.record.lineCount > 0)) {
        zynGetFingerPosition(s.handle, &s.position1);
        if (!haveReference) {
          reference = s.position1.position;
          haveReference = true;
        }
        ReportQuery(s, 0, &s.position1);
        if (status == ZYN_CAPTURE_READY) break;
        plat::Sleep(20);
        if (s.position1.fingerState != ZYN_FINGER_ON || s.position1.position != reference) break;
      } else {
        // Any other status closes the link. The first 11 failures, counted over the whole call,
        // reopen it and start again; after that, the status check before the second phase ends
        // with ZYN_CANNOT_OPEN.
        zynStopCapture(s.handle);
        if (raw) {
          zynFreeCapturedFingerprint(&s.record);
          ResetRecord(s.record);
        }
        CloseSensorLink();
        if (++failures <= kReopenAttempts) {
          plat::Sleep(100);
          if (OpenSensorLink() != ZYN_SUCCESS || !s.handle) return finish(ZYN_CANNOT_OPEN);
          restart = true;
        }
        break;
      }
    }
    if (restart) continue;
    // Second phase, up to the longest time-out.
    PublishHold(longest);
    start = clock.NowMs();
    if (status != ZYN_CAPTURE_READY && status != ZYN_CAPTURE_PENDING) return finish(ZYN_CANNOT_OPEN);
    for (;;) {
      // Each finger-on reading extends limit by 100 ms up to longest, so a limit of 300 becomes
      // 800 after five such readings.
      if (clock.NowMs() - start >= limit) return finish(0);
      if (status != ZYN_CAPTURE_READY) {
        status = zynCaptureStatus(s.handle, &s.record);
        plat::Sleep(0);
      }
      if (status == ZYN_CAPTURE_READY) {
        if (s.record.lineCount > 0) {
          ReportQuery(s, 4, &s.record);
          return finish(0);
        }
        // A ready capture without lines restarts the capture after 50 ms; the twelfth such capture
        // ends the call.
        if (++emptyCaptures > kReopenAttempts) return finish(ZYN_CANNOT_OPEN);
        zynStopCapture(s.handle);
        if (raw) {
          zynFreeCapturedFingerprint(&s.record);
          ResetRecord(s.record);
        }
        plat::Sleep(50);
        restart = true;
        break;
      }
      if (status != ZYN_CAPTURE_PENDING) return finish(ZYN_CANNOT_OPEN);
      if (zynGetFingerPosition(s.handle, &s.position2) != ZYN_SUCCESS) return finish(ZYN_CANNOT_OPEN);
      const bool on = s.position2.fingerState == ZYN_FINGER_ON;
      if (on) {
        ++fingerRun;
        noFingerRun = 0;
        limit = std::min<uint64_t>(limit + kQueryExtendMs, longest);
      } else {
        ++noFingerRun;
        fingerRun = 0;
      }
      // Code 0 goes with every reading, 1 with the first reading of a finger-on run, 2 with the
      // first of a finger-off run, and 3 when the second state is on. Each is sent only while the
      // earlier answers were nonzero, and a zero answer ends the query with 0.
      int answer = ReportQuery(s, 0, &s.position2);
      if (answer && on && fingerRun == 1) answer = ReportQuery(s, 1, &s.position2);
      if (answer && !on && noFingerRun == 1) answer = ReportQuery(s, 2, &s.position2);
      if (answer && s.position2.secondState == ZYN_FINGER_ON) answer = ReportQuery(s, 3, &s.position2);
      if (!answer) return finish(0);
      plat::Sleep(20);
      if (zynIsSensorAvailable(s.handle) != ZYN_SENSOR_AVAILABLE) return finish(ZYN_CANNOT_OPEN);
    }
    if (!restart) break;
  }
  return finish(ZYN_CANNOT_OPEN);
}

int QueryEx(uint32_t timeoutMs, SwipeCaptureCallback callback) {
  SwipeState& s = State();
  if (s.captureMode & 0x02) {
    // A null callback keeps the one set before.
    if (callback) s.queryCallback = callback;
    return RawQuery(timeoutMs);
  }
  const uint32_t limit = std::max<uint32_t>(timeoutMs, kMinQueryTimeoutMs);
  LockedCall lock(limit);
  if (!lock) return 1;
  ResetRecord(s.queryRecord);
  int result = 1;
  if (OpenSensorLink() != ZYN_SUCCESS || !s.handle) {
    CloseSensorLink();
    result = ZYN_CANNOT_OPEN;
  } else {
    zynSetImageOrientation(0, 0);
    const int answer = zynGetFingerprint(&s.queryRecord, limit, callback);
    // ZYN_CAPTURE_PENDING is returned only while the sensor stays available; every other answer
    // leaves the result at 1.
    if (answer == ZYN_CAPTURE_READY)
      result = 0;
    else if (answer == ZYN_CAPTURE_PENDING)
      result = zynIsSensorAvailable(s.handle) == ZYN_SENSOR_AVAILABLE ? ZYN_CAPTURE_PENDING : 1;
    zynCancelGetFingerprint();
    zynFreeCapturedFingerprint(&s.queryRecord);
    ResetRecord(s.queryRecord);
    // Only a result of 1 closes the link. After 0 or pending the handle is kept, and
    // OpenSensorLink reuses it while the sensor reports available.
    if (result == 1) CloseSensorLink();
  }
  lock.Release();
  plat::Sleep(50);
  return result;
}

}  // namespace swipe
