/*
 * Runs the verify dialog. A check exchange first asks which fingers are registered for the ID; the
 * user then captures one or two prints, and a second exchange sends them for verification. Both
 * exchanges use the ServerLink verify record and thread, whose WM_SERVER_RESULT lands in
 * OnServerResult. The shared runningCode is "V" while the dialog runs. Answers go to the requester
 * on route_ through SendResult or Reply, and Close ends the modal loop.
 */
#include "verify_dlg.h"

#include <cctype>

#include "client_log.h"
#include "client_messages.h"
#include "client_window.h"
#include "dialog_support.h"
#include "plat/prompt.h"

namespace palvex {

CVerifyDlg::CVerifyDlg(VerifyServices services, VerifyView& view, std::string id, bool single, ReplyRoute route)
    : s_(std::move(services)), view_(view), id_(std::move(id)), single_(single), route_(route) {}

CVerifyDlg::~CVerifyDlg() {
  if (hwnd_) plat::DestroyWindow(hwnd_);
}

int CVerifyDlg::DoModal() {
  hwnd_ = CreateClientWindow(this, "CVerifyDlg", "Verify Fingerprints");
  if (!hwnd_) {
    ClientLog::Line("the verify dialog could not be created");
    // A dialog that never opened still answers the requester, with a transmission error.
    s_.scan.replies.Error(route_, CLIENT_E_TRANSMISSION);
    return -1;
  }
  view_.Opened(hwnd_);
  OnInitDialog();
  const int result = end_.Run();
  // The loop can end while the progress timer still runs, e.g. after a cancel, so it is killed
  // here as well.
  plat::KillTimer(hwnd_, kProgressTimer);
  plat::DestroyWindow(hwnd_);
  hwnd_ = 0;
  s_.scan.state.runningCode.clear();
  return result;
}

plat::LResult CVerifyDlg::WindowProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam) {
  switch (message) {
    case WM_SERVER_RESULT:
      OnServerResult();
      return 0;
    case plat::WM_TIMER:
      OnTimer();
      return 0;
    case plat::WM_CLOSE:
      OnCancel();
      return 0;
    case WM_COMMAND:
      if (wParam == kLeftCaptureBox) OnCapture(true);
      // A single-finger dialog ignores the right capture box.
      if (wParam == kRightCaptureBox && !single_) OnCapture(false);
      if (wParam == kVerifyButton) OnVerify();
      if (wParam == kCancelButton) OnCancel();
      return 0;
    default:
      return plat::DefWindowProc(hwnd, message, wParam, lParam);
  }
}

void CVerifyDlg::OnInitDialog() {
  ServerExchange& record = Record();
  record.route = s_.scan.ini.Read("Request_Handler", "Harbeck");
  if (!NamesRouteToServer("verify", record.route)) {
    Close(kCancelButton);
    return;
  }
  prefix_ = s_.scan.ini.Read("REGISTRATION_ID", "KEY");
  view_.EnableVerify(false);
  view_.EnableCapture(false);
  if (single_) view_.SingleFingerLayout();
  left_.clear();
  right_.clear();
  s_.scan.state.runningCode = "V";
  // The check request carries only the ID; StartExchange(true) sends it without prints.
  record.request = "VI||||" + id_;
  view_.SetStatus("Processing ...");
  StartExchange(true);
}

void CVerifyDlg::StartExchange(bool check) {
  ServerExchange& record = Record();
  record.skipTemplates = check;
  // The prints are copied into the record now, so a capture made during the exchange does not
  // change what is sent.
  record.left = left_;
  record.right = right_;
  progress_ = 0;
  view_.SetProgress(0);
  view_.ShowProgress(true);
  // Too long an ID, or an exchange that an earlier, cancelled dialog left
  // running: nothing can be sent.
  const bool fits = record.request.size() <= kMaxRequestText;
  if (!fits || !s_.scan.server.Start(ServerKind::Verify, hwnd_, route_)) {
    if (fits) ClientLog::Line("an earlier verify exchange is still under way; nothing sent");
    // An over-long request gets CLIENT_E_BADREQUEST and a busy thread CLIENT_E_BUSY; either way
    // the requester also gets the "-1" result and the dialog closes.
    s_.scan.replies.Error(route_, fits ? CLIENT_E_BUSY : CLIENT_E_BADREQUEST);
    SendResult("-1");
    Close(kCancelButton);
    return;
  }
  asking_ = true;
  plat::SetTimer(hwnd_, kProgressTimer, kProgressStepMs);
}

void CVerifyDlg::OnTimer() {
  // Each tick adds 30 and the bar shows hundredths, capped at 100: after 10 ticks progress_ is 300
  // and the bar shows 3.
  progress_ += 30;
  view_.SetProgress(std::min(progress_ / 100, 100));
}

void CVerifyDlg::OnServerResult() {
  ServerExchange& record = Record();
  record.running = false;
  asking_ = false;
  plat::KillTimer(hwnd_, kProgressTimer);
  view_.ShowProgress(false);
  view_.EnableVerify(true);
  // Read before the reply is handled, since it tells whether the reply answers the print-less
  // check request.
  const bool check = record.skipTemplates;
  // exchange(0) reads and resets the thread's error flag; the thread has already sent the error,
  // so only the "-1" result follows.
  if (record.error.exchange(0) != 0) {
    view_.SetStatus("Error Occurred.");
    SendResult("-1");
    Close(kCancelButton);
    return;
  }
  view_.SetStatus("");
  const std::string reply = record.reply;
  const auto& boxesOff = s_.scan.state.messagesOff;
  // A reply FindFailureAnswer knows gets its box and error code, then either "-1" with an extra
  // message or a plain "-1" verify reply.
  if (const FailureAnswer* failure = FindFailureAnswer(reply)) {
    ShowBox(boxesOff, failure->box);
    s_.scan.replies.Error(route_, failure->error);
    if (failure->extraMessage) {
      SendResult("-1");
      Reply(failure->extraMessage, "", failure->extraText);
    } else {
      result_ = "-1";
      Reply(WM_CLIENT_VERIFY, "V", result_);
      s_.scan.state.runningCode.clear();
    }
    Close(kCancelButton);
    return;
  }
  // The answer is taken by its text, whichever request was sent: two characters
  // are the registered fingers (the first the left one, the second the right
  // one), anything else is the final answer.
  if (reply.size() == 2) {
    record.skipTemplates = false;
    view_.HighlightFingers(FingerOf(reply[0]), FingerOf(reply[1]));
    capturesOpen_ = true;
    view_.EnableCapture(true);
    view_.EnableVerify(true);
    view_.SetStatus(single_ ? "The finger registered in the system is highlighted.\nClick the box below to begin "
                              "scanning this finger."
                            : "The fingers registered in the system are highlighted.\nClick the boxes below to "
                              "begin scanning these fingers.");
    return;
  }
  // The check request carries no print: an answer to it verifies nobody.
  SendResult(reply, !check);
  Close(kCancelButton);
}

void CVerifyDlg::OnCapture(bool left) {
  // capturing_ keeps a second click from starting another capture while RunCapture runs.
  if (!capturesOpen_ || end_.Ended() || capturing_) return;
  capturing_ = true;
  auto scanView = s_.scanView ? s_.scanView() : std::make_unique<RecordingScanView>();
  CScanDlg scan(s_.scan, *scanView, route_);
  scan.SetMode(SCAN_SINGLE);
  int width = 0, height = 0, resolution = 0;
  bool ok = scan.RunCapture(&width, &height, &resolution) == 1;
  CaptureVerdict verdict;
  if (ok) {
    const CapturedImage& image = scan.CapturedImageCopy();
    verdict = s_.scan.processor.Judge(image.width, image.height, image.pixels.data(), image.resolution);
    // Only a verdict whose fault is None keeps the template.
    ok = verdict.fault == CaptureFault::None;
    if (!ok) ClientLog::Line("verify: capture refused: " + std::string(FaultName(verdict.fault)));
    if (ok) view_.ShowCapture(left, image);
  }
  capturing_ = false;
  // The dialog may have ended during the capture; then nothing is shown or stored.
  if (end_.Ended()) return;
  const bool otherCaptured = left ? !right_.empty() : !left_.empty();
  if (!ok) {
    view_.SetStatus(CaptureFailedText(single_, left, otherCaptured));
    return;
  }
  if (single_)
    left_ = right_ = verdict.templateBytes;
  else
    (left ? left_ : right_) = verdict.templateBytes;
  view_.SetStatus(CaptureDoneText(single_, left, otherCaptured, "Verify", "verification"));
}

void CVerifyDlg::OnVerify() {
  if (end_.Ended() || !capturesOpen_) return;
  if (left_.empty() && right_.empty()) {
    plat::Prompt::Show(single_ ? "You must scan at the finger for verification"
                               : "You must scan at least one finger for verification",
                       "Fingerprint Verification Error", plat::PromptButtons::Ok, plat::PromptIcon::Stop);
    return;
  }
  if (asking_) return;
  view_.EnableVerify(false);
  // A missing side takes the other's template, so the request always carries two prints.
  if (left_.empty()) left_ = right_;
  if (right_.empty()) right_ = left_;
  Record().request = "V||||" + id_ + "||||" + prefix_ + "L.jpg<>2<>3<>500||||" + prefix_ + "R.jpg<>2<>3<>500";
  StartExchange(false);
}

void CVerifyDlg::SendResult(const std::string& reply, bool printsCompared) {
  // The result box appears only for a reply of 6 or more characters, with no reply window and
  // [Server] VERSION_COMPATIBILITY exactly "4".
  if (reply.size() >= 6 && route_.window <= 0 && s_.scan.ini.Read("VERSION_COMPATIBILITY", "Server") == "4")
    plat::Prompt::Show(reply, "Verification Result");
  // The ID goes back only when prints were compared and the reply is neither "Verification
  // Failed!!!" nor "-1"; any reply to the check request gives "-1".
  result_ = !printsCompared || reply == "Verification Failed!!!" || reply == "-1" ? "-1" : id_;
  // A window route gets an empty code, any other route "V".
  Reply(WM_CLIENT_VERIFY, route_.window > 0 ? "" : "V", result_);
  s_.scan.state.runningCode.clear();
}

void CVerifyDlg::Reply(uint32_t message, const std::string& code, const std::string& text) {
  s_.scan.replies.Reply(route_, message, code, text, "VERIFY");
}

void CVerifyDlg::OnCancel() {
  // A cancel after the dialog ended sends nothing.
  if (end_.Ended()) return;
  s_.scan.state.runningCode.clear();
  SendResult("-1");
  Record().running = false;
  // An exchange still under way is abandoned, so its end is neither reported nor posted to this
  // closing dialog.
  if (asking_) s_.scan.server.Abandon(ServerKind::Verify);
  asking_ = false;
  Close(kCancelButton);
}

void CVerifyDlg::Close(int result) {
  capturesOpen_ = false;
  // The view is told only when End accepts the result.
  if (end_.End(result)) view_.Closed();
}

}  // namespace palvex
