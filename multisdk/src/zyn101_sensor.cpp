/*
 * Drives a swipe fingerprint sensor through eight functions bound from a dynamic library. The
 * constructor binds and initialises the library, Open keeps the sensor handle in a process-wide
 * global, and ReadThreadProc starts a capture and polls it until it is ready, stopped or failed,
 * then centres the capture in the caller's image. status_ gates each call. The destructor stops
 * and joins any read before closing the sensor and uninitialising the library.
 */
#include <algorithm>
#include <cstring>

#include "plat/clock.h"
#include "vendor_sensors.h"

namespace hollis {
namespace {

// One such sensor per process: the library keeps its handle here.
ZynSensorHandle gZynHandle = 0;

// The order must match the eight function-pointer fields of Api, because BindLibrary fills api_ as
// an array of eight pointers; the static_assert checks only the count.
const char* const kZynEntries[] = {"zynInitialize",  "zynUninitialize",  "zynOpenSensor",  "zynCloseSensor",
                                   "zynCapture",     "zynCaptureStatus", "zynStopCapture", "zynFreeCapturedFingerprint"};

// The capture centred in the target (cut to it, the rest white), turned top to bottom.
void PlaceCapture(const SwipeCaptureRecord& record, BioImage& target) {
  const int tw = target.width, th = target.height;
  // Everything the capture does not cover stays white (255).
  std::memset(target.pixels, 255, size_t(tw) * th);
  const int w = int(record.lineWidth), h = int(record.lineCount);
  // Example: a 192 x 300 capture into a 224 x 400 target gives srcX 0, srcY 0, dstX 16, dstY 50,
  // 192 columns and 300 rows, so capture row r lands on target row 399 - (50 + r). A capture
  // larger than the target is cropped around its centre.
  const int srcX = std::max(0, (w - tw) / 2), srcY = std::max(0, (h - th) / 2);
  const int dstX = std::max(0, (tw - w) / 2), dstY = std::max(0, (th - h) / 2);
  const int cols = std::min(w, tw), rows = std::min(h, th);
  for (int r = 0; r < rows; ++r)
    std::memcpy(target.pixels + size_t(th - 1 - (dstY + r)) * tw + dstX, record.image + size_t(srcY + r) * w + srcX,
                size_t(cols));
}

}  // namespace

COstrel_ZYN101::COstrel_ZYN101() : CVendorSensor(kTypeZyn101, kWidth, kHeight) {
  static_assert(sizeof(Api) == sizeof(void*) * 8);
  if (!BindLibrary(library_, "zynTANDEM_Sensor.dll", kZynEntries, reinterpret_cast<void**>(&api_), 8)) {
    status_ = kStatusNoLibrary;
    error_ = kMissing;
    return;
  }
  uint32_t count = 0;
  // A zero sensor count is treated like a missing library: the library is uninitialised and
  // closed, and the pointers are cleared.
  if (api_.zynInitialize(-2, &count) != ZYN_SUCCESS || count == 0) {
    api_.zynUninitialize();
    library_.Close();
    api_ = Api{};
    status_ = kStatusNoLibrary;
    error_ = kMissing;
    return;
  }
  status_ = kStatusLoaded;
}

COstrel_ZYN101::~COstrel_ZYN101() {
  if (status_ == kStatusNoLibrary) return;
  // The read is stopped and joined before Close, so no read uses the handle after it is closed.
  StopRead(1);
  JoinReadThread();
  if (status_ == kStatusOpen || status_ == kStatusLost) Close();
  api_.zynUninitialize();
  Shutdown();
}

int COstrel_ZYN101::Open(int keepCallbacks) {
  const int begun = BeginOpen(keepCallbacks);
  if (begun != 1) return begun;
  ZynSensorHandle handle = 0;
  if (api_.zynOpenSensor(-2, 0, 0, &handle) == ZYN_SUCCESS) {
    gZynHandle = handle;
    status_ = kStatusOpen;
    error_ = 0;
    return 0;
  }
  status_ = kStatusOpenFailed;
  error_ = kMissing;
  return kMissing;
}

void COstrel_ZYN101::Close() {
  if (status_ != kStatusOpen && status_ != kStatusLost) return;
  vendorCode_ = api_.zynCloseSensor(gZynHandle);
  gZynHandle = 0;
  status_ = kStatusLoaded;
  error_ = 0;
}

void COstrel_ZYN101::StopRead(int wait) {
  if (status_ != kStatusOpen && status_ != kStatusLost) return;
  stopRequested_ = 1;
  // The read sees the request within one poll; it is joined at the latest by the destructor.
  if (wait) WaitReadThread(kStopWaitMs);
}

int COstrel_ZYN101::ReadThreadProc(BioImage* image, const NotifyEntry* table, int count) {
  vendorCode_ = 0;
  if (status_ != kStatusOpen) return kVendorFailure;
  CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_READSTARTED);
  int result = kVendorFailure;
  // The handle is copied once, so Close zeroing the global does not change this read's calls.
  const ZynSensorHandle handle = gZynHandle;
  SwipeCaptureRecord record{};
  record.version = 1;
  if (handle && image && api_.zynCapture(handle, &record) != ZYN_CAPTURE_READY) {
    bool first = true, captured = false, stopped = false, failed = false;
    // Each outer pass is one attempt of kAttemptMs. A time-out fires its events and starts a new
    // attempt, so only a stop, a ready capture or another status ends the read.
    while (!captured && !stopped && !failed) {
      CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_GRABBEGIN);
      image->width = kWidth;
      image->height = kHeight;
      const uint32_t start = plat::TickCount();
      for (;;) {
        if (stopRequested_) {
          stopped = true;
          break;
        }
        const int status = api_.zynCaptureStatus(handle, &record);
        if (status == ZYN_CAPTURE_READY) {
          captured = true;
          break;
        }
        if (status != ZYN_CAPTURE_PENDING) {
          failed = true;
          break;
        }
        // Unsigned subtraction keeps the elapsed time right when the tick count wraps.
        if (plat::TickCount() - start >= kAttemptMs) {
          CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_TIMEOUT);
          if (first) CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_FIRSTTIMEOUT);
          first = false;
          break;
        }
        plat::Sleep(kPollMs);
      }
    }
    api_.zynStopCapture(handle);
    if (captured) {
      if (record.image && record.lineWidth > 0 && record.lineCount > 0) {
        PlaceCapture(record, *image);
        result = kOk;
      } else {
        vendorCode_ = -1;
        result = kNoImage;
      }
      api_.zynFreeCapturedFingerprint(&record);
    } else if (stopped) {
      result = kAborted;
    }
  }
  // A stop while the sensor is lost or disconnected is reported as a disconnection.
  if (result == kAborted && (status_ == kStatusLost || status_ == kStatusDisconnected)) result = kDisconnected;
  if (image) {
    image->typeCode = kTypeZyn101;
    image->rawCode = result;
  }
  error_ = result;
  // Only an abort sends READABORTED; successes and failures alike send READDONE.
  CheckAndFireNotify(table, count, result == kAborted ? BSSENSOR_NOTIFYEVENT_READABORTED : BSSENSOR_NOTIFYEVENT_READDONE);
  return result;
}

}  // namespace hollis
