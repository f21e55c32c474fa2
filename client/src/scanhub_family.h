// The scanner-manager family of the scan dialog: every scanner of the outside
// scanner manager ScanHub.dll, bound by name, delivering by callback.
//
// The manager calls back on a thread of its own. The callback never touches a
// dialog: its context is a number that names the dialog's capture in a table
// here, not a pointer. The callback checks and copies the image into that
// capture's queue and posts WM_SCANNER_IMAGE to the dialog's window; plug
// events are only logged. Once the dialog stops its capture the number
// is gone from the table, so a late callback finds nothing and is dropped.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plat/window.h"
#include "scanner_families.h"

namespace palvex {

// The most scanners the client uses.
inline constexpr int kMaxScanHubScanners = 8;

// Wrappers of the manager's calls; each keeps its answer as the last result
// (the count excepted). Without the library every call fails with -1, except
// that there are no scanners.
bool ScanHubPresent();
int ScanHubInitialize();
int ScanHubFinalize();
int ScanHubRemoveMonitor();
int ScanHubGetScannerCount();
int ScanHubGetScannerId(int index, std::string& id);
int ScanHubLastResult();
bool ScanHubFailed();  // the last result is negative
std::string ScanHubErrorText();          // text of the last result
std::string ScanHubErrorText(int code);
std::string ScanHubEventText(int code);

// The scanners' ids as the manager gives them: the manager initialised for the
// listing and finalised after it; at most eight.
std::vector<std::string> ScanHubScannerIds();
// Their decimal identifier texts, as the main frame lists them.
std::vector<std::string> ScanHubScannerList();
// The stable decimal identifier text of a scanner id (at most 11 characters):
// an id of up to 11 digits is itself, any other its 32-bit FNV-1a hash.
std::string ScannerNumber(std::string_view id);

// The captures one scan dialog started: every scanner it started is tracked
// and stopped by Stop.
class ScanHubScanners {
 public:
  ScanHubScanners() = default;
  ~ScanHubScanners();  // stops
  ScanHubScanners(const ScanHubScanners&) = delete;
  ScanHubScanners& operator=(const ScanHubScanners&) = delete;

  // The number of scanners (at most eight): the manager initialised, counted
  // and finalised once on its own.
  static int Count();
  // Starts the first `count` scanners (at most eight), delivering to `window`.
  // Returns how many started; the last failure's answer is the last result.
  int Start(plat::Hwnd window, int count);
  // Stops every scanner started here; no image reaches the window after it.
  void Stop();
  bool Capturing() const { return !started_.empty(); }
  const std::vector<std::string>& Ids() const { return ids_; }
  const std::vector<std::string>& Started() const { return started_; }

  // Takes the oldest image the callbacks left (false when none).
  bool TakeImage(CapturedImage& image);
  // Callbacks refused for malformed images, and images dropped because the
  // dialog had not yet taken the ones before them, since construction.
  int Refused() const;

  struct Channel;

 private:
  std::shared_ptr<Channel> channel_;
  std::vector<std::string> ids_, started_;
  int refusedBefore_ = 0;  // of captures already stopped
};

}  // namespace palvex
