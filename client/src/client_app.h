// CClientApp: the first instance of the capture client. It holds the shared
// objects for its whole run, creates the invisible frame and the tray's
// receiving window, and serves requests until it is asked to end (the tray
// menu's Quit, "palvexclient --quit", or a stop signal through RequestStop).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_dialogs.h"
#include "control_mappings.h"
#include "dispatcher.h"
#include "ini_file.h"
#include "main_frame.h"
#include "replies.h"
#include "request_state.h"
#include "server_threads.h"
#include "system_tray.h"

namespace palvex {

// Draws the client's dialogs and tray icon. Factories left empty give the
// headless views, which press the dialogs' buttons themselves.
struct ClientFrontEnd {
  std::function<std::unique_ptr<ScanView>()> scanViews;
  std::function<std::unique_ptr<EnrollView>(bool single)> enrollViews;
  std::function<std::unique_ptr<VerifyView>(bool single)> verifyViews;
  MaintenanceViewFactory maintenanceViews;
  // Draws the tray and is its notification area: made before the icon is
  // added; what it returns is kept as long as the tray.
  std::function<std::shared_ptr<void>(CSystemTray&)> tray;
};

struct ClientOptions {
  std::string iniPath;                    // client.ini
  std::vector<std::string> arguments;     // the command line after the program name
  KeyDelivery keys;                       // "SK" answers; none: nothing is typed
  serverlink::LinkParameters link = serverlink::LinkParameters::Client();
  ClientFrontEnd frontEnd;
  // The tray icon is added in the shell's hidden state unless this is set.
  bool showTrayIcon = false;
};

class CClientApp {
 public:
  explicit CClientApp(ClientOptions options);
  ~CClientApp();

  // Creates the windows and serves requests until asked to end; the exit code.
  int Run();
  // Ends Run from any thread.
  void RequestStop();
  // Exchanges with the server that have not finished (they hold the objects).
  int UnfinishedExchanges() const { return server_.Unfinished(); }

  ClientRequestState& State() { return state_; }
  CIniFile& Ini() { return ini_; }

 private:
  bool InitInstance();

  ClientOptions options_;
  ClientRequestState state_;
  CIniFile ini_;
  ReplyChannel replies_;
  ControlMappings mappings_;
  ServerLink server_;
  ClientDialogs dialogs_;
  ControlDispatcher dispatcher_;
  CMainFrame frame_;
  std::unique_ptr<CSystemTray> tray_;
  std::shared_ptr<void> trayView_;
  std::atomic<uint32_t> guiThread_{0};
  std::atomic<bool> stopRequested_{false};
};

}  // namespace palvex
