/*
 * Runs one record-maintenance request as a modal window. OnInitDialog checks the input and sets
 * the status and the shared running code. OnOK joins the action and ID into the request and starts
 * the maintenance server exchange. The WM_SERVER_RESULT it brings goes to OnServerResult, which
 * maps the reply code through kReplyRules, answers the requester and closes.
 */
#include "maintenance_dlg.h"


#include "client_log.h"
#include "client_window.h"
#include "client_messages.h"

namespace palvex {
namespace {

constexpr uint32_t kExecuteButton = 1;
constexpr uint32_t kCancelButtonId = 2;

// Server reply codes and what the dialog makes of them; the first match wins.
struct ReplyRule {
  const char* reply;
  const char* box;   // shown while boxes are on
  int error;         // sent to the requester, 0 for none
  const char* result;
};
// Rules match by exact string equality, so "CF" never catches "CFNE". A rule with a box shows it,
// and one with an error sends that error. Each rule then finishes with its result text, and all of
// them are checked before the "VI" handling.
constexpr ReplyRule kReplyRules[] = {
    {"-411", "Server did not respond. Please contact administrator", CLIENT_E_SERVERTIMEOUT, "-1"},
    {"-0", "Database is unavailable. Please contact your system administrator", CLIENT_E_DATABASE, "-1"},
    {"CF", nullptr, 0, "-1"},
    {"CFNE", nullptr, CLIENT_E_CHANGEFAILED, "-1"},
    {"CS", nullptr, 0, "0"},
    {"RS", nullptr, 0, "0"},
    {"DF", nullptr, 0, "-1"},
    {"DS", nullptr, 0, "0"},
};

// Works on the action as SendMaintenanceResult leaves it, where "VI" has already become "CHKID".
uint32_t ReplyMessage(const std::string& action) {
  if (action == "D") return WM_CLIENT_DELETE;
  if (action == "CHKID") return WM_CLIENT_REGISTER;
  return WM_CLIENT_CHANGE;  // "C" and "CACHE"
}

// Only change and delete results are typed under the keystroke mechanism; "" makes the reply
// channel type nothing.
const char* KeyOperation(const std::string& action) {
  if (action == "C") return "CHANGE";
  if (action == "D") return "DELETE";
  return "";
}

}  // namespace

// Posting rather than calling OnCancel lets the Cancel run from the dialog's own message loop,
// after OnInitDialog has returned.
void HeadlessMaintenanceView::AwaitsCancel() {
  RecordingMaintenanceView::AwaitsCancel();
  if (dialog_) plat::PostMessage(dialog_, WM_COMMAND, kCancelButtonId, 0);
}

// Example: "A||||B" gives 1 and "AB" gives npos. "||||B" also gives npos, since a separator at
// position 0 leaves no old ID.
size_t ChangeSeparator(std::string_view id) {
  const size_t separator = id.find("||||");
  return separator == 0 ? std::string_view::npos : separator;
}

CMaintenanceDlg::CMaintenanceDlg(MaintenanceServices services, MaintenanceView& view, std::string action,
                                 std::string id, ReplyRoute route)
    : s_(services), view_(view), action_(std::move(action)), id_(std::move(id)), route_(route) {}

CMaintenanceDlg::~CMaintenanceDlg() {
  if (hwnd_) plat::DestroyWindow(hwnd_);
}

// Returns -1 after answering CLIENT_E_TRANSMISSION when the window cannot be made; otherwise it
// returns what end_.Run returns.
int CMaintenanceDlg::DoModal() {
  hwnd_ = CreateClientWindow(this, "CMaintenanceDlg", "Biometrics: Maintenance");
  if (!hwnd_) {
    ClientLog::Line("the maintenance dialog could not be created");
    s_.replies.Error(route_, CLIENT_E_TRANSMISSION);
    return -1;
  }
  view_.Opened(hwnd_);
  OnInitDialog();
  const int result = end_.Run();
  plat::KillTimer(hwnd_, kProgressTimer);
  plat::DestroyWindow(hwnd_);
  hwnd_ = 0;
  s_.state.runningCode.clear();  // OnDestroy
  return result;
}

plat::LResult CMaintenanceDlg::WindowProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam,
                                          plat::LParam lParam) {
  if (message == WM_SERVER_RESULT) {
    OnServerResult();
    return 0;
  }
  if (message == plat::WM_TIMER) {
    OnTimer();
    return 0;
  }
  if (message == plat::WM_CLOSE) {
    OnCancel();
    return 0;
  }
  if (message == WM_COMMAND) {
    // Execute is acted on only while enabled, so a press while a request is out does not send a
    // second one.
    if (wParam == kExecuteButton && executeEnabled_) OnOK();
    if (wParam == kCancelButtonId) OnCancel();
    return 0;
  }
  return plat::DefWindowProc(hwnd, message, wParam, lParam);
}

bool CMaintenanceDlg::OnInitDialog() {
  try {
    s_.server.Record(ServerKind::Maintenance).route = s_.ini.Read("Request_Handler", "Harbeck");
    if (action_ == "VI") view_.Hide();
    if (action_ == "C") {
      if (ChangeSeparator(id_) == std::string_view::npos) {
        // Nothing can be sent: the dialog stays open, Execute hidden, until
        // Cancel; the requester gets no answer.
        ShowBoxAlways("Incorrect data format", "Error");
        executeEnabled_ = false;
        view_.AwaitsCancel();
        return false;
      }
    }
    std::string status = action_ == "C" ? "Changing ID... " : "Deleting... ";
    if (action_ == "CACHE") status = "Refreshing server cache....";
    if (action_ == "VI") status = "Checking ID....";
    view_.SetStatus(status);
    s_.state.runningCode = action_;
  } catch (...) {
    // Shown in a plain box; the dialog still sends its request.
    constexpr char kInitCrash[] = "caugth crashing.......mdlg.OnInitDialog();..";
    ClientLog::Line(kInitCrash);
    ShowBoxAlways(kInitCrash, "palvexclient");
  }
  // The request goes out at once. After an exception above it still goes, possibly with
  // runningCode unset.
  OnOK();
  return true;
}

void CMaintenanceDlg::OnOK() {
  const std::string request = action_ + "||||" + id_;
  progress_ = 0;
  view_.SetProgress(0);
  plat::SetTimer(hwnd_, kProgressTimer, kProgressStepMs);
  view_.ShowProgress(true);
  executeEnabled_ = false;
  view_.EnableExecute(false);
  if (request.size() > kMaxRequestText) {
    s_.replies.Error(route_, CLIENT_E_BADREQUEST);
    Close(2);
    return;
  }
  ServerExchange& record = s_.server.Record(ServerKind::Maintenance);
  // A maintenance exchange left running by an earlier dialog blocks this one, and the record's
  // request is not overwritten.
  if (s_.server.Busy(ServerKind::Maintenance)) {
    ClientLog::Line("a maintenance exchange is still under way; nothing sent");
    s_.replies.Error(route_, CLIENT_E_BUSY);
    Close(2);
    return;
  }
  record.request = request;
  sent_ = s_.server.Start(ServerKind::Maintenance, hwnd_, route_);
}

void CMaintenanceDlg::OnTimer() {
  // The bar shows progress_/100, so each tick adds 1. At 96 (after 96 ticks) progress_ drops to
  // 100, the next tick shows 2, and the bar keeps cycling until the answer.
  progress_ += 100;
  int position = progress_ * 100 / 10000;
  view_.SetProgress(position);
  if (position > 95) progress_ = 100;
}

void CMaintenanceDlg::OnServerResult() {
  ServerExchange& record = s_.server.Record(ServerKind::Maintenance);
  record.running = false;
  plat::KillTimer(hwnd_, kProgressTimer);
  view_.ShowProgress(false);
  executeEnabled_ = true;
  view_.EnableExecute(true);
  // exchange(0) reads and clears the error flag in one step, so the next exchange does not see it.
  // Any error answers "-1" without looking at the reply.
  if (record.error.exchange(0) != 0) {
    Finish("-1");
    return;
  }
  const std::string& reply = record.reply;
  for (const ReplyRule& rule : kReplyRules) {
    if (reply != rule.reply) continue;
    if (rule.box) ShowBox(s_.state.messagesOff, rule.box);
    if (rule.error) s_.replies.Error(route_, rule.error);
    Finish(rule.result);
    return;
  }
  if (action_ == "VI") {
    Finish(reply == "-1" ? "DUPLICATE_NOTFOUND" : "DUPLICATE_FOUND");
    return;
  }
  // An answer outside the codes: say "-1" rather than leave the requester waiting.
  ClientLog::Line("unexpected server answer \"" + reply + "\" to " + action_);
  Finish("-1");
}

void CMaintenanceDlg::Finish(const std::string& result) {
  result_ = result;
  SendMaintenanceResult();
  OnCancel();
}

void CMaintenanceDlg::SendMaintenanceResult() {
  // The rename makes ReplyMessage pick WM_CLIENT_REGISTER and sends "CHKID" as the code of a
  // broadcast or typed reply. A window route gets an empty code.
  if (action_ == "VI") action_ = "CHKID";
  const bool toWindow = route_.window > 0;
  s_.replies.Reply(route_, ReplyMessage(action_), toWindow ? std::string() : action_, result_, KeyOperation(action_));
}

void CMaintenanceDlg::OnCancel() {
  s_.state.runningCode.clear();
  Close(2);
}

void CMaintenanceDlg::Close(int result) {
  // Finish and OnCancel both end here; the view hears of the close only when end_.End returns
  // true.
  if (end_.End(result)) view_.Closed();
}

}  // namespace palvex
