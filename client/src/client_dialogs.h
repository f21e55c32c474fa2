// ClientDialogs: the scan, enrolment and verify dialogs plugged into the
// client's dialog hook. The scanner is the swipe sensor through sensor control,
// else those of the scanner manager, else the SecuGen devices; without one,
// requests that need a scanner answer error 106. The control's capture-only
// requests (CAPTUREREG and its kin) run the enrolment dialog in its capture
// modes.
//
// Views come from factories; by default the dialogs run headless and press
// their own buttons the way a person would (capture each box, then OK),
// so that a request to a running client without a desktop still completes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture_processing.h"
#include "control_mappings.h"
#include "dialog_hooks.h"
#include "scan_dlg.h"
#include "enroll_dlg.h"
#include "verify_dlg.h"

namespace palvex {

struct DialogParts {
  ClientRequestState& state;
  const CIniFile& ini;
  const ReplyChannel& replies;
  ServerLink& server;
  const ControlMappings* mappings = nullptr;  // the browser control's template and image mappings
};

class ClientDialogs : public DialogFactory {
 public:
  explicit ClientDialogs(DialogParts parts);
  ~ClientDialogs() override;

  void SetFrame(FrameRequests* frame) { frame_ = frame; }
  // Where the enrolment keeps the captured prints (default: the program's folder).
  void SetImageFolder(std::filesystem::path folder) { imageFolder_ = std::move(folder); }
  void SetScanViews(std::function<std::unique_ptr<ScanView>()> factory) { scanViews_ = std::move(factory); }
  void SetEnrollViews(std::function<std::unique_ptr<EnrollView>(bool single)> factory) {
    enrollViews_ = std::move(factory);
  }
  void SetVerifyViews(std::function<std::unique_ptr<VerifyView>(bool single)> factory) {
    verifyViews_ = std::move(factory);
  }

  void RunVerify(const std::string& id, bool single, const ReplyRoute& route) override;
  void RunEnroll(char action, const std::string& id, const EnrollOptions& options, const ReplyRoute& route) override;
  void RunScan(const ScanRequest& request, const ReplyRoute& route) override;
  bool StopActiveIdentification() override;
  ScannerAnswer Scanners() override;
  StartupScanners DetectScanners() override;

  const CaptureProcessor& Processor() const { return processor_; }

 private:
  ScanServices ScanParts();
  std::unique_ptr<ScanView> NewScanView();
  void RunCaptureEnroll(int mode, const ReplyRoute& route);

  DialogParts p_;
  CaptureProcessor processor_;
  FrameRequests* frame_ = nullptr;
  std::function<std::unique_ptr<ScanView>()> scanViews_;
  std::function<std::unique_ptr<VerifyView>(bool)> verifyViews_;
  std::function<std::unique_ptr<EnrollView>(bool)> enrollViews_;
  CScanDlg* activeScan_ = nullptr;  // the frame's open scan dialog
  KeyDelays frameScanKeys_;         // the key-script state of the frame's scans, kept between them
  std::filesystem::path imageFolder_;
};

// The scan dialog's mode for a frame request code; -1 for codes it does not serve.
int ScanModeForFrameCode(int code);

}  // namespace palvex
