// libdpscanplug.so: the scanner plug-in for U.areU. readers through dpFpFns.dll.
#include "dp_scanner.h"

#include <vector>

#include "kpl/names.h"
#include "plat/com_types.h"
#include "plat/sync.h"

namespace dpscan {
namespace {

using namespace kpl;

// Size of the scratch buffer CaptureLoop hands to FT_acquireImage. The posted image comes from the
// link buffer, not from this one.
constexpr int32_t kAcquireBufferBytes = 360000;
constexpr int32_t kLinkTimeout = 200;
constexpr int32_t kConnectMode = 2;

// Texts for the plug-in's error and parameter ids, reached through kTraits by _GetErrDescr and the
// parameter calls.
constexpr StringEntry kStrings[] = {
    {3841, "UareU scanner error 'Fp software not initialized'"},
    {3842, "UareU scanner error 'Wrong parameter in the function call'"},
    {3851, "UareU scanner error 'Device not found'"},
    {3870, "UareU scanner error 'Could not find registry key'"},
    {3969, "UareU scanner warning 'Software not initialized'"},
    {3976, "UareU scanner warning 'Internal'"},
    {4098, "Version high"},
    {4099, "Version low"},
    {4196, "U.areU."},
    {4197, "Parameter count"},
    {4198, "Scanner resolution"},
};

const PluginTraits kTraits{
    .strings = kStrings,
    .versionLow = 207,
    .vendorBase = KPL_E_DP_BASE,
    .suspendEventRequired = false,
    .objectNamesEveryNegativeId = false,
    .objectParameters = true,
    .exceptionTexts = true,
};

// Library event -> status posted to the monitors (others post nothing).
int32_t StatusOfEvent(int32_t event) {
  switch (event) {
    case dpfp::kEventFingerTouching: return 1;
    case dpfp::kEventFingerGone: return 2;
    case dpfp::kEventImageReady: return 3;
    case dpfp::kEventImageDone: return 4;
    case dpfp::kEventDisconnected: return 5;
    default: return 0;
  }
}

}  // namespace

const PluginTraits& Traits() { return kTraits; }

// Registering lets Module::Stop end this object's capture before the library is unloaded.
Scanner::Scanner() : CFPScanner(kTraits) { Module::Get().Register(this); }

// Unregisters first, so Module::Stop no longer reaches this object, then ends any capture and
// closes whatever context remains.
Scanner::~Scanner() {
  Module::Get().Unregister(this);
  EndCapture();
  CloseContext(true);
  ReleaseDeviceLock();
}

HRESULT Scanner::GetID(plat::BSTR* id) {
  if (!id) return plat::E_INVALIDARG;
  *id = reader_ ? plat::SysAllocString(reader_->identifier) : nullptr;
  return plat::S_OK;
}

HRESULT Scanner::Select(const Reader& reader) {
  if (reader_ && reader_->key != reader.key) {
    // The object keeps a reader's lock from its first capture on; another
    // reader gives it back, so the new one's lock is taken at the next start.
    StopCapturing();
    ReleaseDeviceLock();
  }
  reader_ = reader;
  return plat::S_OK;
}

// Accepts "UareU\" + identifier or the bare identifier, in any ASCII case. An id that is not in
// the current list gives KPL_E_UNKNOWNDEVICE and keeps the previous selection.
HRESULT Scanner::SetDeviceID(const char16_t* id) {
  const std::optional<Reader> reader = Module::Get().FindReader(WideView(id));
  if (!reader) return KPL_E_UNKNOWNDEVICE;
  return Select(*reader);
}

// Entry points are tested for null because this also runs from the destructor after Module::Stop
// cleared the binding.
HRESULT Scanner::CloseContext(bool linked) {
  if (!context_) return plat::S_OK;
  const Binding& lib = Module::Get().Library();
  // Every step runs; the first that fails gives the result.
  int32_t failed = 0;
  auto note = [&](int32_t result) {
    if (failed == 0) failed = result;
  };
  if (linked && lib.setupUIlink) {
    // Replaces the link that OnStart set up with a value-initialised one before the reader is
    // disconnected.
    const dpfp::UiLink detached{};
    note(lib.setupUIlink(context_, &detached, this));
  }
  if (lib.disconnectDevice) note(lib.disconnectDevice(context_));
  if (lib.closeContext) note(lib.closeContext(context_));
  context_ = nullptr;
  return PluginResult(failed);
}

// Without a selection, the first listed reader is taken. The device lock is taken before anything
// else, and an existing context returns S_OK at once.
HRESULT Scanner::OnStart() {
  Module& module = Module::Get();
  if (!module.Bound()) return KPL_E_NOSDK;
  if (!reader_) {
    const std::vector<Reader> readers = module.Readers();
    if (readers.empty()) return KPL_E_UNKNOWNDEVICE;
    Select(readers.front());
  }
  // The reader's lock is an event named by its id, made fit to name a kernel
  // object (the id's backslash would not be). Once taken it stays with the
  // object (through stops and failed starts) until another reader is
  // selected or the object goes.
  const std::string lockName = SanitisedName(NarrowText(u"UareU\\" + reader_->identifier));
  if (const HRESULT taken = TakeDeviceLock(lockName); plat::Failed(taken)) return taken;
  if (context_) return plat::S_OK;
  const Binding& lib = module.Library();
  // A start that fails after the context was made disconnects the reader and
  // closes the context; no link was set up to take down.
  auto fail = [&](int32_t result) {
    CloseContext(false);
    return PluginResult(result);
  };
  // A failed create leaves nothing to close; context_ is reset in case the library wrote to it.
  if (const int32_t result = lib.createContext(&context_)) {
    context_ = nullptr;
    return PluginResult(result);
  }
  if (const int32_t result = lib.connectDevice(context_, reader_->key, kConnectMode)) return fail(result);
  dpfp::ConnectedInfo info{};
  if (const int32_t result = lib.getConnectedDeviceInfo(context_, &info)) return fail(result);
  int32_t width = info.width, height = info.height;
  // Scales to 500 dpi only when both resolutions are positive and the horizontal one differs. For
  // example, 400x300 at 1000 dpi becomes 200x150 (200 % 4 is 0). The vertical side stays unscaled
  // when only the vertical resolution differs.
  if (info.horizontalDpi != 500 && info.horizontalDpi > 0 && info.verticalDpi > 0) {
    width = width * 500 / info.horizontalDpi;
    width += width % 4;
    height = height * 500 / info.verticalDpi;
  }
  // A nonzero orientation swaps the sides, so 200x150 becomes 150x200.
  if (info.orientation) std::swap(width, height);
  // AllocateBuf refuses sides over kMaxImageSide; that failure is reported as the library's
  // invalid-parameter code through PluginResult.
  if (width <= 0 || height <= 0 || !AllocateBuf(width, height)) return fail(dpfp::FT_ERR_INVALID_PARAMETER);
  // While the link is being set up, library calls to LockImage from another thread block on this
  // lock until setupUIlink has returned.
  std::lock_guard hold(ImageLock());
  // The link gives the library this object's image buffer and its capacity, the three static
  // callbacks with this as their object, and the connected device's link value.
  const dpfp::UiLink link{ImageBuffer(), static_cast<uint32_t>(ImageCapacity()), &Scanner::OnLibraryEvent,
                          &Scanner::LockImage, info.linkValue, &Scanner::UnlockImage, kLinkTimeout};
  if (const int32_t result = lib.setupUIlink(context_, &link, this)) return fail(result);
  return plat::S_OK;
}

// Takes the whole context down, link included; the reader's lock stays held, as OnStart describes.
HRESULT Scanner::OnStop() { return CloseContext(true); }

// Runs on the library's thread for each event. It returns 1 to let the library go on, and 0 when
// there is no object, the wait fails, the stop event fires or StopCondition holds.
int32_t Scanner::OnLibraryEvent(void* object, int32_t event) {
  auto* self = static_cast<Scanner*>(object);
  if (!self) return 0;
  // Waits for the capture's start or its stop; a stop ends the library's capture.
  const plat::WaitResult woke = plat::WaitAny({&self->ImageEvent(), &self->StopEvent()});
  if (woke.status != plat::WaitStatus::Signaled || woke.index == 1 || self->StopCondition()) return 0;
  if (const int32_t status = StatusOfEvent(event)) self->PostStatus(status);
  return 1;
}

// Holds the image lock from LockImage until UnlockImage, across the library's write of a frame, so
// the two calls must pair.
uint8_t* Scanner::LockImage(void* object) {
  auto* self = static_cast<Scanner*>(object);
  if (!self) return nullptr;
  self->ImageLock().lock();
  return self->ImageBuffer();
}

void Scanner::UnlockImage(void* object) {
  if (auto* self = static_cast<Scanner*>(object)) self->ImageLock().unlock();
}

// Flushes pending images before each acquisition. A failed or cancelled acquisition ends the loop
// with 0; -1 comes only when there is no context or no acquire entry point.
int32_t Scanner::CaptureLoop() {
  const Binding& lib = Module::Get().Library();
  if (!context_ || !lib.acquireImage) return -1;
  std::vector<uint8_t> buffer(kAcquireBufferBytes);
  while (!StopCondition()) {
    lib.flushFpImages(context_);
    int32_t size = 0, cancelled = 0;
    if (lib.acquireImage(context_, 0, kAcquireBufferBytes, buffer.data(), &size, &cancelled) != 0 || cancelled)
      break;
    // The framework posts a copy: the next capture may overwrite the buffer.
    if (!StopCondition()) PostImage(ImageWidth(), ImageHeight(), ImageBuffer());
  }
  return 0;
}

}  // namespace dpscan

using namespace kpl;
using dpscan::Module;

#define DP_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// Clears the status window before starting, so no plug-and-play record is posted until
// _SetDeviceStatusHWnd names a window.
DP_PLUGIN_EXPORT HRESULT _Init() {
  return Guarded([] {
    Module::Get().SetStatusWindow(0);
    return Module::Get().Start();
  });
}

DP_PLUGIN_EXPORT HRESULT _Terminate() {
  return Guarded([] {
    const HRESULT result = Module::Get().Stop();
    Module::Get().SetStatusWindow(0);
    return result;
  });
}

DP_PLUGIN_EXPORT HRESULT _CheckID(const char16_t* id) {
  const std::u16string_view text = WideView(id);
  // (c | 0x20) turns ASCII capitals into lower case, so "UareU\" matches in any case. Only the
  // shape is checked; the reader need not be listed.
  const bool ok = text.size() == 42 && (text[0] | 0x20) == u'u' && (text[1] | 0x20) == u'a' &&
                  (text[2] | 0x20) == u'r' && (text[3] | 0x20) == u'e' && (text[4] | 0x20) == u'u' &&
                  text[5] == u'\\';
  return ok ? plat::S_OK : plat::E_FAIL;
}

DP_PLUGIN_EXPORT HRESULT _GetDeviceCount(int32_t* count) {
  if (!count) return plat::E_INVALIDARG;
  *count = static_cast<int32_t>(Module::Get().Readers().size());
  return plat::S_OK;
}

DP_PLUGIN_EXPORT HRESULT _EnumDeviceIDs(int32_t max, plat::BSTR* ids, int32_t* count) {
  if (!ids || !count) return plat::E_INVALIDARG;
  return Guarded([&] {
    const std::vector<dpscan::Reader> readers = Module::Get().Readers();
    // A max below the reader count fails without writing anything. Otherwise each id is "UareU\" +
    // identifier, allocated for the caller.
    if (max < static_cast<int32_t>(readers.size())) return plat::E_INVALIDARG;
    for (size_t i = 0; i < readers.size(); ++i) ids[i] = plat::SysAllocString(u"UareU\\" + readers[i].identifier);
    *count = static_cast<int32_t>(readers.size());
    return plat::S_OK;
  });
}

DP_PLUGIN_EXPORT HRESULT _CreateScannerImpl(IFPScanner** out) {
  if (!out) return plat::E_INVALIDARG;
  return Guarded([&] {
    // Start's result is ignored, so a scanner is made even without the library; its OnStart then
    // reports KPL_E_NOSDK.
    Module::Get().Start();
    *out = (new dpscan::Scanner)->Interface();
    return plat::S_OK;
  }, plat::E_OUTOFMEMORY);
}

DP_PLUGIN_EXPORT HRESULT _SetDeviceStatusHWnd(plat::Hwnd window) {
  return Guarded([&] {
    // Setting the window before Start means records handled from this point on are posted to it.
    Module::Get().SetStatusWindow(window);
    return Module::Get().Start();
  });
}

DP_PLUGIN_EXPORT int32_t _GetErrDescr(HRESULT result, char* buffer, int32_t length) {
  return GetErrorText(dpscan::Traits(), result, buffer, length);
}

DP_PLUGIN_EXPORT HRESULT _GetParameter(int32_t id, plat::Variant* value) {
  return Guarded([&] { return GetPluginParameter(dpscan::Traits(), id, value); });
}

// Only the id reaches the framework; the value is not passed on.
DP_PLUGIN_EXPORT HRESULT _SetParameter(int32_t id, const plat::Variant*) { return SetPluginParameter(id); }
