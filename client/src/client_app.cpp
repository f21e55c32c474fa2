/*
 * Builds the client from its options and runs its message loop. The constructor wires shared
 * state, the settings file, replies, the server link, dialogs, the request dispatcher and the
 * frame window, each handed the members built before it. Run records the GUI thread, and
 * InitInstance opens the shared mappings, creates the frame and the tray request window, and
 * starts scanning in service mode. The loop then runs until WM_QUIT. RequestStop may be called
 * from another thread: it sets a flag and posts WM_QUIT once the GUI thread is known.
 */
#include "client_app.h"

#include "client_log.h"
#include "client_messages.h"
#include "image_files.h"
#include "plat/paths.h"

namespace palvex {
namespace {

constexpr uint32_t kTrayIconId = 900;
constexpr char kTooltip[] = "Quenda BioMetrics Plugin";
constexpr int kQuitMenuPosition = 3;

}  // namespace

CClientApp::CClientApp(ClientOptions options)
    : options_(std::move(options)),
      ini_(options_.iniPath),
      replies_(ini_, options_.keys),
      server_(ini_, replies_, state_.messagesOff, options_.link),
      dialogs_({state_, ini_, replies_, server_, &mappings_}),
      dispatcher_({state_, ini_, replies_, server_, dialogs_, options_.frontEnd.maintenanceViews,
                   [this] {
                     // tray_ is only made in InitInstance, so the dispatcher's callback must check
                     // it.
                     if (tray_) tray_->Animate(300, 2);
                   }}),
      frame_(state_, ini_, replies_, dialogs_) {
  const ClientFrontEnd& front = options_.frontEnd;
  if (front.scanViews) dialogs_.SetScanViews(front.scanViews);
  if (front.enrollViews) dialogs_.SetEnrollViews(front.enrollViews);
  if (front.verifyViews) dialogs_.SetVerifyViews(front.verifyViews);
}

CClientApp::~CClientApp() = default;

bool CClientApp::InitInstance() {
  const auto& args = options_.arguments;
  // Exactly two arguments set a mode word and the result file; any other count leaves both unset.
  if (args.size() == 2) {
    state_.resultFile = args[1];
    state_.serviceMode = args[0] == "SERVICE";
  }
  mappings_.OpenMissing();
  // Missing mappings are logged but do not stop start-up.
  if (!mappings_.Ready()) ClientLog::Line("the mappings shared with the browser control could not be made");

  if (!frame_.Create()) {
    ClientLog::Line("the main window could not be created");
    return false;
  }
  // Beside client.ini: where --settings names another file, the images go with it.
  const std::filesystem::path images = ImageFolderBeside(options_.iniPath);
  frame_.SetImageFolder(images);
  dialogs_.SetImageFolder(images);
  dispatcher_.SetFrame(&frame_);
  dialogs_.SetFrame(&frame_);

  tray_ = std::make_unique<CSystemTray>(dispatcher_);
  // The front end's notification area is there before the icon is added to it.
  if (options_.frontEnd.tray) trayView_ = options_.frontEnd.tray(*tray_);
  // The last argument asks for no visible icon when showTrayIcon is false.
  if (!tray_->Create(WM_FRAME_REQUEST, kTooltip, kTrayIconId, !options_.showTrayIcon)) {
    if (!tray_->Window()) {
      ClientLog::Line("the request window could not be created");
      return false;
    }
    // Requests arrive all the same; only the icon is missing.
    ClientLog::Line("the notification area did not take the icon");
  }
  tray_->SetMenuDefaultItem(kQuitMenuPosition, true);
  tray_->SetTargetWnd(frame_.Window());
  // Quit closes the frame window instead of ending the loop directly, so the frame's own close
  // handling runs.
  tray_->SetQuitHandler([this] { plat::PostMessage(frame_.Window(), plat::WM_CLOSE, 0, 0); });

  if (state_.serviceMode) {
    // Service mode suppresses messages and starts scanning without user action.
    state_.messagesOff = true;
    frame_.OnStartScanning();
  }
  return true;
}

int CClientApp::Run() {
  // Recorded first, so a RequestStop from another thread can reach this thread's loop; a stop that
  // came earlier skips start-up.
  guiThread_ = plat::CurrentThreadId();
  if (stopRequested_) return 0;
  if (!InitInstance()) return 1;
  ClientLog::Line("ready; settings in " + plat::paths::ToLinux(ini_.Path()).string());
  // The thread's loop (a desktop front end's, when one hosts it) until WM_QUIT.
  if (!stopRequested_) plat::ModalLoop().Run();
  ClientLog::Line("stopping");
  // The tray view goes before the tray it was made from.
  trayView_.reset();
  tray_.reset();
  return 0;
}

void CClientApp::RequestStop() {
  stopRequested_ = true;
  // A zero thread ID means Run has not started; the flag alone then stops it.
  if (const uint32_t thread = guiThread_.load()) plat::PostThreadMessage(thread, plat::WM_QUIT, 0, 0);
}

}  // namespace palvex
