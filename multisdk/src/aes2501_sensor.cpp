#include <algorithm>
#include <new>

#include "plat/clock.h"
#include "plat/prompt.h"
#include "vendor_sensors.h"

namespace hollis {
namespace {

const char* const kAtEntries[] = {"ATInit",
                                  "ATOpenSensorW",
                                  "ATCloseSensor",
                                  "ATClose",
                                  "ATGetImageBufferSize",
                                  "ATGetImagePixelBufferSize",
                                  "ATBeginAcquireImage",
                                  "ATAbortTransaction",
                                  "ATEndAcquireImage",
                                  "ATCopyImagePixels",
                                  "ATGetImageXYSizes",
                                  "ATReleaseMessage",
                                  "ATResample200",
                                  "ATSetAsyncEventNotification",
                                  "ATGetSliceData",
                                  "ATGetSwipeInfo"};
constexpr int kAtEntryCount = int(sizeof(kAtEntries) / sizeof(kAtEntries[0]));

void AtEventCallback(void* sensor, ATMessage* message) {
  static_cast<CAuthTecAES2501*>(sensor)->ProcessAtCallbackMsg(message);
}

int Aes2501OpenFailure(int vendor) {
  switch (vendor) {
    case AT_BUSY:
    case AT_LOCKED: return kBusy;
    case AT_FAILED:
    case AT_NO_DEVICE: return kMissing;
    default: return kVendorFailure;
  }
}

}  // namespace

CAuthTecAES2501::CAuthTecAES2501()
    : CVendorSensor(kTypeAes2501, kWidth, kHeight), completed_(plat::Event::Create("", true, false)) {
  static_assert(sizeof(Api) == sizeof(void*) * kAtEntryCount);
  status_ = BindLibrary(library_, "ATSC63.dll", kAtEntries, reinterpret_cast<void**>(&api_), kAtEntryCount)
                ? kStatusLoaded
                : kStatusNoLibrary;
  if (status_ == kStatusNoLibrary) error_ = kMissing;
}

CAuthTecAES2501::~CAuthTecAES2501() { Shutdown(); }

int CAuthTecAES2501::Open(int keepCallbacks) {
  const int begun = BeginOpen(keepCallbacks);
  if (begun != 1) return begun;
  if (api_.ATInit() != AT_OK) return EndOpen(kMissing, kMissing);
  // The sensor asks to be retried while it starts, for a bounded number of tries.
  int result = api_.ATOpenSensorW(nullptr, 1);
  for (int tries = 1; result == AT_RETRY && tries < kOpenTries; ++tries) {
    plat::Sleep(kOpenRetryMs);
    result = api_.ATOpenSensorW(nullptr, 1);
  }
  if (result != AT_OK) return EndOpen(result, Aes2501OpenFailure(result));
  started_ = false;
  done_ = false;
  // The library fills the acquisition buffer up to the size it names: one
  // larger than ours is refused. The size is not used otherwise.
  const int32_t needed = api_.ATGetImageBufferSize();
  bool made = needed <= kAcquisitionBytes;
  try {
    if (made) {
      acquisition_.assign(kAcquisitionBytes, 0);
      slices_.assign(kSliceBufferBytes, 0);
      stitched_.assign(kStitchedBytes, 0);
      work_.assign(AT_SLICE_BYTES, 0);
    }
  } catch (const std::bad_alloc&) {
    made = false;
  }
  if (!made) {
    api_.ATCloseSensor();
    api_.ATClose();
    return EndOpen(needed, kVendorFailure);
  }
  return EndOpen(AT_OK, kOk);
}

void CAuthTecAES2501::Close() {
  const int status = status_;
  if (status != kStatusOpen && status != kStatusLost) return;
  // After these calls no message of the library arrives any more.
  api_.ATAbortTransaction();
  vendorCode_ = api_.ATCloseSensor();
  api_.ATClose();
  started_ = false;
  status_ = kStatusLoaded;
  error_ = 0;
}

int CAuthTecAES2501::StartRead(BioImage* image, int timeout) {
  // A sensor whose open failed, was lost or unplugged is opened again.
  const int status = status_;
  if (status == kStatusLost || status == kStatusDisconnected || status == kStatusOpenFailed) {
    const int opened = Open(1);
    if (opened != 0) return opened;
  }
  if (status_ != kStatusOpen) return kNotOpen;
  std::lock_guard<std::mutex> gate(gate_);
  target_ = image;
  // The library's messages go to the notifications as they stand now, also for a running acquisition.
  std::copy(table_, table_ + count_, readTable_);
  readCount_ = count_;
  if (started_) {
    CheckAndFireNotify(readTable_, readCount_, BSSENSOR_NOTIFYEVENT_READSTARTED);
    return kOk;
  }
  stopRequested_ = 0;
  done_ = false;
  completed_.Reset();
  // The swipe takes no time-out: the library reports each wait without a finger (message 12).
  (void)timeout;
  started_ = true;
  const int result = api_.ATBeginAcquireImage(AtEventCallback, this, 0, 0);
  if (result == AT_OK) {
    CheckAndFireNotify(readTable_, readCount_, BSSENSOR_NOTIFYEVENT_READSTARTED);
    return kOk;
  }
  started_ = false;
  vendorCode_ = result;
  api_.ATAbortTransaction();
  if (result == AT_NO_DEVICE) {
    // Unplugged: the next read opens the sensor again.
    status_ = kStatusDisconnected;
    error_ = kDisconnected;
    return kDisconnected;
  }
  return kNotOpen;
}

int CAuthTecAES2501::CheckRead() {
  const int status = status_;
  if (status == kStatusLost || status == kStatusDisconnected) {
    // A read that ended with the sensor's loss reports it once.
    done_ = false;
    error_ = kDisconnected;
    return kDisconnected;
  }
  if (status != kStatusOpen) {
    error_ = kNotOpen;
    return kNotOpen;
  }
  if (done_.exchange(false)) return error_;
  if (!started_) {
    error_ = kNoRead;
    return kNoRead;
  }
  if (plat::Wait(completed_, 100) == plat::WaitStatus::Signaled && done_.exchange(false)) return error_;
  return kNoImage;
}

void CAuthTecAES2501::StopRead(int) {
  const int status = status_;
  if (status != kStatusOpen && status != kStatusLost) return;
  stopRequested_ = 1;
  // Once the library has returned, no message of the acquisition is handled any more.
  api_.ATAbortTransaction();
  started_ = false;
}


void CAuthTecAES2501::ProcessAtCallbackMsg(ATMessage* message) {
  if (!message) return;
  std::unique_lock<std::mutex> gate(gate_);
  const int code = message->code;
  bool completed = false;
  switch (code) {
    case AT_MSG_FINGER: CheckAndFireNotify(readTable_, readCount_, BSSENSOR_NOTIFYEVENT_FINGERDETECTED); break;
    case AT_MSG_NO_CORE:
      plat::Prompt::Show("NO Core", "test");
      [[fallthrough]];
    case AT_MSG_SWIPE_END:
      if (started_) {
        Complete(FinishSwipe());
        completed = true;
      }
      break;
    case AT_MSG_TIMEOUT: CheckAndFireNotify(readTable_, readCount_, BSSENSOR_NOTIFYEVENT_TIMEOUT); break;
    case AT_MSG_FAKE_FINGER: plat::Prompt::Show("  Fake finger ", "test"); break;
    default: break;
  }
  api_.ATReleaseMessage(message);
  if (completed)
    CheckAndFireNotify(readTable_, readCount_,
                       error_ == kVendorFailure ? BSSENSOR_NOTIFYEVENT_READABORTED : BSSENSOR_NOTIFYEVENT_READDONE);
}

int CAuthTecAES2501::FinishSwipe() {
  BioImage* image = target_;
  const int ended = api_.ATEndAcquireImage(acquisition_.data());
  vendorCode_ = ended;
  if (ended != AT_OK && ended != AT_IMAGE_WARNING) {
    // A swipe that brought no image leaves no acquisition running, also when the sensor is gone.
    api_.ATAbortTransaction();
    if (ended == AT_NO_DEVICE) {
      status_ = kStatusLost;
      return kDisconnected;
    }
    return ended == AT_BAD_IMAGE ? kNoImage : kVendorFailure;
  }
  if (!image || !image->pixels) return kNoImage;
  int32_t count = 0, sliceWidth = 0, sliceHeight = 0;
  if (api_.ATGetSwipeInfo(acquisition_.data(), &count, &sliceWidth, &sliceHeight) != AT_OK) return kNoImage;
  if (sliceWidth != AT_SLICE_WIDTH || sliceHeight != AT_SLICE_HEIGHT || count < 0) return kNoImage;
  // A swipe longer than the slice buffer keeps the slices that fit it.
  ATSliceRequest request{uint32_t(slices_.size()), 0};
  if (api_.ATGetSliceData(acquisition_.data(), &request, work_.data(), slices_.data()) != AT_OK) return kNoImage;
  const int n = int(std::min<uint32_t>({request.written, uint32_t(count), uint32_t(slices_.size() / AT_SLICE_BYTES)}));
  int width = 0, height = 0, flip = 1;
  // A swipe that cannot be stitched leaves width and height 0: the image stays white.
  stitcher_.StitchImage(slices_.data(), n, stitched_.data(), int(stitched_.size()), &width, &height, &flip);
  image->width = kWidth;
  image->height = kHeight;
  FormatToFixSize(stitched_.data(), width, height, image->pixels, kWidth, kHeight, flip);
  // A white image (no finger on the swipe, or nothing stitched) is no usable image.
  const int ink = int(std::count_if(image->pixels, image->pixels + kWidth * kHeight,
                                    [](uint8_t p) { return p < kInkLevel; }));
  return ink < kMinInkPixels ? kNoImage : kOk;
}

void CAuthTecAES2501::Complete(int error) {
  if (BioImage* image = target_) {
    image->width = kWidth;
    image->height = kHeight;
    image->typeCode = kTypeAes2501;
    image->rawCode = error;
  }
  error_ = error;
  started_ = false;
  done_ = true;
  completed_.Set();
}

}  // namespace hollis
