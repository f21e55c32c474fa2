// The interface of the outside U.areU. reader library dpFpFns.dll (built here
// as libdpFpFns.so, a stand-in): the entry points the dpscanplug plug-in
// binds by name and the records they exchange. Records that hold pointers use
// the native layout (they never leave the process).
#pragma once

#include <cstdint>

namespace dpfp {

using FT_RESULT = int32_t;
using Context = void*;

inline constexpr FT_RESULT FT_OK = 0;
inline constexpr FT_RESULT FT_ERR_NOT_INITIALIZED = 1;
inline constexpr FT_RESULT FT_ERR_INVALID_PARAMETER = 2;
inline constexpr FT_RESULT FT_ERR_NO_DEVICE = 11;

// A reader in the device list.
struct DeviceRecord {
  uint8_t reserved[8];
  uint64_t key;
  uint8_t rest[160];
};
static_assert(sizeof(DeviceRecord) == 176);

// FT_getDeviceInfo: `size` first; the identifier text (wide, usually a braced
// GUID) at offset 284.
struct DeviceInfo {
  uint32_t size;
  uint8_t reserved[280];
  char16_t identifier[78];
};
static_assert(sizeof(DeviceInfo) == 440);
static_assert(__builtin_offsetof(DeviceInfo, identifier) == 284);

// FT_getConnectedDeviceInfo: the connected reader's image geometry.
struct ConnectedInfo {
  int32_t width;
  int32_t height;
  int32_t horizontalDpi;
  int32_t verticalDpi;
  int32_t orientation;  // nonzero: width and height exchanged
  int32_t linkValue;    // handed back in the user-interface link
};

struct VersionInfo {
  int32_t major;
  int32_t minor;
};

// Plug-and-play event record: event code 0 arrival, 1 removal; the reader's key.
struct PnpRecord {
  int32_t code;
  int32_t reserved;
  uint64_t key;
};
static_assert(sizeof(PnpRecord) == 16);

using PnpCallback1 = void (*)(const PnpRecord* record);
using PnpCallback2 = void (*)(void* context, const PnpRecord* record);

// The user-interface link of a capture: the library reports events (answer 0
// to stop the capture) and writes the image between lock and unlock.
using EventCallback = int32_t (*)(void* object, int32_t event);
using LockCallback = uint8_t* (*)(void* object);
using UnlockCallback = void (*)(void* object);
struct UiLink {
  uint8_t* imageBuffer;
  uint32_t capacity;
  EventCallback onEvent;
  LockCallback lock;
  int32_t value;
  UnlockCallback unlock;
  int32_t timeoutMs;
};

// Library events of a capture.
inline constexpr int32_t kEventFingerTouching = 0;
inline constexpr int32_t kEventFingerGone = 1;
inline constexpr int32_t kEventImageReady = 2;
inline constexpr int32_t kEventImageDone = 3;
inline constexpr int32_t kEventDisconnected = 8;

extern "C" {
using FT_getVersionFn = int32_t (*)();
using FT_getVersionInfoFn = FT_RESULT (*)(VersionInfo* info);
using FT_initFn = FT_RESULT (*)();
using FT_terminateFn = FT_RESULT (*)();
using FT_createContextFn = FT_RESULT (*)(Context* context);
using FT_closeContextFn = FT_RESULT (*)(Context context);
using FT_getSettingsFn = FT_RESULT (*)(Context context, void* settings);
using FT_setupPlugAndPlayMonitorFn = FT_RESULT (*)(void* callback, void* context);
using FT_setupUIlinkFn = FT_RESULT (*)(Context context, const UiLink* link, void* object);
using FT_setSecurityLevelFn = FT_RESULT (*)(Context context, int32_t level);
using FT_getSecurityLevelFn = FT_RESULT (*)(Context context, int32_t* level);
using FT_getNumDevicesFn = FT_RESULT (*)(int32_t* count);
using FT_getDeviceListFn = FT_RESULT (*)(int32_t count, DeviceRecord* records);
using FT_getConnectedDeviceInfoFn = FT_RESULT (*)(Context context, ConnectedInfo* info);
using FT_getDeviceInfoFn = FT_RESULT (*)(uint64_t key, DeviceInfo* info);
using FT_connectDeviceFn = FT_RESULT (*)(Context context, uint64_t key, int32_t mode);
using FT_disconnectDeviceFn = FT_RESULT (*)(Context context);
using FT_startMonitoringDeviceFn = FT_RESULT (*)(Context context);
using FT_flushFpImagesFn = FT_RESULT (*)(Context context);
using FT_acquireImageFn = FT_RESULT (*)(Context context, int32_t flags, int32_t capacity, uint8_t* buffer,
                                        int32_t* size, int32_t* cancelled);
}

}  // namespace dpfp
