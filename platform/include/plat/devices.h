// Device interfaces and device I/O with the semantics of the Windows device
// stack: enumerate the interfaces of an interface class, open a device by its
// interface path, and send control codes synchronously or overlapped, with
// cancellation.
//
// Backends: the simulated bus (devices plugged and unplugged by tests and the
// demo, each answered by a SimulatedDevice model in this process) and real USB
// devices through libusb 1.0 (found by the vendor and product ids registered
// for an interface class; without hardware enumeration finds nothing).
//
// Errors are Windows error codes, left in the calling thread's last error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plat/com.h"
#include "plat/export.h"
#include "plat/sync.h"

namespace plat {

// Error codes of device requests (the Windows values).
enum : uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorInvalidHandle = 6,
  kErrorNotSupported = 50,
  kErrorInvalidParameter = 87,
  kErrorInsufficientBuffer = 122,
  kErrorBusy = 170,
  kErrorNoMoreItems = 259,
  kErrorOperationAborted = 995,
  kErrorIoIncomplete = 996,
  kErrorIoPending = 997,
  kErrorIoDevice = 1117,
  kErrorDeviceNotConnected = 1167,
  kErrorNotFound = 1168,
  kErrorNoSystemResources = 1450,
  kErrorTimeout = 1460,
};

// The calling thread's last error (GetLastError / SetLastError).
PLAT_EXPORT uint32_t GetLastError();
PLAT_EXPORT void SetLastError(uint32_t error);

// The record of one overlapped request (OVERLAPPED, 32 bytes). `internal` is
// kErrorIoPending while the request runs and its final error code after;
// `internalHigh` the bytes it transferred. `event`, when given, is reset when
// the request starts and set when it completes. The record, the event and the
// buffers of a request stay the caller's and must live until it completes.
struct Overlapped {
  uint64_t internal = 0;
  uint64_t internalHigh = 0;
  uint64_t offset = 0;
  Event* event = nullptr;
};
static_assert(sizeof(Overlapped) == 32);

// One interface of a device, as enumeration finds it.
struct DeviceInterface {
  std::string path;          // opens the device; compared without case
  std::string friendlyName;  // may be empty
  std::string description;   // may be empty
};

// The present interfaces of the class, simulated ones first, in plug order.
PLAT_EXPORT std::vector<DeviceInterface> EnumerateDeviceInterfaces(const Guid& interfaceClass);
// The present interface with that path, of any class.
PLAT_EXPORT std::optional<DeviceInterface> FindDeviceInterface(std::string_view path);
// Has the device stack look for devices again, as a re-enumeration of the root
// device node does (after a device changed its firmware, for example): the
// USB backend scans its bus anew; the simulated bus is current at every
// moment. False when a backend could not look (the USB bus could not be
// listed); a machine without USB hardware support counts as looked at.
PLAT_EXPORT bool ReenumerateDevices();

// Tells a running request that it should end: cancelled by the caller, its
// device closed or unplugged. `Reason` is the error code the request ends with.
class PLAT_EXPORT CancelSignal {
 public:
  bool Cancelled() const;
  uint32_t Reason() const;
  // Waits up to timeoutMs (real time); true when cancelled before or during the wait.
  bool WaitFor(uint32_t timeoutMs) const;
  // The first reason wins.
  void Cancel(uint32_t reason);
  // For a model that waits on a condition of its own: `wake` runs (without
  // this signal's lock) when the signal is cancelled later, so that the model
  // looks at Cancelled() again at once. It replaces the one before; an empty
  // function removes it. A signal cancelled already does not run it.
  void SetWaker(std::function<void()> wake) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable std::function<void()> waker_;
  bool cancelled_ = false;
  uint32_t reason_ = kErrorSuccess;
};

// A device behind the simulated bus. Control runs once per request on a
// thread of its own, several at once when requests overlap; a request that
// waits watches `cancel`. It returns kErrorSuccess or an error code and sets
// `bytes` to the output bytes written (at most out.size()).
class PLAT_EXPORT SimulatedDevice {
 public:
  virtual ~SimulatedDevice() = default;
  virtual uint32_t Control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                           uint32_t& bytes, const CancelSignal& cancel) = 0;
  // Called in the issuing thread, in issue order, before the request's
  // Control (Read, Write) runs, as a driver's dispatch routine sees a request
  // before it pends it; `cancel` names the request until its Control returns.
  // A model that completes requests in the order they were issued (the reads
  // of one pipe) queues them here. The default does nothing.
  virtual void Issued(uint32_t code, std::span<const uint8_t> in, const CancelSignal& cancel);
  // ReadFile and WriteFile on the device (its bulk pipes), run like Control;
  // a device without them refuses with kErrorInvalidFunction.
  virtual uint32_t Read(std::span<uint8_t> out, uint32_t& bytes, const CancelSignal& cancel);
  virtual uint32_t Write(std::span<const uint8_t> in, uint32_t& bytes, const CancelSignal& cancel);
};

class PLAT_EXPORT SimulatedBus {
 public:
  // False when the path is empty or taken, or the model is null.
  static bool Plug(const Guid& interfaceClass, std::string_view path, std::string_view friendlyName,
                   std::string_view description, std::shared_ptr<SimulatedDevice> model);
  // Running requests of every open handle end with kErrorDeviceNotConnected,
  // and so does every later one. False when no such device is plugged.
  static bool Unplug(std::string_view path);
};

// Real USB devices: an interface class is found as the devices with these ids,
// each with `friendlyName` as its friendly name (as a driver's setup file gives
// one; empty: "USB device VVVV:PPPP", which is also the description).
// Their control codes are those of the swipe sensor's driver, each run as the
// bulk, vendor or standard control transfer it stands for (or kept as
// host-side configuration state); other codes fail with kErrorInvalidFunction.
// Read and Write are bulk transfers on the first bulk IN and OUT endpoints of
// the device's first interface.
PLAT_EXPORT void RegisterUsbInterfaceClass(const Guid& interfaceClass, uint16_t vendorId,
                                           uint16_t productId, std::string_view friendlyName = {});

// RegisterDeviceNotification for a device interface class: while registered,
// the event is set after every arrival and every removal of an interface of
// the class (simulated devices as they are plugged and unplugged, USB devices
// as the machine's device watcher of StartSystemEvents sees them). Move-only;
// the destructor unregisters.
class PLAT_EXPORT DeviceNotification {
 public:
  DeviceNotification() = default;
  ~DeviceNotification();
  DeviceNotification(DeviceNotification&& other) noexcept;
  DeviceNotification& operator=(DeviceNotification&& other) noexcept;
  DeviceNotification(const DeviceNotification&) = delete;
  DeviceNotification& operator=(const DeviceNotification&) = delete;

  // Not valid when the event is not valid or cannot be duplicated.
  static DeviceNotification Register(const Guid& interfaceClass, const Event& event);
  bool Valid() const { return id_ != 0; }
  // After this returns the event is no longer set for this registration.
  void Unregister();

 private:
  uint64_t id_ = 0;
};

// An open device (CreateFile on an interface path with FILE_FLAG_OVERLAPPED).
// Move-only; closing cancels the running requests and waits for them. Its
// handle, as device notifications name it, is the object's address
// (DeviceHandleOf) for as long as the object holds the open device.
class PLAT_EXPORT DeviceFile {
 public:
  DeviceFile();
  ~DeviceFile();
  DeviceFile(DeviceFile&&) noexcept;
  DeviceFile& operator=(DeviceFile&&) noexcept;
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;

  // Not valid on failure (kErrorFileNotFound for a path no device has).
  static DeviceFile Open(std::string_view path);
  bool Valid() const { return impl_ != nullptr; }
  void Close();

  // DeviceIoControl. A code whose transfer type (low two bits) is
  // METHOD_IN_DIRECT (1) passes data to the device in the output buffer,
  // which is then only read; other codes get the device's output there.
  // Without `overlapped` it waits for the request and sets
  // `bytes` (when given). With one it returns false with kErrorIoPending once
  // the request runs; the result comes through OverlappedResult.
  bool Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
               uint32_t* bytes, Overlapped* overlapped);
  // ReadFile and WriteFile, synchronous or overlapped as Control; `bytes`
  // (when given) the bytes transferred.
  bool Read(void* buffer, uint32_t length, uint32_t* bytes, Overlapped* overlapped);
  bool Write(const void* buffer, uint32_t length, uint32_t* bytes, Overlapped* overlapped);
  // GetOverlappedResult: false with kErrorIoIncomplete while the request runs
  // and `wait` is false; with `wait` it waits for the end.
  bool OverlappedResult(Overlapped* overlapped, uint32_t* bytes, bool wait);
  // Cancels every running request of this handle; each ends with kErrorOperationAborted.
  bool CancelIo();
  // CancelIoEx: cancels the running request on that record only; false with
  // kErrorNotFound (1168) when none runs on it.
  bool CancelIo(Overlapped* overlapped);

  struct Impl;

 private:
  bool Request(int kind, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
               uint32_t* bytes, Overlapped* overlapped);
  std::shared_ptr<Impl> impl_;
};

inline uint64_t DeviceHandleOf(const DeviceFile* file) { return reinterpret_cast<uintptr_t>(file); }

// Device notifications on a device handle (RegisterDeviceNotification with a
// DEV_BROADCAST_HANDLE filter). The filter: size (at least 56), device type 6
// (kDbtDevtypHandle) and the handle at offset 16. With kDeviceNotifyServiceHandle
// the recipient is the service status handle of this process's service.
// When the device of that handle goes away (unplugged from the simulated bus
// or removed from the USB bus), the service's control handler gets
// kControlDeviceEvent with kDbtDeviceQueryRemove and then
// kDbtDeviceRemoveComplete (plat/system_events.h), each with DeviceHandleBroadcast(handle, the
// notification). A removal on Linux cannot be refused, so the query comes
// just before the completion. Nothing comes for a handle closed before.
// 0 on failure: kErrorInvalidParameter for a malformed filter or other flags,
// kErrorInvalidHandle for a handle that is no open DeviceFile or a recipient
// that is no running service's status handle.
using DeviceNotifyHandle = uint64_t;
enum : uint32_t {
  kDbtDevtypHandle = 6,
  kDeviceNotifyServiceHandle = 1,
};
inline constexpr size_t kDeviceHandleBroadcastSize = 56;
PLAT_EXPORT DeviceNotifyHandle RegisterDeviceNotification(uint64_t recipient, std::span<const uint8_t> filter,
                                                          uint32_t flags);
// False for a handle that is not registered (or no longer).
PLAT_EXPORT bool UnregisterDeviceNotification(DeviceNotifyHandle notification);
// DEV_BROADCAST_HANDLE (56 bytes): size, device type 6, the handle at offset
// 16, the notification at offset 24; no event GUID, name offset -1.
PLAT_EXPORT std::vector<uint8_t> DeviceHandleBroadcast(uint64_t handle, DeviceNotifyHandle notification = 0);

}  // namespace plat
