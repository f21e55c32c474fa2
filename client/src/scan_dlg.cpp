/*
 * Runs one fingerprint capture as a modal window over the first scanner family that opens: the
 * sensor control, the scanner manager or the SecuGen devices. RunTemplateCapture initialises the
 * manager, opens the window and runs the loop. OnInitDialog sets the mode's action, title, running
 * code and placement. Each image passes through OnImage, where the processor judges it, and then
 * into the enrolment steps or the single-capture step, which may start an identification or
 * verification exchange. OnServerResult turns the server's answer into replies and, in most modes,
 * closes the dialog. Busy marks a capture whose answer is still out, and images arriving meanwhile
 * are dropped.
 */
#include "scan_dlg.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "client_log.h"
#include "client_messages.h"
#include "client_window.h"
#include "plat/paths.h"
#include "serverlink/base64.h"

namespace palvex {
namespace {

constexpr uintptr_t kAnimationTimer = 10;
constexpr int kExtractionResolution = 500;
constexpr uint32_t kAfterCaptureMs = 700;
constexpr uint32_t kAfterNoMatchMs = 500;
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;

constexpr uint32_t WM_KEYDOWN = 0x0100;

// What each mode sets when the dialog opens: the exchange's action code ("V"
// verifies, anything else identifies), the title and the running request code.
struct ModeSetup {
  ScanMode mode;
  const char* action;
  const char* title;
  const char* runningCode;
};
// SCAN_SINGLE and SCAN_ENROL have no entry. They keep whatever action and running code were there,
// and their dialog never clears the running code.
constexpr ModeSetup kModeSetups[] = {
    {SCAN_ACTIVE_IDENTIFY, "I", "", "IS"},
    {SCAN_QUICK_IDENTIFY, "IQ", "Identify Fingerprint", "IQ"},
    {SCAN_CAPTURE_DATA, "CAPTURE", "Capture Fingerprint Data", "CAPTURE"},
    {SCAN_QUICK_VERIFY, "V", "Verify Fingerprint", "VS"},
    {SCAN_VERIFY_DATA, "", "", "VFD"},
};

}  // namespace

// WindowProc drops the message when this returns true, before any handler or DefWindowProc sees
// it. Some codes match on wParam for any message and others only on key-down; the last group
// applies only when hiddenCapture is set.
bool SwallowsMessage(uint32_t message, plat::WParam wParam, bool hiddenCapture) {
  if (wParam == 13) return true;
  if (message == WM_KEYDOWN && (wParam == 79 || wParam == 111)) return true;
  if (!hiddenCapture) return false;
  if (wParam == 27 || wParam == 32) return true;
  return message == WM_KEYDOWN && (wParam == 67 || wParam == 100);
}

CScanDlg::CScanDlg(ScanServices services, ScanView& view, ReplyRoute route)
    : s_(services), view_(view), route_(route) {}

CScanDlg::~CScanDlg() {
  // The sensor is stopped even when the window is already gone.
  senctl_.Stop();
  if (hwnd_) plat::DestroyWindow(hwnd_);
}

bool CScanDlg::Busy() const { return busy_; }

void CScanDlg::SetBusy(bool busy) {
  busy_ = busy;
  if (!busy) s_.server.Record(ServerKind::Scan).running = false;
}

int CScanDlg::RunCapture(int* width, int* height, int* resolution) {
  std::vector<uint8_t> unused;
  return RunTemplateCapture(width, height, resolution, unused);
}

int CScanDlg::RunTemplateCapture(int* width, int* height, int* resolution, std::vector<uint8_t>& templateBytes) {
  templateBytes.clear();
  // The scanner manager stays initialised while the dialog runs. One that
  // cannot be initialised is said and left out; the other families still serve.
  hubReady_ = false;
  // hubReady_ tells OpenScanHub and the finalisation below whether the manager was initialised.
  if (ScanHubPresent()) {
    hubReady_ = ScanHubInitialize() >= 0;
    if (!hubReady_) {
      // A manager that cannot be initialised: no dialog, no answer.
      ShowBox(s_.state.messagesOff, ScanHubErrorText(), "Error", plat::PromptIcon::Stop);
      return 0;
    }
  }
  hwnd_ = CreateClientWindow(this, "CScanDlg", "Scan Fingerprint");
  if (!hwnd_) {
    ClientLog::Line("the scan dialog could not be created");
    s_.replies.Error(route_, CLIENT_E_TRANSMISSION);
    if (hubReady_) ScanHubFinalize();
    return 0;
  }
  // end_ is reset before OnInitDialog, which can itself close the dialog when no scanner opens.
  end_.Reset();
  view_.Opened(hwnd_);
  OnInitDialog();
  end_.Run();
  // An exchange still under way has no dialog to answer any more.
  if (asking_) s_.server.Abandon(ServerKind::Scan);
  asking_ = false;
  OnDestroy();
  plat::DestroyWindow(hwnd_);
  hwnd_ = 0;
  if (hubReady_) ScanHubFinalize();
  hubReady_ = false;
  // An enrolment that ended before its template was made delivered nothing.
  if (!captured_ || (mode_ == SCAN_ENROL && enrolResult_.empty())) return 0;
  if (width) *width = image_.width;
  if (height) *height = image_.height;
  if (resolution) *resolution = image_.resolution;
  // The scanner's reported resolution is written back to the ini file only when it differs from
  // the stored one.
  if (s_.ini.ReadResolution() != image_.resolution) const_cast<CIniFile&>(s_.ini).WriteResolution(image_.resolution);
  if (mode_ == SCAN_ENROL) templateBytes = enrolResult_;
  return 1;
}

plat::LResult CScanDlg::WindowProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam) {
  // The hidden-capture key filter applies to scan-flag requests and to a dialog placed at
  // kHiddenPosition.
  if (SwallowsMessage(message, wParam, scanFlag_ || position_ == kHiddenPosition)) return 0;
  switch (message) {
    case WM_SCANNER_IMAGE:
      OnSensorImage();
      return 0;
    case WM_SCANNER_EVENT:
      OnSensorEvent(wParam, lParam);
      return 0;
    case WM_SECUGEN_EVENT:
      OnSecuGenEvent(wParam, lParam);
      return 1;
    case WM_SERVER_RESULT:
      OnServerResult();
      return 0;
    case WM_CLIENT_STOPSCAN:
      OnStopScan();
      return 0;
    case WM_CLIENT_PLACESCAN:
      OnPlace(static_cast<int>(wParam));
      return 0;
    case plat::WM_TIMER:
      OnTimer(static_cast<uintptr_t>(wParam));
      return 0;
    case plat::WM_CLOSE:
      OnClose();
      return 0;
    case WM_COMMAND:
      if (wParam == kIdOk) OnOK();
      if (wParam == kIdCancel) OnCancel();
      return 0;
    default:
      break;
  }
  return plat::DefWindowProc(hwnd, message, wParam, lParam);
}

void CScanDlg::OnInitDialog() {
  initialised_ = false;
  SetBusy(false);
  enrolment_ = EnrolmentCaptures(singleCapture_);
  enrolResult_.clear();
  captured_ = false;
  stopPending_ = false;
  ResetProgress();
  view_.SetTitle("Scan Fingerprint");
  view_.EnableOk(false);
  // Identification and capture for the control run on their own: no Cancel,
  // except for a quick identification.
  const bool ownRun = mode_ == SCAN_ACTIVE_IDENTIFY || mode_ == SCAN_CAPTURE_DATA;
  view_.EnableCancel(!ownRun);
  view_.ShowCancel(!ownRun);
  // The enrolment's captures are rated on the quality bar from the start.
  if (mode_ == SCAN_ENROL) view_.ShowQuality(true);

  ownsRunningCode_ = false;
  for (const ModeSetup& m : kModeSetups) {
    if (m.mode != mode_) continue;
    action_ = m.action;
    // An empty title keeps "Scan Fingerprint". A matching mode sets the shared running code and
    // marks it as this dialog's to clear.
    if (*m.title) view_.SetTitle(m.title);
    s_.state.runningCode = m.runningCode;
    ownsRunningCode_ = true;
  }
  // Corners only where the dialog runs on its own (identification and
  // capture); hidden in every mode.
  const bool corners = mode_ == SCAN_ACTIVE_IDENTIFY || mode_ == SCAN_QUICK_IDENTIFY || mode_ == SCAN_CAPTURE_DATA;
  // Example: position 3 is kept for a quick identification but becomes 0 for an enrolment.
  // kHiddenPosition is kept in any mode, and anything outside 1 to 4 becomes 0.
  int placed = position_ == kHiddenPosition || (corners && position_ >= 1 && position_ <= 4) ? position_ : 0;
  if (s_.state.serviceMode) placed = kHiddenPosition;  // service mode runs out of sight
  view_.Place(placed);
  if (placed == kHiddenPosition) {
    plat::ShowWindow(hwnd_, false);
    view_.Hide();
  }

  ServerExchange& record = s_.server.Record(ServerKind::Scan);
  record.route = s_.ini.Read("Request_Handler", "Harbeck");
  location_ = s_.ini.Read("LOCATION_ID", "KEY");
  if (location_.empty()) location_ = "1";
  record.location = location_;
  // An empty value means a no-match sends no result at all (see OnServerResult).
  noMatchValue_ = s_.ini.Read("ON_NO_FOUND_RETURN_VALUE", "App Interface");
  // Typed results take the quick verification's keys only for exactly "SK".
  verifyKeys_ = mode_ == SCAN_QUICK_VERIFY && s_.ini.Read("InterfaceMechanism", "App Interface") == "SK";

  OpenScanner();
  // OpenScanner may already have closed the dialog, with no scanner or a manager that would not
  // start. The rest of the set-up is then skipped and initialised_ stays false.
  if (end_.Ended()) return;
  if (scanFlag_ || position_ == kHiddenPosition) SendScanStatus("READY");
  s_.state.captureWindow = hwnd_;
  if (family_ == FAMILY_SENCTL) {
    senctl_.Start(hwnd_, mode_ == SCAN_ACTIVE_IDENTIFY);
    view_.ShowAnimation(true);
  }
  initialised_ = true;
}

void CScanDlg::OpenScanner() {
  // Families are tried in a fixed order: the sensor control, then the manager, then the SecuGen
  // devices. NoScanner runs only when none of them claims the dialog.
  if (SenctlScanner::Connected()) {
    family_ = FAMILY_SENCTL;
    senctl_.Open();
    view_.SetStatus(kPlaceFingerText);
    return;
  }
  family_ = FAMILY_NONE;
  if (OpenScanHub() || OpenSecuGen()) return;
  NoScanner();
}

// Every scanner of the manager, up to eight, captures for the dialog; the
// dialog fails only when none of them starts.
bool CScanDlg::OpenScanHub() {
  if (!hubReady_) return false;
  const int count = ScanHubScanners::Count();
  if (count < 1) return false;
  family_ = FAMILY_SCANHUB;
  // A start that returns 0 cancels the dialog yet returns true, so the SecuGen devices are not
  // tried and NoScanner does not run.
  if (scanhub_.Start(hwnd_, count) == 0) {
    view_.SetStatus("Could not start capture: " + ScanHubErrorText());
    OnCancel();
    return true;
  }
  view_.SetStatus(kPlaceFingerText);
  if (!captured_) view_.EnableOk(false);
  return true;
}

// The SecuGen devices, up to four. A library or device that fails is said,
// and the dialog stays open without a scanner until it is closed.
bool CScanDlg::OpenSecuGen() {
  std::string fault;
  const int count = secugen_.Open(hwnd_, fault);
  // A fault returns true with no family set, so NoScanner sends no error to the requester.
  if (!fault.empty()) {
    ShowBox(s_.state.messagesOff, fault);
    return true;
  }
  if (count < 1) return false;
  family_ = FAMILY_SECUGEN;
  view_.SetStatus(kPlaceFingerText);
  return true;
}

void CScanDlg::NoScanner() {
  family_ = FAMILY_NONE;
  ShowBox(s_.state.messagesOff, kConnectScannerText);
  // OnCancel then sends the mode's "-1" as well, so a quick verification gets both the error and a
  // "-1" result.
  s_.replies.Error(route_, CLIENT_E_NOSCANNER);
  OnCancel();
}

void CScanDlg::RestartCapture() {
  if (family_ != FAMILY_SENCTL) return;
  // A failed restart is only logged; the animation timer is set either way.
  if (!senctl_.Start(hwnd_, mode_ == SCAN_ACTIVE_IDENTIFY)) ClientLog::Line("the sensor capture could not be started again");
  plat::SetTimer(hwnd_, kAnimationTimer, kAfterCaptureMs);
}

void CScanDlg::OnSensorImage() {
  CapturedImage image;
  // Images for any family other than the manager are taken from the sensor control.
  const bool taken = family_ == FAMILY_SCANHUB ? scanhub_.TakeImage(image) : senctl_.TakeImage(image);
  if (taken) OnImage(image);
}

void CScanDlg::OnSensorEvent(plat::WParam progress, plat::LParam kind) {
  // The event kind comes in lParam and the swipe progress in wParam.
  if (kind == kScannerProgress) view_.SetSwipeProgress(static_cast<int>(progress));
  if (kind == kScannerReadyToSwipe) view_.SetStatus("Ready to swipe.\nPlease Press and swipe");
  if (kind == kScannerPlaceFinger) view_.SetStatus("Place your finger on the scanner.");
}

void CScanDlg::OnSecuGenEvent(plat::WParam wParam, plat::LParam lParam) {
  if (family_ != FAMILY_SECUGEN) return;
  CapturedImage image;
  bool threw = false;
  // An exception inside the capture is reported in a box, but the image it returned is still used.
  if (!secugen_.Capture(wParam, lParam, image, &threw)) return;
  if (threw) ShowBox(s_.state.messagesOff, "crash......");
  OnImage(image);
}

void CScanDlg::OnImage(const CapturedImage& image) {
  if (end_.Ended()) return;
  view_.SetStatus("");
  if (family_ == FAMILY_SENCTL) view_.ShowAnimation(false);
  // Nothing to show, or more than the control's image mapping holds: the capture is ignored.
  if (Busy() || !CaptureFits(image.width, image.height, image.pixels.data()) ||
      image.pixels.size() < static_cast<size_t>(image.width) * image.height) {
    if (!Busy()) ClientLog::Line("a capture without a usable image was ignored");
    return;
  }
  image_ = image;
  if (s_.image) PublishImage(*s_.image, image.width, image.height, image.pixels.data());
  view_.ShowPreview(image_);
  captured_ = true;
  if (mode_ != SCAN_ACTIVE_IDENTIFY && mode_ != SCAN_ENROL && mode_ != SCAN_QUICK_IDENTIFY) view_.EnableOk(true);

  // Example: an enrolment holding 2 captures goes on to its next step. SCAN_SINGLE, or an
  // enrolment already holding 3, posts OK at once without a judgement.
  const bool enrolling = mode_ == SCAN_ENROL && enrolment_.Count() < 3;
  if (!enrolling && (mode_ == SCAN_SINGLE || mode_ == SCAN_ENROL)) {
    ClickOk();
    return;
  }
  // Templates are extracted at 500 dpi whatever the scanner reports: the
  // engine's profiles and the server's templates are made for it.
  const CaptureVerdict verdict =
      s_.processor.Judge(image.width, image.height, image.pixels.data(), kExtractionResolution);
  if (verdict.fault != CaptureFault::None)
    ClientLog::Line("capture refused: " + std::string(FaultName(verdict.fault)) + " (engine " +
                    std::to_string(verdict.engineResult) + ", " + std::to_string(verdict.templateBytes.size()) +
                    " bytes)");
  // The scanner ID, cut to its first 11 characters, is the code of results and statuses sent to a
  // window.
  scannerId_ = image.scannerId.substr(0, 11);
  if (enrolling)
    EnrolmentStep(verdict);
  else
    SingleCaptureStep(verdict);
}

void CScanDlg::EnrolmentStep(const CaptureVerdict& verdict) {
  view_.ShowProgress(true);
  // The quality bar shows twice the minutiae count, so 30 minutiae fill it to 60.
  view_.SetQuality(2 * verdict.minutiae);
  const EnrolmentCaptures::Step step = enrolment_.Add(s_.processor, verdict);
  switch (step) {
    case EnrolmentCaptures::Step::Rejected:
      view_.SetStatus(kPoorEnrolText);
      view_.BringForward();
      // Each rejection adds 5 to the bar.
      progress_ += 5;
      view_.SetProgress(progress_);
      view_.Beep();
      if (scanFlag_) SendScanStatus("BADSCAN");
      RestartCapture();
      return;
    case EnrolmentCaptures::Step::NeedMore:
      GoodEnrolmentCapture(verdict);
      if (!singleCapture_) RestartCapture();
      return;
    case EnrolmentCaptures::Step::Inconsistent:
      if (scanFlag_) SendScanStatus("0");
      // One beep for the three captures, two more for their failure.
      view_.Beep();
      view_.SetStatus(kInconsistentText);
      // The bar falls back to 5. A scan-flag requester first gets "0" for the capture, then "-1".
      progress_ = 5;
      view_.SetProgress(progress_);
      view_.Beep();
      view_.Beep();
      if (scanFlag_) SendScanStatus("-1");
      RestartCapture();
      return;
    case EnrolmentCaptures::Step::Done:
      // One good capture is enough: it is told as the first of three.
      if (singleCapture_) {
        GoodEnrolmentCapture(verdict);
      } else {
        if (scanFlag_) SendScanStatus("0");
        // With three captures the bar jumps to 100, whatever it showed before.
        view_.SetProgress(100);
      }
      // The enrolment has its captures: no more images from the manager.
      ScanHubRemoveMonitor();
      if (!singleCapture_) view_.Beep();
      enrolResult_ = enrolment_.Result();
      ClickOk();
      return;
  }
}

// A good capture of fewer than three: its progress, its quality and what to do next.
void CScanDlg::GoodEnrolmentCapture(const CaptureVerdict& verdict) {
  // Each good capture adds 25, so two of them leave the bar at 50 before the last one sets 100.
  progress_ += 25;
  view_.SetProgress(progress_);
  const std::string quality = std::string("Scanned print quality: ") + std::string(QualityName(verdict.quality)) + "\n";
  view_.SetStatus(quality + (enrolment_.Count() == 1 ? "Please lift your finger and place it on the scanner a second time."
                                                     : "Please lift your finger and place it on the scanner again."));
  if (scanFlag_) SendScanStatus("0");
}

void CScanDlg::SingleCaptureStep(const CaptureVerdict& verdict) {
  // Busy lasts from here until the mode's answer, and OnImage drops every image in between.
  SetBusy(true);
  if (!verdict.Good()) {
    view_.SetStatus(kPoorSingleText);
    view_.Beep();
    if (mode_ == SCAN_CAPTURE_DATA) {
      s_.replies.Reply(route_, WM_CLIENT_CAPTURE, "CAPTURE", "BADSCAN");
    } else if (mode_ == SCAN_VERIFY_DATA) {
      s_.replies.Reply(route_, WM_CLIENT_VERIFY, "V", "BADSCAN");
    } else {
      SendScanStatus("BADSCAN");
      SendScanResult("BADSCAN");
    }
    SetBusy(false);
    if (family_ == FAMILY_SENCTL) {
      plat::SetTimer(hwnd_, kAnimationTimer, kAfterCaptureMs);
      // An active identification's sensor is not restarted here; only its animation timer is set.
      if (mode_ != SCAN_ACTIVE_IDENTIFY) RestartCapture();
    }
    return;
  }
  SendScanStatus("0");
  ServerExchange& record = s_.server.Record(ServerKind::Scan);
  // The judged template is kept in the record's left slot for the exchange that follows.
  record.left = verdict.templateBytes;
  switch (mode_) {
    case SCAN_ACTIVE_IDENTIFY:
    case SCAN_QUICK_IDENTIFY:
      StartIdentification();
      return;
    case SCAN_CAPTURE_DATA: {
      serverlink::CBase64 coder;
      coder.Encode(verdict.templateBytes.data(), verdict.templateBytes.size());
      // The template is stored Base64-encoded in the data area when the services carry one; the
      // reply says "0" either way.
      if (s_.data) serverlink::PutTemplateText(*s_.data, true, {coder.EncodedMessage(), coder.EncodedLength()});
      s_.replies.Reply(route_, WM_CLIENT_CAPTURE, "CAPTURE", "0");
      ClickOk();
      return;
    }
    case SCAN_VERIFY_DATA: {
      std::vector<uint8_t> stored;
      if (s_.data) {
        // The control writes at most the area's 1024 characters: a size outside that is cut to the area.
        const std::string text = serverlink::TemplateText(*s_.data, true);
        serverlink::CBase64 coder;
        coder.Decode(text.data(), text.size());
        stored.assign(coder.DecodedMessage(), coder.DecodedMessage() + coder.DecodedLength());
      }
      // Without a data area the stored template is empty. Any negative Verify result answers "-1".
      const int rc = s_.processor.Verify(verdict.templateBytes, stored);
      s_.replies.Reply(route_, WM_CLIENT_VERIFY, "V", rc >= 0 ? "0" : "-1");
      ClickOk();
      return;
    }
    case SCAN_QUICK_VERIFY:
      ResetProgress();
      plat::SetTimer(hwnd_, kProgressTimer, kProgressStepMs);
      view_.ShowProgress(true);
      // OnOK builds and starts the verification request itself.
      ClickOk();
      return;
    case SCAN_SINGLE:
    // OnImage handles these two modes before this step, so nothing is left to do here.
    case SCAN_ENROL:
      return;
  }
}

void CScanDlg::StartIdentification() {
  ResetProgress();
  plat::SetTimer(hwnd_, kProgressTimer, kProgressStepMs);
  view_.ShowProgress(true);
  ServerExchange& record = s_.server.Record(ServerKind::Scan);
  record.scanAction = action_;
  record.request.clear();
  // A refused start drops the capture without an answer. Busy is released so that the next image
  // is judged.
  if (!s_.server.Start(ServerKind::Scan, hwnd_, route_)) {
    ClientLog::Line("an earlier identification exchange is still under way; the capture is dropped");
    SetBusy(false);
    return;
  }
  // asking_ makes RunTemplateCapture abandon the exchange if the dialog closes before its answer
  // arrives.
  asking_ = true;
}

// OK is posted, so OnOK runs after the current handler has returned.
void CScanDlg::ClickOk() { plat::PostMessage(hwnd_, WM_COMMAND, kIdOk, 0); }

void CScanDlg::OnOK() {
  if (end_.Ended()) return;
  if (!captured_) {
    ShowBox(s_.state.messagesOff, "No fingerprint captured", "Scanner", plat::PromptIcon::Stop);
    return;
  }
  // The capture is over once OK is pressed, also while a verification is asked.
  scanhub_.Stop();
  if (mode_ == SCAN_QUICK_VERIFY) {
    // A second OK while the verification is being asked does nothing.
    if (asking_) return;
    const std::string r = s_.ini.Read("REGISTRATION_ID", "KEY");
    ServerExchange& record = s_.server.Record(ServerKind::Scan);
    // Example: verify ID "A1" and registration ID "77" give
    // "V||||A1||||77L.jpg<>2<>3<>500||||77R.jpg<>2<>3<>500".
    record.request = "V||||" + verifyId_ + "||||" + r + "L.jpg<>2<>3<>500||||" + r + "R.jpg<>2<>3<>500";
    record.scanAction = "V";
    const bool fits = record.request.size() <= kMaxRequestText;
    if (!fits || !s_.server.Start(ServerKind::Scan, hwnd_, route_)) {
      // Too long an ID, or an exchange that an earlier, closed dialog left running.
      s_.replies.Error(route_, fits ? CLIENT_E_BUSY : CLIENT_E_BADREQUEST);
      SendScanResult("-1");
      SetBusy(false);
      s_.state.captureWindow = 0;
      Close(kIdCancel);
      return;
    }
    asking_ = true;
    return;
  }
  // Every other mode ends the loop here. RunTemplateCapture then returns 1 because an image was
  // captured; for an enrolment it also needs the template.
  StopCapture();
  s_.state.captureWindow = 0;
  Close(kIdOk);
}

void CScanDlg::OnServerResult() {
  asking_ = false;
  plat::KillTimer(hwnd_, kProgressTimer);
  ServerExchange& record = s_.server.Record(ServerKind::Scan);
  const std::string reply = record.reply;
  view_.ShowProgress(false);
  // Any transport error answers "-1" and closes, whatever the mode.
  if (record.error.exchange(0) != 0) {
    view_.SetStatus("Error Occurred.");
    SendScanResult("-1");
    SetBusy(false);
    s_.state.captureWindow = 0;
    StopCapture();
    Close(kIdCancel);
    return;
  }
  if (action_ == "V") {
    // Only these two reply texts mean a failed verification. Any other text that is not a listed
    // failure answers with the requested ID.
    std::string result =
        reply == "Verification Failed!!!" || reply == "Error occurred during verification" ? "-1" : verifyId_;
    if (const FailureAnswer* failure = FindFailureAnswer(reply)) {
      ShowBox(s_.state.messagesOff, failure->box);
      s_.replies.Error(route_, failure->error);
      result = "-1";
    }
    SendScanResult(result);
    SetBusy(false);
    s_.state.captureWindow = 0;
    StopCapture();
    Close(kIdCancel);
    return;
  }
  // Only exactly "Y" switches the status to the outcome wording; otherwise the neutral processed
  // text is shown.
  const bool showMessages = s_.ini.Read("SHOW_IDENTIFICATION_MESSAGE", "GUI") == "Y";
  const char* processed = "Fingerprint processed.\nPlease place your finger on the scanner.";
  bool timedOut = false;
  // "-0" (the database is down) is no identification: it is answered like "not found".
  if (reply == "-1" || reply == "-0") {
    if (reply == "-0") {
      ShowBox(s_.state.messagesOff, "Database is unavailable. Please contact your system administrator");
      s_.replies.Error(route_, CLIENT_E_DATABASE);
    }
    view_.SetStatus(showMessages ? "No Match Found." : processed);
    // Without a configured no-match value the requester gets no result for a no-match.
    if (!noMatchValue_.empty()) {
      SendScanResult(noMatchValue_);
      if (family_ == FAMILY_SENCTL) plat::SetTimer(hwnd_, kAnimationTimer, kAfterNoMatchMs);
    }
  } else if (reply == "-411") {
    ShowBox(s_.state.messagesOff, "Server did not respond. Please contact administrator");
    s_.replies.Error(route_, CLIENT_E_SERVERTIMEOUT);
    // A time-out sends no result, and the flag keeps a quick identification open for another
    // attempt.
    timedOut = true;
  } else {
    SendScanResult(reply);
    view_.SetStatus(showMessages ? "Identified Successfully." : processed);
    if (family_ == FAMILY_SENCTL) plat::SetTimer(hwnd_, kAnimationTimer, kAfterCaptureMs);
  }
  // A quick identification closes after its first answer unless it timed out. An active
  // identification stays open for the next finger.
  if (action_ == "IQ" && !timedOut) {
    SetBusy(false);
    s_.state.captureWindow = 0;
    StopCapture();
    Close(kIdCancel);
    return;
  }
  SetBusy(false);
  if (mode_ == SCAN_QUICK_IDENTIFY) RestartCapture();  // another attempt after a time-out
  // A stop asked for while busy is posted again now. With busy cleared, OnStopScan then cancels
  // the dialog.
  if (stopPending_) {
    stopPending_ = false;
    plat::PostMessage(hwnd_, WM_CLIENT_STOPSCAN, 0, 0);
  }
}

namespace {

// Opens the file for appending and writes `line` (none: only opens); false
// with the reason when that fails.
bool AppendLine(const std::string& file, const std::string* line, std::string* error) {
  // errno is cleared first, so a failure that sets no errno gives "write failed" rather than an
  // older error.
  errno = 0;
  std::ofstream out(plat::paths::ToLinux(file), std::ios::app);
  // With no line the file is only opened, which is how CanAppendServiceResults tests the path.
  if (out && line) out << *line << "\n" << std::flush;
  if (out) return true;
  if (error) *error = errno ? std::strerror(errno) : "write failed";
  return false;
}

}  // namespace

bool CanAppendServiceResults(const std::string& file, std::string* error) { return AppendLine(file, nullptr, error); }

bool AppendServiceResult(const std::string& file, const std::string& line, std::string* error) {
  return AppendLine(file, &line, error);
}

void CScanDlg::SendScanResult(const std::string& result) {
  std::string error;
  // In service mode the result is appended to the result file before it is sent. A failed write is
  // only logged, and the reply still goes out.
  if (s_.state.serviceMode && !s_.state.resultFile.empty() &&
      !AppendServiceResult(s_.state.resultFile, result, &error))
    ClientLog::Line("the result \"" + result + "\" could not be written to " + s_.state.resultFile + ": " + error);
  const bool verify = mode_ == SCAN_QUICK_VERIFY;
  uint32_t message = verify ? WM_CLIENT_VERIFY : WM_CLIENT_IDENTIFY;
  if (scanFlag_) message = WM_CLIENT_SCAN;
  // A window requester gets the scanner ID as the code; a broadcast or typed reply gets "V" or
  // "I".
  const std::string code = route_.window > 0 ? scannerId_ : (verify ? "V" : "I");
  // The requester's shared key delays are used when the services carry them, else the dialog's
  // own. Repeated results therefore go on from the delays the earlier ones left.
  s_.replies.Reply(route_, message, code, result, verifyKeys_ ? "VERIFY_SINGLE" : "IDENT_SINGLE",
                   s_.keyDelays ? s_.keyDelays : &ownKeyDelays_);
}

void CScanDlg::SendScanStatus(const std::string& text) {
  // Statuses go only to a window requester and go straight through SendAtomPair, so they are never
  // broadcast, typed or logged.
  if (route_.window <= 0) return;
  SendAtomPair(static_cast<plat::Hwnd>(route_.window), WM_CLIENT_SCAN, scannerId_, text);
}

void CScanDlg::OnTimer(uintptr_t id) {
  if (id == kProgressTimer) {
    // Position is progress_/100, so each tick adds 0.2 and 480 ticks reach 96. progress_ then
    // drops to 100, and the next tick shows 1.
    progress_ += 20;
    const int position = progress_ * 100 / 10000;
    view_.SetProgress(position);
    if (position > 95) progress_ = 100;
  } else if (id == kAnimationTimer) {
    // The animation timer fires once: it kills itself and shows the animation again.
    plat::KillTimer(hwnd_, kAnimationTimer);
    view_.ShowAnimation(true);
  }
}

void CScanDlg::ResetProgress() {
  progress_ = 0;
  view_.SetProgress(0);
}

void CScanDlg::StopCapture() {
  senctl_.Stop();
  scanhub_.Stop();
}

void CScanDlg::OnCancel() {
  if (end_.Ended()) return;
  StopCapture();
  captured_ = false;
  // Quick verification and identification answer "-1" through SendScanResult, and capture and
  // verify-data have their own messages. The other modes send nothing on cancel.
  const ScanMode mode = mode_;
  action_.clear();
  if (ownsRunningCode_) s_.state.runningCode.clear();
  if (mode == SCAN_QUICK_VERIFY || mode == SCAN_QUICK_IDENTIFY) SendScanResult("-1");
  if (mode == SCAN_CAPTURE_DATA) s_.replies.Reply(route_, WM_CLIENT_CAPTURE, "CAPTURE", "-1");
  if (mode == SCAN_VERIFY_DATA) s_.replies.Reply(route_, WM_CLIENT_VERIFY, "V", "-1");
  s_.state.captureWindow = 0;
  Close(kIdCancel);
}

void CScanDlg::OnStopScan() {
  if (Busy()) {
    // The dialog closes once the answer is in; the sensor captures no more meanwhile.
    senctl_.Stop();
    stopPending_ = true;
    return;
  }
  // Switching to SCAN_SINGLE also keeps OnDestroy from posting frame request 16.
  mode_ = SCAN_SINGLE;  // stopped on request: no answer goes out
  OnCancel();
}

void CScanDlg::OnPlace(int position) {
  // Positions outside 0 to kHiddenPosition are ignored.
  if (position < 0 || position > kHiddenPosition) return;
  view_.Place(position);
  if (position == kHiddenPosition) {
    plat::ShowWindow(hwnd_, false);
    view_.Hide();
  }
}

void CScanDlg::OnClose() {
  // Unlike Cancel, closing the window answers nothing; OnDestroy later clears an owned running
  // code.
  StopCapture();
  Close(kIdCancel);
}

bool CScanDlg::StopActiveIdentification() {
  // Returns false before OnInitDialog has finished, so a dialog still setting up is not closed.
  if (!initialised_) return false;
  StopCapture();
  captured_ = false;
  Close(kIdCancel);
  return true;
}

void CScanDlg::OnDestroy() {
  initialised_ = false;
  StopCapture();
  secugen_.Close();
  plat::KillTimer(hwnd_, kProgressTimer);
  plat::KillTimer(hwnd_, kAnimationTimer);
  if (mode_ == SCAN_QUICK_VERIFY || mode_ == SCAN_QUICK_IDENTIFY || mode_ == SCAN_CAPTURE_DATA ||
      mode_ == SCAN_VERIFY_DATA) {
    // For these four modes frame request 16 is posted with this dialog's route, so it answers this
    // dialog's requester even after later requests.
    if (s_.frame) s_.frame->PostFrameRequest(16, 0, route_);
  }
  s_.state.captureWindow = 0;
  // The verify and enrolment dialogs keep theirs while their captures come and go.
  if (ownsRunningCode_) s_.state.runningCode.clear();
}

void CScanDlg::Close(int result) {
  // The view hears of the close only when end_.End returns true.
  if (end_.End(result)) view_.Closed();
}

}  // namespace palvex
