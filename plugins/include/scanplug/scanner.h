// The scanner plug-in interface: what the scanner manager and every plug-in
// (libusbscanplug.so, libdpscanplug.so, libbspscanplug.so) agree on.
//
// A plug-in exports flat C functions (the `*Fn` types below, looked up by the
// names in kExportNames) and hands out scanner objects through
// `_CreateScannerImpl`. A scanner object is an `IFPScanner`: a pointer to an
// explicit table of functions in a fixed slot order, each taking the object
// as its first argument. The table's layout is pinned below, so a manager
// built apart from the plug-ins calls the same slots.
//
// Threads: the manager calls exports and slots on its own thread. Callbacks
// run on the thread that first called SetMonitor (through the plug-in's hidden
// "kplDummyWnd" window, so that thread must pump messages), or, with
// SetSyncCallbacks(1) and inside WaitForImage, on the plug-in's capture thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plat/com.h"
#include "plat/com_types.h"
#include "plat/window.h"

namespace scanplug {

using plat::BSTR;
using plat::HRESULT;

// Result codes beyond the common HRESULTs (S_OK, E_INVALIDARG, E_FAIL,
// E_NOTIMPL, E_OUTOFMEMORY, E_UNEXPECTED).
inline constexpr HRESULT KPL_S_TIMEOUT = 0x00041001;  // WaitForImage's time limit passed
inline constexpr HRESULT KPL_E_INCALLBACK = static_cast<HRESULT>(0x80041006);
inline constexpr HRESULT KPL_E_CAPTURING = static_cast<HRESULT>(0x80041007);
inline constexpr HRESULT KPL_E_NOSDK = static_cast<HRESULT>(0x80041009);
inline constexpr HRESULT KPL_E_DEVICEBUSY = static_cast<HRESULT>(0x8004100A);
inline constexpr HRESULT KPL_E_UNKNOWNDEVICE = static_cast<HRESULT>(0x8004100C);
inline constexpr HRESULT KPL_E_BINDFAILED = static_cast<HRESULT>(0x8004100D);
// Vendor results: base + the vendor library's own code.
inline constexpr HRESULT KPL_E_USB_BASE = static_cast<HRESULT>(0x80042400);
inline constexpr HRESULT KPL_E_DP_BASE = static_cast<HRESULT>(0x80042F00);

// Messages of the plug-in's hidden window, and the device message a plug-in
// posts to the window given to `_SetDeviceStatusHWnd`.
inline constexpr uint32_t WM_KPL_IMAGE = plat::WM_USER + 100;   // wParam height << 16 | width
inline constexpr uint32_t WM_KPL_STATUS = plat::WM_USER + 101;  // wParam status code
inline constexpr uint32_t WM_KPL_DEVICE = plat::WM_USER + 102;  // wParam event code, lParam BSTR id (receiver frees)
inline constexpr uint32_t WM_KPL_EVENT = plat::WM_USER + 103;   // wParam event code
inline constexpr const char* kHiddenWindowClass = "kplDummyWnd";

// Status codes a capture reports through OnStatus.
inline constexpr int32_t kStatusFrame = 1;          // a frame with a finger
inline constexpr int32_t kStatusFingerPlaced = 3;
inline constexpr int32_t kStatusFingerRemoved = 4;

// Parameter ids; a negative id asks for the parameter's name.
inline constexpr int32_t kParamKind = 1;
inline constexpr int32_t kParamVersionHigh = 2;
inline constexpr int32_t kParamVersionLow = 3;
inline constexpr int32_t kParamCount = 101;
inline constexpr int32_t kParamResolution = 102;

// Callbacks; `pixels` (8-bit grey, width x height, row by row) is valid only
// during the call.
using OnImageFn = void (*)(void* context, int32_t width, int32_t height, uint8_t* pixels);
using OnStatusFn = void (*)(void* context, int32_t code);
using OnEventFn = void (*)(void* context, int32_t code);

// One monitor of a scanner, given by value to SetMonitor; all three callbacks
// null removes the monitor of `context`. In-process only (native layout).
struct MonitorRecord {
  void* context = nullptr;
  OnImageFn onImage = nullptr;
  OnStatusFn onStatus = nullptr;
  OnEventFn onEvent = nullptr;
};

struct IFPScanner;

// The scanner object's operations in slot order.
struct IFPScannerVtbl {
  // 0: destroys the object (a running capture is stopped and its thread joined).
  void (*Destroy)(IFPScanner* self);
  // 1: one time-limited capture within the call; out width/height 0 on a time-out.
  HRESULT (*WaitForImage)(IFPScanner* self, int32_t ms, int32_t* width, int32_t* height,
                          uint8_t* buffer, int32_t length);
  // 2: StartCapturing with a time limit in milliseconds (the first image ends it).
  HRESULT (*StartCapturingLimit)(IFPScanner* self, int32_t limitMs);
  // 3: starts the capture thread.
  HRESULT (*StartCapturing)(IFPScanner* self);
  // 4: stops and joins the capture thread (from a callback: stops without joining).
  HRESULT (*StopCapturing)(IFPScanner* self);
  // 5: writes the last image as an 8-bit BMP file: 0, -1 (file not written) or 1 (no image).
  HRESULT (*SaveImage)(IFPScanner* self, const char16_t* path);
  // 6, 7: first-frame-only mode.
  HRESULT (*GetMode)(IFPScanner* self, int32_t* mode);
  HRESULT (*SetMode)(IFPScanner* self, int32_t mode);
  // 8: the device id (a new BSTR the caller frees).
  HRESULT (*GetID)(IFPScanner* self, BSTR* id);
  // 9: selects the device.
  HRESULT (*SetDeviceID)(IFPScanner* self, const char16_t* id);
  // 10: adds, replaces or removes the monitor of record.context.
  HRESULT (*SetMonitor)(IFPScanner* self, MonitorRecord record);
  // 11: 1 = callbacks on the capture thread, 0 = through the hidden window.
  HRESULT (*SetSyncCallbacks)(IFPScanner* self, int32_t on);
  // 12, 13: parameters (Variant owned by the caller).
  HRESULT (*GetParameter)(IFPScanner* self, int32_t id, plat::Variant* value);
  HRESULT (*SetParameter)(IFPScanner* self, int32_t id, plat::Variant* value);
  // 14-16: the vendor hooks (open and lock the device, close it, the capture loop).
  HRESULT (*OnStart)(IFPScanner* self);
  HRESULT (*OnStop)(IFPScanner* self);
  int32_t (*CaptureLoop)(IFPScanner* self);
};

struct IFPScanner {
  const IFPScannerVtbl* vtbl;
};

inline constexpr size_t kSlotCount = 17;
static_assert(sizeof(IFPScannerVtbl) == kSlotCount * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, Destroy) == 0 * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, WaitForImage) == 1 * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, StartCapturingLimit) == 2 * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, StartCapturing) == 3 * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, StopCapturing) == 4 * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, SaveImage) == 5 * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, GetMode) == 6 * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, SetMode) == 7 * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, GetID) == 8 * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, SetDeviceID) == 9 * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, SetMonitor) == 10 * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, SetSyncCallbacks) == 11 * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, GetParameter) == 12 * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, SetParameter) == 13 * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, OnStart) == 14 * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, OnStop) == 15 * sizeof(void*));
static_assert(offsetof(IFPScannerVtbl, CaptureLoop) == 16 * sizeof(void*));
static_assert(sizeof(MonitorRecord) == 4 * sizeof(void*));

// The exports of a plug-in (C linkage). `bspscanplug` has no parameter exports.
using InitFn = HRESULT (*)();
using TerminateFn = HRESULT (*)();
using CheckIDFn = HRESULT (*)(const char16_t* id);
using GetDeviceCountFn = HRESULT (*)(int32_t* count);
// Fills ids[0 .. *count) with new BSTRs (the caller frees them); E_INVALIDARG
// when max is below the device count.
using EnumDeviceIDsFn = HRESULT (*)(int32_t max, BSTR* ids, int32_t* count);
using CreateScannerImplFn = HRESULT (*)(IFPScanner** out);
using SetDeviceStatusHWndFn = HRESULT (*)(plat::Hwnd window);
// Copies the result's text into buffer (NUL-terminated); returns the characters copied.
using GetErrDescrFn = int32_t (*)(HRESULT result, char* buffer, int32_t length);
using GetParameterFn = HRESULT (*)(int32_t id, plat::Variant* value);
using SetParameterFn = HRESULT (*)(int32_t id, const plat::Variant* value);

// A plug-in's exports as a manager binds them.
struct Exports {
  InitFn init = nullptr;
  TerminateFn terminate = nullptr;
  CheckIDFn checkID = nullptr;
  GetDeviceCountFn getDeviceCount = nullptr;
  EnumDeviceIDsFn enumDeviceIDs = nullptr;
  CreateScannerImplFn createScannerImpl = nullptr;
  SetDeviceStatusHWndFn setDeviceStatusHWnd = nullptr;
  GetErrDescrFn getErrDescr = nullptr;
  GetParameterFn getParameter = nullptr;  // absent in bspscanplug
  SetParameterFn setParameter = nullptr;
};

inline constexpr const char* kExportInit = "_Init";
inline constexpr const char* kExportTerminate = "_Terminate";
inline constexpr const char* kExportCheckID = "_CheckID";
inline constexpr const char* kExportGetDeviceCount = "_GetDeviceCount";
inline constexpr const char* kExportEnumDeviceIDs = "_EnumDeviceIDs";
inline constexpr const char* kExportCreateScannerImpl = "_CreateScannerImpl";
inline constexpr const char* kExportSetDeviceStatusHWnd = "_SetDeviceStatusHWnd";
inline constexpr const char* kExportGetErrDescr = "_GetErrDescr";
inline constexpr const char* kExportGetParameter = "_GetParameter";
inline constexpr const char* kExportSetParameter = "_SetParameter";

}  // namespace scanplug
