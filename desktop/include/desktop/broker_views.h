// The device broker's scanner dialog drawn with Qt Widgets: the prompt in its
// "Instructions" frame, the print, the swipe, quality and progress bars and the
// OK and Cancel buttons, each control named by its id; buttons and the
// window's close go to the presenter's window as the dialog's messages. A
// window frame is drawn as an overlay over the whole window ("frame overlay").
#pragma once

#include <memory>

#include "scanner_view.h"

class QDialog;

namespace desktop {

class ScannerWindow;

class ScannerWindowView : public devbroker::ScannerView {
 public:
  ScannerWindowView();
  ~ScannerWindowView() override;
  QDialog* Window() const;

  void Opening() override;
  void Opened(plat::Hwnd dialog) override;
  void Closed(int result) override;
  void SetTitle(std::string_view title) override;
  void SetPrompt(std::string_view text) override;
  void ShowControl(int id, bool visible) override;
  void EnableControl(int id, bool enabled) override;
  void SetBar(int id, int value) override;
  cv::Size ScreenSize() override;
  cv::Size DialogSize() override;
  void Place(int x, int y, bool hidden) override;
  cv::Size FrameBox() override;
  void ShowPicture(const cv::Mat& fitted) override;
  void Beep() override;
  void BringToFront() override;
  bool ShowOverlay(const cv::Mat& bgra) override;
  bool ShowFrame(uint32_t colour, int width) override;

 private:
  std::unique_ptr<ScannerWindow> window_;
};

}  // namespace desktop
