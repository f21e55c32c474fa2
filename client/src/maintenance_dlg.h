// CMaintenanceDlg: the record-maintenance requests against the identification
// server: refresh the server's cache ("CACHE"), check an ID ("VI", answered as
// "CHKID"), delete ("D") and change an ID ("C", "old||||new"). The presenter
// sends its request as soon as it opens, turns the server's reply code into a
// result text, answers the requester and closes; it draws nothing itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dialog_support.h"
#include "plat/window.h"
#include "replies.h"
#include "request_state.h"
#include "server_threads.h"

namespace palvex {

class MaintenanceView {
 public:
  virtual ~MaintenanceView() = default;
  // The dialog's window, where its buttons' WM_COMMAND and WM_CLOSE messages go.
  virtual void Opened(plat::Hwnd /*dialog*/) {}
  virtual void SetStatus(const std::string& text) = 0;
  virtual void ShowProgress(bool shown) = 0;
  virtual void SetProgress(int position) = 0;
  virtual void EnableExecute(bool enabled) = 0;
  // The check-ID dialog stays out of sight.
  virtual void Hide() = 0;
  virtual void Closed() = 0;
  // The dialog has sent nothing and waits for its Cancel button.
  virtual void AwaitsCancel() {}
};

// Keeps what the presenter showed, for tests and headless runs.
class RecordingMaintenanceView : public MaintenanceView {
 public:
  void SetStatus(const std::string& text) override { status = text; events.push_back("status " + text); }
  void ShowProgress(bool shown) override { progressShown = shown; }
  void SetProgress(int position) override { progress = position; }
  void EnableExecute(bool enabled) override { executeEnabled = enabled; }
  void Hide() override { hidden = true; events.push_back("hide"); }
  void Closed() override { closed = true; events.push_back("closed"); }
  void AwaitsCancel() override { events.push_back("awaits cancel"); }

  std::string status;
  bool progressShown = false, executeEnabled = true, hidden = false, closed = false;
  int progress = 0;
  std::vector<std::string> events;
};

// The view of a client without a desktop: it presses Cancel where the dialog
// waits for it, as a person would after reading the box.
class HeadlessMaintenanceView : public RecordingMaintenanceView {
 public:
  void Opened(plat::Hwnd dialog) override { dialog_ = dialog; }
  void AwaitsCancel() override;

 private:
  plat::Hwnd dialog_ = 0;
};

// Where the "||||" between the old and the new ID of a change request lies;
// npos when the text has none after its first character (it is malformed).
size_t ChangeSeparator(std::string_view id);

struct MaintenanceServices {
  ClientRequestState& state;
  const CIniFile& ini;
  const ReplyChannel& replies;
  ServerLink& server;
};

class CMaintenanceDlg {
 public:
  // `action`: "CACHE", "VI", "D" or "C"; answers go to `route`.
  CMaintenanceDlg(MaintenanceServices services, MaintenanceView& view, std::string action, std::string id,
                  ReplyRoute route);
  ~CMaintenanceDlg();
  CMaintenanceDlg(const CMaintenanceDlg&) = delete;
  CMaintenanceDlg& operator=(const CMaintenanceDlg&) = delete;

  // Opens the dialog and runs its message loop until it closes.
  int DoModal();

  // Handlers, also called by a front end's buttons (GUI thread).
  bool OnInitDialog();
  void OnOK();
  void OnCancel();
  void OnServerResult();
  void OnTimer();

  plat::Hwnd Window() const { return hwnd_; }
  const std::string& Action() const { return action_; }
  const std::string& Result() const { return result_; }
  bool RequestSent() const { return sent_; }

  // The window procedure of its hidden window.
  plat::LResult WindowProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam);

 private:
  void SendMaintenanceResult();
  void Finish(const std::string& result);
  void Close(int result);

  MaintenanceServices s_;
  MaintenanceView& view_;
  std::string action_, id_;
  ReplyRoute route_;
  std::string result_;
  int progress_ = 0;
  bool sent_ = false;
  bool executeEnabled_ = true;
  plat::Hwnd hwnd_ = 0;
  ModalEnd end_;
};

}  // namespace palvex
