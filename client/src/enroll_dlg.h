// CEnrollDlg: registers one or two fingers under an ID ("E", "R"), updates
// them ("U") or identifies the person by them ("I"). Each finger is three
// captures (one with the short flag) generalised by the scan dialog's
// enrolment capture. Before a registration or update the server is asked
// what it holds for the ID (a check request); the answer is sent to the
// requester when the dialog ends.
//
// For the control's capture-only requests (capture modes 17 to 26) it only
// captures: the templates go to the control's template mapping in Base64 and
// OK answers WM_CLIENT_CAPTURE "5"; the server is never asked.
//
// A presenter over EnrollView; its buttons arrive as WM_COMMAND with the ids below.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dialog_hooks.h"
#include "dialog_support.h"
#include "searching_dlg.h"
#include "verify_dlg.h"

namespace palvex {

inline constexpr uint32_t kEnrollOk = 1;
inline constexpr uint32_t kEnrollCancel = 2;
inline constexpr uint32_t kEnrollLeftBox = 1331;
inline constexpr uint32_t kEnrollRightBox = 1332;
// Finger pictures: left hand 1024 (little) .. 1028 (thumb), right hand 1029 (little) .. 1033 (thumb).
inline constexpr uint32_t kFirstFingerPicture = 1024;

class EnrollView : public FingerBoxView {
 public:
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetOkText(const std::string& text) = 0;
  virtual void EnableOk(bool enabled) = 0;
  // Shows (true) or takes away (false) the "Searching...... " dialog with its
  // animation over the enrolment dialog while the server is asked.
  virtual void ShowSearching(bool /*shown*/) {}
  // The hidden progress field: what the server exchange does and how it ended
  // ("Processing ...", "Done.", "Error Occurred.", ...); the instruction stays.
  virtual void SetProgressText(const std::string& /*text*/) {}
  // A click the dialog refuses (MessageBeep).
  virtual void Beep() {}
  // The dialog can do nothing more until it is cancelled (OK without an option).
  virtual void AwaitsCancel() {}
  // Hide() (from FingerBoxView): the dialog runs without being shown
  // (unattended requests): at (10, 10), never brought forward.
};

class RecordingEnrollView : public RecordingFingerBoxes<EnrollView> {
 public:
  void SetTitle(const std::string& t) override { title = t; }
  void SetOkText(const std::string& t) override { okText = t; }
  void EnableOk(bool enabled) override { okEnabled = enabled; }
  void ShowSearching(bool shown) override { events.push_back(shown ? "searching shown" : "searching closed"); }
  void SetProgressText(const std::string& t) override {
    progressText = t;
    events.push_back("progress " + t);
  }
  bool okEnabled = false;
  std::string title, okText, progressText;
};

// Presses the enrolment dialog's buttons itself (headless runs).
class HeadlessEnrollView : public HeadlessFingerBoxes<RecordingEnrollView> {
 public:
  explicit HeadlessEnrollView(bool single)
      : HeadlessFingerBoxes(single, {kEnrollLeftBox, kEnrollRightBox, kEnrollOk, kEnrollCancel}) {}
  // An exchange that failed ("Error Occurred.") is cancelled, as a person would.
  void SetProgressText(const std::string& text) override {
    RecordingEnrollView::SetProgressText(text);
    Seen(text);
  }
  void Opened(plat::Hwnd dialog) override {
    HeadlessFingerBoxes::Opened(dialog);
    dialog_ = dialog;
  }
  void AwaitsCancel() override { plat::PostMessage(dialog_, WM_COMMAND, kEnrollCancel, 0); }

 private:
  plat::Hwnd dialog_ = 0;
};

// The capture modes: CAPTUREREG 17 .. CAPTUREVERSINGLESHORT 26.
inline constexpr int kFirstCaptureMode = 17;
inline constexpr int kLastCaptureMode = 26;
// The short and single-finger flags of a capture mode.
EnrollOptions CaptureModeOptions(int mode);

class CEnrollDlg {
 public:
  // `action`: 'E' or 'R' register, 'U' update, 'I' identify; any other letter
  // names no operation (OK then asks for an option and sends nothing).
  CEnrollDlg(VerifyServices services, EnrollView& view, char action, std::string id, EnrollOptions options,
             ReplyRoute route);
  ~CEnrollDlg();
  CEnrollDlg(const CEnrollDlg&) = delete;
  CEnrollDlg& operator=(const CEnrollDlg&) = delete;

  // Set before DoModal for a capture-only request (17..26); 0 otherwise.
  void SetCaptureMode(int mode) { captureMode_ = mode; }

  int DoModal();

  void OnInitDialog();
  void OnSelectFinger(uint32_t picture);
  void OnCapture(bool left);
  void OnOK();
  void OnCancel();
  void OnServerResult();
  void OnTimer();

  const std::string& Result() const { return result_; }
  plat::LResult WindowProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam);

 private:
  void OpenCaptures();
  void OnCheckResult(const std::string& reply, bool failed);
  void OnMainResult(const std::string& reply, bool failed);
  void StartExchange(bool check);
  void SendResult(const std::string& result);
  void Finish(const std::string& result);
  void Close(int result);
  void SetFingers(int left, int right);
  void Select(bool left, int finger);
  bool CaptureOnly() const { return captureMode_ >= kFirstCaptureMode && captureMode_ <= kLastCaptureMode; }
  bool UpdateCapture() const { return captureMode_ >= 21 && captureMode_ <= 24; }
  bool VerifyCapture() const { return captureMode_ == 25 || captureMode_ == 26; }
  void InitCaptureMode();
  void HandOver(bool left, const std::vector<uint8_t>& templateBytes);
  ServerExchange& Record() { return s_.scan.server.Record(ServerKind::Enroll); }

  VerifyServices s_;
  EnrollView& view_;
  CSearchingDlg searching_;
  char letter_;
  std::string id_, result_, prefix_, noMatchValue_;
  EnrollOptions options_;
  ReplyRoute route_;
  static constexpr char kNoOperation = '\0';
  int option_ = -1;        // 0 register, 1 identify, 2 update; -1 none
  int captureMode_ = 0;
  char operation_ = 'E';   // 'E', 'I' or 'U' from the option, kNoOperation for none
  int leftFinger_ = 0, rightFinger_ = 0;  // finger numbers, 0 (thumb) to 4 (little)
  int leftShown_ = -1, rightShown_ = -1;  // the highlighted fingers, -1 none
  bool capturesOpen_ = false, capturing_ = false;
  bool asking_ = false;  // this dialog's exchange with the server runs
  std::vector<uint8_t> left_, right_;
  int progress_ = 0;
  plat::Hwnd hwnd_ = 0;
  ModalEnd end_;
};

}  // namespace palvex
