// The exported C interface and its one static session.
#include <cstring>
#include <mutex>
#include <new>

#include "bio_proc_wrap.h"
#include "bio_sensor.h"
#include "hollissdk.h"
#include "notify_window.h"
#include "plat/clock.h"
#include "plat/export.h"
#include "session.h"

namespace hollis {
namespace {

constexpr int kErrNoSession = -3;
constexpr int kErrRead = -4;
constexpr int kErrNoSensor = -102;
// The number of samples OpenEnroll asks the engine for.
constexpr int kEnrolSamples = 5;
constexpr int kErrArgument = HOBIO_E_ARGUMENT;

// Sensor results whose image the caller receives.
bool DeliversImage(int result) { return result >= 0 || result == -2 || result == -3; }

// The API's code of a sensor's read result.
int32_t ReadCode(int result) {
  // Example: kNoImage (-4) becomes -13, kTimedOut (-5) becomes 1, and an unlisted result such as
  // kAborted (-6) or kNoRead (-9) becomes -100.
  switch (result) {
    case 0: return 0;
    case 2: return 10;
    case 3: return 11;
    case 4: return 12;
    case -1: return -10;
    case -2: return -11;
    case -3: return -12;
    case -4: return -13;
    case -5: return 1;
    default: return -100;
  }
}

// Copies the session image into the caller's record when the caller's buffer
// (width x height bytes as the record states) holds it; the record gets the
// image's size either way. false when the buffer is too small.
bool CopyImage(const BioImage& from, HoBioImage& to) {
  // A record with a zero or negative side has no room. A 300 x 500 buffer for a 400 x 500 image
  // has 150000 of 200000 bytes, so nothing is copied but the record now says 400 x 500 and the
  // caller can grow its buffer.
  const int64_t room = to.width > 0 && to.height > 0 ? int64_t(to.width) * to.height : 0;
  const size_t bytes = size_t(from.width) * from.height;
  to.width = from.width;
  to.height = from.height;
  to.resolution = from.dpi;
  if (room < int64_t(bytes)) return false;
  std::memcpy(to.pixels, from.pixels, bytes);
  return true;
}

// The engine keeps working state per process: its calls never overlap.
std::mutex& EngineLock() {
  // Allocated once and never freed, so it stays usable while other static objects are destroyed.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// No exception crosses the interface: any answers `failure`, and a call with
// an error output reports it as the engine reports memory it cannot get.
template <class R, class Fn>
R Guarded(R failure, Fn&& fn, int32_t* error = nullptr) noexcept {
  // The lambda's result must convert to R; the error output is written only when an exception is
  // caught.
  try {
    return fn();
  } catch (...) {
    if (error) *error = kErrImage;
    return failure;
  }
}

SdkSession* AsSession(HoBioSession handle) {
  // Only the single session's address counts, and only while it has a processor, so a handle kept
  // past Terminate yields null.
  return handle == &TheSession() && TheSession().processor ? &TheSession() : nullptr;
}

// The engine's view of a caller image: the caller's geometry in both triples,
// the session's sensor type.
BioImage Describe(const HoBioImage& image, int typeCode) {
  BioImage d;
  d.width = d.requestedWidth = uint16_t(image.width);
  d.height = d.requestedHeight = uint16_t(image.height);
  d.dpi = d.requestedDpi = uint16_t(image.resolution);
  // Values that do not fit the record's 16-bit fields are refused by the engine, not cut.
  auto fits = [](int32_t v) { return v >= 0 && v <= 0xFFFF; };
  // One bad field zeroes both sides: a width of 70000 gives a 0 x 0 description. The pixels stay
  // the caller's buffer; nothing is copied.
  if (!fits(image.width) || !fits(image.height) || !fits(image.resolution)) d.width = d.height = 0;
  d.pixels = image.pixels;
  d.typeCode = typeCode;
  return d;
}

void ReleaseSession(SdkSession& s) {
  s.imageWaiting = false;
  // The sensor goes first: its destruction stops and joins the read thread, which writes into
  // s.image, before that image is freed. Clearing processor is what makes AsSession reject the
  // handle.
  s.sensor.reset();
  if (s.image) CBioSensor::ReleaseImage(s.image);
  s.image = nullptr;
  delete s.processor;
  s.processor = nullptr;
}

}  // namespace

}  // namespace hollis

using namespace hollis;

extern "C" {

PLAT_EXPORT HoBioSession HoBioSDK_Init(int32_t typeCode, int32_t imageOnly, int32_t kind, int32_t* error) {
  // The error output is optional; without it a failure shows only as a null handle.
  int32_t ignored = 0;
  int32_t& err = error ? *error : ignored;
  return Guarded(static_cast<HoBioSession>(nullptr), [&]() -> HoBioSession {
    SdkSession& s = TheSession();
    std::lock_guard<std::mutex> guard(s.lock);
    // One session per process: a second Init would orphan the first session's sensor and read thread.
    if (s.processor) {
      err = kErrNoSession;
      return nullptr;
    }
    s.processor = new (std::nothrow) CBioProcWrap;
    if (!s.processor) {
      err = kErrNoSession;
      return nullptr;
    }
    s.kind = kind;
    s.typeCode = typeCode;
    s.image = nullptr;
    s.previousWindow = s.currentWindow = 0;
    s.initialised = 0;
    // An image-only session has no sensor, so its read, stop and notification calls answer as for
    // a missing sensor, and initialised stays 0.
    if (imageOnly) {
      s.image = CBioProcWrap::MakeImageOnlyRecord(typeCode);
      if (!s.image) {
        ReleaseSession(s);
        err = kErrNoSession;
        return nullptr;
      }
      err = 0;
      return &s;
    }
    s.sensor = CreateSensor(typeCode);
    if (!s.sensor) {
      ReleaseSession(s);
      err = kErrNoSession;
      return nullptr;
    }
    const int status = s.sensor->Status().status;
    // These statuses end the session at once; a missing vendor library, for instance, gives status
    // 7.
    if (status == 0 || status == kStatusNoLibrary || status == 8) {
      ReleaseSession(s);
      err = kErrNoSession;
      return nullptr;
    }
    // The requested 500 values go into the record only; its buffer has the sensor's size. Open(0)
    // clears the notification table, and an open failure such as kBusy (-7) reaches the caller.
    s.image = s.sensor->CreateImage(500, 500, 500);
    const int opened = s.image ? s.sensor->Open(0) : kErrNoSession;
    if (opened != 0) {
      ReleaseSession(s);
      err = opened;
      return nullptr;
    }
    s.initialised = 1;
    err = 0;
    return &s;
  });
}

PLAT_EXPORT void HoBioSDK_Terminate(HoBioSession session) {
  Guarded<int32_t>(0, [&]() -> int32_t {
    SdkSession* s = AsSession(session);
    if (!s) return 0;
    plat::Sleep(30);
    if (s->sensor) s->sensor->StopRead(1);
    plat::Sleep(50);
    {
      // Engine lock, then session lock: code taking both must keep this order, or two callers
      // could deadlock.
      std::lock_guard<std::mutex> guard(EngineLock());
      std::lock_guard<std::mutex> sessionGuard(s->lock);
      ReleaseSession(*s);
      s->registry.reset();
      s->registryView = nullptr;
      s->registryIndex = 0;
      s->registered = 0;
      s->previousWindow = s->currentWindow = 0;
      s->initialised = 0;
    }
    return 0;
  });
}

PLAT_EXPORT int32_t HoBioSDK_StartRead(HoBioSession session, HoBioWindow window, int32_t timeout) {
  return Guarded<int32_t>(kErrRead, [&]() -> int32_t {
    SdkSession* s = AsSession(session);
    if (!s || window == 0) return -1;
    if (RegisterWindow(*s, window) != 0) return kErrRead;
    // A new read forgets an image still held back from an earlier too-small buffer.
    s->imageWaiting = false;
    if (s->sensor && s->sensor->StartRead(s->image, timeout) == 0) return 0;
    // Reached also for a session without a sensor; the window registration made above is dropped.
    std::lock_guard<std::mutex> guard(s->lock);
    s->registry.reset();
    s->registryView = nullptr;
    return kErrRead;
  });
}

PLAT_EXPORT int32_t HoBioSDK_StopRead(HoBioSession session) {
  return Guarded<int32_t>(0, [&]() -> int32_t {
    SdkSession* s = AsSession(session);
    if (!s) return -1;
    if (s->sensor) s->sensor->StopRead(1);
    return 0;
  });
}

PLAT_EXPORT int32_t HoBioSDK_ReadImage(HoBioSession session, HoBioImage* image) {
  return Guarded<int32_t>(-100, [&]() -> int32_t {
    SdkSession* s = AsSession(session);
    if (!s || !image || !image->pixels) return -1;
    if (!s->sensor) return kErrNoSensor;
    // A held image is offered again without consulting the sensor. A too-small buffer returns
    // HOBIO_E_BUFFER_SMALL with the needed size in the record; the next call with a larger buffer
    // copies it and returns the code of the held result.
    const int result = s->imageWaiting ? s->waitingResult : s->sensor->CheckRead();
    if (DeliversImage(result) && s->image) {
      s->imageWaiting = !CopyImage(*s->image, *image);
      s->waitingResult = result;
      if (s->imageWaiting) return HOBIO_E_BUFFER_SMALL;
    }
    return ReadCode(result);
  });
}

PLAT_EXPORT int32_t HoBioSDK_InitNotification(HoBioSession session) {
  return Guarded<int32_t>(kErrRead, [&]() -> int32_t {
    SdkSession* s = AsSession(session);
    if (!s) return -1;
    if (!s->sensor) return kErrRead;
    // A read already running keeps posting from the table it started with.
    s->sensor->ClearCBTable();
    return 0;
  });
}

PLAT_EXPORT int32_t HoBioSDK_AddNotification(HoBioSession session, int32_t byThread, int32_t event, int32_t message,
                                             int32_t* target) {
  return Guarded<int32_t>(kErrRead, [&]() -> int32_t {
    SdkSession* s = AsSession(session);
    if (!s || !target) return -1;
    if (!s->sensor) return kErrRead;
    // target carries either a thread id or a window handle, chosen by byThread.
    if (byThread)
      s->sensor->AddThreadNotifyCB(event, message, uint32_t(*target));
    else
      s->sensor->AddWindowNotifyCB(event, message, plat::Hwnd(*target));
    return 0;
  });
}

PLAT_EXPORT int32_t HoBioSDK_OpenEnroll(HoBioSession session) {
  return Guarded<int32_t>(kStateFailed, [&]() -> int32_t {
    SdkSession* s = AsSession(session);
    if (!s) return -1;
    std::lock_guard<std::mutex> guard(EngineLock());
    int32_t error = 0;
    // The engine's error output is discarded; only the state it returns reaches the caller.
    return s->processor->OpenEnroll(s->image, kEnrolSamples, s->kind, &error);
  });
}

PLAT_EXPORT int32_t HoBioSDK_DoEnroll(HoBioSession session, HoBioImage* image, float* progress, int32_t* hint,
                                      int32_t* error) {
  return Guarded<int32_t>(kStateFailed, [&]() -> int32_t {
    SdkSession* s = AsSession(session);
    // Every output is required here, and the error output also receives the exception code through
    // Guarded.
    if (!s || !image || !progress || !hint || !error) return kErrArgument;
    BioImage d = Describe(*image, s->typeCode);
    std::lock_guard<std::mutex> guard(EngineLock());
    return s->processor->DoEnroll(&d, progress, hint, error);
  }, error);
}

PLAT_EXPORT int32_t HoBioSDK_CloseEnroll(HoBioSession session, HoBioTemplateBuffer* out) {
  return Guarded<int32_t>(kStateFailed, [&]() -> int32_t {
    SdkSession* s = AsSession(session);
    if (!s || !out || !out->buffer) return -1;
    if (out->length < HOBIO_TEMPLATE_BYTES) {
      // The caller learns the size it needs; the enrolment keeps its template.
      out->length = HOBIO_TEMPLATE_BYTES;
      return HOBIO_E_BUFFER_SMALL;
    }
    std::lock_guard<std::mutex> guard(EngineLock());
    const uint8_t* stored = nullptr;
    // The template stays owned by the engine; its fixed HOBIO_TEMPLATE_BYTES are copied out.
    if (s->processor->CloseEnroll(&stored) != kStateDone || !stored) return kStateFailed;
    std::memcpy(out->buffer, stored, HOBIO_TEMPLATE_BYTES);
    out->length = HOBIO_TEMPLATE_BYTES;
    return 0;
  });
}

// Touches no session: a nonzero flag answers 0, zero answers -1.
PLAT_EXPORT int32_t HoBioSDK_CancelEnroll(int32_t flag) { return flag ? 0 : -1; }

PLAT_EXPORT int32_t HoBioSDK_CheckQuality(HoBioSession session, HoBioImage* image) {
  return Guarded<int32_t>(kStateDone, [&]() -> int32_t {
    SdkSession* s = AsSession(session);
    if (!s || !image) return -1;
    BioImage d = Describe(*image, s->typeCode);
    std::lock_guard<std::mutex> guard(EngineLock());
    int32_t error = 0;
    return s->processor->CheckQuality(&d, &error);
  });
}

PLAT_EXPORT int32_t HoBioSDK_Verify(HoBioSession session, HoBioImage* image, int32_t count, int32_t,
                                    const uint8_t* templates, int32_t* score, int32_t* index, int32_t* error) {
  return Guarded<int32_t>(kStateFailed, [&]() -> int32_t {
    SdkSession* s = AsSession(session);
    if (!s || !image || !templates) return kErrArgument;
    BioImage d = Describe(*image, s->typeCode);
    std::lock_guard<std::mutex> guard(EngineLock());
    // The unnamed fourth argument is ignored; score, index and error go to the engine as given.
    return s->processor->Verify(&d, templates, count, s->kind, score, index, error);
  }, error);
}

PLAT_EXPORT int32_t HoBioSDK_USBCaptureSpeed(int32_t flag, int32_t* a, int32_t* b) {
  // Reports 1 and 1 whenever flag and both outputs are given.
  if (!flag || !a || !b) return -1;
  *a = *b = 1;
  return 0;
}

PLAT_EXPORT void HoBioSDK_Activate(void) {}
PLAT_EXPORT void HoBioSDK_Deactivate(void) {}
PLAT_EXPORT int32_t HoBioSDK_ExitWindow(void) { return 0; }

PLAT_EXPORT int32_t HoBioSDK_ExtractSPK(const uint8_t* pixels, int32_t width, int32_t height, int32_t typeCode,
                                        uint8_t* output, int32_t* length, int32_t* error) {
  return Guarded<int32_t>(kStateDone, [&]() -> int32_t {
    // Needs no session: a fresh engine wrapper is built per call under the engine lock, and the
    // resolution is fixed at 500.
    if (!pixels || !output || !length) return kErrArgument;
    const HoBioImage image{width, height, 500, const_cast<uint8_t*>(pixels)};
    BioImage d = Describe(image, typeCode);
    std::lock_guard<std::mutex> guard(EngineLock());
    CBioProcWrap proc;
    return proc.ExtractSPK(&d, output, length, error);
  }, error);
}

PLAT_EXPORT int32_t HoBioSDK_VerifyImgDir(const uint8_t* pixels, int32_t width, int32_t height, int32_t typeCode,
                                          const uint8_t* storedTemplate, int32_t, int32_t* score, int32_t* index,
                                          int32_t* error) {
  return Guarded<int32_t>(0, [&]() -> int32_t {
    if (!pixels || !storedTemplate) return kErrArgument;
    const HoBioImage image{width, height, 500, const_cast<uint8_t*>(pixels)};
    BioImage d = Describe(image, typeCode);
    std::lock_guard<std::mutex> guard(EngineLock());
    CBioProcWrap proc;
    // Checks one template with kind 1; only kStateMore counts as a match, and an exception also
    // yields 0.
    return proc.Verify(&d, storedTemplate, 1, 1, score, index, error) == kStateMore ? 1 : 0;
  }, error);
}

PLAT_EXPORT HoBioWindow HoBioSDK_CreateWindow(HoBioNotifyProc proc, void* context) {
  return Guarded<HoBioWindow>(0, [&] { return CreateNotifyWindow(proc, context); });
}

PLAT_EXPORT int32_t HoBioSDK_DestroyWindow(HoBioWindow window) {
  // A window DestroyNotifyWindow refuses answers kErrArgument.
  return Guarded<int32_t>(kErrArgument, [&] { return DestroyNotifyWindow(window) ? 0 : kErrArgument; });
}

}  // extern "C"
