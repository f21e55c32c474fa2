/*
 * Implements the dialog factory the client plugs in. For each request it builds a view from the
 * set factory, or a headless view when none is set, gathers the shared objects into scan services,
 * and runs the scan, enrolment or verify dialog modally until it closes. Frame scan codes map to
 * scan modes, and capture-mode codes go to the enrolment dialog instead. The open frame scan is
 * tracked so that a stop request can reach it. Scanners are found by asking the swipe sensor, the
 * scanner manager and the SecuGen library in turn.
 */
#include "client_dialogs.h"

#include "client_log.h"
#include "client_messages.h"
#include "scanhub_family.h"
#include "secugen_family.h"

namespace palvex {

// Codes 0 and 6 both give quick verify. For example, code 13 gives SCAN_CAPTURE_DATA, while code 2
// or 9 gives -1, which RunScan answers with the no-scanner error.
int ScanModeForFrameCode(int code) {
  switch (code) {
    case 0:
    case 6: return SCAN_QUICK_VERIFY;
    case 1: return SCAN_ACTIVE_IDENTIFY;
    case 4: return SCAN_QUICK_IDENTIFY;
    case 13: return SCAN_CAPTURE_DATA;
    case 15: return SCAN_VERIFY_DATA;
    default: return -1;
  }
}

ClientDialogs::ClientDialogs(DialogParts parts) : p_(parts) {}

ClientDialogs::~ClientDialogs() = default;

ScanServices ClientDialogs::ScanParts() {
  // The data and image blocks stay null when no mappings were given or a mapping could not be
  // made.
  serverlink::ControlDataBlock* data = p_.mappings ? p_.mappings->Data() : nullptr;
  serverlink::ControlImageBlock* image = p_.mappings ? p_.mappings->Image() : nullptr;
  return {p_.state, p_.ini, p_.replies, p_.server, processor_, data, image, frame_, imageFolder_};
}

std::unique_ptr<ScanView> ClientDialogs::NewScanView() {
  if (scanViews_) return scanViews_();
  return std::make_unique<RecordingScanView>();
}

void ClientDialogs::RunVerify(const std::string& id, bool single, const ReplyRoute& route) {
  // The view is declared before the dialog, so the dialog is destroyed first and never outlives
  // the view it draws into.
  std::unique_ptr<VerifyView> view =
      verifyViews_ ? verifyViews_(single) : std::make_unique<HeadlessVerifyView>(single);
  // The lambda lets the dialog make further scan views while it runs.
  VerifyServices services{ScanParts(), [this] { return NewScanView(); }};
  CVerifyDlg dialog(services, *view, id, single, route);
  dialog.DoModal();
}

void ClientDialogs::RunEnroll(char action, const std::string& id, const EnrollOptions& options,
                              const ReplyRoute& route) {
  std::unique_ptr<EnrollView> view =
      enrollViews_ ? enrollViews_(options.single) : std::make_unique<HeadlessEnrollView>(options.single);
  VerifyServices services{ScanParts(), [this] { return NewScanView(); }};
  CEnrollDlg dialog(services, *view, action, id, options, route);
  dialog.DoModal();
}

void ClientDialogs::RunScan(const ScanRequest& request, const ReplyRoute& route) {
  // Capture-mode codes are tested first, so codes in that range never reach ScanModeForFrameCode.
  if (request.code >= kFirstCaptureMode && request.code <= kLastCaptureMode) {
    RunCaptureEnroll(request.code, route);
    return;
  }
  const int mode = ScanModeForFrameCode(request.code);
  if (mode < 0) {
    ClientLog::Line("the capture request " + std::to_string(request.code) + " is not available in this build");
    p_.replies.Error(route, CLIENT_E_NOSCANNER);
    return;
  }
  std::unique_ptr<ScanView> view = NewScanView();
  ScanServices services = ScanParts();
  // All frame scans share one key-delay state held by this object, so it carries over from one
  // frame scan to the next.
  services.keyDelays = &frameScanKeys_;
  CScanDlg dialog(services, *view, route);
  dialog.SetMode(static_cast<ScanMode>(mode));
  dialog.SetPosition(request.position);
  dialog.SetVerifyId(request.id);
  // Saving and restoring the outer dialog keeps activeScan_ on the dialog still open after a
  // nested RunScan; after the outermost scan it is null again.
  CScanDlg* outer = activeScan_;
  activeScan_ = &dialog;
  dialog.RunCapture(nullptr, nullptr, nullptr);
  activeScan_ = outer;
}

void ClientDialogs::RunCaptureEnroll(int mode, const ReplyRoute& route) {
  const EnrollOptions options = CaptureModeOptions(mode);
  std::unique_ptr<EnrollView> view =
      enrollViews_ ? enrollViews_(options.single) : std::make_unique<HeadlessEnrollView>(options.single);
  VerifyServices services{ScanParts(), [this] { return NewScanView(); }};
  // Every capture mode runs as action 'E' with ID "5"; the mode is set before DoModal runs the
  // dialog.
  CEnrollDlg dialog(services, *view, 'E', "5", options, route);
  dialog.SetCaptureMode(mode);
  dialog.DoModal();
}

bool ClientDialogs::StopActiveIdentification() {
  // False when no frame scan dialog is open.
  return activeScan_ && activeScan_->StopActiveIdentification();
}

// The scanners of the first family that has any, in the order the scan
// dialog chooses its family.
ScannerAnswer ClientDialogs::Scanners() {
  ScannerAnswer answer;
  // A connected swipe sensor counts as one scanner with ID "1" and hides the other families.
  if (SenctlScanner::Connected()) {
    answer.ids = {"1"};
    return answer;
  }
  answer.ids = ScanHubScannerList();
  // SecuGen is asked only when the scanner manager listed none, so its failure flag can only be
  // set on that path.
  if (answer.ids.empty()) answer.ids = SecuGenScannerList(&answer.secuGenFailed);
  return answer;
}

// At start-up the scanner manager is asked first; the SecuGen library only
// when neither it nor the swipe sensor has a scanner.
StartupScanners ClientDialogs::DetectScanners() {
  StartupScanners found;
  found.scanHubIds = ScanHubScannerIds();
  found.count = static_cast<int>(found.scanHubIds.size());
  // The sensor counts only when the manager found none, and SecuGen only when both found none;
  // scanHubIds stays empty in those cases.
  if (found.count == 0 && SenctlScanner::Connected()) found.count = 1;
  if (found.count == 0) found.count = static_cast<int>(SecuGenScannerList(&found.secuGenFailed).size());
  return found;
}

}  // namespace palvex
