// CScannerDlg: the modal dialog every capturing method runs. A presenter over
// a ScannerView: its capture worker takes images from the swipe sensor through
// sensor control, enrolment rates the samples and picks the best of three,
// identification and verification hand one template to the server worker, and
// results go to the caller's window as messages with global atoms.
//
// One dialog runs at a time in a process; each run has a generation number
// that every posted message carries, so a late message of an earlier run is
// dropped. Workers of a run are joined before the next run starts.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/window.h"
#include "enrolment.h"
#include "scanner_view.h"
#include "server_link.h"

namespace devbroker {

enum DialogMode { kModeNone = 0, kModeContinuous = 1, kModeEnrol = 2, kModeVerify = 3, kModeQuickIdentify = 4 };

class CScannerDlg {
 public:
  // Opens the sensor (boxes report problems; the dialog is made in every case).
  // `view` is not owned; null runs headless.
  explicit CScannerDlg(ScannerView* view);
  ~CScannerDlg();
  CScannerDlg(const CScannerDlg&) = delete;
  CScannerDlg& operator=(const CScannerDlg&) = delete;

  // Set by the caller before a run.
  int mode = kModeNone;
  bool singleSwipe = false;
  int placement = 0;
  int32_t requestor = 0;
  std::string verificationId;
  // Also receives every result and scan note of a run, on the dialog's thread:
  // the reply message (WM_CLIENT_IDENTIFY, WM_CLIENT_VERIFY or WM_CLIENT_SCAN),
  // the reply ID text and the result text.
  using ResultSink = std::function<void(uint32_t message, const std::string& id, const std::string& text)>;
  ResultSink onResult;

  // Runs the dialog modally: IDOK after a completed enrolment, IDCANCEL
  // otherwise, -1 when another dialog of the process is running.
  int DoModal();
  plat::Hwnd Window() const { return window_; }
  // This dialog runs now (its caller waits in DoModal), asked from any thread.
  bool Running() const { return running_; }

  // Results of the last run.
  int32_t DataSize() const { return dataSize_; }
  int32_t DataValue() const { return dataValue_; }
  const TemplateBlock& Block() const { return block_; }
  const std::vector<uint8_t>& Image() const { return image_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int Resolution() const { return resolution_; }

 private:
  plat::LResult Proc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam);
  void OnInitDialog();
  void Placement();
  void StartCaptureWorker();
  void StartServerWorker();
  void JoinWorkers();
  void ProcessCapture();
  void ProcessEnrolmentSample();
  void ProcessProbe();
  void OnScannerEvent(int value, int kind);
  void OnServerResult();
  void EndUnlessContinuous();
  void OnTimer(uintptr_t id);
  void OnOK();
  void OnCancel();
  void EndDialog(int result);
  void FinishWithOk();
  // The enrolment's result is `chosen`; the dialog ends with OK.
  void Finish(const EnrolmentSample& chosen);
  void SetPrompt(const std::string& text);
  void SetProgress(int value);
  void SendMatchResult();
  void SendScanNote(const std::string& text);

  ScannerView* view_;
  std::unique_ptr<ScannerView> headless_;
  plat::Hwnd window_ = 0;
  std::atomic<bool> running_{false};
  plat::ModalLoop* loop_ = nullptr;
  uint32_t generation_ = 0;
  std::thread captureThread_, serverThread_;

  // The last capture (copied from the worker's buffer).
  std::mutex latestMutex_;
  std::vector<uint8_t> latest_;
  std::vector<uint8_t> image_;
  int width_ = 0, height_ = 0, resolution_ = 0;

  std::string prefix_, folder_, noMatchText_, result_, prompt_;
  int accepted_ = 0, progress_ = 0;
  std::array<EnrolmentSample, 3> samples_{};
  TemplateBlock block_{};
  int32_t dataSize_ = 0, dataValue_ = 0;
  bool verificationReady_ = false;
  BrokerExchange exchange_;
};

// Stops a running capture worker of the process (its run's stop flag).
void StopCapture();

// Where each run keeps its last capture as a JPEG file, "1.jpg" (enrolment) or
// "1L.jpg" (identification, verification): DevBroker in the settings root's
// application data folder (C:\ProgramData\DevBroker), made when missing.
std::filesystem::path ImageFolder();

}  // namespace devbroker
