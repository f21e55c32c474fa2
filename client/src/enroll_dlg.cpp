/*
 * Runs the enrolment dialog as a modal window whose WindowProc routes server results, timer ticks,
 * cancels and button commands to the On* handlers. For a registration or update, OnInitDialog
 * sends a "VI" check request through StartExchange, and OnServerResult passes the answer to
 * OnCheckResult, which picks the fingers and opens the capture boxes. Each OnCapture runs a
 * CScanDlg for one hand's template; OnOK then builds the main request, and OnMainResult turns the
 * server's reply into the requester's answer through Finish. Capture-only modes never ask the
 * server and hand the templates to the control's mapping. The dialogs share the ServerKind::Enroll
 * record and the request state's runningCode, cancelTarget and unattended fields, which DoModal
 * and Close reset.
 */
#include "enroll_dlg.h"

#include "client_log.h"
#include "client_messages.h"
#include "client_window.h"
#include "image_files.h"
#include "plat/prompt.h"
#include "plat/shared_access.h"
#include "serverlink/base64.h"

namespace palvex {
namespace {

// Timer id for the check exchange, kept apart from kProgressTimer; DoModal and OnServerResult kill
// both because either may be running.
constexpr uintptr_t kCheckTimer = 2;
constexpr uint32_t kCheckStepMs = 50;

// [GUI] DEFAULT_LEFTFINGER / DEFAULT_RIGHTFINGER: 1 to 5 name finger 0 to 4; anything else the middle finger.
int DefaultFinger(const std::string& value) {
  // Examples: "1" gives 0, "4" gives 3, while "6", "10" (two characters) and "" all give 2.
  return value.size() == 1 && value[0] >= '1' && value[0] <= '5' ? value[0] - '1' : 2;
}

// Singular or plural instruction. OpenCaptures uses it for everything but identification, and
// InitCaptureMode uses it for update captures.
const char* SelectText(bool single) {
  return single ? "Please select the finger you wish to scan.\nThen, click the box below to begin scanning your finger."
                : "Please select the fingers you wish to scan.\nThen, click the boxes below to begin scanning your "
                  "fingers.";
}

}  // namespace

// Short is set for modes 18, 20, 22, 24, 25 and 26; single for 19, 20, 23, 24 and 26. Mode 24 is
// both, mode 17 neither.
EnrollOptions CaptureModeOptions(int mode) {
  EnrollOptions o;
  o.shortCapture = mode == 18 || mode == 20 || mode == 22 || mode == 24 || mode == 25 || mode == 26;
  o.single = mode == 19 || mode == 20 || mode == 23 || mode == 24 || mode == 26;
  return o;
}

CEnrollDlg::CEnrollDlg(VerifyServices services, EnrollView& view, char action, std::string id, EnrollOptions options,
                       ReplyRoute route)
    : s_(std::move(services)), view_(view), searching_(view), letter_(action), id_(std::move(id)), options_(options), route_(route) {}

// DoModal zeroes hwnd_ after destroying the window, so this only destroys a window DoModal did not
// reach the end with.
CEnrollDlg::~CEnrollDlg() {
  if (hwnd_) plat::DestroyWindow(hwnd_);
}

// If the window cannot be created, the requester gets CLIENT_E_TRANSMISSION and -1 is returned
// without running. Otherwise end_.Run blocks until Close calls end_.End, and its value is
// returned.
int CEnrollDlg::DoModal() {
  hwnd_ = CreateClientWindow(this, "CEnrollDlg", "Fingerprint Enrollment");
  if (!hwnd_) {
    ClientLog::Line("the enrolment dialog could not be created");
    s_.scan.replies.Error(route_, CLIENT_E_TRANSMISSION);
    return -1;
  }
  // Makes this window the request state's cancel target; a WM_CLIENT_CANCEL arriving here runs
  // OnCancel.
  if (options_.unattended) s_.scan.state.cancelTarget = hwnd_;
  view_.Opened(hwnd_);
  OnInitDialog();
  const int result = end_.Run();
  plat::KillTimer(hwnd_, kProgressTimer);
  plat::KillTimer(hwnd_, kCheckTimer);
  plat::DestroyWindow(hwnd_);
  // Cleared only while it still names this window, so a target set by another dialog is kept.
  if (s_.scan.state.cancelTarget == hwnd_) s_.scan.state.cancelTarget = 0;
  hwnd_ = 0;
  s_.scan.state.runningCode.clear();
  if (options_.unattended) s_.scan.state.unattended = false;
  return result;
}

plat::LResult CEnrollDlg::WindowProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam) {
  switch (message) {
    case WM_SERVER_RESULT:
      OnServerResult();
      return 0;
    case plat::WM_TIMER:
      OnTimer();
      return 0;
    case plat::WM_CLOSE:
    case WM_CLIENT_CANCEL:
      OnCancel();
      return 0;
    case WM_COMMAND:
      // The command ids are all distinct, so at most one branch runs. In single mode the right box
      // is ignored.
      if (wParam == kEnrollLeftBox) OnCapture(true);
      if (wParam == kEnrollRightBox && !options_.single) OnCapture(false);
      if (wParam == kEnrollOk) OnOK();
      if (wParam == kEnrollCancel) OnCancel();
      // The ten picture ids, 1024 to 1033.
      if (wParam >= kFirstFingerPicture && wParam < kFirstFingerPicture + 10)
        OnSelectFinger(static_cast<uint32_t>(wParam));
      return 0;
    default:
      return plat::DefWindowProc(hwnd, message, wParam, lParam);
  }
}

void CEnrollDlg::OnInitDialog() {
  if (options_.unattended) {
    view_.Hide();
    plat::ShowWindow(hwnd_, false);
  }
  view_.EnableCapture(false);
  view_.EnableOk(false);
  if (options_.single) view_.SingleFingerLayout();
  ServerExchange& record = Record();
  // In capture-only mode this route is also checked, before InitCaptureMode runs.
  record.route = s_.scan.ini.Read("Request_Handler", "Harbeck");
  prefix_ = s_.scan.ini.Read("LOCATION_ID", "KEY");
  // An empty prefix becomes "1", so the image files are 1L.jpg and 1R.jpg.
  if (prefix_.empty()) prefix_ = "1";
  // The prefix names image files in the program's folder and goes into the requests.
  if (!IsImagePrefix(prefix_)) {
    ClientLog::Line("client.ini [KEY] LOCATION_ID is no plain file name");
    s_.scan.replies.Error(route_, CLIENT_E_BADREQUEST);
    Finish("-1");
    return;
  }
  // If the route does not name the server, or the ID is empty for anything but an identification,
  // the dialog cancels, which answers "-1".
  if (!NamesRouteToServer("enrolment", record.route) || (id_.empty() && letter_ != 'I')) {
    OnCancel();
    return;
  }
  // Capture-only requests return here, before runningCode takes the letter.
  if (CaptureOnly()) return InitCaptureMode();
  s_.scan.state.runningCode = std::string(1, letter_);
  if (letter_ == 'I') {
    option_ = 1;
    view_.SetTitle("Search: Identify Fingerprint");
    view_.SetOkText("Search");
  } else if (letter_ == 'U') {
    option_ = 2;
    view_.SetTitle("Update Fingerprint");
    view_.SetOkText("Update");
  } else if (letter_ == 'E' || letter_ == 'R') {
    option_ = 0;
    view_.SetOkText("Register");
  }
  // Any other letter names no option: the dialog captures, but OK asks for
  // an option and sends nothing.
  noMatchValue_ = s_.scan.ini.Read("ON_NO_FOUND_RETURN_VALUE", "App Interface");
  // 'R' gives option 0 and so operation 'E'. An unknown letter leaves option_ at -1 and gives
  // kNoOperation.
  operation_ = option_ == 1 ? 'I' : option_ == 2 ? 'U' : option_ == 0 ? 'E' : kNoOperation;
  left_.clear();
  right_.clear();
  // Identification skips the check exchange and opens the boxes at once.
  if (operation_ == 'I') {
    view_.SetStatus("Please click the boxes below to begin scanning your fingers.");
    OpenCaptures();
    return;
  }
  // With ID "42" the check request is "VI||||42". StartExchange(true) marks it as the check
  // through skipTemplates.
  Record().request = "VI||||" + id_;
  StartExchange(true);
}

// A capture-only request: a registration capture preselects the middle
// fingers (highlighted, and written for the control), an update capture takes
// them as its numbers only; a verify capture locks the selection and keeps the
// numbers it was made with (the thumb, 0).
void CEnrollDlg::InitCaptureMode() {
  // No server request is sent in capture-only mode; OK answers "5" itself.
  id_.assign(1, '5');
  s_.scan.state.runningCode = "CAPTURE";
  // Modes 17 to 20 act as registration ('E'). Modes 21 to 26 act as identification ('I'), so
  // OpenCaptures leaves the status alone and the text is set below.
  option_ = captureMode_ <= 20 ? 0 : 1;
  operation_ = option_ == 1 ? 'I' : 'E';
  left_.clear();
  right_.clear();
  if (UpdateCapture()) {
    view_.SetTitle("Update Fingerprint");
    view_.SetOkText("Update");
  } else if (VerifyCapture()) {
    view_.SetTitle("Verify Fingerprint");
    view_.SetOkText("Verify");
  } else {
    view_.SetOkText("Register");
  }
  // Registration captures highlight the middle fingers and write them for the control. Update
  // captures only set the numbers. Verify captures keep 0, the thumb.
  if (captureMode_ <= 20)
    SetFingers(2, 2);
  else if (UpdateCapture())
    leftFinger_ = rightFinger_ = 2;
  OpenCaptures();
  if (VerifyCapture())
    view_.SetStatus(options_.single ? "Click the box below to begin scanning your finger."
                                    : "Click the boxes below to begin scanning your fingers.");
  else if (UpdateCapture())
    view_.SetStatus(SelectText(options_.single));  // as a registration's capture
}

// The template of one hand into the control's template mapping, in Base64.
void CEnrollDlg::HandOver(bool left, const std::vector<uint8_t>& templateBytes) {
  serverlink::ControlDataBlock* data = s_.scan.data;
  // Without the control's mapping there is nothing to hand over.
  if (!data) return;
  serverlink::CBase64 coder;
  coder.Encode(templateBytes.data(), templateBytes.size());
  // A template under 500 bytes always fits.
  if (!serverlink::PutTemplateText(*data, left, {coder.EncodedMessage(), coder.EncodedLength()})) return;
  plat::shared::Write(left ? &data->leftFinger : &data->rightFinger, left ? leftFinger_ : rightFinger_);
}

// The record gets copies of both templates and the request. With check set, skipTemplates is true
// and the 50 ms check timer drives the bar.
void CEnrollDlg::StartExchange(bool check) {
  ServerExchange& record = Record();
  record.skipTemplates = check;
  record.left = left_;
  record.right = right_;
  progress_ = 0;
  view_.SetProgress(0);
  view_.ShowProgress(true);
  // A request longer than kMaxRequestText is refused with CLIENT_E_BADREQUEST and the dialog
  // finishes "-1" without sending anything.
  if (record.request.size() > kMaxRequestText) {
    s_.scan.replies.Error(route_, CLIENT_E_BADREQUEST);
    Finish("-1");
    return;
  }
  // An exchange that an earlier, cancelled dialog left running still has the record.
  if (!s_.scan.server.Start(ServerKind::Enroll, hwnd_, route_)) {
    ClientLog::Line("an earlier enrolment exchange is still under way; nothing sent");
    s_.scan.replies.Error(route_, CLIENT_E_BUSY);
    Finish("-1");
    return;
  }
  // Set only after Start succeeds, so OnCancel abandons only an exchange that is actually running.
  asking_ = true;
  plat::SetTimer(hwnd_, check ? kCheckTimer : kProgressTimer, check ? kCheckStepMs : kProgressStepMs);
}

// progress_ counts hundredths of a step. After 9600 the position is 96 and progress_ drops back to
// 100; the next tick gives 110, position 1. The bar wraps rather than filling.
void CEnrollDlg::OnTimer() {
  progress_ += 10;
  const int position = progress_ / 100;
  view_.SetProgress(position);
  if (position >= 96) progress_ = 100;
}

void CEnrollDlg::OpenCaptures() {
  capturesOpen_ = true;
  // An identification keeps the instruction OnInitDialog gave it.
  if (operation_ != 'I') view_.SetStatus(SelectText(options_.single));
  view_.EnableOk(true);
  view_.EnableCapture(true);
}

// Both hands' selection; a hand given -1 has no finger selected: none is
// highlighted and its number stays.
void CEnrollDlg::SetFingers(int left, int right) {
  // Both hands are selected before the single highlight call.
  Select(true, left);
  Select(false, right);
  view_.HighlightFingers(leftShown_, rightShown_);
}

// One hand's finger: highlighted, its number, and the number for the control.
void CEnrollDlg::Select(bool left, int finger) {
  (left ? leftShown_ : rightShown_) = finger;
  // A negative finger changes only the highlight; the number and the control's copy stay.
  if (finger < 0) return;
  (left ? leftFinger_ : rightFinger_) = finger;
  if (serverlink::ControlDataBlock* data = s_.scan.data)
    plat::shared::Write(left ? &data->leftFinger : &data->rightFinger, finger);
}

void CEnrollDlg::OnSelectFinger(uint32_t picture) {
  if (end_.Ended()) return;
  if (VerifyCapture()) {
    view_.Beep();  // the selection is locked
    return;
  }
  // An identification disables the pictures: it takes whichever fingers are scanned.
  if (operation_ == 'I' && !CaptureOnly()) return;
  // 1024 gives index 0: left hand, finger 4 (little). 1028 gives finger 0 (thumb). 1031 gives
  // index 7: right hand, finger 2.
  const int index = static_cast<int>(picture - kFirstFingerPicture);  // 0..9
  const bool left = index < 5;
  const int finger = 4 - index % 5;
  Select(left, finger);  // the other hand stays as it is
  view_.HighlightFingers(leftShown_, rightShown_);
}

void CEnrollDlg::OnServerResult() {
  ServerExchange& record = Record();
  record.running = false;
  asking_ = false;
  // Either timer may be running, depending on which exchange this answers.
  plat::KillTimer(hwnd_, kProgressTimer);
  plat::KillTimer(hwnd_, kCheckTimer);
  const bool check = record.skipTemplates;
  // The check's bar goes; the main request's is reset.
  if (check)
    view_.ShowProgress(false);
  else
    view_.SetProgress(0);
  // The searching dialog is closed even when the dialog has already ended, so DoModal in OnOK
  // returns.
  searching_.Close();
  if (end_.Ended()) return;  // cancelled while the server was asked: answered already
  // exchange(0) reads the error and clears it, so the next exchange starts without it.
  const bool failed = record.error.exchange(0) != 0;
  // Copied, because the record is reused by the exchange that may follow.
  const std::string reply = record.reply;
  if (check) {
    record.skipTemplates = false;
    OnCheckResult(reply, failed);
  } else {
    OnMainResult(reply, failed);
  }
}

void CEnrollDlg::OnCheckResult(const std::string& reply, bool failed) {
  // Without an operation the answer decides nothing.
  if (operation_ == kNoOperation) return OpenCaptures();
  const auto& boxesOff = s_.scan.state.messagesOff;
  // An existing record (any answer but "-1", no failure) with REGISTER_OVERWRITE set to YES turns
  // the registration into an update.
  if (operation_ == 'E' && reply != "-1" && !failed && s_.scan.ini.Read("REGISTER_OVERWRITE", "Server") == "YES") {
    operation_ = 'U';
    option_ = 2;
  }
  if (operation_ == 'U') {
    if (failed) return Finish("-1");
    if (reply == "-1") {
      ShowBox(boxesOff, "Can't update a non-existant record");
      s_.scan.replies.Error(route_, CLIENT_E_UPDATEMISSING);
      return Finish("-1");
    }
    // The stored fingers, "0" to "4"; any other character selects none on its hand.
    SetFingers(reply.size() > 0 ? FingerOf(reply[0]) : -1, reply.size() > 1 ? FingerOf(reply[1]) : -1);
  } else if (failed) {
    return Finish("-1");
  } else if (reply == "-1") {
    // No record yet: the [GUI] defaults, so "3" and "4" select fingers 2 and 3.
    SetFingers(DefaultFinger(s_.scan.ini.Read("DEFAULT_LEFTFINGER", "GUI")),
               DefaultFinger(s_.scan.ini.Read("DEFAULT_RIGHTFINGER", "GUI")));
  } else {
    // The ID is taken (or the server could not say).
    if (!options_.unattended) {
      const FailureAnswer* failure = FindFailureAnswer(reply);
      if (failure && failure->error == CLIENT_E_SERVERTIMEOUT) {
        ShowBox(boxesOff, failure->box);
        s_.scan.replies.Error(route_, failure->error);
      } else {
        ShowBox(boxesOff, "Duplicate record exist for this person");
        s_.scan.replies.Error(route_, CLIENT_E_DUPLICATE);
      }
    }
    return Finish("-1");
  }
  OpenCaptures();
}

void CEnrollDlg::OnMainResult(const std::string& reply, bool failed) {
  view_.EnableOk(true);
  if (failed) {
    // The thread has told the requester; the person may try again or cancel.
    view_.SetProgressText("Error Occurred.");
    return;
  }
  const auto& boxesOff = s_.scan.state.messagesOff;
  // The old-style boxes appear only when there is no reply window and VERSION_COMPATIBILITY is
  // "4".
  const bool noReplyWindow = route_.window <= 0;
  const bool compatibleBoxes = noReplyWindow && s_.scan.ini.Read("VERSION_COMPATIBILITY", "Server") == "4";
  if (reply == "-411" || reply == "-0") {
    const FailureAnswer* failure = FindFailureAnswer(reply);
    ShowBox(boxesOff, failure->box);
    s_.scan.replies.Error(route_, failure->error);
    if (reply == "-411") view_.SetProgressText("Server did not respond.");
    return Finish("-1");
  }
  if (reply == "-1") {
    // A "-1" ends a registration or update with "-1". For an identification it means no match and
    // answers the configured ON_NO_FOUND_RETURN_VALUE.
    if (operation_ != 'I') return Finish("-1");
    if (route_.window == kNoReplyWindow) plat::Prompt::Show("No match found", "Result");
    view_.SetProgressText("No Match found.");
    return Finish(noMatchValue_);
  }
  if (operation_ == 'I') {
    view_.SetProgressText("Done.");
    // For an identification, any other reply is passed on unchanged as the match.
    return Finish(reply);
  }
  if (reply == "-100") {
    ShowBox(boxesOff, ErrorText(CLIENT_E_IDEXISTS));
    s_.scan.replies.Error(route_, CLIENT_E_IDEXISTS);
    return Finish("-1");
  }
  if (reply == "-1000") {
    if (compatibleBoxes)
      plat::Prompt::Show(ErrorText(CLIENT_E_FINGEREXISTS), "Duplicate Fingerprint Found");
    s_.scan.replies.Error(route_, CLIENT_E_FINGEREXISTS);
    return Finish("-1");
  }
  if (reply == "SUCCESS") {
    if (compatibleBoxes) plat::Prompt::Show(operation_ == 'U' ? "Update Completed." : "Registration Completed.", "");
    return Finish("0");
  }
  // Replies not recognised above reach the requester unchanged.
  Finish(reply);
}

void CEnrollDlg::OnCapture(bool left) {
  // capturing_ stops a second capture from starting while the scan dialog runs.
  if (!capturesOpen_ || capturing_ || end_.Ended()) return;
  capturing_ = true;
  auto scanView = s_.scanView ? s_.scanView() : std::make_unique<RecordingScanView>();
  CScanDlg scan(s_.scan, *scanView, route_);
  scan.SetMode(SCAN_ENROL);
  scan.SetSingleCapture(options_.shortCapture);
  if (options_.unattended) {
    scan.SetPosition(kHiddenPosition);
    scan.SetScanFlag(true);
  }
  int width = 0, height = 0, resolution = 0;
  std::vector<uint8_t> captured;
  bool ok = scan.RunTemplateCapture(&width, &height, &resolution, captured) == 1;
  capturing_ = false;
  // A cancel may have arrived during the scan; that has already answered the requester.
  if (end_.Ended()) return;
  // An empty template, or one of kMaxCaptureTemplate bytes or more, is refused and the hand must
  // be scanned again.
  if (ok && (captured.empty() || captured.size() >= static_cast<size_t>(kMaxCaptureTemplate))) {
    ShowBoxAlways("Data format error encountered. Rescan the finger.", "Error");
    ok = false;
  }
  const bool otherCaptured = left ? !right_.empty() : !left_.empty();
  if (!ok) {
    if (options_.unattended) return OnCancel();
    view_.SetStatus(CaptureFailedText(options_.single, left, otherCaptured));
    return;
  }
  view_.ShowCapture(left, scan.CapturedImageCopy());
  KeepCaptureImage(ImageFolder(s_.scan.imageFolder), prefix_, left ? "L" : "R", scan.CapturedImageCopy());
  (left ? left_ : right_) = captured;
  if (options_.single) {
    // In single mode the one template and finger stand for both hands.
    right_ = left_;
    rightFinger_ = leftFinger_;
  }
  if (CaptureOnly()) {
    HandOver(left, captured);
    if (options_.single) HandOver(false, captured);
  }
  // The button the request opened the dialog with: a registration that the
  // check turned into an update keeps its Register button.
  const bool update = letter_ == 'U' || UpdateCapture();
  const bool identify = letter_ == 'I' && !CaptureOnly();
  const char* button = update ? "Update" : VerifyCapture() ? "Verify" : identify ? "Search" : "Register";
  const char* completes = update            ? "update process"
                          : VerifyCapture() ? "verification"
                          : identify        ? "identification"
                                            : "registration";
  view_.SetStatus(CaptureDoneText(options_.single, left, otherCaptured, button, completes));
  if (options_.unattended) {
    if (s_.scan.state.cancelSeen) return OnCancel();
    // Unattended runs press OK themselves, unless a cancel has been seen.
    plat::PostMessage(hwnd_, WM_COMMAND, kEnrollOk, 0);
  }
}

void CEnrollDlg::OnOK() {
  if (end_.Ended() || !capturesOpen_) return;
  // In single mode only the left template is required.
  const bool missingLeft = left_.empty(), missingRight = right_.empty() && !options_.single;
  if (missingLeft || missingRight) {
    plat::Prompt::Show(options_.single ? "Fingerprint image not found"
                       : missingLeft   ? "Left fingerprint image not found"
                                       : "Right fingerprint image not found",
                       "Fingerprint Image", plat::PromptButtons::Ok, plat::PromptIcon::Stop);
    return;
  }
  if (CaptureOnly()) {
    // The templates are in the control's mapping already; the control only passes "5" on.
    s_.scan.replies.Reply(route_, WM_CLIENT_CAPTURE, "CAPTURE", "5");
    Close(kEnrollOk);
    return;
  }
  if (option_ < 0 || option_ > 2) {
    plat::Prompt::Show("Please select an option", "Option not found");
    view_.AwaitsCancel();
    return;
  }
  // Stops a second click from sending while an exchange runs.
  if (asking_) return;
  if (options_.single) rightFinger_ = leftFinger_;
  std::string request;
  if (option_ == 1) {
    request = "I||||" + prefix_ + "L.jpg<>2<>3<>500||||" + prefix_ + "R.jpg<>2<>3<>500";
  } else {
    // Operation 'E', ID "42", prefix "1" and fingers 2 and 3 give
    // "E||||42||||1L.jpg<>2||||1R.jpg<>3". An overwrite turned into an update sends 'U' instead.
    request = std::string(1, operation_) + "||||" + id_ + "||||" + prefix_ + "L.jpg<>" + std::to_string(leftFinger_) +
              "||||" + prefix_ + "R.jpg<>" + std::to_string(rightFinger_);
  }
  view_.SetProgressText("Praparing data...");
  view_.EnableOk(false);
  Record().request = request;
  view_.SetProgressText("Processing ...");
  StartExchange(false);
  // The answer closes it (or the dialog's end, a cancel meanwhile).
  if (!options_.unattended && !end_.Ended()) searching_.DoModal();
}

void CEnrollDlg::SendResult(const std::string& result) {
  result_ = result;
  const bool identify = operation_ == 'I';
  // Identifications answer with WM_CLIENT_IDENTIFY; everything else, kNoOperation included, uses
  // WM_CLIENT_REGISTER. The "I"/"R" text is sent only when there is no reply window.
  const std::string_view keys = operation_ == 'E' ? "ENROLL" : operation_ == 'U' ? "UPDATE" : kPlainKeys;
  s_.scan.replies.Reply(route_, identify ? WM_CLIENT_IDENTIFY : WM_CLIENT_REGISTER,
                        route_.window > 0 ? "" : (identify ? "I" : "R"), result, keys);
}

void CEnrollDlg::Finish(const std::string& result) {
  SendResult(result);
  // Success results also close with kEnrollCancel; only the capture-only OK uses kEnrollOk.
  Close(kEnrollCancel);
}

void CEnrollDlg::OnCancel() {
  // After the end nothing more is done, so the requester gets a single answer.
  if (end_.Ended()) return;
  Record().running = false;
  if (asking_) s_.scan.server.Abandon(ServerKind::Enroll);
  asking_ = false;
  Finish("-1");
}

void CEnrollDlg::Close(int result) {
  searching_.Close();
  capturesOpen_ = false;
  s_.scan.state.runningCode.clear();
  // view_.Closed runs only when end_.End returns true.
  if (end_.End(result)) view_.Closed();
}

}  // namespace palvex
