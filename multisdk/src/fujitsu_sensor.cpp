/*
 * Binds a capture library's five required entry points into api_ at construction, plus an optional
 * status-text one. Open starts the device and keeps its handle and reported size in process-wide
 * globals, which ReadThreadProc and Close then use. A read snaps repeatedly until a finger yields
 * a result or a stop is requested, firing notifications around each attempt.
 */
#include <vector>

#include "vendor_sensors.h"

namespace hollis {
namespace {

const char* const kVfpsEntries[] = {"VFPSselectSensor", "VFPSinitialize", "VFPSautosnap", "VFPSgetImage", "VFPSclose"};

// One such sensor per process: the library's device, its geometry and the sensor selection.
int32_t gVfpsHandle = -1;
int32_t gVfpsWidth = 0, gVfpsHeight = 0;
int32_t gVfpsSelection = 16;

}  // namespace

CFujitsuSensor::CFujitsuSensor() : CVendorSensor(kTypeFujitsu, kWidth, kHeight) {
  static_assert(sizeof(Api) == sizeof(void*) * 5);
  if (!BindLibrary(library_, "FujCapture.dll", kVfpsEntries, reinterpret_cast<void**>(&api_), 5)) {
    status_ = kStatusNoLibrary;
    error_ = kMissing;
    return;
  }
  // This entry is bound outside the required table and its result is not checked, so the sensor is
  // marked loaded whether or not the entry exists.
  statusText_ = library_.Bind<int32_t (*)(int32_t, char*, int32_t)>("VFPSgetStatusCodeText");
  status_ = kStatusLoaded;
}

CFujitsuSensor::~CFujitsuSensor() { Shutdown(); }

int CFujitsuSensor::Open(int keepCallbacks) {
  const int begun = BeginOpen(keepCallbacks);
  if (begun != 1) return begun;
  int32_t value = 0;
  // Any negative handle means failure, and vendorCode_ keeps the value in either case.
  gVfpsHandle = api_.VFPSinitialize(0, &gVfpsWidth, &gVfpsHeight, &value, 0, gVfpsSelection);
  vendorCode_ = gVfpsHandle;
  if (gVfpsHandle < 0) {
    status_ = kStatusOpenFailed;
    error_ = kVendorFailure;
    return kVendorFailure;
  }
  status_ = kStatusOpen;
  error_ = 0;
  return 0;
}

void CFujitsuSensor::Close() {
  if (status_ != kStatusOpen && status_ != kStatusLost) return;
  vendorCode_ = api_.VFPSclose(gVfpsHandle);
  gVfpsHandle = -1;
  status_ = kStatusLoaded;
  error_ = 0;
}

int CFujitsuSensor::ReadThreadProc(BioImage* image, const NotifyEntry* table, int count) {
  vendorCode_ = 0;
  if (status_ != kStatusOpen) return kVendorFailure;
  CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_READSTARTED);
  std::vector<uint8_t> work(size_t(kWidth) * kHeight);
  int vendor = VFPS_NO_FINGER;
  bool first = true, stopped = false;
  while (image) {
    if (stopRequested_) {
      stopped = true;
      break;
    }
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_GRABBEGIN);
    image->width = kWidth;
    image->height = kHeight;
    // Without a positive handle no snap is attempted and the result counts as lifted, so the loop
    // keeps polling until a stop.
    vendor = gVfpsHandle > 0
                 ? api_.VFPSautosnap(gVfpsHandle, image->pixels, kHeight, 1, 1, work.data(), gVfpsSelection)
                 : VFPS_LIFTED;
    // Lifted and partial snaps are treated as no finger, so they fire the time-out events and the
    // loop retries.
    if (vendor == VFPS_LIFTED || vendor == VFPS_PARTIAL) vendor = VFPS_NO_FINGER;
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_GRABEND);
    if (vendor != VFPS_NO_FINGER) break;
    if (first) CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_FIRSTTIMEOUT);
    first = false;
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_TIMEOUT);
  }
  int result;
  if (stopped || !image)
    result = kAborted;
  else if (vendor == VFPS_OK || vendor == VFPS_OK_ADJUSTED)
    result = kOk;
  else if (vendor == VFPS_POOR)
    result = kNoImage;
  else
    result = kVendorFailure;
  // For example, a stop while the sensor is lost becomes kDisconnected, and because the result is
  // no longer kAborted it then fires READDONE rather than READABORTED.
  if (result == kAborted && (status_ == kStatusLost || status_ == kStatusDisconnected)) result = kDisconnected;
  if (image) {
    image->typeCode = kTypeFujitsu;
    image->rawCode = result;
  }
  error_ = result;
  CheckAndFireNotify(table, count, result == kAborted ? BSSENSOR_NOTIFYEVENT_READABORTED : BSSENSOR_NOTIFYEVENT_READDONE);
  return result;
}

}  // namespace hollis
