#include "client_app.h"

#include "client_log.h"
#include "client_messages.h"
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
      dispatcher_({state_, ini_, replies_, server_, dialogs_, nullptr,
                   [this] {
                     if (tray_) tray_->Animate(300, 2);
                   }}),
      frame_(state_, ini_, replies_, dialogs_) {}

CClientApp::~CClientApp() = default;

bool CClientApp::InitInstance() {
  const auto& args = options_.arguments;
  if (args.size() == 2) {
    state_.resultFile = args[1];
    state_.serviceMode = args[0] == "SERVICE";
  }
  mappings_.OpenMissing();
  if (!mappings_.Ready()) ClientLog::Line("the mappings shared with the browser control could not be made");

  if (!frame_.Create()) {
    ClientLog::Line("the main window could not be created");
    return false;
  }
  frame_.SetModuleFolder(plat::paths::ProgramFolder().string());
  dispatcher_.SetFrame(&frame_);
  dialogs_.SetFrame(&frame_);

  tray_ = std::make_unique<CSystemTray>(dispatcher_);
  if (!tray_->Create(WM_FRAME_REQUEST, kTooltip, kTrayIconId, true)) {
    ClientLog::Line("the request window could not be created");
    return false;
  }
  tray_->SetMenuDefaultItem(kQuitMenuPosition, true);
  tray_->SetTargetWnd(frame_.Window());
  tray_->SetQuitHandler([this] { plat::PostMessage(frame_.Window(), plat::WM_CLOSE, 0, 0); });

  if (state_.serviceMode) {
    state_.messagesOff = true;
    frame_.OnStartScanning();
  }
  return true;
}

int CClientApp::Run() {
  guiThread_ = plat::CurrentThreadId();
  if (stopRequested_) return 0;
  if (!InitInstance()) return 1;
  ClientLog::Line("ready; settings in " + plat::paths::ToLinux(ini_.Path()).string());
  plat::Message message;
  while (!stopRequested_ && plat::GetMessage(&message)) plat::DispatchMessage(message);
  ClientLog::Line("stopping");
  tray_.reset();
  return 0;
}

void CClientApp::RequestStop() {
  stopRequested_ = true;
  if (const uint32_t thread = guiThread_.load()) plat::PostThreadMessage(thread, plat::WM_QUIT, 0, 0);
}

}  // namespace palvex
