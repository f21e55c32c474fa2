// CMainFrame: the client's invisible main window. It carries out the frame
// requests the dispatcher posts (configuration and scanner answers, the scan
// dialog's modes through the dialog hooks, suspension and resumption of active
// identification) and refuses to close while a scan or capture runs.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <string>

#include "dialog_hooks.h"
#include "ini_file.h"
#include "plat/window.h"
#include "replies.h"
#include "request_state.h"

namespace palvex {

class CMainFrame : public FrameRequests {
 public:
  CMainFrame(ClientRequestState& state, CIniFile& ini, const ReplyChannel& replies, DialogFactory& dialogs);
  ~CMainFrame();
  CMainFrame(const CMainFrame&) = delete;
  CMainFrame& operator=(const CMainFrame&) = delete;

  // Creates the window; reads the scan resolution and the reply broadcast
  // message and counts the scanners. False (no window) when the window cannot
  // be made or the SecuGen library cannot make a sensor object.
  bool Create();
  plat::Hwnd Window() const override { return hwnd_; }
  void PostFrameRequest(int code, plat::LParam argument, const ReplyRoute& route) override;
  void SendFrameRequest(int code, plat::LParam argument) override { OnFrameRequest(code, argument, state_.Route()); }

  // A frame request answered to `route` (posted ones without a route of their
  // own, such as the icon's double-click, answer the latest request's window).
  void OnFrameRequest(int code, plat::LParam argument, const ReplyRoute& route);
  // The frame's close: refused while monitoring, else the message loop ends.
  void OnClose();
  void OnStartScanning();
  void OnStopScanning();
  void OnCommand(uint32_t id);

  bool Monitoring() const { return monitoring_; }
  // What Create found.
  const StartupScanners& FoundScanners() const { return scanners_; }
  // The folder the client keeps the enrolment images in, where "IL" names the location's image.
  void SetImageFolder(std::filesystem::path folder) { imageFolder_ = std::move(folder); }

  // The window procedure of its hidden window.
  plat::LResult WindowProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam);

 private:
  void SuspendFirst();
  void Reply(uint32_t message, std::string_view code, std::string_view text);

  struct Pending {
    int code;
    plat::LParam argument;
    ReplyRoute route;
  };
  std::deque<Pending> pending_;  // posted requests, each with its own route
  ReplyRoute route_;             // of the request being handled

  ClientRequestState& state_;
  CIniFile& ini_;
  const ReplyChannel& replies_;
  DialogFactory& dialogs_;
  plat::Hwnd hwnd_ = 0;
  bool monitoring_ = false;
  int frameCode_ = 1;       // the scan operation the next OnStartScanning runs
  int position_ = 0;
  int32_t scanReplyWindow_ = 0;  // the reply window the scan dialog answers
  std::string requestId_;
  std::filesystem::path imageFolder_;
  StartupScanners scanners_;
};

}  // namespace palvex
