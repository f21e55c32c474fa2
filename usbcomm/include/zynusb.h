/* libzynusb.so: the swipe sensor's USB transport. A flat interface over the
 * sensor's driver: enumerate its device interfaces, open a device for
 * overlapped I/O, and run bulk, vendor and configuration transfers through the
 * driver's control codes, each with a time-out, a time-out handler and
 * cancellation; every transfer can be logged to a raw text file.
 *
 * Every function returns 1 (or a non-null pointer) on success and 0 (or null)
 * on failure; the reason goes to the trace only ("OstrelUSB20: ..." lines) and
 * the calling thread's last error (plat::GetLastError).
 *
 * The device object's layout is shared with the service, which uses the
 * handle (a plat::DeviceFile*), the first overlapped record, the time-out and
 * the time-out handler directly. One device is used by one caller at a time. */
#ifndef ZYNUSB_H
#define ZYNUSB_H

#include <stdint.h>

#ifdef __cplusplus
#include <cstddef>

#include "plat/devices.h"
typedef plat::Overlapped ZYN_OVERLAPPED;
extern "C" {
#else
typedef struct {
  uint64_t Internal;
  uint64_t InternalHigh;
  uint64_t Offset;
  void* hEvent; /* a plat::Event* */
} ZYN_OVERLAPPED;
#endif

/* The sensor's device-interface class {7C3A1F52-9D4E-4B61-A813-5E2F90C46B17}. */
#define ZYN_SENSOR_CLASS_DATA1 0x7C3A1F52u
#define ZYN_SENSOR_CLASS_DATA2 0x9D4Eu
#define ZYN_SENSOR_CLASS_DATA3 0x4B61u
#define ZYN_SENSOR_CLASS_DATA4 {0xA8, 0x13, 0x5E, 0x2F, 0x90, 0xC4, 0x6B, 0x17}

/* The driver's control codes. */
#define IOCTL_BULK_READ 0x222000u
#define IOCTL_BULK_READ_LARGE 0x22200Au
#define IOCTL_BULK_WRITE 0x22200Du
#define IOCTL_SET_FEATURE 0x222010u
#define IOCTL_RESET_ENDPOINT 0x222018u
#define IOCTL_RESET_DEVICE 0x22201Cu
#define IOCTL_GET_DEVICE_DESCRIPTOR 0x222020u
#define IOCTL_GET_CONFIGURATION_DESCRIPTOR 0x222024u
#define IOCTL_SELECT_CONFIGURATION 0x222048u
#define IOCTL_ACQUIRE_CONFIG_LOCK 0x22205Cu
#define IOCTL_RELEASE_CONFIG_LOCK 0x222060u
#define IOCTL_GET_SELECTED_CONFIGURATION 0x222064u
#define IOCTL_PRESELECT_CONFIGURATION 0x222068u
#define IOCTL_VENDOR_READ 0x22206Cu
#define IOCTL_VENDOR_WRITE 0x222071u

/* Bulk reads of this many bytes or more use IOCTL_BULK_READ_LARGE. */
#define ZYN_LARGE_READ 4096u
/* The configuration record: u32 words {configured, configIndex,
 * numInterfaces, interfaceNums[256], altNums[256]}. */
#define ZYN_CONFIG_RECORD_BYTES 2060u
#define ZYN_MAX_INTERFACES 256u
#define ZYN_DEVICE_DESCRIPTOR_BYTES 18u
#define ZYN_NAME_BYTES 256u

typedef struct zynCommDevice zynCommDevice;
typedef int (*zynCommTimeoutHandler)(zynCommDevice* device);

#pragma pack(push, 4)
struct zynCommDevice {
  void* hDevice;                        /* (void*)-1 until connected */
  ZYN_OVERLAPPED ol;                    /* the record of the transfers the library waits for */
  ZYN_OVERLAPPED ol2;                   /* a second record with its own event; used by no transfer */
  uint32_t timeout;                     /* ms a transfer waits; 500 at creation */
  zynCommTimeoutHandler timeoutHandler; /* called when a wait times out */
  void* context;                        /* the value given to zynCommNewDevice */
  uint32_t traceMask;                   /* bit n: trace the start of bulk transfers on pipe n */
};
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(ZYN_OVERLAPPED) == 32);
static_assert(offsetof(zynCommDevice, hDevice) == 0);
static_assert(offsetof(zynCommDevice, ol) == 8);
static_assert(offsetof(zynCommDevice, ol2) == 40);
static_assert(offsetof(zynCommDevice, timeout) == 72);
static_assert(offsetof(zynCommDevice, timeoutHandler) == 76);
static_assert(offsetof(zynCommDevice, context) == 84);
static_assert(offsetof(zynCommDevice, traceMask) == 92);
static_assert(sizeof(zynCommDevice) == 96);
#endif

typedef struct zynCommDeviceIterator zynCommDeviceIterator;

int zynCommInitializeLibrary(void);
int zynCommCleanupLibrary(void);

zynCommDevice* zynCommNewDevice(void* context);
void zynCommDeleteDevice(zynCommDevice* device);
int zynCommConnectDevice(zynCommDevice* device, const char* devicePath);

/* filter: a friendly name the devices must have exactly (null or empty: all). */
zynCommDeviceIterator* zynCommNewDeviceIterator(const char* friendlyNameFilter);
int zynCommNextDevice(zynCommDeviceIterator* iterator);
void zynCommDeleteDeviceIterator(zynCommDeviceIterator* iterator);
/* The current device path ("" for a null iterator or before the first device). */
const char* zynCommGetDeviceName(zynCommDeviceIterator* iterator);
/* out: ZYN_NAME_BYTES bytes, always terminated. */
int zynCommGetFriendlyName(const char* devicePath, char* out);

/* With an overlapped record the transfer is started and 1 returned while it runs. */
int zynCommBulkRead(zynCommDevice* device, uint32_t selector, uint32_t pipe, uint32_t flags, void* buffer,
                    uint32_t length, uint32_t* bytes, ZYN_OVERLAPPED* overlapped);
int zynCommBulkWrite(zynCommDevice* device, uint32_t selector, uint32_t pipe, uint32_t flags,
                     const void* buffer, uint32_t length, ZYN_OVERLAPPED* overlapped);
int zynCommResetEndpoint(zynCommDevice* device, uint32_t a, uint32_t b);
int zynCommResetDevice(zynCommDevice* device);
int zynCommSetFeature(zynCommDevice* device, uint16_t a, uint16_t b, uint16_t c);
/* buffer: ZYN_DEVICE_DESCRIPTOR_BYTES bytes; fails when fewer arrive. */
int zynCommGetDeviceDescriptor(zynCommDevice* device, void* buffer);
/* Reads the configuration descriptor (at most length bytes) into buffer. */
int zynCommGetConfigurationDescriptor(zynCommDevice* device, void* buffer, uint32_t length, uint32_t* bytes);
/* Cancels every running transfer of the device. */
int zynCommCancelIo(zynCommDevice* device);
int zynCommAcquireConfigLock(zynCommDevice* device);
int zynCommReleaseConfigLock(zynCommDevice* device);
int zynCommSelectConfiguration(zynCommDevice* device);
int zynCommSelectSimpleConfiguration(zynCommDevice* device, uint32_t configIndex, uint32_t interfaceNumber,
                                     uint32_t alternateSetting);
int zynCommVendorRead(zynCommDevice* device, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4,
                      void* buffer, uint32_t length, ZYN_OVERLAPPED* overlapped);
int zynCommVendorWrite(zynCommDevice* device, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4,
                       const void* buffer, uint32_t length, ZYN_OVERLAPPED* overlapped);
/* Logs every later transfer to path ("" closes the log). Always 1. */
int zynCommSetRawOutputFile(const char* path);
/* GetOverlappedResult on the device's handle; the last error is its own. */
int zynGetOverlappedResult(zynCommDevice* device, ZYN_OVERLAPPED* overlapped, uint32_t* bytes, int wait);

#ifdef __cplusplus
}
#endif

#endif
