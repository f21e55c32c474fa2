/*
 * Turns automation calls into requests for the capture client, and turns the client's replies back
 * into properties and events. Each request is a command text (action, reply marker and this
 * control's window number) and an ID; each goes into a global atom and is broadcast with the
 * registered request message. The client answers with messages in the
 * WM_CLIENT_RESULT..WM_CLIENT_ERROR range sent to the control's window. OnMessage takes those
 * apart and deletes both atoms, then OnReply stores the texts and fires events. A timer checks
 * that the client still runs while an answered request is out. Data methods read templates and the
 * image from the shared mappings or, after KeepOwnData, from the control's own copies;
 * g_sharedData lets only one control of the process at a time fill the mapping's template area.
 */
#include "control.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "plat/atoms.h"
#include "plat/clock.h"
#include "plat/paths.h"
#include "plat/private_file.h"
#include "plat/text_case.h"
#include "plat/prompt.h"
#include "plat/registry.h"
#include "plat/shared_access.h"
#include "serverlink/base64.h"
#include "serverlink/control_protocol.h"
#include "resources.h"

namespace palvexctl {

namespace proto = serverlink::control;

namespace {

constexpr char kIllegalBar[] = "Illegal charecter \"|\" detected in ID";
constexpr char kIncorrectParameters[] = "Incorrect parameters entered";
constexpr char kNoImage[] = "There is no fingerprint image data. Please capture your fingerprint first.";
constexpr char kStartCaption[] = "Starting Fingerprint Service.";
constexpr char kStarted[] = "Fingerprint engine is being started.\nPlease click on the \"OK\" button to proceed.";
constexpr char kStartFailed[] = "Failed to start the Fingerprint engine.\nPlease check with your system administrator.";
constexpr char kNotReady[] = "The capture client did not become ready; the request was not sent.";
constexpr char kEnded[] = "The capture client ended before it answered the request.";
constexpr char kNotInImageFolder[] = "The image is saved only under a plain file name in the image folder.";
constexpr char kDataInUse[] = "Another page is verifying its finger data; please try again when it has its answer.";
constexpr char kServerLocked[] = "The identification server cannot be changed from here.";
constexpr uintptr_t kWatchTimer = 1;

// The control of this process whose VerifyFingerData data waits in the mapping.
struct SharedDataWriter {
  std::mutex mutex;
  // Only compared with `this`, never dereferenced; VerifyFingerData sets it when the control keeps
  // its own copies, and ReleaseSharedData clears it.
  const void* writer = nullptr;
} g_sharedData;
// A 24-bit bitmap file: 14-byte file header and 40-byte information header, then the rows.
constexpr size_t kBitmapHeaderBytes = 54;
// Offset 34 is the 14-byte file header plus 20 bytes into the information header, which is where
// the image-size field sits.
constexpr size_t kBitmapImageSizeOffset = 34;

// Requests the client carries out without an answer.
bool Unanswered(std::string_view action, std::string_view id) {
  // The client carries out these actions silently, so no request is left pending and the watch
  // timer never reports them. "IS" and "A" are silent only with ID "-1", so "IS" with "7" waits
  // for an answer.
  static constexpr std::string_view kSilent[] = {"SETLOC", "SETNOMATCH", "SETDF", "IP", "INIT", "MSGOFF", "CE"};
  for (std::string_view s : kSilent)
    if (action == s) return true;
  return (action == "IS" || action == "A") && id == "-1";
}

void Box(std::string_view text, plat::PromptIcon icon = plat::PromptIcon::None, std::string_view caption = "") {
  plat::Prompt::Show(text, caption, plat::PromptButtons::Ok, icon);
}

// A name of a file in one folder: no folder part, no "." or "..", no drive,
// no control characters.
bool IsPlainFileName(std::string_view name) {
  // A leading dot rules out ".", ".." and hidden names; 255 characters is the longest name
  // accepted.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F;
  });
}

// A line break or NUL cannot travel in a request's atom.
bool HasBreak(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; a view made from the literal alone would stop
  // before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The atom's text (empty for none), deleting the atom as the receiver must.
std::string TakeAtom(uint64_t value) {
  // Zero stands for no atom, which is what DoProcess sends for an empty ID.
  if (!value) return {};
  const auto atom = static_cast<plat::Atom>(value);
  std::string name = plat::atoms::Name(atom);
  plat::atoms::Delete(atom);
  return name;
}

// A reply code read into a buffer of `bytes` bytes keeps `bytes` - 1 characters.
std::string Fit(std::string text, size_t bytes) {
  // For example, Fit("ABCDEFGHIJK", 10) keeps "ABCDEFGHI"; callers pass 5, 10 or 15, so `bytes -
  // 1` does not wrap.
  if (text.size() > bytes - 1) text.resize(bytes - 1);
  return text;
}

}  // namespace

Control::Control() {
  requestMessage_ = plat::RegisterWindowMessage(proto::kControlRequestMessageName);
  // A mapping that cannot be made leaves data_ (or image_ below) null; Ready then reports false
  // and the data methods return nothing.
  dataMapping_ = plat::SharedMemory::Create(serverlink::kControlDataName, sizeof(serverlink::ControlDataBlock));
  if (dataMapping_.Valid())
    data_ = static_cast<serverlink::ControlDataBlock*>(dataMapping_.Map(sizeof(serverlink::ControlDataBlock)));
  imageMapping_ = plat::SharedMemory::Create(serverlink::kControlImageName, sizeof(serverlink::ControlImageBlock));
  if (imageMapping_.Valid())
    image_ = static_cast<serverlink::ControlImageBlock*>(imageMapping_.Map(sizeof(serverlink::ControlImageBlock)));
  plat::WindowOptions options;
  options.className = "STATIC";
  options.title = "PalvexX";
  // The lambda captures `this`, so the window must go before the control does, which is why the
  // destructor destroys it.
  window_ = plat::CreateWindow(options, [this](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
    return OnMessage(h, m, w, l);
  });
  // Every kClientWatchMs, CheckPending looks at whether the client of an open request has ended.
  if (window_) plat::SetTimer(window_, kWatchTimer, kClientWatchMs, [this](plat::Hwnd, uint32_t, uintptr_t, uint32_t) {
    CheckPending();
  });
}

Control::~Control() {
  sink_ = nullptr;
  if (window_) {
    plat::KillTimer(window_, kWatchTimer);
    plat::DestroyWindow(window_);
  }
  // Clearing the flag and the pixels leaves no captured image behind, either in this control or,
  // without own copies, in the mapping.
  imageFlag_ = false;
  // A control with its own copies leaves the mapping to the others.
  if (ownImage_) {
    std::memset(ownImage_->pixels, 0, sizeof(ownImage_->pixels));
  } else if (image_) {
    plat::shared::Fill(image_->pixels, 0, sizeof(image_->pixels));
  }
  // Drops this control's claim on the template area; a claim left behind would refuse every other
  // control's VerifyFingerData for good.
  EndPending();
}

void Control::KeepOwnData() {
  ownData_ = std::make_unique<serverlink::ControlDataBlock>();
  ownImage_ = std::make_unique<serverlink::ControlImageBlock>();
}

void Control::TakeOwnCopies(uint32_t message) {
  if (!ownData_) return;
  using namespace proto;
  // These replies announce an image in the image area; the two below also announce templates in
  // the data area.
  const bool image = message == WM_CLIENT_RESULT || message == WM_CLIENT_SCAN || message == WM_CLIENT_CAPTURE ||
                     message == WM_CLIENT_IDENTIFY || message == WM_CLIENT_VERIFY || message == WM_CLIENT_REGISTER;
  const bool data = message == WM_CLIENT_CAPTURE || message == WM_CLIENT_REGISTER;
  // A first pixel byte of 0 marks an empty area, so nothing is copied then; once copied, the area
  // is wiped in the mapping right away.
  if (image && image_ && plat::shared::Read(&image_->pixels[0]) != 0) {
    plat::shared::CopyOut(ownImage_.get(), image_, sizeof(*image_));
    plat::shared::Fill(image_->pixels, 0, sizeof(image_->pixels));
  }
  if (data && data_) {
    plat::shared::CopyOut(ownData_.get(), data_, sizeof(*data_));
    serverlink::ClearTemplate(*data_, true);
    serverlink::ClearTemplate(*data_, false);
  }
}

void Control::Pump(uint32_t timeoutMs) {
  // Blocks up to timeoutMs for the first message, then dispatches everything queued; replies reach
  // OnMessage through the window's procedure.
  plat::WaitMessage(timeoutMs);
  plat::Message m;
  while (plat::PeekMessage(&m)) plat::DispatchMessage(m);
}

void Control::Fire(Event event) {
  if (sink_) sink_(event);
}

// ---- requests ----

Status Control::CheckRequestTexts(std::string_view actionCode, std::string_view id) const {
  // Measures the command text as DoProcess builds it: for action "VFD" and window 1234 it is 3 +
  // the marker's length + 4 characters, and it must stay within 49.
  const size_t command = actionCode.size() + proto::kReplyMarker.size() + std::to_string(window_).size();
  if (command > kMaxCommandText || id.size() > kMaxIdText) return Status::TooLong;
  if (HasBreak(actionCode) || HasBreak(id)) return Status::BadArguments;
  return Status::Ok;
}

Status Control::Request(std::string_view actionCode, std::string_view id) {
  if (const Status texts = CheckRequestTexts(actionCode, id); texts != Status::Ok) return texts;
  action = std::string(actionCode);
  registrationNo = std::string(id);
  return DoProcess();
}

Status Control::DoProcess() {
  // "CE", and "IS" with ID "-1", go out without starting a client or waiting for one.
  const bool needsNoClient = action == "CE" || (action == "IS" && registrationNo == "-1");
  // Both texts are checked before anything else happens: a text that does
  // not fit its request is refused, never cut.
  if (const Status texts = CheckRequestTexts(action, registrationNo); texts != Status::Ok) return texts;
  const std::string command = action + std::string(proto::kReplyMarker) + std::to_string(window_);
  if (serverInfoLocked_ && plat::EqualNoCase(action, "IP")) {
    Box(kServerLocked);
    return Status::Refused;
  }
  // EnsureClient may start the client and wait up to kClientStartWaitMs for its request window.
  if (!needsNoClient && !EnsureClient()) {
    FailRequest(kNotReady);
    return Status::ClientNotReady;
  }
  // Cleared before sending, so a stale result or error code is never read as this request's.
  errorCode_ = 0;
  result.clear();
  // Atoms are made only when a client window is there to take (and delete) them.
  if (!plat::FindWindow(std::string_view(proto::kRequestWindowClass), std::nullopt)) return Status::ClientNotReady;
  const plat::Atom idAtom = registrationNo.empty() ? 0 : plat::atoms::Add(registrationNo);
  const plat::Atom commandAtom = plat::atoms::Add(command);
  // If making either atom or the broadcast fails, the atoms already made are deleted here, since
  // no client will take them.
  if (!commandAtom || (!registrationNo.empty() && !idAtom) ||
      !plat::SendNotifyMessage(plat::kBroadcast, requestMessage_, commandAtom, idAtom)) {
    if (commandAtom) plat::atoms::Delete(commandAtom);
    if (idAtom) plat::atoms::Delete(idAtom);
    return Status::Failed;
  }
  // pending_ lets CheckPending report a client that ends before it answers; any reply except a
  // scan note clears it.
  if (!Unanswered(action, registrationNo)) pending_ = true;
  return Status::Ok;
}

void Control::EndPending() {
  pending_ = false;
  ReleaseSharedData();
}

void Control::ReleaseSharedData() {
  std::lock_guard lock(g_sharedData.mutex);
  if (g_sharedData.writer == this) g_sharedData.writer = nullptr;
}

void Control::CheckPending() {
  // Runs on each timer tick, but acts only while an answered request is out and the client has
  // stopped.
  if (!pending_ || IsClientRunning()) return;
  EndPending();
  errorCode_ = kErrorClientEnded;
  errorText_ = kEnded;
  Fire(Event::OnError);
}

void Control::FailRequest(const std::string& text) {
  errorCode_ = kErrorClientNotReady;
  errorText_ = text;
  Fire(Event::OnError);
}

std::optional<std::string> Control::ClientIniPath() const {
  std::string value;
  // The path comes from the local machine hive; a missing key or value means there is no path.
  if (plat::RegistryKey(plat::RegHive::LocalMachine, kClientKey).GetString(kClientIniValue, value) != plat::RegStatus::Ok)
    return std::nullopt;
  // The value is read into 100 bytes: a longer one does not fit and is no
  // value at all (a cut path would name another file).
  if (value.size() > 99) return std::nullopt;
  return value;
}

bool Control::EnsureClient() {
  if (IsClientRunning() && plat::FindWindow(std::string_view(proto::kRequestWindowClass), std::nullopt)) return true;
  if (!IsClientRunning()) {
    const std::optional<std::string> ini = ClientIniPath();
    std::string upper = ini.value_or("");
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // For example, "c:\app\client.ini" passes. An empty value, or one not ending in .INI, returns
    // true without starting anything, and DoProcess's window check then decides.
    if (upper.size() < 4 || upper.compare(upper.size() - 4, 4, ".INI") != 0) return true;  // not installed: nothing to start
    const std::filesystem::path iniPath = plat::paths::ToLinux(*ini);
    const std::filesystem::path folder = iniPath.parent_path();
    // An argument vector, never a shell: the path cannot change what runs.
    std::string error;
    // Runs palvexclient from the ini's folder, with that folder as the working directory and the
    // ini path passed after --settings.
    client_ = plat::Process::Start({folder / "palvexclient", {"--settings", iniPath.string()}, folder}, &error);
    if (!client_.Valid()) {
      Box(kStartFailed, plat::PromptIcon::Stop, kStartCaption);
      return false;
    }
    Box(kStarted, plat::PromptIcon::Information, kStartCaption);
  }
  // Wait, bounded, until the client's request window is there.
  const uint32_t start = plat::TickCount();
  while (!plat::FindWindow(std::string_view(proto::kRequestWindowClass), std::nullopt)) {
    if (client_.Valid() && client_.ExitCode() != plat::kStillActive) return false;
    if (abandoned_ || plat::TicksSince(start, plat::TickCount()) > kClientStartWaitMs) return false;
    plat::Sleep(20);
  }
  return true;
}

Status Control::RequestChecked(std::string_view actionCode, const std::string& id, Check check) {
  // NoBar also refuses an empty ID below, since only Check::None lets an empty ID through.
  if (check == Check::NoBar && id.find('|') != std::string::npos) {
    Box(kIllegalBar);
    return Status::Refused;
  }
  if (check != Check::None && id.empty()) {
    Box(kIncorrectParameters);
    return Status::Refused;
  }
  return Request(actionCode, id);
}

Status Control::SetServerInfo(const std::string& name, int64_t port) {
  if (name.empty()) {
    Box("Invalid server address entered.");
    return Status::Refused;
  }
  if (port < 1 || port > 65535) {
    Box("Invalid port number entered.");
    return Status::Refused;
  }
  const std::string text = name + ":" + std::to_string(port);
  if (text.size() <= 2) {
    Box("Invalid parameters entered.");
    return Status::Refused;
  }
  // For example, a 90-character name with port 65535 makes 96 characters and fits; anything longer
  // than 99 is refused without being sent.
  if (text.size() > kMaxServerInfoText) return Status::TooLong;
  return Request("IP", text);
}

Status Control::ChangeId(const std::string& oldId, const std::string& newId) {
  if (oldId.find('|') != std::string::npos || newId.find('|') != std::string::npos) {
    Box(kIllegalBar);
    return Status::Refused;
  }
  if (oldId.empty() || newId.empty()) {
    Box(kIncorrectParameters);
    return Status::Refused;
  }
  // Neither ID may hold a bar, so the four bars joining them can only be the separator; the joined
  // text must still fit within kMaxIdText.
  return Request("C", oldId + "||||" + newId);
}

Status Control::SetDefaultFinger(int64_t left, int64_t right) {
  if (left < 1 || left > 5 || right < 1 || right > 5) {
    Box("Incorrect parameters entered. Values must be between 1 and 5");
    return Status::Refused;
  }
  // For example, left 2 and right 3 send "2,3"; SETDF gets no answer.
  return Request("SETDF", std::to_string(left) + "," + std::to_string(right));
}

Status Control::Capture(std::string_view actionCode, const Value& position) {
  // Any position that is not text, a number included, is sent as "0".
  return Request(actionCode, position.type == Value::Type::Text ? position.text : "0");
}

// ---- replies ----

plat::LResult Control::OnMessage(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam) {
  // The reply messages form one range; both atoms are deleted through TakeAtom before anything
  // else, so every reply frees them.
  if (message >= proto::WM_CLIENT_RESULT && message <= proto::WM_CLIENT_ERROR) {
    std::string code = TakeAtom(wParam);
    std::string text = TakeAtom(static_cast<uint64_t>(lParam));
    // Own copies are taken before OnReply, so the event handlers already read them.
    TakeOwnCopies(message);
    // A scan note tells of progress: the request still waits for its answer.
    if (message != proto::WM_CLIENT_SCAN) EndPending();
    OnReply(message, std::move(code), std::move(text));
    return 0;
  }
  return plat::DefWindowProc(hwnd, message, wParam, lParam);
}

void Control::OnReply(uint32_t message, std::string code, std::string text) {
  // Replies that set `result` and fire their events, SendResult first where it is fired.
  struct PlainReply {
    uint32_t message;
    bool sendResult;
    Event event;
  };
  static constexpr PlainReply kPlainReplies[] = {
      {proto::WM_CLIENT_REGISTER, true, Event::OnRegister}, {proto::WM_CLIENT_IDENTIFY, true, Event::OnIdentify},
      {proto::WM_CLIENT_VERIFY, true, Event::OnVerify},     {proto::WM_CLIENT_CHANGE, true, Event::OnChange},
      {proto::WM_CLIENT_DELETE, true, Event::OnDelete},     {proto::WM_CLIENT_SCAN, false, Event::OnScan},
  };
  switch (message) {
    case proto::WM_CLIENT_RESULT:
      // From now on Draw and SaveAsBitmap use the captured image; this reply fires no event.
      imageFlag_ = true;
      result = std::move(text);
      return;
    case proto::WM_CLIENT_IDENTIFY:
      // Except for an "I" request, the code carries the registration number, kept to 9 characters;
      // the table below then sets result and fires the events.
      if (!plat::EqualNoCase(action, "I")) registrationNo = Fit(std::move(code), 10);
      break;
    case proto::WM_CLIENT_SCANNER: {
      result = std::move(text);
      action = Fit(std::move(code), 10);
      if (action == "LIST") {
        const std::string list = result.substr(0, kMaxListReply);
        size_t index = 0, start = 0;
        // For example, "S1-S2-S3" fills entries 1 to 3 with "S1", "S2" and "S3". Later entries
        // keep what an earlier list left in them, and parts beyond the tenth are dropped.
        while (index < kScannerIds) {
          const size_t dash = list.find('-', start);
          scannerIds_[index++] = list.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
          if (dash == std::string::npos) break;
          start = dash + 1;
        }
      }
      Fire(Event::OnScannerStatus);
      return;
    }
    case proto::WM_CLIENT_CONFIGURATION:
      result = std::move(text);
      action = Fit(std::move(code), 15);
      Fire(Event::OnConfiguration);
      return;
    case proto::WM_CLIENT_CAPTURE:
      result = std::move(text);
      action = Fit(std::move(code), 15);
      // After a successful capture ("0"), registrationNo holds the left template's size, which is
      // the count GetFingerData hands out.
      if (result == "0" && ReadData()) registrationNo = std::to_string(plat::shared::Read(&ReadData()->leftSize));
      Fire(Event::OnCapture);
      return;
    case proto::WM_CLIENT_ERROR:
      errorText_ = std::move(text);
      // At most 4 characters are read as a number; a code that is not a number gives 0.
      errorCode_ = std::atoi(Fit(std::move(code), 5).c_str());
      Fire(Event::OnError);
      return;
    default:
      break;
  }
  for (const PlainReply& reply : kPlainReplies) {
    if (reply.message != message) continue;
    result = std::move(text);
    if (reply.sendResult) Fire(Event::SendResult);
    Fire(reply.event);
    return;
  }
  // WM_CLIENT_DBUNAVAILABLE, WM_CLIENT_SERVERTIMEOUT: the error before them told it all.
}

// ---- data ----

std::vector<uint8_t> Control::GetFingerData() {
  serverlink::ControlDataBlock* data = ReadData();
  if (!data) return {};
  // The count comes from a property the page may set: never more than the
  // area holds, nor more than the client left there.
  const std::string held = serverlink::TemplateText(*data, true);
  // For example, registrationNo "500" with 300 bytes held gives 300, and "-3" or a non-number
  // gives 0.
  const size_t n = static_cast<size_t>(std::clamp(std::atoi(registrationNo.c_str()), 0, static_cast<int>(held.size())));
  std::vector<uint8_t> bytes(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
  // The left template is handed out once, then cleared.
  serverlink::ClearTemplate(*data, true);
  return bytes;
}

Status Control::VerifyFingerData(const Value& data, int64_t size) {
  if (data.type != Value::Type::Bytes) {
    Box("Could not process passed Variant: Wrong variant type.");
    return Status::Refused;
  }
  if (!data_) return Status::Failed;
  // size must fit both the left template area and the bytes passed; 0 is accepted.
  if (size < 0 || size > static_cast<int64_t>(sizeof(data_->leftData)) || size > static_cast<int64_t>(data.bytes.size())) {
    Box(kIncorrectParameters);
    return Status::Refused;
  }
  if (ownData_) {
    // The mapping's template area is the client's input now: nobody else of
    // this process writes it until the client has answered.
    std::lock_guard lock(g_sharedData.mutex);
    // While another control of this process waits for its answer, its template in the mapping must
    // not be overwritten.
    if (g_sharedData.writer && g_sharedData.writer != this) {
      Box(kDataInUse);
      return Status::Refused;
    }
    g_sharedData.writer = this;
  }
  // Always written to the mapping, even with own copies, because the client reads its input there.
  plat::shared::CopyIn(data_->leftData, data.bytes.data(), static_cast<size_t>(size));
  plat::shared::Write(&data_->leftSize, static_cast<int32_t>(size));
  const Status status = Request("VFD", "0");
  // A request that was not sent will never be answered, so the claim is dropped here.
  if (status != Status::Ok) ReleaseSharedData();
  return status;
}

std::string Control::GetSafeData(bool left) {
  serverlink::ControlDataBlock* data = ReadData();
  if (!data) return {};
  char* area = left ? data->leftData : data->rightData;
  // The copy is one byte shorter than the area, so strnlen finds at most that many characters; the
  // whole area is wiped after the copy.
  char copy[sizeof(data->leftData) - 1];
  plat::shared::CopyOut(copy, area, sizeof copy);
  plat::shared::Fill(area, 0, sizeof(data->leftData));
  return std::string(copy, strnlen(copy, sizeof copy));
}

int16_t Control::GetFingerType(bool left) const {
  const serverlink::ControlDataBlock* data = ReadData();
  if (!data) return 0;
  return static_cast<int16_t>(plat::shared::Read(left ? &data->leftFinger : &data->rightFinger));
}

std::string Control::GetScannerId(int64_t index) const {
  if (index < 1 || index > static_cast<int64_t>(kScannerIds)) return " ";
  return scannerIds_[static_cast<size_t>(index - 1)];
}

bool Control::IsClientInstalled() const {
  const std::optional<std::string> ini = ClientIniPath();
  return ini && ini->find("client.ini") != std::string::npos;
}

bool Control::IsClientRunning() const { return proto::IsClientRunning(); }

std::optional<std::vector<uint8_t>> Control::BitmapFile() const {
  const serverlink::ControlImageBlock* image = ReadImage();
  std::optional<cv::Mat> picture = image ? ImageBlockPicture(*image) : std::nullopt;
  if (!picture) return std::nullopt;
  std::vector<uint8_t> file;
  // A file shorter than the 54-byte header is refused, so the writes below stay inside it.
  if (!cv::imencode(".bmp", *picture, file) || file.size() < kBitmapHeaderBytes) return std::nullopt;
  // The header's image size (offset 34) is the byte size of the pixel rows.
  const uint32_t pixelBytes = static_cast<uint32_t>(file.size() - kBitmapHeaderBytes);
  // Written least significant byte first, as the bitmap format stores it: for example, 230400
  // pixel bytes give 00 84 03 00.
  for (int i = 0; i < 4; ++i) file[kBitmapImageSizeOffset + i] = static_cast<uint8_t>(pixelBytes >> (8 * i));
  return file;
}

Status Control::Draw(int width, int height, bool designMode, cv::Mat* out) {
  if (!out || width < 1 || height < 1 || width > kMaxDrawSide || height > kMaxDrawSide) return Status::BadArguments;
  cv::Mat canvas(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
  const serverlink::ControlImageBlock* image = ReadImage();
  // A first pixel byte of 0 means the image area is empty.
  const uint8_t first = image ? plat::shared::Read(&image->pixels[0]) : 0;
  // Design mode, no image result yet, or an empty area shows the control's own picture; otherwise
  // the raw image is loaded and rendered.
  if (designMode || !imageFlag_ || first == 0) {
    if (picture_.LoadResource(kPictureResource, kPictureResourceType)) picture_.Render(canvas);
  } else if (picture_.LoadRaw(*image) && picture_.Raw()) {
    picture_.Render(canvas);
  }
  // The raw copy goes once drawn.
  if (picture_.Raw()) picture_.Release();
  *out = std::move(canvas);
  return Status::Ok;
}

Status Control::PutProperty(std::string Control::*property, std::string value) {
  if (HasBreak(value)) return Status::BadArguments;
  // What each property must fit: the action and RegistrationNo what a request
  // takes, the result its own limit.
  Status fits = Status::Ok;
  // Compares member pointers to pick the limit: action and registrationNo are measured as a
  // request would measure them, and result against kMaxResultText. The remaining property is
  // checked only for line breaks and NUL.
  if (property == &Control::action)
    fits = CheckRequestTexts(value, {});
  else if (property == &Control::registrationNo)
    fits = CheckRequestTexts({}, value);
  else if (property == &Control::result && value.size() > kMaxResultText)
    fits = Status::TooLong;
  if (fits != Status::Ok) return fits;
  this->*property = std::move(value);
  return Status::Ok;
}

int16_t Control::SaveAsBitmap(const std::string& fileName, Status* status) {
  if (status) *status = Status::Ok;
  std::filesystem::path target = plat::paths::ToLinux(fileName);
  // With a folder set, the name is joined to it; it is refused if the folder is empty, the name is
  // not plain, or the target is a symbolic link.
  if (fileFolder_) {
    std::error_code ec;
    target = *fileFolder_ / fileName;
    if (fileFolder_->empty() || !IsPlainFileName(fileName) ||
        std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) {
      Box(kNotInImageFolder);
      if (status) *status = Status::Refused;
      return -1;
    }
  }
  if (fileName.empty()) return -1;
  // Before the first image result the control shows its own picture: that
  // is saved, in its own format.
  if (!imageFlag_) {
    // Saves the resource bytes as they are and returns 0; a captured bitmap below returns 1, and
    // any failure returns -1.
    if (!picture_.LoadResource(kPictureResource, kPictureResourceType)) return -1;
    const std::error_code error = plat::WritePrivateFile(target, picture_.Data());
    if (!error) return 0;
    Box(error.message(), plat::PromptIcon::Stop, kPictureErrorCaption);
    return -1;
  }
  const std::optional<std::vector<uint8_t>> file = BitmapFile();
  if (!file) return -1;
  // WritePrivateFile's error code converts to true on failure, which gives -1.
  return plat::WritePrivateFile(target, *file) ? -1 : 1;
}

std::string Control::GetFingerprintImageData() {
  std::optional<std::vector<uint8_t>> file = BitmapFile();
  if (!file) {
    Box(kNoImage);
    return {};
  }
  // The page receives every 0 byte as "A", as it always has.
  std::replace(file->begin(), file->end(), uint8_t{0}, uint8_t{0x41});
  serverlink::CBase64 base64;
  if (!base64.Encode(file->data(), file->size())) return {};
  return std::string(base64.EncodedMessage(), base64.EncodedLength());
}

}  // namespace palvexctl
