/*
 * Drives a fingerprint sensor through a vendor library whose ten entry points are bound by their
 * mangled names at construction. Open retries the device open and then hands over a fixed software
 * configuration. Images come either from a synchronous Read or from ReadThreadProc on the base
 * class's read thread, which loops on no-finger answers and fires notifications from the table it
 * is given. Both paths map the library's answer through ImageResult and stamp the image with
 * FinishImage. status_ gates the calls: most act only on an open or lost sensor.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plat/clock.h"
#include "vendor_sensors.h"

namespace hollis {
namespace {

// BindLibrary fills the Api record slot by slot in this order, so the order must follow Api's
// layout; the static_assert in the constructor checks only the count.
const char* const kFcEntries[] = {"?FC_DebugFileGeneration@@YAFGPAD@Z",
                                  "?FC_GetDeviceInfo@@YAFPAUt_FC_DeviceInfo@@@Z",
                                  "?FC_SetDeviceInfo@@YAFPAUt_FC_DeviceInfo@@@Z",
                                  "?FC_OpenDevice@@YAFXZ",
                                  "?FC_CloseDevice@@YAFXZ",
                                  "?FC_FormatMessage@@YAFFPAEK@Z",
                                  "?FC_GetImage@@YAFPAEGGPAUt_FC_ImageInfo@@@Z",
                                  "?FC_StopAcquisition@@YAFXZ",
                                  "?FC_SetTemperatureManagement@@YAFW4eThermalManag@@@Z",
                                  "?FC_SetSoftwareConfiguration@@YAFPAUt_FCSoftwareConfiguration@@@Z"};

// The software configuration handed over after every open.
t_FCSoftwareConfiguration Configuration() {
  static constexpr uint8_t kHead[44] = {0x00, 0x01, 0x01, 0x64, 0x00, 0x00, 0x00, 0x01, 0x14, 0x00, 0x00,
                                        0x00, 0x98, 0x3a, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                        0x01, 0x19, 0x00, 0x00, 0x00, 0x2d, 0x00, 0x00, 0x00, 0x64, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00};
  // Value-initialised, so every byte after the 44-byte head stays zero.
  t_FCSoftwareConfiguration configuration{};
  std::memcpy(configuration.bytes, kHead, sizeof(kHead));
  return configuration;
}

// The SDK result of an image answer.
int ImageResult(int vendor) {
  // Any answer not listed becomes kVendorFailure. FC_ERR_NO_FINGER becomes kTimedOut, which
  // BlockRead turns back into a vendor code.
  switch (vendor) {
    case 0: return kOk;
    case 12: return 4;
    case 13: return 1;
    case 14:
    case -16383:
    case -16377: return kNoImage;
    case -16382:
    case -16381:
    case -16380: return kResourceFailure;
    case -16379: return -3;
    case -16378: return -2;
    case FC_ERR_NO_FINGER: return kTimedOut;
    case -32766:
    case -32765:
    case -32763:
    case -32762:
    case -32754: return kMissing;
    case FC_ERR_IN_USE: return kBusy;
    case -32758:
    case -32757:
    case -32756: return kResourceFailure;
    case FC_ERR_STOPPED: return kAborted;
    default: return kVendorFailure;
  }
}

// The SDK result of a failed open.
int AtmelOpenFailure(int vendor) {
  switch (vendor) {
    case -32765:
    case -32764:
    case -32762: return kDisconnected;
    case FC_ERR_IN_USE: return kBusy;
    case FC_ERR_NO_MEMORY: return kResourceFailure;
    default: return kMissing;
  }
}

}  // namespace

CAtmelSensor::CAtmelSensor() : CVendorSensor(kTypeAtmel, kWidth, kHeight) {
  static_assert(sizeof(Api) == sizeof(void*) * 10);
  // When binding fails, status_ stays kStatusNoLibrary with error_ kMissing, and later calls that
  // need an open status do nothing.
  status_ = BindLibrary(library_, "FingerChip.dll", kFcEntries, reinterpret_cast<void**>(&api_), 10) ? kStatusLoaded
                                                                                                     : kStatusNoLibrary;
  if (status_ == kStatusNoLibrary) error_ = kMissing;
}

CAtmelSensor::~CAtmelSensor() { Shutdown(); }

int CAtmelSensor::Open(int keepCallbacks) {
  const int begun = BeginOpen(keepCallbacks);
  if (begun != 1) return begun;
  // The library asks to be retried while the device starts; a device that
  // never gets there is given up after a bounded number of tries.
  int result = api_.OpenDevice();
  // tries counts the opens already made, so with kOpenTries equal to N there are at most N opens
  // and N-1 sleeps.
  for (int tries = 1; result == FC_ERR_RETRY && tries < kOpenTries; ++tries) {
    plat::Sleep(kOpenRetryMs);
    result = api_.OpenDevice();
  }
  // Any negative answer, including an FC_ERR_RETRY left after the last try, is mapped by
  // AtmelOpenFailure.
  if (result < 0) return EndOpen(result, AtmelOpenFailure(result));
  t_FCSoftwareConfiguration configuration = Configuration();
  // The configuration call's answer is not checked; the open succeeds whatever it returns.
  api_.SetSoftwareConfiguration(&configuration);
  return EndOpen(result, kOk);
}

void CAtmelSensor::Close() {
  const int status = status_;
  // Dropping status_ back to kStatusLoaded lets a later Open start again.
  if (status != kStatusOpen && status != kStatusLost) return;
  vendorCode_ = api_.CloseDevice();
  status_ = kStatusLoaded;
  error_ = 0;
}

int CAtmelSensor::GrabImage(BioImage* image) {
  image->width = kWidth;
  image->height = kHeight;
  // The caller's pixel buffer must hold kWidth x kHeight bytes, since that is the size passed to
  // the library.
  const int vendor = api_.GetImage(image->pixels, kWidth, kHeight, &info_);
  image->heaterState = image->heaterPreference;
  return vendor;
}

namespace {

// The background read turns the library's rows over (the first becomes the
// last); the capture information goes with the image.
void FinishImage(BioImage& image, const t_FC_ImageInfo& info, int rawCode, bool turn) {
  if (turn) {
    std::vector<uint8_t> row(image.width);
    // Rows are swapped from the outside in. For height 500, rows 0 and 499 swap, then 1 and 498,
    // through 249 and 250; an odd height leaves its middle row in place.
    for (int top = 0, bottom = image.height - 1; top < bottom; ++top, --bottom) {
      uint8_t* a = image.pixels + size_t(top) * image.width;
      uint8_t* b = image.pixels + size_t(bottom) * image.width;
      std::memcpy(row.data(), a, row.size());
      std::memcpy(a, b, row.size());
      std::memcpy(b, row.data(), row.size());
    }
  }
  image.typeCode = kTypeAtmel;
  image.rawCode = rawCode;
  // These seven values fill the first seven entries of image.info in this order.
  const int32_t fields[7] = {info.quality, int32_t(info.contrast), info.slices, info.temperature,
                             image.width,  image.height,           info.heating};
  std::copy(std::begin(fields), std::end(fields), image.info);
}

}  // namespace

int CAtmelSensor::Read(BioImage* image) {
  const int opened = ReopenIfLost();
  if (opened != 0) return opened;
  if (status_ != kStatusOpen) return kNotOpen;
  if (!image || !image->pixels) return kNoImage;
  // The library hands out the image of the previous acquisition first.
  GrabImage(image);
  // Only the second grab's answer is kept and mapped.
  const int vendor = GrabImage(image);
  vendorCode_ = vendor;
  const int result = ImageResult(vendor);
  // The synchronous read keeps the rows as the library gives them.
  FinishImage(*image, info_, vendor, false);
  error_ = result;
  return result;
}

int CAtmelSensor::BlockRead(BioImage* image, int milliseconds) {
  const int opened = ReopenIfLost();
  if (opened != 0) return opened;
  if (status_ != kStatusOpen) return kNotOpen;
  // Waits for any running background read to end, so the thread read starts fresh.
  StopRead(1);
  const int result = ReadOnThreadAndWait(image, milliseconds);
  if (result == kTimedOut) vendorCode_ = FC_ERR_NO_FINGER;
  return result;
}

void CAtmelSensor::StopRead(int wait) {
  if (status_ != kStatusOpen && status_ != kStatusLost) return;
  stopRequested_ = 1;
  if (!ReadThreadAlive()) return;
  // The library waits for a finger until its acquisition is stopped; a stop
  // that came just before the acquisition began is repeated until the read ends.
  api_.StopAcquisition();
  if (!wait) return;
  while (!WaitReadThread(kStopRepeatMs)) api_.StopAcquisition();
}

int CAtmelSensor::ReadThreadProc(BioImage* image, const NotifyEntry* table, int count) {
  vendorCode_ = 0;
  if (status_ != kStatusOpen) return kVendorFailure;
  CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_READSTARTED);
  if (!image || !image->pixels) {
    error_ = kAborted;
    return kAborted;
  }
  // This answer stands if a stop arrives before the first grab, which then gives kAborted.
  int vendor = FC_ERR_STOPPED;  // a stop before the first image
  bool first = true;
  while (!stopRequested_) {
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_GRABBEGIN);
    vendor = GrabImage(image);
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_GRABEND);
    // A retry answer counts as no finger, so the loop grabs again.
    if (vendor == FC_ERR_RETRY) vendor = FC_ERR_NO_FINGER;
    if (vendor != FC_ERR_NO_FINGER) break;
    if (first) CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_FIRSTTIMEOUT);
    first = false;
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_TIMEOUT);
    vendor = FC_ERR_STOPPED;  // a stop seen before the next image
  }
  // A stop that arrives during the last grab overrides that grab's answer, so the read reports
  // kAborted.
  if (stopRequested_) vendor = FC_ERR_STOPPED;
  // Every answer maps as the synchronous read maps it: a failure is never reported as success.
  int result = ImageResult(vendor);
  // A read aborted because the sensor was lost or unplugged reports kDisconnected instead.
  if (result == kAborted && (status_ == kStatusLost || status_ == kStatusDisconnected)) result = kDisconnected;
  vendorCode_ = vendor;
  // Unlike Read, the raw code here is 0, and rows are turned only for a successful image.
  FinishImage(*image, info_, 0, result == kOk);
  error_ = result;
  CheckAndFireNotify(table, count, result == kAborted ? BSSENSOR_NOTIFYEVENT_READABORTED : BSSENSOR_NOTIFYEVENT_READDONE);
  return result;
}

void CAtmelSensor::DebugFileGeneration(int value) {
  if (status_ == kStatusOpen) api_.DebugFileGeneration(1, reinterpret_cast<char*>(intptr_t(value)));
}

void CAtmelSensor::FormatStatusMessage(int code, char* buffer, int size) {
  // A null buffer or a size of zero or less skips the library call, as does a sensor that is not
  // open.
  if (status_ == kStatusOpen && buffer && size > 0)
    api_.FormatMessage(int16_t(code), reinterpret_cast<uint8_t*>(buffer), uint32_t(size));
}

void CAtmelSensor::SetHeaterPreference(BioImage* image, int flag) {
  // Any nonzero flag is stored as true.
  if (image) image->heaterPreference = flag != 0;
}

}  // namespace hollis
