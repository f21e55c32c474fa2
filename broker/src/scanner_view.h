// What the scanner dialog shows, as a view the presenter drives. The desktop
// front end draws it (the view plug-in below); headless runs use a view that
// draws nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include <opencv2/core.hpp>

#include "plat/window.h"

namespace devbroker {

class ScannerView {
 public:
  virtual ~ScannerView() = default;
  // A run begins (before its setup), its dialog window exists, it is about to go.
  virtual void Opening() {}
  virtual void Opened(plat::Hwnd /*dialog*/) {}
  virtual void Closed(int /*result*/) {}
  virtual void SetTitle(std::string_view /*title*/) {}
  virtual void SetPrompt(std::string_view /*text*/) {}
  virtual void ShowControl(int /*id*/, bool /*visible*/) {}
  virtual void EnableControl(int /*id*/, bool /*enabled*/) {}
  virtual void SetBar(int /*id*/, int /*value*/) {}
  // The screen's size, the dialog window's size as it is (or will be) shown,
  // and where to put it.
  virtual cv::Size ScreenSize() { return {1024, 768}; }
  virtual cv::Size DialogSize() { return {225, 288}; }
  virtual void Place(int /*x*/, int /*y*/, bool /*hidden*/) {}
  // Places the dialog by an identification's placement code, from the screen's
  // and the dialog's sizes, 30 pixels from the edges: 0 centred, 1 top left,
  // 2 bottom left, 3 bottom right, 4 top right, 5 hidden at (10, 10); any other
  // code leaves it where it is.
  virtual void PlaceByCode(int code);
  // The print to draw in the frame: the capture fitted to the frame's box.
  virtual cv::Size FrameBox() { return {135, 168}; }
  virtual void ShowPicture(const cv::Mat& /*fitted*/) {}
  virtual void Beep() {}
  virtual void BringToFront() {}
  // Draws `bgra` (the dialog's size, 8-bit BGRA, transparent where alpha is
  // 0) over the whole window until the dialog ends; false when nothing is drawn.
  virtual bool ShowOverlay(const cv::Mat& /*bgra*/) { return false; }
  // Draws a hollow frame of `colour` (0x00BBGGRR), `width` pixels wide, over
  // the whole dialog as an overlay; false when nothing is drawn.
  virtual bool ShowFrame(uint32_t colour, int width);
};

// The desktop view plug-in: a library the broker loads by name at run time, so
// that the broker itself needs no desktop libraries. Its entry makes a new view
// drawn on the desktop, owned by the caller, or answers null when there is no
// desktop to draw on (no display, or Qt serves another thread).
using DesktopViewEntry = ScannerView* (*)();
inline constexpr char kDesktopViewLibrary[] = "DEVBROKERVIEW.DLL";  // libdevbrokerview.so
inline constexpr char kDesktopViewEntry[] = "devbrokerviewCreate";

}  // namespace devbroker
