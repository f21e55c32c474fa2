/*
 * Drives the Clearvane sensor through the seven entry points of its vendor library, bound into
 * api_ at construction; without them the sensor stays in status 7. Open runs initialise, open and
 * set-window, undoing the steps already taken when a later one fails. Read grabs one frame
 * synchronously, while ReadThreadProc repeats grabs on the read thread until a frame, an error or
 * a stop. Vendor codes are mapped to SensorResult values, and a lost device marks the sensor lost
 * so the next read reopens it through ReopenIfLost.
 */
#include "plat/clock.h"
#include "vendor_sensors.h"

namespace hollis {
namespace {

// Order matters: BindLibrary fills api_ as an array of seven pointers in this order, and the
// static_assert in the constructor checks that Api holds exactly seven.
const char* const kMxiEntries[] = {"ZxInitialize",  "ZxOpen", "ZxSetWindow", "ZxGrabBestSett",
                                   "ZxQueryDevice", "ZxClose", "ZxTerminate"};

// The result of a failed open step.
int ClearvaneOpenFailure(int32_t mxi) {
  switch (mxi) {
    case ZX_E_DEVICE_LOST:
    case ZX_E_NOT_READY: return kDisconnected;
    case ZX_E_IN_USE: return kBusy;  // another process holds the sensor
    case -1: return kMissing;
    default: return kVendorFailure;
  }
}

}  // namespace

CClearvane::CClearvane() : CVendorSensor(kTypeClearvane, kWidth, kHeight) {
  static_assert(sizeof(Api) == sizeof(void*) * 7);
  // A missing library leaves the same status and error as CUnboundSensor.
  status_ = Bind() ? kStatusLoaded : kStatusNoLibrary;
  if (status_ == kStatusNoLibrary) error_ = kMissing;
}

CClearvane::~CClearvane() { Shutdown(); }

bool CClearvane::Bind() {
  return BindLibrary(library_, "mxi.dll", kMxiEntries, reinterpret_cast<void**>(&api_), 7);
}

int CClearvane::Open(int keepCallbacks) {
  // BeginOpen answers 1 to go on; any other value is returned unchanged.
  const int begun = BeginOpen(keepCallbacks);
  if (begun != 1) return begun;
  device_ = ZxDeviceInfo{};
  int32_t result = api_.ZxInitialize(0, 0);
  // Failure unwinds in reverse: a failed set-window closes then terminates, a failed open only
  // terminates, a failed initialise needs neither.
  if (result == ZX_OK) {
    result = api_.ZxOpen(&device_);
    if (result == ZX_OK) {
      result = api_.ZxSetWindow(0, 0, kWidth, kHeight, 1, 1);
      if (result != ZX_OK) api_.ZxClose();
    }
    if (result != ZX_OK) api_.ZxTerminate();
  }
  return EndOpen(result, result == ZX_OK ? kOk : ClearvaneOpenFailure(result));
}

void CClearvane::Close() {
  const int status = status_;
  if (status != kStatusOpen && status != kStatusLost) return;
  // The close result is kept as vendorCode_; the terminate result is not.
  vendorCode_ = api_.ZxClose();
  api_.ZxTerminate();
  // A lost device gives the library back; the next open binds it again.
  if (status == kStatusLost) {
    library_.Close();
    api_ = Api{};
  }
  status_ = kStatusLoaded;
  error_ = 0;
}

int CClearvane::Read(BioImage* image) {
  const int opened = ReopenIfLost();
  if (opened != 0) return opened;
  if (status_ != kStatusOpen) return kNotOpen;
  if (!image || !image->pixels) return kNoImage;
  error_ = 0;
  image->width = kWidth;
  image->height = kHeight;
  // Unlike the read thread, a lost or not-ready device here maps to kMissing and leaves the status
  // open.
  const int32_t mxi = api_.ZxGrabBestSett(image->pixels, kFrameBytes);
  vendorCode_ = mxi;
  int result;
  switch (mxi) {
    case ZX_OK: result = kOk; break;
    case ZX_E_DEVICE_LOST:
    case ZX_E_NOT_READY: result = kMissing; break;
    case ZX_E_NO_FINGER: result = kNoImage; break;
    case ZX_E_BUFFER_TOO_SMALL: result = kResourceFailure; break;
    default: result = kVendorFailure; break;
  }
  image->typeCode = kTypeClearvane;
  image->rawCode = mxi;
  error_ = result;
  return result;
}

int CClearvane::BlockRead(BioImage* image, int milliseconds) {
  const int opened = ReopenIfLost();
  if (opened != 0) return opened;
  if (status_ != kStatusOpen) return kNotOpen;
  StopRead(1);
  return ReadOnThreadAndWait(image, milliseconds);
}

int CClearvane::ReadThreadProc(BioImage* image, const NotifyEntry* table, int count) {
  vendorCode_ = 0;
  if (status_ != kStatusOpen) return kVendorFailure;
  CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_READSTARTED);
  if (!image || !image->pixels || !api_.ZxGrabBestSett) {
    error_ = kAborted;
    return kAborted;
  }
  int32_t mxi = kAborted;  // a stop before the first grab
  bool first = true;
  // A grab without a finger pauses kNoFingerPauseMs and tries again; its TIMEOUT notification
  // comes before FIRSTTIMEOUT.
  while (!stopRequested_) {
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_GRABBEGIN);
    image->width = kWidth;
    image->height = kHeight;
    mxi = api_.ZxGrabBestSett(image->pixels, kFrameBytes);
    if (mxi == ZX_E_NO_FINGER) plat::Sleep(kNoFingerPauseMs);
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_GRABEND);
    if (mxi != ZX_E_NO_FINGER) break;
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_TIMEOUT);
    if (first) CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_FIRSTTIMEOUT);
    first = false;
    mxi = kAborted;  // a stop seen before the next grab
  }
  int result;
  switch (mxi) {
    case ZX_OK: result = kOk; break;
    case ZX_E_DEVICE_LOST:
    case ZX_E_NOT_READY:
      result = kDisconnected;
      status_ = kStatusLost;
      break;
    case ZX_E_NO_FINGER: result = kNoImage; break;
    case ZX_E_BUFFER_TOO_SMALL: result = kResourceFailure; break;
    case kAborted: result = kAborted; break;
    default: result = kVendorFailure; break;
  }
  // A stop made by OnDeviceDisconnected, which marks the sensor lost first, reports kDisconnected
  // rather than kAborted.
  if (result == kAborted && (status_ == kStatusLost || status_ == kStatusDisconnected)) result = kDisconnected;
  image->typeCode = kTypeClearvane;
  image->rawCode = mxi;
  vendorCode_ = mxi;
  error_ = result;
  CheckAndFireNotify(table, count, result == kAborted ? BSSENSOR_NOTIFYEVENT_READABORTED : BSSENSOR_NOTIFYEVENT_READDONE);
  return result;
}

}  // namespace hollis
