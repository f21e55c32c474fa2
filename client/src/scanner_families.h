// The scanner families of the scan dialog and the capture machinery of the
// swipe family, which sensor control drives.
//
// Captures and sensor events happen on a worker thread. Nothing on that thread
// touches the dialog: it copies the image into a slot shared with the dialog
// and posts WM_SCANNER_IMAGE (sensor events: WM_SCANNER_EVENT) to the dialog's
// window, whose thread takes the copy. A posted message to a window that has
// closed is dropped, so nothing reaches a closed dialog. The worker stops
// cooperatively (an atomic flag that the sensor's progress callback answers
// with "stop"), and the dialog waits for it a bounded time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/library.h"
#include "plat/window.h"

namespace palvex {

enum ScannerFamily : int { FAMILY_NONE = 0, FAMILY_SCANHUB = 1, FAMILY_SECUGEN = 2, FAMILY_SENCTL = 3 };

// Messages of the scanner families to the scan dialog.
inline constexpr uint32_t WM_SCANNER_IMAGE = 0x134D;  // an image is in the slot
inline constexpr uint32_t WM_SCANNER_EVENT = 0x134E;  // wParam progress, lParam the kind below
inline constexpr plat::LParam kScannerProgress = 1;
inline constexpr plat::LParam kScannerReadyToSwipe = 2;
inline constexpr plat::LParam kScannerPlaceFinger = 3;

// An outside scanner library bound by its Windows name, loaded once for the
// life of the process; null (said in the log) when it is missing.
const plat::Library* OutsideLibrary(const char* windowsName);

// One grey image as a scanner delivered it, owned by the receiver.
struct CapturedImage {
  std::string scannerId;
  int width = 0, height = 0, resolution = 0;
  std::vector<uint8_t> pixels;
};

// Receives the captures of a scanner, on the dialog's thread.
class CaptureMonitor {
 public:
  virtual ~CaptureMonitor() = default;
  virtual void OnCaptureStarted() {}
  virtual void OnCaptureStopped() {}
  virtual void OnImage(const CapturedImage& image) = 0;
  virtual void OnStatus(const std::string& /*scannerId*/, int /*code*/) {}
};

// The swipe sensor through sensor control (initialised with the swipe flag alone).
class SenctlScanner {
 public:
  SenctlScanner();
  ~SenctlScanner();  // stops the worker
  SenctlScanner(const SenctlScanner&) = delete;
  SenctlScanner& operator=(const SenctlScanner&) = delete;

  // senctlInit(0x200) and senctlCheckSensorConnect: true when a sensor answers.
  static bool Connected();
  // Reads the image size and opens the sensor; false when it cannot be opened.
  bool Open();
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Starts a worker that captures until it has one image, or (continuous)
  // until stopped, posting to `window`. A time-out starts the capture again; a
  // sensor that does not answer is asked again after a pause. A worker that is still capturing serves the start; one that has delivered
  // its image is waited for first. False when that wait ran out.
  bool Start(plat::Hwnd window, bool continuous);
  // Asks the worker to stop and waits for it at most `waitMs` (real time). True
  // when it has ended; a worker that did not end is left to finish on its own.
  bool Stop(uint32_t waitMs = 10000);
  bool Running() const;

  // Takes the image the worker left in the slot (empty when none).
  bool TakeImage(CapturedImage& image);

  // How many workers were started, and how many captures have ended (with an
  // image, a time-out or a stop).
  int Starts() const { return starts_; }
  int CapturesEnded() const;

 private:
  struct Shared;

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  int width_ = 256, height_ = 300;
  int starts_ = 0;
};

}  // namespace palvex
