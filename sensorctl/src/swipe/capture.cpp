// The raw swipe capture: wait for the swipe to begin, follow the finger until
// the capture completes or times out, then build the image.
#include "swipe/capture.h"

#include <algorithm>

#include "plat/clock.h"
#include "swipe/call_lock.h"
#include "swipe/image_writer.h"
#include "swipe/params.h"
#include "swipe/sensor_link.h"
#include "swipe/state.h"

namespace swipe {
namespace {

// How a raw capture ended. Complete builds the image; every other end stops the capture, frees a
// raw record and closes the link, and only a plain TimedOut can come back as ZYN_CAPTURE_PENDING.
enum class End { Complete, TimedOut, SensorLost, PositionFailed, StatusFailed, CannotOpen };

// Bit 0x02 of the capture mode selects the raw path. Only on that path does the record hold a
// captured fingerprint that must be freed before it is reset.
bool Raw(const SwipeState& s) { return (s.captureMode & 0x02) != 0; }

// Starts one capture round and reads its first status into *status, which the first phase tests.
// Mode bit 0x01 picks sensor capture mode 0, otherwise 1. A raw capture needs bit 0x02 set and bit
// 0x08 clear.
void StartCapture(SwipeState& s, int* status) {
  zynSetImageOrientation(0, 0);
  zynSetCaptureMode(s.handle, (s.captureMode & 0x01) ? 0 : 1);
  if ((s.captureMode & 0x02) && !(s.captureMode & 0x08))
    zynRawCapture(s.handle, &s.record);
  else
    zynCapture(s.handle, &s.record);
  *status = zynCaptureStatus(s.handle, &s.record);
}

// Stops the sensor in every mode, but frees and resets the record only in raw mode.
void StopAndFree(SwipeState& s) {
  zynStopCapture(s.handle);
  if (Raw(s)) {
    zynFreeCapturedFingerprint(&s.record);
    ResetRecord(s.record);
  }
}

// With no callback installed the answer is 1 ("go on"); only a callback that answers 0 stops the
// capture.
int ReportCapture(SwipeState& s, int code, const void* data) {
  return s.captureCallback ? s.captureCallback(code, data) : 1;
}

}  // namespace

// Runs under the call lock in two phases per round. The first phase waits while the finger rests;
// the second follows the swipe until the record is ready, with lines or without. `longest` caps
// the whole call: kLongTimeoutMs for short time-outs, otherwise twice the time-out. For example, a
// time-out equal to kRawStepTimeoutMs gives twice kRawStepTimeoutMs.
int RawCapture(SensorImage* image, uint32_t timeoutMs) {
  SwipeState& s = State();
  plat::Clock& clock = plat::CurrentClock();
  const uint64_t longest = timeoutMs < kRawStepTimeoutMs ? kLongTimeoutMs : uint64_t{2} * timeoutMs;
  LockedCall lock(longest);
  if (!lock) return 1;
  ResetRecord(s.record);
  ResetPositions();
  // The working time-out; the second phase lengthens it while the finger stays on, never beyond
  // `longest`.
  uint64_t limit = std::max<uint64_t>(timeoutMs, kMinCaptureTimeoutMs);
  if (OpenSensorLink() != ZYN_SUCCESS || !s.handle) {
    CloseSensorLink();
    // The lock is given back before the pause, so other callers are not kept waiting through it.
    lock.Release();
    plat::Sleep(100);
    return ZYN_CANNOT_OPEN;
  }
  // Failures of the first phase and captures ready without lines are counted apart.
  int failures = 0, emptyCaptures = 0, fingerRun = 0, noFingerRun = 0, status = 0;
  // Reset when the link is reopened, so each new round gets its full first-phase time.
  uint64_t start = clock.NowMs();
  End end = End::TimedOut;
  for (bool restart = true; restart;) {
    restart = false;
    PublishHold(limit);  // the first phase runs up to the time-out from its start
    StartCapture(s, &status);
    // First phase: wait while the finger rests.
    bool haveReference = false;
    uint32_t reference = 0;
    // The first position read in a round becomes the reference. A finger that moves away from it
    // ends the rest wait.
    auto readPosition = [&] {
      zynGetFingerPosition(s.handle, &s.position1);
      if (!haveReference) {
        reference = s.position1.position;
        haveReference = true;
      }
    };
    // The wait ends on time-out, on the sensor becoming unavailable, or on any status other than
    // ready or pending; the second phase then judges that status.
    while (clock.NowMs() - start < limit && zynIsSensorAvailable(s.handle) == ZYN_SENSOR_AVAILABLE &&
           (status == ZYN_CAPTURE_READY || status == ZYN_CAPTURE_PENDING)) {
      status = zynCaptureStatus(s.handle, &s.record);
      plat::Sleep(0);
      if (status == ZYN_CAPTURE_PENDING) {
        readPosition();
        // A callback answering 0 empties the record and leaves the wait at once.
        if (s.captureCallback && ReportCapture(s, 0, &s.position1) == 0) {
          s.record.lineCount = 0;
          break;
        }
        const bool on = s.position1.fingerState == ZYN_FINGER_ON;
        plat::Sleep(on ? 50 : 200);
        // The finger is polled every 50 ms while it rests and every 200 ms while it is off.
        // Lifting it or moving it ends the wait.
        if (!on || s.position1.position != reference) break;
      } else if (status == ZYN_CAPTURE_READY) {
        // Already ready: go straight to the second phase, which accepts the record if it has
        // lines.
        readPosition();
        if (s.captureCallback && ReportCapture(s, 0, &s.position1) == 0) s.record.lineCount = 0;
        break;
      } else {
        // Any other status counts as a failure. The link is closed and reopened, up to
        // kReopenAttempts times over the whole call; after that the failed status falls through to
        // StatusFailed.
        StopAndFree(s);
        CloseSensorLink();
        if (++failures <= kReopenAttempts) {
          plat::Sleep(100);
          if (OpenSensorLink() != ZYN_SUCCESS || !s.handle) {
            CloseSensorLink();
            lock.Release();
            plat::Sleep(100);
            return ZYN_CANNOT_OPEN;
          }
          start = clock.NowMs();
          restart = true;
        }
        break;
      }
    }
    if (restart) continue;
    // Second phase: follow the swipe, up to the longest time-out.
    PublishHold(longest);
    const uint64_t secondStart = clock.NowMs();
    // Reached after the reopen attempts are used up, or when the wait ended on a bad status.
    if (status != ZYN_CAPTURE_READY && status != ZYN_CAPTURE_PENDING) {
      end = End::StatusFailed;
      break;
    }
    for (;;) {
      // Measured from the start of this phase against `limit`, which the finger-on branch below
      // may have raised.
      if (clock.NowMs() - secondStart >= limit) {
        end = End::TimedOut;
        break;
      }
      // Once ready, the status is not read again, so the ready branch decides the outcome.
      if (status != ZYN_CAPTURE_READY) {
        status = zynCaptureStatus(s.handle, &s.record);
        plat::Sleep(0);
      }
      if (status == ZYN_CAPTURE_READY) {
        if (s.record.lineCount > 0) {
          end = End::Complete;
        } else if (++emptyCaptures <= kReopenAttempts) {
          // Ready without lines: start again, a bounded number of times.
          StopAndFree(s);
          plat::Sleep(50);
          // Because of this, the restarted round's first phase counts its time-out from when this
          // phase began, not from the restart.
          start = secondStart;
          restart = true;
        } else {
          end = End::StatusFailed;
        }
        break;
      }
      if (status != ZYN_CAPTURE_PENDING) {
        end = End::StatusFailed;
        break;
      }
      if (zynGetFingerPosition(s.handle, &s.position2) != ZYN_SUCCESS) {
        end = End::PositionFailed;
        break;
      }
      const bool on = s.position2.fingerState == ZYN_FINGER_ON;
      if (on) {
        noFingerRun = 0;
        // The first report of a finger-on run adds kFirstFingerExtendMs and each later one adds
        // kFingerExtendMs. For example, with limit L the run gives L+kFirstFingerExtendMs, then
        // that plus kFingerExtendMs, and so on up to `longest`.
        limit = std::min<uint64_t>(limit + (++fingerRun == 1 ? kFirstFingerExtendMs : kFingerExtendMs), longest);
      } else {
        fingerRun = 0;
        ++noFingerRun;
      }
      if (s.captureCallback) {
        // Code 0 is sent for every position, 1 on the first report of a finger-on run, 2 on the
        // first report of a finger-off run, and 3 while secondState is on. Once any answer is 0
        // the later codes are skipped and the capture ends as a time-out.
        int answer = ReportCapture(s, 0, &s.position2);
        if (answer && on && fingerRun == 1) answer = ReportCapture(s, 1, &s.position2);
        if (answer && !on && noFingerRun == 1) answer = ReportCapture(s, 2, &s.position2);
        if (answer && s.position2.secondState == ZYN_FINGER_ON) answer = ReportCapture(s, 3, &s.position2);
        if (!answer) {
          end = End::TimedOut;
          break;
        }
      }
      plat::Sleep(on ? 50 : 200);
      if (zynIsSensorAvailable(s.handle) != ZYN_SENSOR_AVAILABLE) {
        end = End::SensorLost;
        break;
      }
    }
  }
  int result;
  if (end == End::Complete) {
    zynStopCapture(s.handle);
    result = BuildCapturedImage(image);
    if (Raw(s)) {
      zynFreeCapturedFingerprint(&s.record);
    }
  } else {
    StopAndFree(s);
    CloseSensorLink();
    result = ZYN_CAPTURE_PENDING;
    // A plain time-out returns ZYN_CAPTURE_PENDING so that CaptureEx may try another step. Any
    // other end uninitialises the API and returns 1, and so does a time-out reached after `limit`
    // grew to `longest` with a finger-on run longer than kLongRestReports.
    if (end != End::TimedOut || (limit >= longest && fingerRun > kLongRestReports)) {
      UninitializeApi();
      result = 1;
    }
  }
  lock.Release();
  plat::Sleep(50);
  return result;
}

// In raw mode a non-null callback replaces the stored one; a null callback keeps the earlier one.
// A time-out above kRawStepTimeoutMs is split into whole steps that run while each returns
// ZYN_CAPTURE_PENDING, so the remainder of the division is dropped. For example, 3.5 steps run
// three.
int CaptureEx(SensorImage* image, uint32_t timeoutMs, SwipeCaptureCallback callback) {
  SwipeState& s = State();
  if (s.captureMode & 0x02) {
    if (callback) s.captureCallback = callback;
    if (timeoutMs <= kRawStepTimeoutMs) return RawCapture(image, timeoutMs);
    int result = ZYN_CAPTURE_PENDING;
    for (uint32_t i = 0; i < timeoutMs / kRawStepTimeoutMs; ++i) {
      result = RawCapture(image, kRawStepTimeoutMs);
      if (result != ZYN_CAPTURE_PENDING) break;
    }
    return result;
  }
  // The non-raw path makes one blocking zynGetFingerprint call per attempt, bounded by `limit`.
  const uint32_t limit = std::max<uint32_t>(timeoutMs, kMinCaptureTimeoutMs);
  LockedCall lock(limit);
  if (!lock) return 1;
  ResetRecord(s.record);
  int result = 1;
  if (OpenSensorLink() != ZYN_SUCCESS || !s.handle) {
    CloseSensorLink();
    result = ZYN_CANNOT_OPEN;
  } else {
    int emptyCaptures = 0;
    for (;;) {
      PublishHold(limit);  // each capture runs up to the time-out
      zynSetImageOrientation(0, 0);
      const int answer = zynGetFingerprint(&s.record, limit, callback);
      if (answer == ZYN_CAPTURE_READY && s.record.lineCount > 1) {
        if (image) {
          // Lines are 200 bytes wide only when the record says so; otherwise they are kLineWidth.
          const int width = s.record.lineWidth == 200 ? 200 : kLineWidth;
          WriteLinesFromTop(s.record.image, static_cast<int>(s.record.lineCount), width, true, image);
        }
        result = 0;
      } else if (answer == ZYN_CAPTURE_READY && s.handle && ++emptyCaptures <= kReopenAttempts) {
        zynCancelGetFingerprint();
        zynFreeCapturedFingerprint(&s.record);
        ResetRecord(s.record);
        continue;
      } else if (answer == ZYN_CAPTURE_PENDING) {
        // A pending answer on an available sensor lets the caller try again. Any other answer
        // leaves result at 1.
        result = zynIsSensorAvailable(s.handle) == ZYN_SENSOR_AVAILABLE ? ZYN_CAPTURE_PENDING : 1;
      }
      break;
    }
    zynCancelGetFingerprint();
    zynFreeCapturedFingerprint(&s.record);
    ResetRecord(s.record);
    // Only a result of 1 closes the link; success and pending leave it open for the next call.
    if (result == 1) CloseSensorLink();
  }
  lock.Release();
  plat::Sleep(50);
  return result;
}

}  // namespace swipe
