#include <algorithm>
#include <cstring>
#include <limits>

#include "debug_log.h"
#include "vendor_sensors.h"

namespace hollis {
namespace {

const char* const kFmaEntries[] = {"FMA_OpenSensor", "FMA_CloseSensor", "FMA_SelectSensor", "FMA_FingerDetect",
                                   "FMA_CaptureImage"};

// One such sensor per process: the library's device and its capture buffer.
int32_t gFmaDevice = 0;
uint8_t gFmaBuffer[FMA_WIDTH * FMA_HEIGHT];

}  // namespace

CFujitsuMBF310::CFujitsuMBF310()
    : CVendorSensor(kTypeMbf310, kWidth, kHeight),
      fingerEvent_(plat::Event::Create("", false, false)),
      endEvent_(plat::Event::Create("", false, false)) {
  static_assert(sizeof(Api) == sizeof(void*) * 5);
  ReadLogSettings();
  if (!BindLibrary(library_, "FPCapture.dll", kFmaEntries, reinterpret_cast<void**>(&api_), 5)) {
    status_ = kStatusNoLibrary;
    error_ = kMissing;
    LogEvent(kLogError, "FPCapture.dll or one of its entry points is missing");
    return;
  }
  status_ = kStatusLoaded;
}

CFujitsuMBF310::~CFujitsuMBF310() {
  StopRead(1);
  EndFingerWatch();
  Shutdown();
}

int CFujitsuMBF310::Open(int keepCallbacks) {
  if (status_ == kStatusOpen) return 0;
  if (status_ != kStatusLoaded) {
    error_ = kMissing;
    return kMissing;
  }
  if (!keepCallbacks) ClearCBTable();
  auto fail = [&](int code) {
    status_ = kStatusNoLibrary;
    error_ = code;
    return code;
  };
  if (api_.FMA_SelectSensor(0, 1) != 0) return fail(kMissing);
  mode_ = kNextMode;
  int32_t a = 0, b = 0, c = 0;
  gFmaDevice = api_.FMA_OpenSensor(0, &a, &b, &c, 16);
  mode_ = kFirstMode;
  if (gFmaDevice == 0) {
    vendorCode_ = -1;
    return fail(kMissing);
  }
  if (gFmaDevice < 0) {
    vendorCode_ = gFmaDevice;
    gFmaDevice = 0;
    return fail(kVendorFailure);
  }
  status_ = kStatusOpen;
  error_ = 0;
  return 0;
}

void CFujitsuMBF310::Close() {
  if (status_ != kStatusOpen) return;
  if (gFmaDevice) vendorCode_ = api_.FMA_CloseSensor(gFmaDevice);
  gFmaDevice = 0;
  status_ = kStatusLoaded;
  error_ = 0;
}

int CFujitsuMBF310::StartRead(BioImage* image, int timeoutSeconds) {
  if (status_ != kStatusOpen) return kNotOpen;
  if (ReadThreadAlive()) return 0;  // the running read continues
  EndFingerWatch();
  // This family's time-out is given in seconds (a negative one: 60,000 s); the
  // read and the library count milliseconds. Beyond what 32 bits hold it is
  // the longest time-out.
  const int64_t ms = int64_t(timeoutSeconds < 0 ? kDefaultTimeoutSeconds : timeoutSeconds) * 1000;
  readTimeout_ = int(std::min<int64_t>(ms, std::numeric_limits<int32_t>::max()));
  fingerSeen_ = 1;
  fingerEvent_.Reset();
  endEvent_.Reset();
  if (!StartReadThread(image)) return kResourceFailure;
  // The finger watch posts event 8 when the read reports a finger, until the read ends.
  std::vector<NotifyEntry> table(table_, table_ + count_);
  try {
    fingerWatch_ = std::thread([this, table = std::move(table)] {
      for (;;) {
        const plat::WaitResult r = plat::WaitAny({&fingerEvent_, &endEvent_});
        if (r.status != plat::WaitStatus::Signaled || r.index == 1) return;
        if (fingerSeen_) CheckAndFireNotify(table.data(), int(table.size()), BSSENSOR_NOTIFYEVENT_FINGERDETECTED);
      }
    });
  } catch (...) {
    StopRead(1);
    return kResourceFailure;
  }
  StartStopwatch();
  return 0;
}

void CFujitsuMBF310::EndFingerWatch() {
  if (!fingerWatch_.joinable()) return;
  endEvent_.Set();
  fingerWatch_.join();
  fingerSeen_ = 0;  // the read and its finger reports are over
}

int CFujitsuMBF310::CheckRead() {
  if (status_ != kStatusOpen) {
    error_ = kNotOpen;
    return kNotOpen;
  }
  const int result = GenericCheckRead();
  if (!ReadThreadAlive()) EndFingerWatch();
  return result;
}

void CFujitsuMBF310::StopRead(int wait) {
  if (status_ != kStatusOpen) return;
  stopRequested_ = 1;
  if (wait) {
    JoinReadThread();
    EndFingerWatch();
  }
}

int CFujitsuMBF310::ReadThreadProc(BioImage* image, const NotifyEntry* table, int count) {
  vendorCode_ = 0;
  if (status_ != kStatusOpen) return kVendorFailure;
  CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_READSTARTED);
  int vendor = FMA_DEVICE_ERROR;
  for (;;) {
    if (stopRequested_ || !image) {
      vendor = kAborted;
      break;
    }
    int32_t w = 0, h = 0;
    vendor = api_.FMA_CaptureImage(gFmaDevice, gFmaBuffer, &w, &h, mode_, readTimeout_);
    mode_ = kNextMode;
    if (vendor == FMA_FINGER_SEEN) {
      fingerEvent_.Set();
      vendor = FMA_OK;
    }
    // Each capture hands over its image at the reported size, a poor one too
    // (the caller receives it with a badly placed or moved finger); a device
    // failure ends the read without one.
    if (vendor != FMA_DEVICE_ERROR) {
      w = std::clamp(w, 0, int32_t(kWidth));
      h = std::clamp(h, 0, int32_t(kHeight));
      std::memcpy(image->pixels, gFmaBuffer, size_t(w) * h);
      image->width = uint16_t(w);
      image->height = uint16_t(h);
    }
    if (vendor == FMA_OK || vendor == FMA_BAD_POSITION || vendor == FMA_MOVED || vendor == FMA_IMAGE_SMALL) break;
    // A device failure (the sensor unplugged) answers at once every time:
    // retrying it would spin until the read's time-out.
    if (vendor == FMA_DEVICE_ERROR) break;
    if (vendor == FMA_NO_FINGER) {
      CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_TIMEOUT);
      break;
    }
  }
  int result;
  switch (vendor) {
    case FMA_OK: result = kOk; break;
    case FMA_IMAGE_SMALL: result = 3; break;
    case FMA_TOO_WET:
    case FMA_TOO_DRY: result = -1; break;
    case FMA_TOO_FAST:
    case FMA_BAD_POSITION: result = -2; break;
    case FMA_MOVED: result = -3; break;
    case FMA_NO_FINGER: result = kTimedOut; break;
    default: result = kVendorFailure; break;
  }
  if (image) {
    image->typeCode = kTypeMbf310;
    image->rawCode = result;
  }
  error_ = result;
  LogEvent(kLogTrace, "MBF310 read ended with %d (vendor %d)", result, vendor);
  if (result == kVendorFailure)
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_READABORTED);
  else if (result != kTimedOut)
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_READDONE);
  return result;
}

}  // namespace hollis
