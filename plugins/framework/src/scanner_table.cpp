// IFPScanner's slots: each checks its object and keeps exceptions inside.
#include "scanner_table.h"

#include "kpl/fpscanner.h"

namespace kpl {
namespace {

// Runs a slot's body; an exception is E_UNEXPECTED, logged as `where` (the
// capture slots) in the builds that log them.
template <class Body>
HRESULT Call(IFPScanner* face, const char* where, Body&& body) {
  // FromInterface gives null for a null face, so such a call returns E_INVALIDARG without running
  // the body.
  CFPScanner* self = CFPScanner::FromInterface(face);
  if (!self) return plat::E_INVALIDARG;
  // CatchText passes `where` on only when the traits set exceptionTexts. The capture slots then
  // log "catch(...) in <where>", while slots that pass nullptr catch without a line; both return
  // E_UNEXPECTED.
  return Guarded(self->CatchText(where), [&] { return body(*self); });
}

}  // namespace

// Designated initialisers must follow the declaration order of IFPScannerVtbl, so each lambda
// fills its pinned slot. Lambdas without captures convert to the plain function pointers.
const IFPScannerVtbl kScannerTable = {
    .Destroy =
        [](IFPScanner* face) {
          // Destroy returns nothing and so cannot report a failure; any exception ends here inside
          // the library. A null face deletes a null pointer, which does nothing.
          try {
            delete CFPScanner::FromInterface(face);
          } catch (...) {
            // The destructor names no exception in any build.
          }
        },
    .WaitForImage =
        [](IFPScanner* face, int32_t ms, int32_t* width, int32_t* height, uint8_t* buffer, int32_t length) {
          // The slot is logged as the wait, while inside WaitForImage its start and stop are
          // guarded under their own names.
          return Call(face, kWaitCatch,
                      [&](CFPScanner& s) { return s.WaitForImage(ms, width, height, buffer, length); });
        },
    .StartCapturingLimit =
        [](IFPScanner* face, int32_t limit) {
          // Both start slots share one catch text, so a log line does not tell them apart.
          return Call(face, kStartCatch,
                      [&](CFPScanner& s) { return s.StartCapturing(limit); });
        },
    .StartCapturing =
        [](IFPScanner* face) {
          return Call(face, kStartCatch,
                      [&](CFPScanner& s) { return s.StartCapturing(); });
        },
    .StopCapturing =
        [](IFPScanner* face) {
          // The parameterless StopCapturing joins the thread only when the caller is not inside
          // one of the object's callbacks.
          return Call(face, kStopCatch,
                      [&](CFPScanner& s) { return s.StopCapturing(); });
        },
    .SaveImage =
        [](IFPScanner* face, const char16_t* path) {
          // From here on, slots pass no name: an exception returns E_UNEXPECTED with no log line
          // in any build.
          return Call(face, nullptr, [&](CFPScanner& s) { return s.SaveImage(path); });
        },
    .GetMode =
        [](IFPScanner* face, int32_t* mode) {
          return Call(face, nullptr, [&](CFPScanner& s) { return s.GetMode(mode); });
        },
    .SetMode =
        [](IFPScanner* face, int32_t mode) {
          return Call(face, nullptr, [&](CFPScanner& s) { return s.SetMode(mode); });
        },
    .GetID =
        [](IFPScanner* face, BSTR* id) {
          return Call(face, nullptr, [&](CFPScanner& s) { return s.GetID(id); });
        },
    .SetDeviceID =
        [](IFPScanner* face, const char16_t* id) {
          return Call(face, nullptr, [&](CFPScanner& s) { return s.SetDeviceID(id); });
        },
    .SetMonitor =
        [](IFPScanner* face, MonitorRecord record) {
          // The record arrives by value and reaches SetMonitor by reference; SetMonitor stores its
          // own copy in the monitor map.
          return Call(face, nullptr, [&](CFPScanner& s) { return s.SetMonitor(record); });
        },
    .SetSyncCallbacks =
        [](IFPScanner* face, int32_t on) {
          return Call(face, nullptr,
                      [&](CFPScanner& s) { return s.SetSyncCallbacks(on); });
        },
    .GetParameter =
        [](IFPScanner* face, int32_t id, plat::Variant* value) {
          return Call(face, nullptr,
                      [&](CFPScanner& s) { return s.GetParameter(id, value); });
        },
    .SetParameter =
        [](IFPScanner* face, int32_t id, plat::Variant* value) {
          return Call(face, nullptr,
                      [&](CFPScanner& s) { return s.SetParameter(id, value); });
        },
    .OnStart =
        [](IFPScanner* face) {
          // These reach the same OnStart, OnStop and CaptureLoop that StartCapturing,
          // StopCapturing and the capture thread call.
          return Call(face, nullptr, [&](CFPScanner& s) { return s.OnStart(); });
        },
    .OnStop =
        [](IFPScanner* face) {
          return Call(face, nullptr, [&](CFPScanner& s) { return s.OnStop(); });
        },
    .CaptureLoop =
        [](IFPScanner* face) {
          // CaptureLoop returns int32_t, so Guarded's failure value E_UNEXPECTED becomes that int,
          // and Call hands it back as an HRESULT.
          return Call(face, nullptr, [&](CFPScanner& s) { return s.CaptureLoop(); });
        },
};

}  // namespace kpl
