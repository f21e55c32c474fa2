/*
 * Runs the modal scanner dialog as a presenter over a ScannerView and two worker threads. DoModal
 * claims the process-wide capture state, joins the previous run's workers, creates the window and
 * runs its loop until EndDialog. OnInitDialog then starts a new generation and the capture worker.
 * Workers post back to the window tagged with that generation, and Proc drops stale ones. Each
 * capture is either rated as one of up to three enrolment samples or turned into a probe template
 * for the server worker, and results go to the requestor as atom messages and to onResult.
 */
#include "scanner_dialog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "capture_worker.h"
#include "global_class.h"
#include "message_box.h"
#include "messages.h"
#include "plat/atoms.h"
#include "plat/paths.h"
#include "ridgext.h"
#include "senctl.h"
#include "serverlink/requests.h"

namespace devbroker {
namespace {

constexpr int kResolution = 500;
// A probe whose rated count is below this is answered BADSCAN and never reaches the server.
constexpr int kMinProbeMinutiae = 10;
// The display timer is set for 10 ms after each shown capture. The server timer ticks every 100 ms
// to move the progress bar during an exchange. OnTimer kills either one once no exchange is busy.
constexpr uintptr_t kDisplayTimer = 75, kServerTimer = 1;

constexpr char kStartPrompt[] = "Plesae center your finger on scanner, press firmly and swipe.";
constexpr char kPoorSample[] =
    "Scanned print quality: POOR\nPlease try again, center the finger on scanner, press firmly and swipe.";
constexpr char kInconsistent[] = "Captured prints not consistent.\nPlease try scanning again.";
constexpr char kPoorProbe[] = "Poor quality print captured.\nPlease try scanning again.";
constexpr char kProcessed[] = "Fingerprint processed.\nPlease place your finger on the scanner.";

// The family name in the open failure text: the first flag the init result has.
const char* FamilyName(int r) {
  const struct {
    int bit;
    const char* name;
  } names[] = {{0x01, "FPS110"}, {0x02, "FPS200"}, {0x04, "FPSUSB"}, {0x08, "FPSPRL"}, {0x200, "S1"}};
  // Entries are tried in table order, so with several bits set the earlier entry wins: r = 0x05
  // matches 0x01 and 0x04 and returns the 0x01 name. No match gives an empty name.
  for (const auto& n : names)
    if (r & n.bit) return n.name;
  return "";
}

// Problems are only shown in boxes. Every later step still runs after a failed one, so
// construction always completes.
void OpenScannerSensor() {
  const int r = senctlInit(0x200);
  if (r != 0x200) {
    char text[96];
    std::snprintf(text, sizeof text, "\nERROR:Fingerprint sensor control init failure (Parameter = 0x%08x)\n", r);
    Box(text);
  }
  ridgextInit(0x200);
  // The USB device is chosen only when the init result has bit 0x04. A negative answer is reported
  // as no sensor found.
  if (r & 0x04) {
    if (senctlSetUSBDeviceID(0) < 0) Box("A fingerprint sensor was not found.");
  }
  SensorInformation info{};
  senctlSensorInformation(&info);
  // The reported size is taken only when both sides are positive and the area fits the fixed image
  // buffer. Otherwise the shared state keeps its earlier size.
  if (info.width > 0 && info.height > 0 && info.width * info.height <= SENSOR_IMAGE_WIDTH * SENSOR_IMAGE_HEIGHT) {
    Capture().width = info.width;
    Capture().height = info.height;
  }
  if (senctlOpenSensor() != 0) Box(std::string("ERROR:") + FamilyName(r) + "Fingerprint sensor open failure\n");
}

// Ratings 0 to 2 give a line of text. Any other rating puts nothing in front of the next
// instruction.
const char* QualityText(int q) {
  switch (q) {
    case 0: return "Scanned print quality: GREAT\n";
    case 1: return "Scanned print quality: GOOD\n";
    case 2: return "Scanned print quality: OK\n";
    default: return "";
  }
}

// Sends `message` with two atoms; the receiver deletes them, so they are deleted here only when the send fails.
void SendAtoms(plat::Hwnd to, uint32_t message, const std::string& first, const std::string& second) {
  // An empty text is sent as atom 0 rather than an added atom, and atom 0 is never deleted.
  const plat::Atom a = first.empty() ? 0 : plat::atoms::Add(first);
  const plat::Atom b = second.empty() ? 0 : plat::atoms::Add(second);
  if (!plat::SendNotifyMessage(to, message, a, b)) {
    if (a) plat::atoms::Delete(a);
    if (b) plat::atoms::Delete(b);
  }
}

}  // namespace

// Only raises the shared flag. The worker notices it on its own, and nothing here waits for it to
// end.
void StopCapture() { Capture().stop = 1; }

std::filesystem::path ImageFolder() {
  // The broker's host is usually another program (a script's interpreter):
  // its folder is no place for data, the settings root's is.
  const std::filesystem::path folder = plat::paths::AppDataFolder() / "DevBroker";
  // Errors from creating the folder are ignored. The path is returned even when it could not be
  // made.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder;
}

// A null view is replaced by an owned do-nothing ScannerView, so later view_ calls need no null
// check.
CScannerDlg::CScannerDlg(ScannerView* view) : view_(view) {
  if (!view_) {
    headless_ = std::make_unique<ScannerView>();
    view_ = headless_.get();
  }
  OpenScannerSensor();
}

CScannerDlg::~CScannerDlg() {
  // The worker is stopped only while the shared state still names this dialog's window, so another
  // dialog's run is left alone. The join then waits for both workers.
  if (window_ && Capture().window.load() == window_) StopCapture();
  JoinWorkers();
}

void CScannerDlg::JoinWorkers() {
  if (captureThread_.joinable()) captureThread_.join();
  if (serverThread_.joinable()) serverThread_.join();
}

int CScannerDlg::DoModal() {
  CaptureState& shared = Capture();
  bool idle = false;
  // Only one caller in the process can swap false to true. A second concurrent DoModal gets -1
  // without touching the shared state.
  if (!shared.running.compare_exchange_strong(idle, true)) return -1;
  // Workers of the previous run end before this one begins.
  shared.stop = 1;
  JoinWorkers();
  window_ = plat::CreateWindow({"#32770", "Scan", true, 0},
                               [this](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
                                 return Proc(h, m, w, l);
                               });
  // The claim is released on failure so a later run can start.
  if (!window_) {
    shared.running = false;
    Box("The scanner dialog cannot be opened.");
    return IDCANCEL;
  }
  running_ = true;
  // The loop lives in this stack frame, and loop_ points at it only while Run executes. EndDialog
  // outside a run therefore does nothing.
  plat::ModalLoop loop;
  loop_ = &loop;
  OnInitDialog();
  view_->Opened(window_);
  const int result = loop.Run();
  view_->Closed(result);
  loop_ = nullptr;
  // The worker is stopped and detached from the window before the timers and window go. Running is
  // released last, so a new run cannot start mid-teardown. The workers themselves are joined by
  // the next DoModal or the destructor.
  shared.stop = 1;
  shared.window = 0;
  plat::KillTimer(window_, kDisplayTimer);
  plat::KillTimer(window_, kServerTimer);
  plat::DestroyWindow(window_);
  window_ = 0;
  running_ = false;
  shared.running = false;
  return result;
}

plat::LResult CScannerDlg::Proc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam) {
  // Image and server messages carry the generation in wParam's low 32 bits. Scanner events pack
  // the value low and the generation high: value 40 of generation 3 arrives as 0x300000028.
  const uint32_t generation = static_cast<uint32_t>(wParam & 0xFFFFFFFFu);
  switch (message) {
    case WM_SCANNER_IMAGE:
      if (generation == generation_) ProcessCapture();
      return 0;
    case WM_SCANNER_EVENT:
      if (static_cast<uint32_t>(wParam >> 32) == generation_)
        OnScannerEvent(static_cast<int32_t>(wParam & 0xFFFFFFFFu), static_cast<int>(lParam));
      return 0;
    case WM_SERVER_RESULT:
      if (generation == generation_) OnServerResult();
      return 0;
    // The mode is cleared first, so OnCancel's continuous-mode guard no longer holds and the
    // dialog ends.
    case WM_CLIENT_STOPSCAN:
      mode = kModeNone;
      Capture().mode = kModeNone;
      OnCancel();
      return 0;
    case WM_COMMAND:
      if (wParam == IDOK) OnOK();
      if (wParam == IDCANCEL) OnCancel();
      return 0;
    case plat::WM_TIMER:
      OnTimer(static_cast<uintptr_t>(wParam));
      return 0;
    case WM_DRAW_FRAME:
      // Answers 1 only when the view drew the frame. The default view draws no overlay and answers
      // 0.
      return view_->ShowFrame(static_cast<uint32_t>(wParam), GlobalClass::kWindowFrameWidth) ? 1 : 0;
    case plat::WM_CLOSE:
      OnCancel();
      return 0;
    default:
      return plat::DefWindowProc(hwnd, message, wParam, lParam);
  }
}

void CScannerDlg::OnInitDialog() {
  view_->Opening();
  CaptureState& shared = Capture();
  // Each run gets a new generation, published before the worker starts, so messages from earlier
  // workers fail Proc's check.
  ++generation_;
  shared.generation = generation_;
  shared.stop = 0;
  accepted_ = 0;
  exchange_.busy = false;
  exchange_.error = false;
  shared.mode = mode;
  progress_ = 0;
  dataSize_ = dataValue_ = 0;
  block_.fill(0);
  verificationReady_ = false;
  shared.window = window_;
  samples_ = {};
  // Both identification modes hide OK and Cancel. Quick identification shows Cancel again and
  // switches the action to IQ, which OnServerResult uses to end after one answer.
  if (mode == kModeContinuous || mode == kModeQuickIdentify) {
    view_->EnableControl(IDCANCEL, false);
    view_->ShowControl(IDOK, false);
    view_->ShowControl(IDCANCEL, false);
    view_->ShowControl(kProgressBar, false);
    exchange_.action = "I";
    Placement();
    if (mode == kModeQuickIdentify) {
      exchange_.action = "IQ";
      plat::SetWindowText(window_, "Identify Fingerprint");
      view_->SetTitle("Identify Fingerprint");
      view_->ShowControl(IDCANCEL, true);
      view_->EnableControl(IDCANCEL, true);
      view_->ShowControl(IDOK, false);
    } else {
      view_->SetTitle("Scan");
    }
  } else if (mode == kModeEnrol) {
    view_->ShowControl(IDOK, false);
    for (int id : {kProgressBar, kQualityBar, kPoorLabel, kGoodLabel, kGreatLabel}) view_->ShowControl(id, true);
    view_->SetTitle("Scan");
  } else if (mode == kModeVerify) {
    view_->ShowControl(kProgressBar, false);
    view_->ShowControl(IDOK, false);
    exchange_.action = "V";
    plat::SetWindowText(window_, "Verify Fingerprint");
    view_->SetTitle("Verify Fingerprint");
  }
  SetPrompt(kStartPrompt);
  folder_ = ImageFolder().string();
  // Sent as the match result when identification names nobody. OnServerResult skips sending when
  // it is empty.
  noMatchText_ = "000000000";
  // An empty prefix becomes 1. It names the saved JPEGs and is also sent with identification
  // requests.
  if (prefix_.empty()) prefix_.push_back('1');
  exchange_.prefix = prefix_;
  StartCaptureWorker();
}

void CScannerDlg::Placement() {
  view_->PlaceByCode(placement);
  if (placement == 5) plat::ShowWindow(window_, false);
}

void CScannerDlg::StartCaptureWorker() {
  if (captureThread_.joinable()) captureThread_.join();  // the previous worker ended after its image
  const plat::Hwnd window = window_;
  const uint32_t generation = generation_;
  // The worker holds this pointer, so the dialog must outlive it. The destructor's join ensures
  // that.
  captureThread_ = std::thread([this, window, generation] {
    // Runs on the worker thread and copies the whole sensor buffer under latestMutex_.
    // ProcessCapture later takes only width times height bytes of it.
    ScannerCaptureThread(window, generation, [this](const SensorImage& image) {
      std::lock_guard<std::mutex> lock(latestMutex_);
      latest_.assign(image.pixels, image.pixels + sizeof image.pixels);
    });
  });
}

void CScannerDlg::StartServerWorker() {
  // The earlier exchange must end before the same BrokerExchange is handed to a new worker, which
  // writes its reply and block.
  if (serverThread_.joinable()) serverThread_.join();
  // Set before the thread starts so a capture arriving meanwhile is kept rather than processed as
  // a new probe.
  exchange_.busy = true;
  const plat::Hwnd window = window_;
  const uint32_t generation = generation_;
  serverThread_ = std::thread([this, window, generation] { ServerRequestThread(exchange_, window, generation); });
}

void CScannerDlg::SetPrompt(const std::string& text) {
  prompt_ = text;
  view_->SetPrompt(text);
}

void CScannerDlg::SetProgress(int value) {
  progress_ = value;
  view_->SetBar(kProgressBar, progress_);
}

void CScannerDlg::OnScannerEvent(int value, int kind) {
  // Kind 1 moves the swipe bar to value, and kinds 2 and 3 only change the prompt. Other kinds are
  // ignored.
  if (kind == 1) view_->SetBar(kSwipeBar, value);
  if (kind == 2) SetPrompt("Ready to swipe.\nPlease Press and swipe");
  if (kind == 3) SetPrompt("Place your finger on the scanner.");
}

void CScannerDlg::ProcessCapture() {
  const CaptureState& shared = Capture();
  SetPrompt("");
  width_ = shared.width;
  height_ = shared.height;
  resolution_ = kResolution;
  {
    std::lock_guard<std::mutex> lock(latestMutex_);
    // Copies width_ times height_ bytes: a 256x300 sensor gives 76800.
    image_.assign(latest_.begin(), latest_.begin() + static_cast<std::ptrdiff_t>(width_) * height_);
  }
  if (exchange_.busy) return;  // an exchange runs: the capture is kept, not processed
  // The Mat wraps image_'s bytes without copying, so image_ must stay unchanged while it is used.
  const cv::Mat picture(height_, width_, CV_8UC1, image_.data());
  const cv::Size box = view_->FrameBox();
  // Fitted 6 pixels inside the frame box: the default 135x168 box gives 129x162.
  view_->ShowPicture(GlobalClass::FitImageToBox(picture, box.width - 6, box.height - 6));
  if (mode == kModeVerify) view_->EnableControl(IDOK, true);
  plat::SetTimer(window_, kDisplayTimer, 10);
  if (mode == kModeEnrol) {
    // Once three samples are accepted, further captures are shown but not rated.
    if (accepted_ < 3) ProcessEnrolmentSample();
  } else {
    ProcessProbe();
  }
}

void CScannerDlg::ProcessEnrolmentSample() {
  const cv::Mat picture(height_, width_, CV_8UC1, image_.data());
  view_->ShowControl(kProgressBar, true);
  GlobalClass::SaveJpeg(folder_ + "/" + prefix_ + ".jpg", picture);
  const int i = accepted_;
  samples_[i] = RateSample(image_);  // a sample taken again replaces sample i
  view_->ShowControl(kQualityBar, true);
  for (int id : {kPoorLabel, kGoodLabel, kGreatLabel}) view_->EnableControl(id, true);
  view_->SetBar(kQualityBar, samples_[i].value);

  // A poor sample, or an extraction that found nothing, is taken again.
  if (!samples_[i].Usable()) {
    SetPrompt(kPoorSample);
    view_->BringToFront();
    // A rejected sample still adds 5 to the bar. accepted_ is kept, so the retake fills the same
    // slot.
    SetProgress(progress_ + 5);
    view_->Beep();
    StartCaptureWorker();
    return;
  }
  SetProgress(progress_ + 25);
  accepted_ = i + 1;
  // Single-swipe enrolment ends with the first usable sample.
  if (accepted_ == 1 && singleSwipe) {
    Finish(samples_[0]);
    return;
  }
  // Each accepted sample adds 25, so after two the bar shows 50 plus 5 per retake. The third
  // sample moves it to 100 or restarts it.
  if (accepted_ < 3) {
    SetPrompt(std::string(QualityText(samples_[i].quality)) +
              (accepted_ == 1 ? "Please swipe your finger on the scanner a second time."
                              : "Please continue to swipe your finger until the progress bar is filled."));
    StartCaptureWorker();
    return;
  }
  // A negative index discards all three samples and restarts the bar at 5. Any other index is the
  // sample to keep.
  const int k = SelectBest(samples_);
  view_->Beep();
  if (k < 0) {
    SetPrompt(kInconsistent);
    SetProgress(5);
    Box(kInconsistent);
    view_->Beep();
    view_->Beep();
    accepted_ = 0;
    samples_ = {};
    StartCaptureWorker();
    return;
  }
  SetProgress(100);
  Finish(samples_[static_cast<size_t>(k)]);
}

void CScannerDlg::Finish(const EnrolmentSample& chosen) {
  block_ = chosen.block;
  // The whole block is kept, so DataSize is the full block size, and DataValue carries the chosen
  // sample's count.
  dataSize_ = static_cast<int32_t>(kTemplateBlockSize);
  dataValue_ = chosen.count;
  FinishWithOk();
}

void CScannerDlg::ProcessProbe() {
  const cv::Mat picture(height_, width_, CV_8UC1, image_.data());
  // Marked busy at once, so captures arriving while this probe is handled are kept but not
  // processed.
  exchange_.busy = true;
  GlobalClass::SaveJpeg(folder_ + "/" + prefix_ + "L.jpg", picture);
  const EnrolmentSample probe = RateSample(image_);
  const int n = probe.count;
  exchange_.blockSize = static_cast<int32_t>(kTemplateBlockSize);
  // The caller gets BADSCAN as both scan note and match result. Only verification and quick
  // identification start a new capture here.
  if (n < kMinProbeMinutiae) {
    SetPrompt(kPoorProbe);
    view_->Beep();
    SendScanNote("BADSCAN");
    result_ = "BADSCAN";
    SendMatchResult();
    exchange_.busy = false;
    if (mode == kModeVerify || mode == kModeQuickIdentify) StartCaptureWorker();
    return;
  }
  // Tells the caller a usable print was scanned before any exchange begins.
  SendScanNote("0");
  exchange_.block = probe.block;  // zeros after the template
  exchange_.count = n;
  SetProgress(0);
  plat::SetTimer(window_, kServerTimer, 100);
  view_->ShowControl(kPrompt, false);
  view_->ShowControl(kProgressBar, true);
  // Verification does not contact the server here. It posts OK, and OnOK builds the request from
  // verificationId and starts the worker.
  if (mode == kModeVerify) {
    verificationReady_ = true;
    FinishWithOk();
  } else {
    StartServerWorker();
  }
}

void CScannerDlg::FinishWithOk() {
  // The OK handler runs after the current message.
  plat::PostMessage(window_, WM_COMMAND, IDOK, 0);
}

void CScannerDlg::OnOK() {
  // Outside verification, OK simply ends the run with IDOK, which is how enrolment finishes.
  if (mode != kModeVerify) {
    EndDialog(IDOK);
    return;
  }
  // An OK not preceded by a usable probe is ignored. Clearing the flag keeps a second OK from
  // starting another exchange.
  if (!verificationReady_) return;
  verificationReady_ = false;
  serverlink::RequestText request =
      serverlink::VerifyRequest(verificationId, verificationId, BrokerParameters().requestCapacity);
  if (!request) {
    Box("Invalid request.");
    exchange_.busy = false;
    EndDialog(IDCANCEL);
    return;
  }
  exchange_.requestText = request.text;
  StartServerWorker();
}

void CScannerDlg::OnCancel() {
  // Continuous identification has no Cancel: it ends only when stopped
  // (Escape and the window's close do nothing).
  if (mode == kModeContinuous) return;
  StopCapture();
  EndDialog(IDCANCEL);
}

void CScannerDlg::EndDialog(int result) {
  // The stop flag goes up before the loop ends, so the capture worker winds down while DoModal
  // tears down.
  Capture().stop = 1;
  if (loop_) loop_->End(result);
}

void CScannerDlg::OnTimer(uintptr_t id) {
  if (!exchange_.busy) {
    plat::KillTimer(window_, id);
    return;
  }
  progress_ += 20;
  // Each 100 ms tick adds 20, and the bar shows progress_ divided by 100: after 50 ticks progress_
  // is 1000 and the bar shows 10.
  view_->SetBar(kProgressBar, progress_ * 100 / 10000);
}

void CScannerDlg::OnServerResult() {
  const std::string reply = exchange_.reply;
  // The raw reply is the result sent unless a branch below replaces it.
  result_ = reply;
  view_->ShowControl(kProgressBar, false);
  view_->ShowControl(kPrompt, true);
  // The worker has already boxed the failure. Every mode but continuous identification then ends.
  if (exchange_.error) {
    exchange_.error = false;
    exchange_.busy = false;
    SetPrompt("Error Occurred.");
    EndUnlessContinuous();
    return;
  }
  if (exchange_.action == "V") {
    // Only an answer that is none of the server's failure texts verifies the ID.
    const bool failed = reply.empty() || reply == "Verification Failed!!!" ||
                        reply == "Error occurred during verification" || reply == "-1" || reply == "-0" ||
                        reply == "-411";
    // A verified ID is reported as the ID itself, anything else as -1. Verification always ends
    // with IDCANCEL.
    result_ = failed ? "-1" : verificationId;
    SendMatchResult();
    exchange_.busy = false;
    EndDialog(IDCANCEL);
    return;
  }
  // "-0" (database unavailable) and an empty reply name nobody either.
  if (reply == "-1" || reply == "-0" || reply.empty()) {
    SetPrompt(kProcessed);
    if (!noMatchText_.empty()) {
      result_ = noMatchText_;
      SendMatchResult();
    }
  } else if (reply == "-411") {
    Box("Server did not respond. Please contact administrator", "Error");
    exchange_.busy = false;
    EndUnlessContinuous();
    return;
  } else {
    // Any other reply is a match and is sent as it came.
    SendMatchResult();
    SetPrompt(kProcessed);
  }
  exchange_.busy = false;
  if (exchange_.action == "IQ") EndDialog(IDCANCEL);
}

void CScannerDlg::EndUnlessContinuous() {
  // Only continuous identification captures on after a failed exchange (its
  // worker still runs); a quick identification or a verification ends.
  if (mode != kModeContinuous) EndDialog(IDCANCEL);
}

void CScannerDlg::SendMatchResult() {
  // Only verification replies carry the ID. Identification sends an empty first text, which
  // SendAtoms turns into atom 0.
  const std::string replyId = mode == kModeVerify ? verificationId : std::string();
  if (onResult) onResult(mode == kModeVerify ? WM_CLIENT_VERIFY : WM_CLIENT_IDENTIFY, replyId, result_);
  if (requestor == 0) {
    const uint32_t broadcast = plat::RegisterWindowMessage(kReplyBroadcastName);
    SendAtoms(plat::kBroadcast, broadcast, mode == kModeVerify ? "V" : "I", result_);
    return;
  }
  SendAtoms(static_cast<plat::Hwnd>(requestor), mode == kModeVerify ? WM_CLIENT_VERIFY : WM_CLIENT_IDENTIFY, replyId,
            result_);
}

void CScannerDlg::SendScanNote(const std::string& text) {
  const std::string replyId = mode == kModeVerify ? verificationId : std::string();
  if (onResult) onResult(WM_CLIENT_SCAN, replyId, text);
  // Scan notes reach onResult and a positive requestor only. Unlike match results, they are never
  // broadcast.
  if (requestor <= 0) return;
  SendAtoms(static_cast<plat::Hwnd>(requestor), WM_CLIENT_SCAN, replyId, text);
}

}  // namespace devbroker
