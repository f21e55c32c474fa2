// The browser control: turns each automation call into a request for the
// capture client (an action code and an ID, sent as two global atoms in the
// broadcast request message, naming the control's window for the replies),
// starts the client when it is not running, turns the client's replies into
// properties and events, and hands templates and the captured image out of
// the two mappings it shares with the client.
//
// The control lives on the thread that created it: replies arrive as messages
// to its window, so that thread must serve its message queue (Pump).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "dispatch_table.h"
#include "picture.h"
#include "property_page.h"
#include "plat/process.h"
#include "plat/shared_memory.h"
#include "plat/window.h"
#include "serverlink/layouts.h"
#include "value.h"

namespace palvexctl {

// Longest texts of a request, as the control's fixed request buffers and the
// client's atom buffers allow; a longer text is refused, never cut.
inline constexpr size_t kMaxCommandText = 49;     // action, marker and window number (client reads 49)
inline constexpr size_t kMaxServerInfoText = 99;  // "name:port"
inline constexpr size_t kMaxIdText = 199;         // any ID, the joined ChangeID text included
inline constexpr size_t kScannerIds = 10;
inline constexpr size_t kMaxListReply = 149;      // a "LIST" reply is read up to this
inline constexpr size_t kMaxResultText = 255;     // a reply's text, as its atom carries it
// Longest side of the rectangle the control draws.
inline constexpr int kMaxDrawSide = 4096;
// How long a request waits for a capture client the control has just started.
inline constexpr uint32_t kClientStartWaitMs = 30000;

// Error code of the last error when the control itself could not reach the client.
inline constexpr int kErrorClientNotReady = -1;
// ... and when the client ended before it answered a request.
inline constexpr int kErrorClientEnded = -2;
// How often the control looks whether the client of an open request still runs.
inline constexpr uint32_t kClientWatchMs = 250;

// The registry key and value that name the capture client's client.ini.
inline constexpr char kClientKey[] = "SOFTWARE\\Quenda";
inline constexpr char kClientIniValue[] = "ClientINI";

class Control {
 public:
  using EventSink = std::function<void(Event event)>;

  Control();
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // False when the window or a shared mapping could not be made.
  bool Ready() const { return window_ && data_ && image_; }
  plat::Hwnd Window() const { return window_; }
  void SetEventSink(EventSink sink) { sink_ = std::move(sink); }
  // Serves the thread's messages (the replies among them) for up to `timeoutMs`.
  void Pump(uint32_t timeoutMs);

  // Properties.
  std::string result, action, registrationNo, fingerprint;
  // Puts a property as a script does: a text that could never go into a
  // request is refused (TooLong, BadArguments for a line break or NUL) and
  // the property keeps its value.
  Status PutProperty(std::string Control::*property, std::string value);

  // The request (action, ID): stores both in the properties and sends them.
  // Texts that could never go into a request are refused first (TooLong,
  // BadArguments), and the properties keep their values.
  Status Request(std::string_view actionCode, std::string_view id);
  Status DoProcess();

  // Request methods with their checks (the ID text must not hold "|": V1; must not be empty: V2).
  enum class Check { None, NoBar, NotEmpty };
  Status RequestChecked(std::string_view actionCode, const std::string& id, Check check);
  Status SetServerInfo(const std::string& name, int64_t port);
  Status ChangeId(const std::string& oldId, const std::string& newId);
  Status SetDefaultFinger(int64_t left, int64_t right);
  Status Capture(std::string_view actionCode, const Value& position);

  // Data methods.
  std::vector<uint8_t> GetFingerData();
  Status VerifyFingerData(const Value& data, int64_t size);
  std::string GetSafeData(bool left);
  int16_t GetFingerType(bool left) const;
  std::string GetScannerId(int64_t index) const;
  const std::string& ErrorDetails() const { return errorText_; }
  int16_t LastError() const { return static_cast<int16_t>(errorCode_); }
  bool IsClientInstalled() const;
  bool IsClientRunning() const;
  // -1 when nothing was written; `status` tells a name refused by the confinement below.
  int16_t SaveAsBitmap(const std::string& fileName, Status* status = nullptr);
  // Confines SaveAsBitmap to one folder: a file name is then a plain name of a
  // file in it (no folder part, no link), never a path of the caller's choice.
  // An empty folder refuses every file.
  void ConfineFiles(std::filesystem::path folder) { fileFolder_ = std::move(folder); }
  std::string GetFingerprintImageData();
  // For controls that share one process (one per page): each keeps what the
  // client hands to it for itself. The template and image areas are copied
  // when a reply of its own announces them and cleared in the mappings at
  // once, and the data methods read only these copies; template data for
  // VerifyFingerData is written while no other control of the process waits
  // on the data it wrote.
  void KeepOwnData();
  // Refuses requests that change the client's identification server ("IP"):
  // the one client serves every page, so one page must not redirect another's.
  void LockServerInfo() { serverInfoLocked_ = true; }
  // Gives up waiting for a capture client to get ready: a call that waits
  // fails at once as though the time ran out, and later calls do not wait.
  // Any thread may call it, for a host that ends while a call waits.
  void Abandon() { abandoned_ = true; }

  // The image block as a bottom-up 24-bit bitmap file, or nothing when no
  // valid image is there (first byte 0, or geometry that does not fit the block).
  std::optional<std::vector<uint8_t>> BitmapFile() const;
  bool ImageShown() const { return imageFlag_; }

  // OnDraw: the control's rectangle, width x height pixels (24-bit, blue,
  // green, red), as the page shows it: white, then the control's picture
  // (in design mode, and in run mode until the client's first image result
  // or while the image area is empty) or the captured image, stretched over
  // the whole rectangle. An image area marked 1..20 leaves it white.
  // BadArguments for a side outside 1..kMaxDrawSide.
  Status Draw(int width, int height, bool designMode, cv::Mat* out);
  // The properties verb: the page it opens.
  const PropertyPage& PropertiesVerb() const { return ControlPropertyPage(); }

 private:
  // Whether an action and an ID fit a request: the command text (action,
  // marker and window number) and the ID within their limits (else TooLong),
  // neither with a line break or NUL (else BadArguments).
  Status CheckRequestTexts(std::string_view actionCode, std::string_view id) const;
  plat::LResult OnMessage(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam, plat::LParam lParam);
  void OnReply(uint32_t message, std::string code, std::string text);
  void Fire(Event event);
  void FailRequest(const std::string& text);
  // Starts the client when needed; false when it was started but did not become ready.
  bool EnsureClient();
  // Reports a request the client can no longer answer because it ended.
  void CheckPending();
  std::optional<std::string> ClientIniPath() const;
  // Where the data methods read: the control's own copies, or the mappings.
  serverlink::ControlDataBlock* ReadData() const { return ownData_ ? ownData_.get() : data_; }
  const serverlink::ControlImageBlock* ReadImage() const { return ownImage_ ? ownImage_.get() : image_; }
  // Takes the areas that `message` announces into the own copies.
  void TakeOwnCopies(uint32_t message);
  // The request is answered (or never will be): it no longer holds the mapping's template area.
  void EndPending();
  void ReleaseSharedData();

  plat::Hwnd window_ = 0;
  uint32_t requestMessage_ = 0;
  plat::SharedMemory dataMapping_, imageMapping_;
  serverlink::ControlDataBlock* data_ = nullptr;
  serverlink::ControlImageBlock* image_ = nullptr;
  plat::Process client_;
  std::atomic<bool> abandoned_{false};
  bool pending_ = false;  // a request that the client answers is out
  bool imageFlag_ = false;
  std::array<std::string, kScannerIds> scannerIds_;
  std::string errorText_;
  int errorCode_ = 0;
  std::optional<std::filesystem::path> fileFolder_;  // none: SaveAsBitmap writes where it is told
  std::unique_ptr<serverlink::ControlDataBlock> ownData_;    // KeepOwnData: the copies
  std::unique_ptr<serverlink::ControlImageBlock> ownImage_;
  bool serverInfoLocked_ = false;
  Picture picture_;
  EventSink sink_;
};

}  // namespace palvexctl
