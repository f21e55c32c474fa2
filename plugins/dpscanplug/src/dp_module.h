// The dpscanplug module: the binding of dpFpFns.dll, the list of connected
// readers, the registered scanner objects and the plug-and-play watch that
// reports readers coming and going to the status window.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dpFpFns.h"
#include "plat/com.h"
#include "plat/window.h"

namespace dpscan {

using plat::HRESULT;

// Answer of a call through an entry point that is not bound.
inline constexpr int32_t kNotBound = -1001;
// Readings of the reader list while readers keep coming or going during them.
inline constexpr int kListingAttempts = 4;

struct Reader {
  uint64_t key = 0;
  std::u16string identifier;  // braces removed
};

// The bound library; every call answers kNotBound when its entry point is missing.
struct Binding {
  dpfp::FT_getVersionInfoFn getVersionInfo = nullptr;
  dpfp::FT_createContextFn createContext = nullptr;
  dpfp::FT_closeContextFn closeContext = nullptr;
  dpfp::FT_setupUIlinkFn setupUIlink = nullptr;
  dpfp::FT_getConnectedDeviceInfoFn getConnectedDeviceInfo = nullptr;
  dpfp::FT_connectDeviceFn connectDevice = nullptr;
  dpfp::FT_disconnectDeviceFn disconnectDevice = nullptr;
  dpfp::FT_flushFpImagesFn flushFpImages = nullptr;
  dpfp::FT_acquireImageFn acquireImage = nullptr;
};

class Scanner;

// Library results as plug-in results: 0 S_OK, kNotBound KPL_E_NOSDK, others
// 0x80042F00 + result (E_FAIL where that sum would read as success).
HRESULT PluginResult(int32_t result);

class Module {
 public:
  static Module& Get();

  // Starts once: binds the library, initialises it, registers the
  // plug-and-play callback, lists the readers and starts the watch thread.
  // S_OK also when the library cannot be bound; E_FAIL after Stop.
  HRESULT Start();
  // Stops for good: captures of registered scanners end, the watch thread is
  // joined, the library terminated and unloaded. The result of FT_terminate.
  HRESULT Stop();
  bool Started() const;
  bool Bound() const;

  void SetStatusWindow(plat::Hwnd window);
  std::vector<Reader> Readers() const;
  std::optional<Reader> FindReader(std::u16string_view id) const;
  const Binding& Library() const { return binding_; }

  void Register(Scanner* scanner);
  void Unregister(Scanner* scanner);

  // The library's plug-and-play callback: queues the record.
  void Queue(const dpfp::PnpRecord& record);

 private:
  Module() = default;
  HRESULT BindLibrary();
  // The reader list and the names anew (under the lock); a failure leaves the list empty.
  void RefreshReaders();
  // The `count` readers the library lists; false when a call fails.
  bool ListReaders(int32_t count, std::vector<Reader>* readers) const;
  void WatchThread();

  mutable std::recursive_mutex lock_;
  struct State;
  State* state_ = nullptr;  // made on first use, gone when stopped
  bool stopped_ = false;    // for good
  Binding binding_;
};

}  // namespace dpscan
