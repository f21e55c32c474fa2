#include "main_frame.h"

#include "client_log.h"
#include "client_window.h"
#include "client_messages.h"
#include "image_files.h"
#include "plat/atoms.h"
#include "plat/prompt.h"

namespace palvex {
namespace {

constexpr int kDefaultResolution = 500;
constexpr char kSecuGenStartFailure[] = "Hamster Scanner: Can not load dll or Sensor object";
constexpr char kSecuGenFailure[] = "Can not load dll or Sensor object";
// The wParam of a posted frame request that waits in the frame's own queue.
constexpr plat::WParam kQueuedRequest = 0x7FFFFFFF;

std::string Join(const std::vector<std::string>& items, char separator, size_t maxLength) {
  std::string text;
  for (const auto& item : items) {
    std::string next = text.empty() ? item : text + separator + item;
    if (next.size() > maxLength) break;
    text = std::move(next);
  }
  return text;
}

}  // namespace

CMainFrame::CMainFrame(ClientRequestState& state, CIniFile& ini, const ReplyChannel& replies, DialogFactory& dialogs)
    : state_(state), ini_(ini), replies_(replies), dialogs_(dialogs) {}

CMainFrame::~CMainFrame() {
  if (hwnd_) ClientLog::Line("closing....");
  if (hwnd_) plat::DestroyWindow(hwnd_);
}

bool CMainFrame::Create() {
  hwnd_ = CreateClientWindow(this, "CMainFrame", "palvexclient");
  if (!hwnd_) return false;
  if (ini_.ReadResolution() == 0) ini_.WriteResolution(kDefaultResolution);
  std::string name = ini_.Read("WINDOW_MESSAGE_STRING", "App Interface");
  if (name.empty()) name = kDefaultReplyMessageName;
  state_.replyBroadcastMessage = plat::RegisterWindowMessage(name);
  if (!state_.replyBroadcastMessage) ClientLog::Line("the reply message \"" + name + "\" could not be registered");
  // No scanner does not stop the start (the scan dialog reports it when it
  // runs); a SecuGen library that cannot make a sensor object does.
  scanners_ = dialogs_.DetectScanners();
  if (scanners_.secuGenFailed) {
    plat::Prompt::Show(kSecuGenStartFailure, "palvexclient");
    ClientLog::Line(kSecuGenStartFailure);
    plat::DestroyWindow(hwnd_);
    hwnd_ = 0;
    return false;
  }
  ClientLog::Line("scanners found at start: " + std::to_string(scanners_.count));
  monitoring_ = false;
  return true;
}

plat::LResult CMainFrame::WindowProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam) {
  if (message == WM_FRAME_REQUEST) {
    if (wParam == kQueuedRequest) {
      if (pending_.empty()) return 0;
      const Pending p = pending_.front();
      pending_.pop_front();
      OnFrameRequest(p.code, p.argument, p.route);
    } else {
      OnFrameRequest(static_cast<int>(static_cast<int64_t>(wParam)), lParam, state_.Route());
    }
    return 0;
  }
  if (message == plat::WM_CLOSE) {
    OnClose();
    return 0;
  }
  if (message == WM_COMMAND) {
    OnCommand(static_cast<uint32_t>(wParam));
    return 0;
  }
  return plat::DefWindowProc(hwnd, message, wParam, lParam);
}

void CMainFrame::PostFrameRequest(int code, plat::LParam argument, const ReplyRoute& route) {
  pending_.push_back({code, argument, route});
  if (!plat::PostMessage(hwnd_, WM_FRAME_REQUEST, kQueuedRequest, 0)) {
    pending_.pop_back();
    if ((code == 0 || code == 6) && argument) plat::atoms::Delete(static_cast<plat::Atom>(argument));
    ClientLog::Line("frame request " + std::to_string(code) + " could not be posted");
  }
}

void CMainFrame::Reply(uint32_t message, std::string_view code, std::string_view text) {
  replies_.Reply(route_, message, code, text);
}

void CMainFrame::SuspendFirst() { SuspendActiveIdentification(state_, this, true); }

void CMainFrame::OnFrameRequest(int code, plat::LParam argument, const ReplyRoute& route) {
  // Requests handled inside this one (a suspension, or any request while a
  // scan dialog runs) answer their own route and leave this one's in place.
  struct RouteScope {
    ReplyRoute& current;
    ReplyRoute outer;
    ~RouteScope() { current = outer; }
  } scope{route_, route_};
  route_ = route;
  switch (code) {
    case 0:
    case 6: {  // "VQ", "VQU": the ID comes in an atom
      SuspendFirst();
      const auto atom = static_cast<plat::Atom>(argument);
      requestId_ = atom ? plat::atoms::Name(atom) : std::string();
      if (atom) plat::atoms::Delete(atom);
      frameCode_ = code;
      position_ = code == 6 ? 5 : 0;
      OnStartScanning();
      return;
    }
    case 1:
      // Another requester's identification takes the scanner from the running one.
      if (state_.runningCode == "IS" && route.window != scanReplyWindow_) SuspendFirst();
      frameCode_ = 1;
      position_ = static_cast<int>(argument);
      OnStartScanning();
      return;
    case -1:
      OnStopScanning();
      [[fallthrough]];
    case 16:
      if (state_.suspended) {
        state_.replyWindow = state_.savedReplyWindow;
        PostFrameRequest(1, state_.savedPosition, {state_.savedReplyWindow, state_.replyBroadcastMessage});
      }
      state_.suspended = false;
      return;
    case 2: {
      // The location's enrolment image; the location id names a file in the
      // image folder and nothing else.
      std::string location = ini_.Read("LOCATION_ID", "KEY");
      if (location.empty()) location = "1";
      if (!IsImagePrefix(location)) {
        ClientLog::Line("client.ini [KEY] LOCATION_ID is no plain file name");
        replies_.Error(route_, CLIENT_E_BADREQUEST);
        return;
      }
      Reply(WM_CLIENT_RESULT, "", (imageFolder_ / (location + "L.jpg")).string());
      return;
    }
    case 3:
    case 7:
    case 8: {
      // A SecuGen library that cannot make its sensor object is said, and the
      // request gets no answer.
      const ScannerAnswer scanners = dialogs_.Scanners();
      if (scanners.secuGenFailed) {
        plat::Prompt::Show(kSecuGenFailure, "palvexclient");
        ClientLog::Line(kSecuGenFailure);
        return;
      }
      if (code == 3) Reply(WM_CLIENT_SCANNER, "SS", scanners.ids.empty() ? "NO_SCANNER_FOUND" : "SCANNER_FOUND");
      if (code == 7) Reply(WM_CLIENT_SCANNER, "COUNT", std::to_string(scanners.ids.size()));
      if (code == 8) Reply(WM_CLIENT_SCANNER, "LIST", scanners.ids.empty() ? "EMPTY" : Join(scanners.ids, '-', 149));
      return;
    }
    case 9:
      if (dialogs_.StopActiveIdentification()) {
        state_.captureWindow = 0;
        state_.savedReplyWindow = scanReplyWindow_;
        state_.savedPosition = position_;
        state_.runningCode.clear();
        state_.suspended = true;
        monitoring_ = false;
      }
      return;
    case 10:
      Reply(WM_CLIENT_CONFIGURATION, "SERVER_INFO", ini_.Read("IP", "Server") + ":" + ini_.Read("PORT", "Server"));
      return;
    case 11:
      Reply(WM_CLIENT_CONFIGURATION, "LOCATION_ID", ini_.Read("LOCATION_ID", "KEY"));
      return;
    case 12:
      Reply(WM_CLIENT_CONFIGURATION, "NO_MATCH_FOUND", ini_.Read("ON_NO_FOUND_RETURN_VALUE", "App Interface"));
      return;
    case 5:
    case 14:
      return;  // "SR" and "CFD" do nothing
    case 4:
    case 13:
    case 15:
    default:
      if (code == 4 || code == 13 || code == 15 || (code >= 17 && code <= 26)) {
        SuspendFirst();
        frameCode_ = code;
        position_ = code == 15 ? 0 : static_cast<int>(argument);
        if (code != 4) requestId_.clear();
        OnStartScanning();
        return;
      }
      ClientLog::Line("unknown frame request " + std::to_string(code));
      return;
  }
}

void CMainFrame::OnStartScanning() {
  // One scan dialog at a time: an open capture window (whoever opened it) is
  // only brought forward to the requested place; a second dialog would share
  // its scanner.
  if (state_.captureWindow) {
    plat::SendMessage(state_.captureWindow, WM_CLIENT_PLACESCAN, static_cast<plat::WParam>(position_), 0);
    return;
  }
  monitoring_ = true;
  scanReplyWindow_ = route_.window;
  dialogs_.RunScan({frameCode_, position_, requestId_}, route_);
  frameCode_ = 1;
  monitoring_ = false;
  state_.captureWindow = 0;
  position_ = 0;
}

void CMainFrame::OnStopScanning() {
  state_.runningCode.clear();
  if (state_.captureWindow) plat::PostMessage(state_.captureWindow, WM_CLIENT_STOPSCAN, 0, 0);
  monitoring_ = false;
  frameCode_ = 1;
}

void CMainFrame::OnCommand(uint32_t id) {
  switch (id) {
    case ID_START_SCANNING:
      route_ = state_.Route();
      OnStartScanning();
      return;
    case ID_STOP_SCANNING:
      OnStopScanning();
      return;
    case ID_REGISTER_FINGERPRINT:
      // The enrolment request with no reply window and no ID, as any requester sends it.
      SendAtomPair(plat::kBroadcast, plat::RegisterWindowMessage(kRequestMessageName), "E", "");
      return;
    case ID_ENROLL_COMMAND:
      dialogs_.RunEnroll('E', "", {}, state_.Route());
      return;
    case ID_VIEW_TOOLBAR:
      dialogs_.RunVerify("", false, state_.Route());
      return;
    case ID_APP_ABOUT:
      plat::Prompt::Show("palvexclient: fingerprint capture client", "About palvexclient");
      return;
    case ID_APP_EXIT:
      OnClose();
      return;
    default:
      return;
  }
}

void CMainFrame::OnClose() {
  if (monitoring_) {
    plat::Prompt::Show("Please stop active monitoring before shutdown.", "palvexclient");
    return;
  }
  plat::PostQuitMessage(0);
}

}  // namespace palvex
