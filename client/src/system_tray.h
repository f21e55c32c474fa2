// CSystemTray: the client's notification-area icon and, above all, its
// receiving window for requests: the hidden top-level window gets the broadcast
// request message and hands it to the dispatcher. The icon itself, its popup
// menu and the tooltip are drawn by a desktop front end; here are the icon's
// state, the menu model, the double-click and menu actions and the request
// animation timer.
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

class CSystemTray {
 public:
  static constexpr uintptr_t kAnimationTimer = 4567;
  static constexpr size_t kMaxTooltip = 127;

  explicit CSystemTray(ControlDispatcher& dispatcher);
  ~CSystemTray();
  CSystemTray(const CSystemTray&) = delete;
  CSystemTray& operator=(const CSystemTray&) = delete;

  // Creates the receiving window (class "CSystemTray", hidden, top-level).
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
  // A menu choice: the command goes to the target window.
  void OnMenuCommand(uint32_t id);

  // Icon animation by timer; with no icons registered the icon stays as it is.
  bool Animate(uint32_t stepMs, uint32_t periodSeconds);
  bool StepAnimation();
  bool StopAnimation();
  bool Animating() const { return timer_ != 0; }

  plat::LResult OnTrayNotification(plat::WParam iconId, plat::LParam mouseMessage);
  plat::LResult WindowProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam);

  bool Hidden() const { return hidden_; }
  bool Removed() const { return removed_; }
  const std::string& Tooltip() const { return tooltip_; }
  // What a click on the icon is sent as: this message with the icon's id and the mouse message.
  uint32_t CallbackMessage() const { return callbackMessage_; }
  uint32_t IconId() const { return iconId_; }
  // Called when the quit message arrives ("palvexclient --quit").
  void SetQuitHandler(std::function<void()> quit) { quit_ = std::move(quit); }

 private:
  ControlDispatcher& dispatcher_;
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
