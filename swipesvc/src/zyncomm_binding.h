// The service's binding of the USB transport library, loaded by name
// ("zynusb.DLL"): its 26 entry points, each behind a wrapper that answers 0
// (null, an empty string, or nothing) when the entry point is missing, so a
// missing library gives no units and failing opens, never a crash.
#pragma once

#include <cstdint>
#include <string>

#include "zynusb.h"

namespace zynsvc {

class ZynCommBinding {
 public:
  // Loads the library (found as every library loaded by name) and binds the
  // entry points; initialises the library when that entry point is bound.
  explicit ZynCommBinding(const std::string& libraryName);
  // Cleans the library up when bound; the library stays loaded.
  ~ZynCommBinding();
  ZynCommBinding(const ZynCommBinding&) = delete;
  ZynCommBinding& operator=(const ZynCommBinding&) = delete;

  const std::string& libraryName() const { return name_; }
  bool loaded() const { return loaded_; }
  // How many of the 26 entry points are bound.
  int boundCount() const;

  int initializeLibrary();
  int cleanupLibrary();
  zynCommDevice* newDevice(void* context);
  void deleteDevice(zynCommDevice* device);
  zynCommDeviceIterator* newDeviceIterator(const char* filter);
  int nextDevice(zynCommDeviceIterator* iterator);
  const char* getDeviceName(zynCommDeviceIterator* iterator);
  void deleteDeviceIterator(zynCommDeviceIterator* iterator);
  int connectDevice(zynCommDevice* device, const char* path);
  int bulkRead(zynCommDevice* device, uint32_t selector, uint32_t pipe, uint32_t flags, void* buffer,
               uint32_t length, uint32_t* bytes, ZYN_OVERLAPPED* overlapped);
  int bulkWrite(zynCommDevice* device, uint32_t selector, uint32_t pipe, uint32_t flags, const void* buffer,
                uint32_t length, ZYN_OVERLAPPED* overlapped);
  int resetEndpoint(zynCommDevice* device, uint32_t a, uint32_t b);
  int resetDevice(zynCommDevice* device);
  int setFeature(zynCommDevice* device, uint16_t a, uint16_t b, uint16_t c);
  int getDeviceDescriptor(zynCommDevice* device, void* buffer);
  int getConfigurationDescriptor(zynCommDevice* device, void* buffer, uint32_t length, uint32_t* bytes);
  int cancelIo(zynCommDevice* device);
  int acquireConfigLock(zynCommDevice* device);
  int releaseConfigLock(zynCommDevice* device);
  int selectConfiguration(zynCommDevice* device);
  int selectSimpleConfiguration(zynCommDevice* device, uint32_t configIndex, uint32_t interfaceNumber,
                                uint32_t alternateSetting);
  int vendorRead(zynCommDevice* device, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4,
                 void* buffer, uint32_t length, ZYN_OVERLAPPED* overlapped);
  int vendorWrite(zynCommDevice* device, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4,
                  const void* buffer, uint32_t length, ZYN_OVERLAPPED* overlapped);
  int getFriendlyName(const char* path, char* out);
  int setRawOutputFile(const char* path);
  int getOverlappedResult(zynCommDevice* device, ZYN_OVERLAPPED* overlapped, uint32_t* bytes, int wait);
  // The device object's handle (its first field); null without a device.
  void* deviceHandle(const zynCommDevice* device) const { return device ? device->hDevice : nullptr; }

 private:
  struct Table {
    decltype(&zynCommInitializeLibrary) initializeLibrary;
    decltype(&zynCommCleanupLibrary) cleanupLibrary;
    decltype(&zynCommNewDevice) newDevice;
    decltype(&zynCommDeleteDevice) deleteDevice;
    decltype(&zynCommNewDeviceIterator) newDeviceIterator;
    decltype(&zynCommNextDevice) nextDevice;
    decltype(&zynCommGetDeviceName) getDeviceName;
    decltype(&zynCommDeleteDeviceIterator) deleteDeviceIterator;
    decltype(&zynCommConnectDevice) connectDevice;
    decltype(&zynCommBulkRead) bulkRead;
    decltype(&zynCommBulkWrite) bulkWrite;
    decltype(&zynCommResetEndpoint) resetEndpoint;
    decltype(&zynCommResetDevice) resetDevice;
    decltype(&zynCommSetFeature) setFeature;
    decltype(&zynCommGetDeviceDescriptor) getDeviceDescriptor;
    decltype(&zynCommGetConfigurationDescriptor) getConfigurationDescriptor;
    decltype(&zynCommCancelIo) cancelIo;
    decltype(&zynCommAcquireConfigLock) acquireConfigLock;
    decltype(&zynCommReleaseConfigLock) releaseConfigLock;
    decltype(&zynCommSelectConfiguration) selectConfiguration;
    decltype(&zynCommSelectSimpleConfiguration) selectSimpleConfiguration;
    decltype(&zynCommVendorRead) vendorRead;
    decltype(&zynCommVendorWrite) vendorWrite;
    decltype(&zynCommGetFriendlyName) getFriendlyName;
    decltype(&zynCommSetRawOutputFile) setRawOutputFile;
    decltype(&zynGetOverlappedResult) getOverlappedResult;
  };
  static constexpr int kEntryPoints = 26;
  static_assert(sizeof(Table) == kEntryPoints * sizeof(void*));

  std::string name_;
  bool loaded_ = false;
  Table table_{};
};

}  // namespace zynsvc
