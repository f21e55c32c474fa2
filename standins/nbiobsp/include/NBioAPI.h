// The interface of the outside Nitgen reader library NBioBSP.dll (built here
// as libNBioBSP.so, a stand-in): the entry points the bspscanplug plug-in
// binds by name and the records they exchange. Records that hold pointers use
// the native layout (they never leave the process).
#pragma once

#include <cstdint>

namespace nbio {

using HANDLE = uint32_t;
using FIR_HANDLE = uint32_t;
using RETURN = uint32_t;

inline constexpr RETURN NBioAPIERROR_NONE = 0;
inline constexpr RETURN NBioAPIERROR_INVALID_HANDLE = 0x0001;
inline constexpr RETURN NBioAPIERROR_INVALID_POINTER = 0x0002;
inline constexpr RETURN NBioAPIERROR_DEVICE_NOT_OPENED = 0x0103;
inline constexpr RETURN NBioAPIERROR_DEVICE_NOT_FOUND = 0x0104;
inline constexpr RETURN NBioAPIERROR_CAPTURE_TIMEOUT = 0x0204;
inline constexpr RETURN NBioAPIERROR_USER_CANCEL = 0x0205;

inline constexpr uint16_t NBioAPI_DEVICE_ID_AUTO = 0x00FF;
inline constexpr uint8_t NBioAPI_FIR_PURPOSE_ENROLL_FOR_IDENTIFICATION_ONLY = 6;
// A capture callback's answer that cancels the capture.
inline constexpr uint32_t NBioAPI_CALLBACK_CANCEL = 4;

using CaptureCallback = uint32_t (*)(void* callbackParam, void* userParam);

struct CallbackInfo {
  uint32_t callbackType;
  CaptureCallback callback;
  void* userParam;
};

struct WindowOption {
  uint32_t length;
  uint32_t windowStyle;
  void* parentWindow;
  void* fingerWindow;
  CallbackInfo callback0;  // called while the capture waits for a finger
  CallbackInfo callback1;
  void* reserved;
};

// Input of a conversion: a FIR given by its handle.
inline constexpr uint8_t NBioAPI_FIR_FORM_HANDLE = 1;
struct InputFir {
  uint8_t form;
  FIR_HANDLE handle;
};

// A converted image; the pixels stay valid until the FIR handle is freed.
struct ExportedImage {
  int32_t width;
  int32_t height;
  const uint8_t* pixels;
};

struct Version {
  uint32_t major;
  uint32_t minor;
};

extern "C" {
using NBioAPI_InitFn = RETURN (*)(HANDLE* handle);
using NBioAPI_TerminateFn = RETURN (*)(HANDLE handle);
// The library keeps the id array; it stays valid until the next enumeration.
using NBioAPI_EnumerateDeviceFn = RETURN (*)(HANDLE handle, uint32_t* count, uint16_t** ids);
using NBioAPI_GetVersionFn = RETURN (*)(HANDLE handle, Version* version);
using NBioAPI_OpenDeviceFn = RETURN (*)(HANDLE handle, uint16_t id);
using NBioAPI_CloseDeviceFn = RETURN (*)(HANDLE handle, uint16_t id);
using NBioAPI_AdjustDeviceFn = RETURN (*)(HANDLE handle, const WindowOption* option);
using NBioAPI_FreeFIRHandleFn = RETURN (*)(HANDLE handle, FIR_HANDLE fir);
using NBioAPI_CaptureFn = RETURN (*)(HANDLE handle, uint8_t purpose, FIR_HANDLE* captured, int32_t timeoutMs,
                                     FIR_HANDLE* audit, const WindowOption* option);
using NBioAPI_GetFIRFromHandleFn = RETURN (*)(HANDLE handle, FIR_HANDLE fir, void* out);
using NBioAPI_GetDeviceInfoFn = RETURN (*)(HANDLE handle, uint16_t id, uint8_t structureType, void* info);
using NBioAPI_NBioBSPToImageFn = RETURN (*)(HANDLE handle, const InputFir* input, ExportedImage* image);
}

}  // namespace nbio
