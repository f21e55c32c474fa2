/*
 * Drives the TCS3 area sensor through the eight entry points of iaapi.dll, which the constructor
 * binds into api_. Open wraps the base class's common start around the library's
 * initialize-then-open sequence, and Close undoes it. ReadThreadProc grabs images in a loop for as
 * long as the sensor reports no finger. It then maps the library's result code onto the sensor
 * results and statuses it shares with the base class (status_, error_, vendorCode_), so that
 * BeginOpen and Shutdown can act on them.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vendor_sensors.h"

namespace hollis {
namespace {

// The order must match the function pointers of Api, because BindLibrary fills api_ as an array of
// void* slots in this order; the constructor's static_assert checks that Api holds exactly eight
// pointers.
const char* const kIaEntries[] = {"IAInitialize", "IAOpen",  "IAGrab",           "IAInfo",
                                  "IAClose",      "IAFree",  "IASetGUICallbacks", "IATerminate"};
constexpr int32_t kGrabMode = 18;

void* Allocate(uint32_t size) { return std::malloc(size); }
void Release(void* block) { std::free(block); }
// The allocation hooks handed to IAInitialize, so that the library allocates and frees through
// malloc and free.
const IAMemoryFunctions kMemory{Allocate, Release};

}  // namespace

CUpekTCS3::CUpekTCS3() : CVendorSensor(kTypeUpekTcs3, kWidth, kHeight) {
  static_assert(sizeof(Api) == sizeof(void*) * 8);
  status_ = Bind() ? kStatusLoaded : kStatusNoLibrary;
  if (status_ == kStatusNoLibrary) error_ = kMissing;
}

CUpekTCS3::~CUpekTCS3() { Shutdown(); }

bool CUpekTCS3::Bind() {
  return BindLibrary(library_, "iaapi.dll", kIaEntries, reinterpret_cast<void**>(&api_), 8);
}

int CUpekTCS3::Open(int keepCallbacks) {
  const int begun = BeginOpen(keepCallbacks);
  if (begun != 1) return begun;
  int result = api_.IAInitialize(&kMemory);
  if (result == IA_OK) {
    // If the device does not open, the library initialized just above is terminated again, so a
    // failed Open leaves nothing initialized.
    result = api_.IAOpen("usb", &device_);
    if (result != IA_OK) api_.IATerminate();
  }
  vendorCode_ = result;
  if (result != IA_OK) {
    status_ = kStatusOpenFailed;
    error_ = kMissing;
    return kMissing;
  }
  api_.IASetGUICallbacks(device_, nullptr, nullptr, nullptr, nullptr);
  status_ = kStatusOpen;
  error_ = 0;
  return 0;
}

void CUpekTCS3::Close() {
  const int status = status_;
  if (status != kStatusOpen && status != kStatusLost) return;
  vendorCode_ = api_.IAClose(device_);
  api_.IATerminate();
  device_ = 0;
  // A lost device also gives back the library and clears every entry point, and BeginOpen binds
  // them again on the next Open.
  if (status == kStatusLost) {
    library_.Close();
    api_ = Api{};
  }
  status_ = kStatusLoaded;
  error_ = 0;
}

int CUpekTCS3::ReadThreadProc(BioImage* image, const NotifyEntry* table, int count) {
  vendorCode_ = 0;
  if (status_ != kStatusOpen) return kVendorFailure;
  CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_READSTARTED);
  // This check comes after the READSTARTED notification, so the abort notification still follows a
  // start.
  if (!image || !api_.IAGrab) {
    error_ = kAborted;
    return kAborted;
  }
  int vendor = IA_ERR_ABORTED;
  bool first = true;
  while (!stopRequested_) {
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_GRABBEGIN);
    image->width = kWidth;
    image->height = kHeight;
    IAImageBlock* block = nullptr;
    vendor = api_.IAGrab(device_, kGrabMode, readTimeout_, 1, &block, nullptr, nullptr);
    if (vendor == IA_OK && block) {
      // The copy is capped at the image's size, and a smaller block leaves the remaining pixels as
      // they were.
      const size_t bytes = std::min<size_t>(block->byteCount, size_t(kWidth) * kHeight);
      std::memcpy(image->pixels, block->pixels, bytes);
      api_.IAFree(block);
    }
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_GRABEND);
    // Only "no finger" (an empty grab) repeats the grab; any other code, success included, ends
    // the loop.
    if (vendor != IA_ERR_NO_FINGER) break;
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_TIMEOUT);
    if (first) CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_FIRSTTIMEOUT);
    first = false;
    vendor = IA_ERR_ABORTED;  // a stop seen before the next grab
  }
  int result;
  switch (vendor) {
    case IA_OK: result = kOk; break;
    case IA_ERR_COMM:
    case IA_ERR_DEVICE_LOST:
    case IA_ERR_DEVICE_GONE:
      result = kDisconnected;
      status_ = kStatusLost;
      break;
    case IA_ERR_BAD_IMAGE: result = kNoImage; break;
    case IA_ERR_MEMORY: result = kResourceFailure; break;
    case IA_ERR_ABORTED: result = kAborted; break;
    default: result = kVendorFailure; break;
  }
  // An abort while the status is lost or disconnected is reported as a disconnection instead.
  if (result == kAborted && (status_ == kStatusLost || status_ == kStatusDisconnected)) result = kDisconnected;
  image->typeCode = kTypeUpekTcs3;
  image->rawCode = vendor;
  error_ = result;
  CheckAndFireNotify(table, count, result == kAborted ? BSSENSOR_NOTIFYEVENT_READABORTED : BSSENSOR_NOTIFYEVENT_READDONE);
  return result;
}

}  // namespace hollis
