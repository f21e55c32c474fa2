// CSystemTray: the client's notification-area icon and, above all, its
// receiving window for requests: the hidden top-level window gets the broadcast
// request message and hands it to the dispatcher. The icon itself, its popup
// menu and the tooltip are drawn by a desktop front end, the notification area
// (TrayShell); here are the icon's believed state, the menu model, the
// double-click and menu actions, the request animation timer and the icon's
// return after the notification area restarts or the work area changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plat/window.h"

namespace palvex {

class ControlDispatcher;

struct TrayMenuItem {
  uint32_t id;
  std::string text;
};

// The shell's message to every window when its notification area (re)starts.
inline constexpr char kTaskbarCreatedName[] = "TaskbarCreated";
// The system's message after a setting changed; wParam says which.
inline constexpr uint32_t WM_SETTINGCHANGE = 0x001A;
inline constexpr uint32_t SPI_SETWORKAREA = 47;

// The icon's data flags: callback message, icon, tooltip, state.
inline constexpr uint32_t NIF_MESSAGE = 1, NIF_ICON = 2, NIF_TIP = 4, NIF_STATE = 8;

// The icon as the notification area gets it.
struct TrayIconData {
  uint32_t flags = 0;
  uint32_t iconId = 0;
  uint32_t callbackMessage = 0;
  std::string tooltip;
  bool stateHidden = false;  // in the area, but not shown (NIS_HIDDEN)
};

// The notification area that shows the icon (a desktop front end's). Each
// call answers whether the area took it.
class TrayShell {
 public:
  virtual ~TrayShell() = default;
  virtual bool AddIcon(const TrayIconData& icon) = 0;     // NIM_ADD
  virtual bool ModifyIcon(const TrayIconData& icon) = 0;  // NIM_MODIFY
  virtual bool DeleteIcon() = 0;                          // NIM_DELETE
};

class CSystemTray {
 public:
  static constexpr uintptr_t kAnimationTimer = 4567;
  static constexpr size_t kMaxTooltip = 127;

  explicit CSystemTray(ControlDispatcher& dispatcher);
  ~CSystemTray();
  CSystemTray(const CSystemTray&) = delete;
  CSystemTray& operator=(const CSystemTray&) = delete;

  // The notification area; set before Create. Without one (headless) there
  // is no area to show the icon: it counts as added and is never seen.
  void SetShell(TrayShell* shell) { shell_ = shell; }

  // Creates the receiving window (class "CSystemTray", hidden, top-level) and
  // adds the icon, in the area's hidden state when `hidden`. False when the
  // window cannot be made or the area does not take the icon (Window() tells which).
  bool Create(uint32_t callbackMessage, std::string_view tooltip, uint32_t iconId, bool hidden);
  bool RemoveIcon();
  plat::Hwnd Window() const { return hwnd_; }
  bool SetTargetWnd(plat::Hwnd target);
  plat::Hwnd TargetWnd() const { return target_; }

  // The icon's menu: the first submenu of menu 900.
  const std::vector<TrayMenuItem>& Menu() const { return menu_; }
  bool SetMenuDefaultItem(int item, bool byPosition);
  int MenuDefaultItem() const { return defaultItem_; }
  // The front end's popup; gets the menu and its default position.
  void SetMenuPresenter(std::function<void(const std::vector<TrayMenuItem>&, int)> show) { showMenu_ = std::move(show); }
  // A menu choice: the command goes to the target window, else the main window.
  void OnMenuCommand(uint32_t id);

  // Icon animation by timer; with no icons registered the icon stays as it is.
  bool Animate(uint32_t stepMs, uint32_t periodSeconds);
  bool StepAnimation();
  bool StopAnimation();
  bool Animating() const { return timer_ != 0; }

  plat::LResult OnTrayNotification(plat::WParam iconId, plat::LParam mouseMessage);
  plat::LResult WindowProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam);

  // The icon's believed state: not shown, not in the area, to be added when
  // the area comes back. An icon added in the area's hidden state is neither
  // hidden nor removed: the area holds it and brings it back.
  bool Hidden() const { return hidden_; }
  bool Removed() const { return removed_; }
  bool ShowPending() const { return showPending_; }
  const TrayIconData& IconData() const { return data_; }
  const std::string& Tooltip() const { return tooltip_; }
  // What a click on the icon is sent as: this message with the icon's id and the mouse message.
  uint32_t CallbackMessage() const { return callbackMessage_; }
  uint32_t IconId() const { return iconId_; }
  // Called when the quit message arrives ("palvexclient --quit").
  void SetQuitHandler(std::function<void()> quit) { quit_ = std::move(quit); }

 private:
  // The icon added again with its creation flags; the area's answer sets the state.
  void AddAgain();
  void OnTaskbarCreated();
  void OnSettingChange(plat::WParam setting);

  ControlDispatcher& dispatcher_;
  TrayShell* shell_ = nullptr;
  TrayIconData data_;
  uint32_t creationFlags_ = 0;
  uint32_t taskbarCreated_ = 0;
  bool showPending_ = false;
  plat::Hwnd hwnd_ = 0;
  plat::Hwnd target_ = 0;
  uint32_t callbackMessage_ = 0;
  uint32_t iconId_ = 0;
  uint32_t requestMessage_ = 0;
  uint32_t quitMessage_ = 0;
  std::string tooltip_;
  bool hidden_ = true, removed_ = true;
  std::vector<TrayMenuItem> menu_;
  int defaultItem_ = 0;
  bool defaultByPosition_ = true;
  std::vector<int> icons_;  // the animation's icons (none registered)
  size_t currentIcon_ = 0;
  uintptr_t timer_ = 0;
  uint64_t animationStartMs_ = 0;
  uint32_t animationPeriodS_ = 0;
  std::function<void(const std::vector<TrayMenuItem>&, int)> showMenu_;
  std::function<void()> quit_;
};

}  // namespace palvex
