// CVerifyDlg: verifies a person against the ID of the request. It asks the
// server which fingers are registered for the ID (a check request), shows
// them, lets the person scan one finger ("VS") or two ("V") through the scan
// dialog, and sends the verification with the templates. The answer goes to
// the requester.
//
// A presenter over VerifyView; its buttons arrive as WM_COMMAND with the
// control ids below (from a front end, or a headless driver).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture_processing.h"
#include "dialog_support.h"
#include "finger_views.h"
#include "plat/window.h"
#include "replies.h"
#include "request_state.h"
#include "scan_dlg.h"
#include "server_threads.h"

namespace palvex {

inline constexpr uint32_t kVerifyButton = 1371;
inline constexpr uint32_t kLeftCaptureBox = 1352;
inline constexpr uint32_t kRightCaptureBox = 1353;
inline constexpr uint32_t kCancelButton = 2;

class VerifyView : public FingerBoxView {
 public:
  virtual void EnableVerify(bool enabled) = 0;
};

class RecordingVerifyView : public RecordingFingerBoxes<VerifyView> {
 public:
  void EnableVerify(bool enabled) override { verifyEnabled = enabled; }
  bool verifyEnabled = false;
};

// Presses the verify dialog's buttons itself (headless runs).
class HeadlessVerifyView : public HeadlessFingerBoxes<RecordingVerifyView> {
 public:
  explicit HeadlessVerifyView(bool single)
      : HeadlessFingerBoxes(single, {kLeftCaptureBox, kRightCaptureBox, kVerifyButton, kCancelButton}) {}
};

struct VerifyServices {
  ScanServices scan;  // the scan dialog of each capture, and what the verify dialog shares with it
  std::function<std::unique_ptr<ScanView>()> scanView;
};

class CVerifyDlg {
 public:
  CVerifyDlg(VerifyServices services, VerifyView& view, std::string id, bool single, ReplyRoute route);
  ~CVerifyDlg();
  CVerifyDlg(const CVerifyDlg&) = delete;
  CVerifyDlg& operator=(const CVerifyDlg&) = delete;

  int DoModal();

  void OnInitDialog();
  void OnCapture(bool left);
  void OnVerify();
  void OnCancel();
  void OnServerResult();
  void OnTimer();

  const std::string& Result() const { return result_; }
  plat::Hwnd Window() const { return hwnd_; }

  plat::LResult WindowProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam);

 private:
  void StartExchange(bool check);
  // The result of `reply`: "-1" for a failed verification, else the ID; always
  // "-1" when the answer came to a request that compared no prints.
  void SendResult(const std::string& reply, bool printsCompared = true);
  void Reply(uint32_t message, const std::string& code, const std::string& text);
  void Close(int result);
  ServerExchange& Record() { return s_.scan.server.Record(ServerKind::Verify); }

  VerifyServices s_;
  VerifyView& view_;
  std::string id_, result_, prefix_;
  bool single_;
  ReplyRoute route_;
  bool capturesOpen_ = false;
  bool asking_ = false;  // this dialog's exchange with the server runs
  bool capturing_ = false;  // a capture's scan dialog is open
  std::vector<uint8_t> left_, right_;
  int progress_ = 0;
  plat::Hwnd hwnd_ = 0;
  ModalEnd end_;
};

}  // namespace palvex
