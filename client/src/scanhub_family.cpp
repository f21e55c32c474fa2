/*
 * Binds the scanner manager's calls once per process and carries captures from its callback thread
 * to a dialog's window. Start puts a new Channel in a process-wide table under a fresh number and
 * passes that number to each scanner as its context. The image callback finds the channel by that
 * number, queues a copy of the image and posts WM_SCANNER_IMAGE, and the dialog then drains the
 * queue with TakeImage on its own thread. Stop stops the scanners and removes the channel, so
 * later callbacks find nothing. Most calls record their result in one shared last result, which
 * the error helpers read.
 */
#include "scanhub_family.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "ScanHub.h"
#include "capture_processing.h"
#include "client_log.h"

namespace palvex {

// Shared by the callback thread and the dialog's thread under its mutex; refused counts images
// that were unusable or pushed out of the queue.
struct ScanHubScanners::Channel {
  plat::Hwnd window = 0;
  std::mutex mutex;
  std::deque<CapturedImage> images;
  int refused = 0;
};

namespace {

constexpr int kIdBuffer = 80;
// With 4 images waiting, a fifth drops the oldest and adds one to refused.
constexpr size_t kPendingImages = 4;  // images waiting for the dialog; older ones are dropped
constexpr int kMaxResolution = 10000;

// The manager's entries, bound once for the life of the process.
struct Entries {
  int (*initialize)() = nullptr;
  int (*finalize)() = nullptr;
  int (*count)() = nullptr;
  int (*scannerId)(int, char*, int) = nullptr;
  int (*start)(const char*, HbImageCallback, HbStatusCallback, void*) = nullptr;
  int (*stop)(const char*) = nullptr;
  int (*removeMonitor)() = nullptr;
  bool complete = false;
};

// Built on the first call. When the library is absent every entry stays null, and complete is true
// only when all seven calls were found.
const Entries& Bound() {
  static const Entries* entries = [] {
    auto* e = new Entries();  // lives until the process ends, as the library does
    const plat::Library* library = OutsideLibrary("ScanHub.dll");
    if (!library) return e;
    e->initialize = library->Bind<int (*)()>("HbInitialize");
    e->finalize = library->Bind<int (*)()>("HbFinalize");
    e->count = library->Bind<int (*)()>("HbGetScannerCount");
    e->scannerId = library->Bind<int (*)(int, char*, int)>("HbGetScannerId");
    e->start = library->Bind<int (*)(const char*, HbImageCallback, HbStatusCallback, void*)>("HbStartCapturing");
    e->stop = library->Bind<int (*)(const char*)>("HbStopCapturing");
    e->removeMonitor = library->Bind<int (*)()>("HbRemoveMonitor");
    e->complete = e->initialize && e->finalize && e->count && e->scannerId && e->start && e->stop && e->removeMonitor;
    if (!e->complete) ClientLog::Line("the scanner manager ScanHub.dll lacks one of its calls; it is not used");
    return e;
  }();
  return *entries;
}

// The result of the last call made through Keep, by any caller; the scanner count is not recorded
// here.
std::atomic<int> gLastResult{0};

int Keep(int result) {
  gLastResult = result;
  return result;
}

// The captures of open dialogs by their number, the context the manager hands back.
struct Captures {
  std::mutex mutex;
  uintptr_t next = 1;
  std::map<uintptr_t, std::shared_ptr<ScanHubScanners::Channel>> open;
};

// The table is never freed, so a callback that comes after a Stop still finds a valid table and
// only misses its entry.
Captures& Table() {
  static Captures* table = new Captures();  // callbacks may come until the process ends
  return *table;
}

// The shared_ptr copy keeps the channel alive while a callback uses it, even if Stop drops the
// scanner's own reference meanwhile.
std::shared_ptr<ScanHubScanners::Channel> Find(void* context) {
  Captures& t = Table();
  std::lock_guard lock(t.mutex);
  auto it = t.open.find(reinterpret_cast<uintptr_t>(context));
  return it == t.open.end() ? nullptr : it->second;
}

// Runs on the manager's thread. It copies width x height bytes, one grey byte per pixel, before
// the manager's buffer goes away.
void ImageCallback(const char* id, int width, int height, uint8_t* pixels, int resolution, void* context) {
  std::shared_ptr<ScanHubScanners::Channel> channel = Find(context);
  if (!channel) return;
  // Only an image that has its pixels and fits the control's image mapping is taken.
  const bool usable = id && CaptureFits(width, height, pixels) && resolution > 0 && resolution <= kMaxResolution;
  std::lock_guard lock(channel->mutex);
  if (!usable) {
    ++channel->refused;
    return;
  }
  CapturedImage image;
  // The id is read at most HB_MAX_ID + 1 bytes far, so an id without a NUL stops there.
  image.scannerId = ScannerNumber(std::string_view(id, strnlen(id, HB_MAX_ID + 1)));
  image.width = width;
  image.height = height;
  image.resolution = resolution;
  image.pixels.assign(pixels, pixels + static_cast<size_t>(width) * height);
  if (channel->images.size() >= kPendingImages) {
    channel->images.pop_front();
    ++channel->refused;
  }
  channel->images.push_back(std::move(image));
  // One message is posted for each queued image. Dropped images leave extra messages, and for
  // those TakeImage finds the queue empty.
  plat::PostMessage(channel->window, WM_SCANNER_IMAGE, 0, 0);
}

// Plug and error events go to the log; the dialog is not told.
void StatusCallback(const char* id, int code, void* context) {
  if (!Find(context) || !id) return;
  ClientLog::Line("scanner " + std::string(id, strnlen(id, HB_MAX_ID + 1)) + ": " + ScanHubEventText(code));
}

}  // namespace

bool ScanHubPresent() { return Bound().complete; }

// When the library is absent, HB_FAILED is returned and recorded.
int ScanHubInitialize() { return Keep(ScanHubPresent() ? Bound().initialize() : HB_FAILED); }
int ScanHubFinalize() { return Keep(ScanHubPresent() ? Bound().finalize() : HB_FAILED); }
int ScanHubRemoveMonitor() { return Keep(ScanHubPresent() ? Bound().removeMonitor() : HB_FAILED); }
// A negative count from the manager is reported as 0.
int ScanHubGetScannerCount() { return ScanHubPresent() ? std::max(0, Bound().count()) : 0; }

int ScanHubGetScannerId(int index, std::string& id) {
  id.clear();
  if (!ScanHubPresent()) return Keep(HB_FAILED);
  char buffer[kIdBuffer] = {};
  const int result = Keep(Bound().scannerId(index, buffer, kIdBuffer));
  if (result >= 0) id.assign(buffer, strnlen(buffer, sizeof buffer));  // a text without its NUL ends at the buffer
  return result;
}

int ScanHubLastResult() { return gLastResult; }
bool ScanHubFailed() { return gLastResult < 0; }
std::string ScanHubErrorText() { return ScanHubErrorText(gLastResult); }

std::string ScanHubErrorText(int code) {
  switch (code) {
    case HB_FAILED: return "Failed";
    case HB_OUT_OF_MEMORY: return "Out of memory";
    case HB_NOT_INITIALIZED: return "Not initialized";
    case HB_ARGUMENT_NULL: return "Argument null";
    case HB_INVALID_ARGUMENT: return "Invalid argument";
    case HB_INVALID_PARAMETER: return "Invalid parameter";
    case HB_PARAMETER_READ_ONLY: return "Parameter is read only";
    case HB_NOT_CAPTURING: return "Not capturing";
    case HB_ALREADY_CAPTURING: return "Already capturing";
    default: return code >= 0 ? "Successfull. No error" : "Unknow error: " + std::to_string(code);
  }
}

std::string ScanHubEventText(int code) {
  switch (code) {
    case HB_EVENT_PLUGGED: return "Plugged";
    case HB_EVENT_UNPLUGGED: return "Unplugged";
    case HB_EVENT_ERROR: return "Error";
    default: return std::to_string(code);
  }
}

// Keeps an id of 1 to 11 digits as it is, so "12345" stays "12345". Any other id becomes the
// decimal form of its 32-bit FNV-1a hash, at most 10 digits.
std::string ScannerNumber(std::string_view id) {
  if (!id.empty() && id.size() <= 11 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::string(id);
  uint32_t hash = 2166136261u;
  for (unsigned char c : id) hash = (hash ^ c) * 16777619u;
  return std::to_string(hash);
}

std::vector<std::string> ScanHubScannerIds() {
  std::vector<std::string> ids;
  // When Initialize fails, no Finalize follows.
  if (!ScanHubPresent() || ScanHubInitialize() < 0) return ids;
  const int count = std::min(ScanHubGetScannerCount(), kMaxScanHubScanners);
  for (int i = 0; i < count; ++i) {
    std::string id;
    // An index whose id cannot be read is skipped, so the list can be shorter than the count.
    if (ScanHubGetScannerId(i, id) >= 0) ids.push_back(std::move(id));
  }
  ScanHubFinalize();
  return ids;
}

std::vector<std::string> ScanHubScannerList() {
  std::vector<std::string> list = ScanHubScannerIds();
  for (std::string& id : list) id = ScannerNumber(id);
  return list;
}

// Counted between an Initialize and a Finalize of its own; the count is asked
// and the manager finalised whatever the Initialize answered.
int ScanHubScanners::Count() {
  if (!ScanHubPresent()) return 0;
  ScanHubInitialize();
  const int count = ScanHubGetScannerCount();
  ScanHubFinalize();
  return std::min(count, kMaxScanHubScanners);
}

ScanHubScanners::~ScanHubScanners() { Stop(); }

// Stop comes first, so a second Start replaces the first. Numbers only grow, so a stale context
// never reaches a new channel.
int ScanHubScanners::Start(plat::Hwnd window, int count) {
  Stop();
  count = std::clamp(count, 0, kMaxScanHubScanners);
  channel_ = std::make_shared<Channel>();
  channel_->window = window;
  uintptr_t number;
  {
    Captures& t = Table();
    std::lock_guard lock(t.mutex);
    number = t.next++;
    t.open[number] = channel_;
  }
  ids_.clear();
  int failure = 0;
  // ids_ keeps every id that was read, and started_ keeps only the scanners that started.
  for (int i = 0; i < count; ++i) {
    std::string id;
    int result = ScanHubGetScannerId(i, id);
    if (result >= 0) {
      ids_.push_back(id);
      result = Keep(Bound().start(id.c_str(), &ImageCallback, &StatusCallback, reinterpret_cast<void*>(number)));
    }
    if (result >= 0) {
      started_.push_back(id);
    } else {
      failure = result;
      ClientLog::Line("scanner " + std::to_string(i) + " could not start: " + ScanHubErrorText(result));
    }
  }
  // The last result says how the starts went: a failure only when none started.
  Keep(started_.empty() ? (failure < 0 ? failure : HB_FAILED) : HB_OK);
  return static_cast<int>(started_.size());
}

void ScanHubScanners::Stop() {
  for (const std::string& id : started_) {
    const int result = Keep(Bound().stop(id.c_str()));
    // HB_NOT_CAPTURING is not logged, since that scanner has already stopped.
    if (result < 0 && result != HB_NOT_CAPTURING)
      ClientLog::Line("scanner " + id + " could not stop: " + ScanHubErrorText(result));
  }
  started_.clear();
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    // The refused count is added up before the channel is dropped, so Refused keeps the total
    // across Starts.
    refusedBefore_ += channel_->refused;
  }
  {
    Captures& t = Table();
    std::lock_guard lock(t.mutex);
    // Entries are removed by channel, not by number, because the number is not kept.
    for (auto it = t.open.begin(); it != t.open.end();)
      it = it->second == channel_ ? t.open.erase(it) : std::next(it);
  }
  channel_.reset();
}

// Hands out the oldest waiting image first; false when no channel or no image is waiting.
bool ScanHubScanners::TakeImage(CapturedImage& image) {
  if (!channel_) return false;
  std::lock_guard lock(channel_->mutex);
  if (channel_->images.empty()) return false;
  image = std::move(channel_->images.front());
  channel_->images.pop_front();
  return true;
}

int ScanHubScanners::Refused() const {
  if (!channel_) return refusedBefore_;
  std::lock_guard lock(channel_->mutex);
  return refusedBefore_ + channel_->refused;
}

}  // namespace palvex
