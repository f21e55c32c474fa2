// The capture client's dialogs and tray drawn with Qt Widgets: each view
// implements the presenter's view interface, shows what the presenter tells
// it and sends its buttons to the presenter's window as WM_COMMAND with the
// dialog resource's control ids (the same messages a headless driver posts).
// Controls carry their ids as object names, for tests and screenshots.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_app.h"
#include "enroll_dlg.h"
#include "maintenance_dlg.h"
#include "scan_dlg.h"
#include "system_tray.h"
#include "verify_dlg.h"

class QDialog;
class QObject;
class QScreen;
class QWidget;
class QMenu;
class QSystemTrayIcon;

namespace desktop {

class GifAnimationWidget;
class ScanWindow;
class FingerWindow;
class MaintenanceWindow;

class ScanWindowView : public palvex::ScanView {
 public:
  ScanWindowView();
  ~ScanWindowView() override;
  QDialog* Window() const;

  void Opened(plat::Hwnd dialog) override;
  void Hide() override;
  void SetTitle(const std::string& title) override;
  void SetStatus(const std::string& text) override;
  void ShowProgress(bool shown) override;
  void SetProgress(int position) override;
  void ShowQuality(bool shown) override;
  void SetQuality(int position) override;
  void SetSwipeProgress(int position) override;
  void ShowAnimation(bool shown) override;
  void EnableOk(bool enabled) override;
  void ShowCancel(bool shown) override;
  void EnableCancel(bool enabled) override;
  void ShowPreview(const palvex::CapturedImage& image) override;
  void Beep() override;
  void BringForward() override;
  void Closed() override;
  void Place(int position) override;

 private:
  std::unique_ptr<ScanWindow> window_;
};

// What the enrolment and verify windows share: hands, capture boxes, instruction, progress.
template <typename View>
class FingerBoxesView : public View {
 public:
  QDialog* Window() const;

  void Opened(plat::Hwnd dialog) override;
  void Hide() override;
  void SingleFingerLayout() override;
  void SetStatus(const std::string& text) override;
  void ShowProgress(bool shown) override;
  void SetProgress(int position) override;
  void EnableCapture(bool enabled) override;
  void HighlightFingers(int left, int right) override;
  void ShowCapture(bool left, const palvex::CapturedImage& image) override;
  void Closed() override;

 protected:
  explicit FingerBoxesView(std::unique_ptr<FingerWindow> window);
  ~FingerBoxesView() override;
  std::unique_ptr<FingerWindow> window_;
  // An unattended dialog, out of sight, presses its own buttons as a headless one does.
  std::optional<palvex::HeadlessButtons> unattended_;
  bool single_ = false;
};

// Dialog 333, "Fingerprint Enrollment".
class EnrollWindowView : public FingerBoxesView<palvex::EnrollView> {
 public:
  EnrollWindowView();
  void SetTitle(const std::string& title) override;
  void SetOkText(const std::string& text) override;
  void EnableOk(bool enabled) override;
  void Beep() override;
  // Dialog 138 without a caption: "Searching...... " with the searching
  // animation (1210, GIF resource 140) over the enrolment dialog while the
  // server is asked.
  void ShowSearching(bool shown) override;
  QWidget* SearchingWindow() const { return searching_; }

 private:
  QWidget* searching_ = nullptr;  // a child of the enrolment window, made when first shown
  GifAnimationWidget* searchingAnimation_ = nullptr;  // its control 1210
};

// Dialog 341, "Verify Fingerprints".
class VerifyWindowView : public FingerBoxesView<palvex::VerifyView> {
 public:
  VerifyWindowView();
  void EnableVerify(bool enabled) override;
};

// Dialog 134, "Biometrics: Maintenance".
class MaintenanceWindowView : public palvex::MaintenanceView {
 public:
  MaintenanceWindowView();
  ~MaintenanceWindowView() override;
  QDialog* Window() const;

  void Opened(plat::Hwnd dialog) override;
  void SetStatus(const std::string& text) override;
  void ShowProgress(bool shown) override;
  void SetProgress(int position) override;
  void EnableExecute(bool enabled) override;
  void Hide() override;
  void Closed() override;

 private:
  std::unique_ptr<MaintenanceWindow> window_;
};

class TrayHostWatcher;

// The tray icon, its popup menu and the notification area it lives in (Qt's
// tray support). A click on the icon goes to the tray's window as the icon's
// callback message; the menu is the tray's own model and its choices go to
// the tray's target window. A tray host that (re)starts on the X display and
// a change of the screen's work area reach the tray's window as the
// "TaskbarCreated" and WM_SETTINGCHANGE (SPI_SETWORKAREA) messages.
class TrayIconView : public palvex::TrayShell {
 public:
  // Becomes the tray's notification area: made before the tray adds its icon.
  explicit TrayIconView(palvex::CSystemTray& tray);
  ~TrayIconView() override;

  // The area takes the icon when the desktop has a tray host; an icon in the
  // hidden state is held but not shown.
  bool AddIcon(const palvex::TrayIconData& icon) override;
  bool ModifyIcon(const palvex::TrayIconData& icon) override;
  bool DeleteIcon() override;

  QSystemTrayIcon& Icon() const { return *icon_; }
  // How often the icon was added to the area.
  int Adds() const { return adds_; }
  // The menu last shown (none before the first right-click).
  QMenu* Menu() const { return menu_.get(); }
  // A double-click (true) or a right-click (false) on the icon.
  void Clicked(bool doubleClick);

 private:
  void ShowMenu(const std::vector<palvex::TrayMenuItem>& items, int defaultPosition);
  void WatchWorkArea(QScreen* screen);

  palvex::CSystemTray& tray_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<TrayHostWatcher> hostWatcher_;
  std::unique_ptr<QObject> screenWatch_;  // the context of the screens' signals
  int adds_ = 0;
};

// The client's front end with these views.
palvex::ClientFrontEnd ClientWindows();

}  // namespace desktop
