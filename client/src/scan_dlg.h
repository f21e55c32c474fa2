// CScanDlg: the scan dialog. It opens the scanner, turns every capture into a
// template with a quality verdict and, by its mode, identifies the person with
// the server, returns an enrolment template to its opener, hands the template
// to the browser control, or just returns the image.
//
// A presenter over ScanView: it runs on the thread that runs it modally,
// through its own hidden window, and draws nothing itself. Captures of the
// swipe sensor come from a worker thread as posted messages; the worker is
// stopped and joined before the dialog's window goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "capture_processing.h"
#include "dialog_support.h"
#include "plat/window.h"
#include "replies.h"
#include "request_state.h"
#include "scanhub_family.h"
#include "scanner_families.h"
#include "secugen_family.h"
#include "server_threads.h"
#include "serverlink/layouts.h"

namespace palvex {

enum ScanMode : int {
  SCAN_SINGLE = 0,
  SCAN_ACTIVE_IDENTIFY = 1,
  SCAN_ENROL = 2,
  SCAN_QUICK_VERIFY = 3,
  SCAN_QUICK_IDENTIFY = 4,
  SCAN_CAPTURE_DATA = 13,
  SCAN_VERIFY_DATA = 15,
};

// Where the dialog shows itself; 5 is hidden at (10, 10).
inline constexpr int kHiddenPosition = 5;

// Status texts of the dialog.
inline constexpr char kPlaceFingerText[] = "Please place your finger on the scanner.";
inline constexpr char kPoorSingleText[] = "Poor quality print captured.\nPlease try scanning again.";
inline constexpr char kPoorEnrolText[] =
    "Scanned print quality: POOR\nPlease try again, being sure to center the finger on scanner and press firmly.";
inline constexpr char kConnectScannerText[] = "Please connect the fingerprint scanner and try again.";
inline constexpr char kInconsistentText[] = "Captured prints not consistent.\nPlease try scanning again.";

class ScanView {
 public:
  virtual ~ScanView() = default;
  // The dialog's window, where its buttons' WM_COMMAND and WM_CLOSE messages go.
  virtual void Opened(plat::Hwnd /*dialog*/) {}
  // Position 5: the dialog works out of sight.
  virtual void Hide() {}
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetStatus(const std::string& text) = 0;
  virtual void ShowProgress(bool shown) = 0;
  virtual void SetProgress(int position) = 0;      // the exchange and enrolment bar
  virtual void ShowQuality(bool shown) = 0;        // the print quality bar and its labels
  virtual void SetQuality(int position) = 0;       // the print quality bar: 2 x minutiae
  virtual void SetSwipeProgress(int position) = 0; // the swipe sensor's bar
  virtual void ShowAnimation(bool shown) = 0;
  virtual void EnableOk(bool enabled) = 0;
  // The Cancel button (2): shown and enabled as laid out.
  virtual void ShowCancel(bool shown) = 0;
  virtual void EnableCancel(bool enabled) = 0;
  virtual void ShowPreview(const CapturedImage& image) = 0;
  // The simple beep: a poor capture, the end of three enrolment captures.
  virtual void Beep() {}
  // To the top and the foreground, activated: a poor enrolment capture.
  virtual void BringForward() {}
  virtual void Closed() = 0;
  // Where the dialog shows itself: 0 as laid out (centred), 1 top-left, 2
  // bottom-left, 3 bottom-right, 4 top-right (30 pixels from the screen's
  // edges), 5 hidden at (10, 10) with size 0 x 0 and never brought forward.
  virtual void Place(int /*position*/) {}
};

// Keeps what the presenter showed, for tests and headless runs.
class RecordingScanView : public ScanView {
 public:
  void SetTitle(const std::string& t) override { title = t; }
  void SetStatus(const std::string& text) override {
    status = text;
    events.push_back("status " + text);
  }
  void ShowProgress(bool shown) override { progressShown = shown; }
  void SetProgress(int position) override { progress = position; }
  void ShowQuality(bool shown) override { qualityShown = shown; }
  void SetQuality(int position) override {
    quality = position;
    events.push_back("quality " + std::to_string(position));
  }
  void SetSwipeProgress(int position) override { swipeProgress = position; }
  void ShowAnimation(bool shown) override { animationShown = shown; }
  void EnableOk(bool enabled) override { okEnabled = enabled; }
  void ShowCancel(bool shown) override { cancelShown = shown; }
  void EnableCancel(bool enabled) override { cancelEnabled = enabled; }
  void ShowPreview(const CapturedImage& image) override {
    ++previews;
    events.push_back("preview " + std::to_string(image.width) + "x" + std::to_string(image.height));
  }
  void Beep() override { ++beeps; }
  void BringForward() override { ++broughtForward; }
  void Closed() override {
    closed = true;
    events.push_back("closed");
  }
  void Place(int position) override {
    placed = position;
    events.push_back("placed " + std::to_string(position));
  }

  int placed = -1;
  std::string title, status;
  bool progressShown = false, animationShown = false, okEnabled = false, closed = false, qualityShown = false;
  bool cancelShown = true, cancelEnabled = true;
  int progress = 0, quality = 0, swipeProgress = 0, previews = 0, beeps = 0, broughtForward = 0;
  std::vector<std::string> events;
};

struct ScanServices {
  ClientRequestState& state;
  const CIniFile& ini;
  const ReplyChannel& replies;
  ServerLink& server;
  const CaptureProcessor& processor;
  serverlink::ControlDataBlock* data = nullptr;    // the control's template mapping
  serverlink::ControlImageBlock* image = nullptr;  // the control's image mapping
  FrameRequests* frame = nullptr;                  // resumes an interrupted identification
  std::filesystem::path imageFolder;               // captured prints as files; empty: the program's folder
  // The key-script state that typed results go on from: the frame keeps one
  // for all its scans; none: each dialog its own.
  KeyDelays* keyDelays = nullptr;
};

// True when the dialog drops a message before it is handled: any message
// whose wParam is 13 (Enter) and a key-down of the O key (79, 111) always;
// when it runs hidden or for the enrolment's hidden captures also any message
// whose wParam is 27 (Escape) or 32 (Space) and a key-down of the C key (67,
// 100). The test is on wParam alone, so a swipe progress of 13 (27, 32 when
// hidden) is dropped as well.
bool SwallowsMessage(uint32_t message, plat::WParam wParam, bool hiddenCapture);

// Service mode's result file (a Windows or Linux path), appended to: each
// result one line. False, with the reason in `error`, when it cannot be opened
// for appending (made when missing) or the line cannot be written.
bool CanAppendServiceResults(const std::string& file, std::string* error);
bool AppendServiceResult(const std::string& file, const std::string& line, std::string* error);

class CScanDlg : public CaptureMonitor {
 public:
  CScanDlg(ScanServices services, ScanView& view, ReplyRoute route);
  ~CScanDlg() override;
  CScanDlg(const CScanDlg&) = delete;
  CScanDlg& operator=(const CScanDlg&) = delete;

  // Set by the opener before running the dialog.
  void SetMode(ScanMode mode) { mode_ = mode; }
  void SetPosition(int position) { position_ = position; }
  void SetScanFlag(bool on) { scanFlag_ = on; }
  void SetSingleCapture(bool on) { singleCapture_ = on; }
  void SetVerifyId(std::string id) { verifyId_ = std::move(id); }

  // Runs the dialog modally; 1 when a capture was taken (its size and
  // resolution in the out values), else 0.
  int RunCapture(int* width, int* height, int* resolution);
  // The same, and the enrolment template (empty outside SCAN_ENROL).
  int RunTemplateCapture(int* width, int* height, int* resolution, std::vector<uint8_t>& templateBytes);
  // Ends a running active identification: stops the capture and closes the
  // dialog. False when the dialog is not open.
  bool StopActiveIdentification();

  // The grey image of the last capture.
  const CapturedImage& CapturedImageCopy() const { return image_; }
  ScannerFamily Family() const { return family_; }
  plat::Hwnd Window() const { return hwnd_; }
  bool Initialised() const { return initialised_; }
  int EnrolmentCount() const { return enrolment_.Count(); }
  SenctlScanner& Sensor() { return senctl_; }
  ScanHubScanners& Hub() { return scanhub_; }
  SecuGenScanners& SecuGen() { return secugen_; }

  // Handlers (GUI thread); a front end's buttons call OnOK and OnCancel.
  void OnInitDialog();
  void OnOK();
  void OnCancel();
  void OnClose();
  void OnStopScan();
  // Another request for the scanner while this dialog runs only moves it.
  void OnPlace(int position);
  void OnServerResult();
  void OnTimer(uintptr_t id);
  void OnSensorImage();
  void OnSensorEvent(plat::WParam progress, plat::LParam kind);
  void OnSecuGenEvent(plat::WParam wParam, plat::LParam lParam);
  // Every capture of every family ends here.
  void OnImage(const CapturedImage& image) override;

  plat::LResult WindowProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam);

 private:
  void OpenScanner();
  bool OpenScanHub();
  bool OpenSecuGen();
  void NoScanner();
  void RestartCapture();
  void EnrolmentStep(const CaptureVerdict& verdict);
  void GoodEnrolmentCapture(const CaptureVerdict& verdict);
  void SingleCaptureStep(const CaptureVerdict& verdict);
  void StartIdentification();
  void ClickOk();
  void SendScanResult(const std::string& result);
  void SendScanStatus(const std::string& text);
  void ResetProgress();
  void StopCapture();
  void OnDestroy();
  void Close(int result);
  bool Busy() const;
  void SetBusy(bool busy);

  ScanServices s_;
  ScanView& view_;
  ReplyRoute route_;
  ScanMode mode_ = SCAN_SINGLE;
  int position_ = 0;
  bool scanFlag_ = false, singleCapture_ = false, stopPending_ = false;
  bool ownsRunningCode_ = false;  // the dialog set the client's running request code
  bool verifyKeys_ = false;       // typed results use the VERIFY_SINGLE keys
  std::string verifyId_, action_, noMatchValue_, location_, scannerId_;
  ScannerFamily family_ = FAMILY_NONE;
  SenctlScanner senctl_;
  ScanHubScanners scanhub_;
  SecuGenScanners secugen_;
  bool hubReady_ = false;  // the scanner manager initialised for this dialog
  bool initialised_ = false;
  bool captured_ = false;
  bool busy_ = false;
  bool asking_ = false;  // this dialog's exchange with the server runs
  CapturedImage image_;
  EnrolmentCaptures enrolment_;
  std::vector<uint8_t> enrolResult_;
  int progress_ = 0;
  KeyDelays ownKeyDelays_;
  plat::Hwnd hwnd_ = 0;
  ModalEnd end_;
};

}  // namespace palvex
