/*
 * Runs the tray's hidden receiving window and keeps the icon's believed state in step with what
 * the notification area answered. Create makes the window and adds the icon; AddAgain re-adds it
 * with the creation flags after the area restarts or the work area changes, and RemoveIcon takes
 * it out. WindowProc routes the icon callback, the broadcast request, the quit message,
 * TaskbarCreated, setting changes and the animation timer; each registered message is matched only
 * when its registration gave a non-zero id.
 */
#include "system_tray.h"

#include "client_messages.h"
#include "client_window.h"
#include "dispatcher.h"
#include "plat/atoms.h"

namespace palvex {

CSystemTray::CSystemTray(ControlDispatcher& dispatcher) : dispatcher_(dispatcher) {
  // A registered name gives the same message id in every process, which is how a later start's
  // broadcast reaches this window.
  requestMessage_ = plat::RegisterWindowMessage(kRequestMessageName);
  quitMessage_ = plat::RegisterWindowMessage(kQuitMessageName);
  taskbarCreated_ = plat::RegisterWindowMessage(kTaskbarCreatedName);
  menu_ = {{ID_START_SCANNING, "Start Finger Scanning"},
           {ID_STOP_SCANNING, "Stop Finger Scanning"},
           {ID_REGISTER_FINGERPRINT, "Register Fingerprint"},
           {ID_APP_EXIT, "&Quit"}};
}

CSystemTray::~CSystemTray() {
  RemoveIcon();
  if (timer_) plat::KillTimer(hwnd_, kAnimationTimer);
  if (hwnd_) plat::DestroyWindow(hwnd_);
}

bool CSystemTray::Create(uint32_t callbackMessage, std::string_view tooltip, uint32_t iconId, bool hidden) {
  hwnd_ = CreateClientWindow(this, kRequestWindowClass);
  if (!hwnd_) return false;
  callbackMessage_ = callbackMessage;
  iconId_ = iconId;
  // The tooltip keeps at most 127 characters: a 200-character text keeps its first 127.
  tooltip_ = std::string(tooltip.substr(0, kMaxTooltip));
  data_ = TrayIconData{NIF_MESSAGE | NIF_ICON | NIF_TIP, iconId, callbackMessage, tooltip_, false};
  hidden_ = hidden;
  // A hidden icon goes into the area in its hidden state: the area keeps it.
  if (hidden) {
    data_.flags = NIF_STATE;
    data_.stateHidden = true;
  }
  // AddAgain re-adds with these flags, so a hidden icon comes back with only the state flag, as it
  // was first added.
  creationFlags_ = data_.flags;
  const bool added = shell_ ? shell_->AddIcon(data_) : true;
  // All three flags follow the area's answer: true when it refused the icon, false when it took it
  // or there is no shell.
  hidden_ = removed_ = showPending_ = !added;
  return added;
}

bool CSystemTray::RemoveIcon() {
  showPending_ = false;
  if (removed_) return true;
  data_.flags = 0;
  // With no shell, or when the area takes the delete, the icon counts as removed and hidden; a
  // refused delete leaves the state as it was and returns false.
  if (!shell_ || shell_->DeleteIcon()) removed_ = hidden_ = true;
  return removed_;
}

void CSystemTray::AddAgain() {
  data_.flags = creationFlags_;
  const bool added = shell_ ? shell_->AddIcon(data_) : true;
  hidden_ = showPending_ = !added;
  // removed_ drops only on success; a refused re-add leaves it unchanged and marks the icon hidden
  // and pending.
  if (added) removed_ = false;
}

// The notification area has (re)started: an icon believed shown goes back into it.
void CSystemTray::OnTaskbarCreated() {
  showPending_ = true;
  // An icon believed hidden stays out of the area; only one believed shown is added again.
  if (hidden_) return;
  AddAgain();
}

void CSystemTray::OnSettingChange(plat::WParam setting) {
  if (setting != SPI_SETWORKAREA) return;
  // Only a work-area change matters: an icon believed shown is added again, otherwise pending is
  // cleared.
  showPending_ = !hidden_;
  if (showPending_) AddAgain();
}

bool CSystemTray::SetTargetWnd(plat::Hwnd target) {
  target_ = target;
  return true;
}

bool CSystemTray::SetMenuDefaultItem(int item, bool byPosition) {
  defaultItem_ = item;
  defaultByPosition_ = byPosition;
  return true;
}

void CSystemTray::OnMenuCommand(uint32_t id) {
  // Posted, not sent, so the menu code returns before the owner handles the command; with neither
  // a target nor a frame nothing is posted.
  if (const plat::Hwnd owner = target_ ? target_ : dispatcher_.Frame()) plat::PostMessage(owner, WM_COMMAND, id, 0);
}

bool CSystemTray::Animate(uint32_t stepMs, uint32_t periodSeconds) {
  StopAnimation();
  currentIcon_ = 0;
  animationStartMs_ = plat::CurrentClock().NowMs();
  animationPeriodS_ = periodSeconds;
  timer_ = plat::SetTimer(hwnd_, kAnimationTimer, stepMs);
  return timer_ != 0;
}

bool CSystemTray::StepAnimation() {
  if (icons_.empty()) return false;
  // Wraps around: with 3 icons the index runs 0, 1, 2, 0; with none it stays 0.
  currentIcon_ = (currentIcon_ + 1) % icons_.size();
  return true;
}

bool CSystemTray::StopAnimation() {
  if (timer_) plat::KillTimer(hwnd_, kAnimationTimer);
  timer_ = 0;
  return true;
}

plat::LResult CSystemTray::OnTrayNotification(plat::WParam iconId, plat::LParam mouseMessage) {
  // Notifications for another icon id are ignored.
  if (iconId != iconId_) return 0;
  if (mouseMessage == WM_LBUTTONDBLCLK) {
    // Start active identification, centred.
    plat::PostMessage(dispatcher_.Frame(), WM_FRAME_REQUEST, 1, 0);
    return 0;
  }
  // A double-click is acted on even before any owner window exists; other notifications return 0
  // until one does, and only a right-button release opens the menu.
  if (!target_ && !dispatcher_.Frame()) return 0;
  if (mouseMessage != WM_RBUTTONUP) return 1;
  if (showMenu_) showMenu_(menu_, defaultItem_);
  return 1;
}

plat::LResult CSystemTray::WindowProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam) {
  if (message == callbackMessage_ && callbackMessage_ != 0) return OnTrayNotification(wParam, lParam);
  if (message == requestMessage_ && requestMessage_ != 0) {
    if (target_ || dispatcher_.Frame()) {
      dispatcher_.DispatchControlRequest(wParam, lParam);
    } else {
      // Not ready for requests yet: drop the atoms rather than leave them behind.
      if (wParam) plat::atoms::Delete(static_cast<plat::Atom>(wParam));
      if (lParam) plat::atoms::Delete(static_cast<plat::Atom>(lParam));
    }
    return 0;
  }
  if (message == quitMessage_ && quitMessage_ != 0) {
    if (quit_) quit_();
    return 0;
  }
  if (message == taskbarCreated_ && taskbarCreated_ != 0) {
    OnTaskbarCreated();
    return 0;
  }
  if (message == WM_SETTINGCHANGE) {
    // The default handling runs first, and its result is returned after the icon is dealt with.
    const plat::LResult result = plat::DefWindowProc(hwnd, message, wParam, lParam);
    OnSettingChange(wParam);
    return result;
  }
  if (message == plat::WM_TIMER && wParam == kAnimationTimer) {
    const uint64_t elapsedMs = plat::CurrentClock().NowMs() - animationStartMs_;
    // Elapsed time rounds to the nearest second: 2499 ms counts as 2 s, 2500 ms as 3 s. A period
    // of 0 never stops on its own; a period of 5 stops on the first tick at 5500 ms or later.
    const uint64_t elapsedS = (elapsedMs + 500) / 1000;
    if (animationPeriodS_ != 0 && elapsedS > animationPeriodS_)
      StopAnimation();
    else
      StepAnimation();
    return 0;
  }
  return plat::DefWindowProc(hwnd, message, wParam, lParam);
}

}  // namespace palvex
