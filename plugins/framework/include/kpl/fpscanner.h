// CFPScanner: the scanner object every plug-in hands out. It runs one capture
// thread per capture (the vendor's CaptureLoop), keeps the last image, and
// delivers images, status codes and events to the registered monitors, either
// at once on the capture thread or through a hidden "kplDummyWnd" window on
// the thread that registered the first monitor.
//
// A vendor binding derives from it and implements OnStart (open and lock the
// device), OnStop (close and unlock it) and CaptureLoop (the thread's body,
// which tests StopCondition() between frames and hands every frame to
// PostImage / PostStatus).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kpl/names.h"
#include "kpl/plugin.h"
#include "plat/sync.h"

namespace kpl {

// The largest side of an image a scanner delivers (a window message carries 16 bits).
inline constexpr int32_t kMaxImageSide = 4096;

// Where a caught exception is said to have happened, in the builds that log it.
inline constexpr const char* kWaitCatch = "CFPScanner<>::WaitForImage()";
inline constexpr const char* kStartCatch = "CFPScanner<>::StartCapturing()()";
inline constexpr const char* kStopCatch = "CFPScanner<>::StopCapturing()()";
inline constexpr const char* kAllocateCatch = "CkplImpl::AllocateBuf()";

class CFPScanner {
 public:
  explicit CFPScanner(const PluginTraits& traits);
  virtual ~CFPScanner();
  CFPScanner(const CFPScanner&) = delete;
  CFPScanner& operator=(const CFPScanner&) = delete;

  // The interface handed to the manager, and back.
  IFPScanner* Interface() { return &face_; }
  static CFPScanner* FromInterface(IFPScanner* face);
  // `text` when this build logs caught exceptions (PluginTraits::exceptionTexts), else null.
  const char* CatchText(const char* text) const;

  // The slots of IFPScanner.
  HRESULT WaitForImage(int32_t ms, int32_t* width, int32_t* height, uint8_t* buffer, int32_t length);
  HRESULT StartCapturing(int32_t limitMs);
  HRESULT StartCapturing();
  HRESULT StopCapturing();
  HRESULT SaveImage(const char16_t* path);
  HRESULT GetMode(int32_t* mode);
  HRESULT SetMode(int32_t mode);
  virtual HRESULT GetID(BSTR* id);
  virtual HRESULT SetDeviceID(const char16_t* id);
  HRESULT SetMonitor(const MonitorRecord& record);
  HRESULT SetSyncCallbacks(int32_t on);
  virtual HRESULT GetParameter(int32_t id, plat::Variant* value);
  virtual HRESULT SetParameter(int32_t id, plat::Variant* value);
  virtual HRESULT OnStart() = 0;
  virtual HRESULT OnStop() = 0;
  virtual int32_t CaptureLoop() = 0;

  // The hidden window (0 until the first monitor was set).
  plat::Hwnd Window() const { return window_; }

 protected:
  // Stops a running capture, joins its thread and closes the device. Every
  // derived destructor calls it, while its hooks still exist.
  void EndCapture();

  // Calls from vendor code. The stop test of the capture loops.
  bool StopCondition() const;
  // Makes the image width x height (growing the buffer only when too small) and
  // returns the buffer; null when it cannot grow or a side exceeds
  // kMaxImageSide, as a vendor library's bad size would (the old image stays).
  uint8_t* AllocateBuf(int32_t width, int32_t height);
  // The last image: its pixels under the image lock (for writers that fill it).
  std::mutex& ImageLock() { return imageLock_; }
  uint8_t* ImageBuffer() { return image_.data(); }
  size_t ImageCapacity() const { return image_.size(); }
  int32_t ImageWidth() const { return imageWidth_; }
  int32_t ImageHeight() const { return imageHeight_; }
  void PostImage(int32_t width, int32_t height, const uint8_t* pixels);
  void PostStatus(int32_t code);
  // Creates (or opens) the manual-reset suspend event "Suspend_" + id, with
  // every character but digits and ASCII letters turned into a blank.
  HRESULT MakeSuspendEvent(std::u16string_view id);
  // Takes the device's cross-process lock: a manual-reset event named `name`
  // that is signalled while a process captures with the device.
  HRESULT TakeDeviceLock(const std::string& name);
  void ReleaseDeviceLock();
  bool HoldsDeviceLock() const { return deviceLock_.Valid(); }
  // The stop event (vendors wait on it inside long library calls).
  const plat::Event& StopEvent() const { return stopEvent_; }
  // Signalled when a capture starts and with each delivered image.
  const plat::Event& ImageEvent() const { return imageEvent_; }
  bool TimeLimitPassed() const;
  // A time-limited capture that has not delivered its image yet.
  bool TimeLimited() const { return timeLimited_ != 0; }
  const PluginTraits& Traits() const { return traits_; }
  int32_t firstFrameOnly_ = 1;
  int32_t param101_ = 2;
  int32_t param102_ = 500;

 private:
  struct Face : IFPScanner {
    CFPScanner* owner;
  };
  struct WindowLink;

  bool InCallback() const;
  bool ThreadAlive() const;
  bool OnCaptureThread() const;
  void JoinThread();
  std::vector<MonitorRecord> MonitorsNow();
  HRESULT StopCapturing(bool join);
  void DeliverImage(int32_t width, int32_t height, const uint8_t* pixels);
  void DeliverStatus(int32_t code);
  void DeliverEvent(int32_t code);
  plat::LResult WindowProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam);
  void ThreadBody();

  const PluginTraits& traits_;
  Face face_;
  plat::Event suspendEvent_;
  plat::Event stopEvent_;
  plat::Event imageEvent_;
  plat::Event threadEnded_;
  plat::Event deviceLock_;
  std::thread thread_;
  // threadRunning_ and stopPending_ (a stop asked for from a callback, which
  // the thread carries out when its loop ends) change under stopLock_.
  std::mutex stopLock_;
  bool threadRunning_ = false;
  bool stopPending_ = false;
  std::atomic<int32_t> timeLimited_{0};
  std::atomic<int32_t> inWait_{0};
  std::atomic<bool> waitImage_{false};  // an image arrived during WaitForImage
  std::atomic<std::thread::id> callbackThread_{};  // the thread inside a callback
  std::atomic<uint32_t> startTick_{0};
  std::atomic<int32_t> timeLimitMs_{0};
  std::atomic<int32_t> syncCallbacks_{0};
  std::mutex imageLock_;
  std::vector<uint8_t> image_;
  int32_t imageWidth_ = 0;
  int32_t imageHeight_ = 0;
  std::mutex monitorLock_;
  std::map<void*, MonitorRecord> monitors_;  // ordered by the context's address
  std::atomic<plat::Hwnd> window_{0};
  uint32_t windowThread_ = 0;
  std::shared_ptr<WindowLink> link_;
  // Image copies posted to the hidden window, by ticket; the window procedure
  // takes (and frees) its ticket's copy, the destructor what is left.
  std::mutex postedLock_;
  std::map<int64_t, std::vector<uint8_t>> posted_;
  int64_t nextTicket_ = 1;
};

}  // namespace kpl
