#include "client_dialogs.h"

#include "client_log.h"
#include "client_messages.h"

namespace palvex {

void HeadlessVerifyView::Press(uint32_t id) {
  if (dialog_) plat::PostMessage(dialog_, WM_COMMAND, id, 0);
}

void HeadlessVerifyView::EnableCapture(bool enabled) {
  RecordingVerifyView::EnableCapture(enabled);
  if (!enabled || started_) return;
  started_ = true;
  Press(kLeftCaptureBox);
}

void HeadlessVerifyView::ShowCapture(bool left, const CapturedImage& image) {
  RecordingVerifyView::ShowCapture(left, image);
  Press(left && !single_ ? kRightCaptureBox : kVerifyButton);
}

void HeadlessVerifyView::SetStatus(const std::string& text) {
  RecordingVerifyView::SetStatus(text);
  if (text.find("scanning failed or cancelled") != std::string::npos) Press(kCancelButton);
}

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
  serverlink::ControlDataBlock* data = p_.mappings ? p_.mappings->Data() : nullptr;
  serverlink::ControlImageBlock* image = p_.mappings ? p_.mappings->Image() : nullptr;
  return {p_.state, p_.ini, p_.replies, p_.server, processor_, data, image, frame_};
}

std::unique_ptr<ScanView> ClientDialogs::NewScanView() {
  if (scanViews_) return scanViews_();
  return std::make_unique<RecordingScanView>();
}

void ClientDialogs::RunVerify(const std::string& id, bool single, const ReplyRoute& route) {
  std::unique_ptr<VerifyView> view =
      verifyViews_ ? verifyViews_(single) : std::make_unique<HeadlessVerifyView>(single);
  VerifyServices services{ScanParts(), [this] { return NewScanView(); }};
  CVerifyDlg dialog(services, *view, id, single, route);
  dialog.DoModal();
}

void ClientDialogs::RunEnroll(char, const std::string&, const EnrollOptions&, const ReplyRoute& route) {
  ClientLog::Line("enrolment is not available in this build");
  p_.replies.Error(route, CLIENT_E_NOSCANNER);
}

void ClientDialogs::RunScan(const ScanRequest& request, const ReplyRoute& route) {
  const int mode = ScanModeForFrameCode(request.code);
  if (mode < 0) {
    ClientLog::Line("the capture request " + std::to_string(request.code) + " is not available in this build");
    p_.replies.Error(route, CLIENT_E_NOSCANNER);
    return;
  }
  std::unique_ptr<ScanView> view = NewScanView();
  CScanDlg dialog(ScanParts(), *view, route);
  dialog.SetMode(static_cast<ScanMode>(mode));
  dialog.SetPosition(request.position);
  dialog.SetVerifyId(request.id);
  CScanDlg* outer = activeScan_;
  activeScan_ = &dialog;
  dialog.RunCapture(nullptr, nullptr, nullptr);
  activeScan_ = outer;
}

bool ClientDialogs::StopActiveIdentification() {
  return activeScan_ && activeScan_->StopActiveIdentification();
}

std::vector<std::string> ClientDialogs::Scanners() {
  if (SenctlScanner::Connected()) return {"1"};
  return {};
}

}  // namespace palvex
