/*
 * Runs each sensor's capture on a background thread and reports its progress to caller windows or
 * threads. A read needs an open sensor: StartReadThread joins any earlier thread, clears the stop
 * flag, resets the ended event and gives the thread a copy of the notification table, so later
 * table changes never reach a running read. Callers then either wait for the thread
 * (ReadOnThreadAndWait) or poll it (GenericCheckRead), which stops a read once its time-out,
 * counted from StartStopwatch, has passed. CDummySensor drives this machinery with results from
 * InjectResult, CUnboundSensor refuses every read, and CreateSensor picks the class for a type
 * code.
 */
#include "bio_sensor.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "plat/clock.h"
#include "vendor_sensors.h"

namespace hollis {

CBioSensor::CBioSensor(int typeCode, uint16_t width, uint16_t height)
    : typeCode_(typeCode), width_(width), height_(height), ended_(plat::Event::Create("", true, false)) {}

// Joining blocks until ReadThreadProc returns, so a derived class must stop its read first, as
// CDummySensor's destructor does.
CBioSensor::~CBioSensor() { JoinReadThread(); }

// Reopens with keepCallbacks 1, so the notification table survives a reconnection.
void CBioSensor::OnDeviceConnected() { Open(1); }

// The lost status is set before the stop so a read proc can tell a disconnection from a plain stop
// (the Clearvane read then reports kDisconnected, not kAborted); it is set again for Close, whose
// lost path in CClearvane also releases the vendor library.
void CBioSensor::OnDeviceDisconnected() {
  if (ReadThreadAlive()) {
    status_ = kStatusLost;
    StopRead(1);
  }
  status_ = kStatusLost;
  Close();
  error_ = kDisconnected;
  status_ = kStatusDisconnected;
}

int CBioSensor::AddWindowNotifyCB(int event, int message, plat::Hwnd window) {
  // Entries are never merged: registering the same event twice posts twice. The eleventh call
  // returns 0 and leaves the table as it was.
  if (count_ >= kNotifySlots) return 0;
  table_[count_++] = NotifyEntry{event, kNotifyWindow, message, window, 0};
  return 1;
}

int CBioSensor::AddThreadNotifyCB(int event, int message, uint32_t threadId) {
  if (count_ >= kNotifySlots) return 0;
  table_[count_++] = NotifyEntry{event, kNotifyThread, message, 0, threadId};
  return 1;
}

void CBioSensor::ClearCBTable() {
  // Wipes all ten slots; a read already running keeps the copy it was started with.
  for (auto& e : table_) e = NotifyEntry{};
  count_ = 0;
}

// Runs on the read thread against that copy. lastEvent_ changes only when some entry matches, so
// an event nobody registered leaves it as it was.
void CBioSensor::CheckAndFireNotify(const NotifyEntry* table, int count, int event) {
  for (int i = 0; i < count; ++i) {
    const NotifyEntry& e = table[i];
    if (e.event != event) continue;
    lastEvent_ = event;
    if (e.kind == kNotifyWindow)
      plat::PostMessage(e.window, uint32_t(e.message), 0, 0);
    else if (e.kind == kNotifyThread)
      plat::PostThreadMessage(e.threadId, uint32_t(e.message), 0, 0);
  }
}

BioImage* CBioSensor::CreateImage(int requestedWidth, int requestedHeight, int requestedDpi) const {
  // The pixel buffer always has the sensor's own size, zero-filled; requested values only describe
  // what the caller asked for. The dummy sensor's record holds 400 x 500 = 200000 bytes whatever
  // is requested.
  BioImage* image = new (std::nothrow) BioImage{};
  if (!image) return nullptr;
  image->width = image->requestedWidth = width_;
  image->height = image->requestedHeight = height_;
  image->dpi = image->requestedDpi = dpi_;
  if (requestedWidth) image->requestedWidth = uint16_t(requestedWidth);
  if (requestedHeight) image->requestedHeight = uint16_t(requestedHeight);
  if (requestedDpi) image->requestedDpi = uint16_t(requestedDpi);
  image->pixels = new (std::nothrow) uint8_t[size_t(width_) * height_]();
  if (!image->pixels) {
    delete image;
    return nullptr;
  }
  image->typeCode = typeCode_;
  return image;
}

void CBioSensor::ReleaseImage(BioImage* image) {
  // Accepts null. Meant for records from CreateImage, whose buffer came from new[].
  if (!image) return;
  delete[] image->pixels;
  delete image;
}

bool CBioSensor::StartReadThread(BioImage* image) {
  // Assigning a new thread to a still-joinable std::thread would call std::terminate, so the
  // earlier read is joined first.
  JoinReadThread();
  target_ = image;
  stopRequested_ = 0;
  // Without this reset a wait would see the previous read's signal and report the new read ended
  // at once.
  if (!ended_.Valid() || !ended_.Reset()) return false;
  // The thread reads the table as it stands when the read starts.
  std::vector<NotifyEntry> table(table_, table_ + count_);
  // A failed thread creation throws std::system_error; it is reported as false, which callers turn
  // into kResourceFailure.
  try {
    thread_ = std::thread([this, image, table = std::move(table)] {
      ReadThreadProc(image, table.data(), int(table.size()));
      ended_.Set();
    });
  } catch (...) {
    return false;
  }
  return true;
}

bool CBioSensor::WaitReadThread(uint32_t ms) {
  // With no thread it reports ended. The join follows the event, so it waits at most for the
  // thread's last step.
  if (!thread_.joinable()) return true;
  if (plat::Wait(ended_, ms) != plat::WaitStatus::Signaled) return false;
  thread_.join();
  return true;
}

void CBioSensor::JoinReadThread() {
  if (thread_.joinable()) thread_.join();
}

// Also joins a thread that has already ended, so after a false result thread_ is no longer
// joinable.
bool CBioSensor::ReadThreadAlive() { return thread_.joinable() && !WaitReadThread(0); }

// The time-out counts on the platform's tick clock (wall time), not on processor time.
void CBioSensor::StartStopwatch() {
  watchStart_ = plat::TickCount();
  watchStarted_ = true;
}

// Starts the clock if no read did, so the first answer is about 0. Unsigned subtraction survives
// the tick counter wrapping: start 0xFFFFFF00, now 0x100 gives 0x200, 512 ms.
uint32_t CBioSensor::ElapsedMs() {
  if (!watchStarted_) StartStopwatch();
  return plat::TickCount() - watchStart_;
}

int CBioSensor::ReopenIfLost() {
  if (status_ == kStatusLost || status_ == kStatusDisconnected) return Open(1);
  return kOk;
}

int CBioSensor::ReadOnThreadAndWait(BioImage* image, int milliseconds) {
  if (!StartReadThread(image)) return kResourceFailure;
  // Counted as a read's time-out: -1 waits without limit, any other negative value not at all.
  const uint32_t wait = milliseconds == -1 ? plat::kInfinite : uint32_t(std::max(milliseconds, 0));
  // On expiry the read is stopped and joined before kTimedOut overwrites the thread's own result.
  // With 2000 ms, a read ending after 1500 ms keeps its own result.
  if (!WaitReadThread(wait)) {
    StopRead(1);
    error_ = kTimedOut;
    vendorCode_ = kTimedOut;
  }
  JoinReadThread();
  target_ = nullptr;
  return error_;
}

int CBioSensor::GenericStartRead(BioImage* image, int timeout) {
  const int opened = ReopenIfLost();
  if (opened != 0) return opened;
  if (status_ != kStatusOpen) return kNotOpen;
  // A read that ends within 3 ms is joined and replaced; the StopRead below then only raises a
  // flag that StartReadThread clears again.
  if (thread_.joinable()) {
    if (!WaitReadThread(3)) return kOk;  // the running read continues
    StopRead(1);
  }
  // The read's time-out and clock are set before its thread starts, which
  // reads them from its first step.
  readTimeout_ = timeout;
  if (timeout != -1) StartStopwatch();
  if (!StartReadThread(image)) return kResourceFailure;
  // Started: the read's result, however quickly it comes, goes to the caller's
  // next check (a start that waited for it raced the read and lost its image).
  return kOk;
}

int CBioSensor::GenericCheckRead() {
  // Loss is checked before the other states, so a disconnected sensor reports kDisconnected even
  // while a read thread is still recorded.
  if (status_ == kStatusLost || status_ == kStatusDisconnected) {
    error_ = kDisconnected;
    return kDisconnected;
  }
  if (status_ != kStatusOpen) {
    error_ = kNotOpen;
    return kNotOpen;
  }
  // No read running: none was started, or a stop (or a start after the read
  // ended) has forgotten it together with its result.
  if (!thread_.joinable()) {
    target_ = nullptr;
    error_ = kNoRead;
    return kNoRead;
  }
  // Each check waits up to 100 ms; an ended read is joined and its result returned once, after
  // which the next check gives kNoRead.
  if (WaitReadThread(100)) {
    target_ = nullptr;
    return error_;
  }
  // A signed comparison: -1 never expires, any other negative time-out has passed.
  if (readTimeout_ == -1 || int64_t(ElapsedMs()) < readTimeout_) return kNoImage;
  StopRead(1);
  target_ = nullptr;
  return error_;
}

void CBioSensor::GenericStopRead(int wait) {
  // Acts only when open or lost; with wait 0 it just raises the flag the read thread polls.
  if (status_ != kStatusOpen && status_ != kStatusLost) return;
  stopRequested_ = 1;
  if (thread_.joinable() && wait) JoinReadThread();
}

CDummySensor::CDummySensor()
    : CBioSensor(kTypeDummy, 400, 500), injected_(plat::Event::Create("", true, false)) {
  status_ = kStatusLoaded;
}

CDummySensor::~CDummySensor() {
  // The read is stopped and joined here, while injected_ still exists, before the base destructor
  // runs.
  StopRead(1);
  JoinReadThread();
  status_ = kStatusDestroyed;
}

int CDummySensor::Open(int keepCallbacks) {
  // Always succeeds. keepCallbacks 0, as HoBioSDK_Init passes, empties the notification table.
  status_ = kStatusOpen;
  if (!keepCallbacks) ClearCBTable();
  return kOk;
}

void CDummySensor::Close() {
  if (status_ == kStatusOpen) status_ = kStatusLoaded;
  error_ = 0;
}

int CDummySensor::Read(BioImage*) { return error_; }

void CDummySensor::InjectResult(int code) {
  // The result is stored before the event is set, so the woken read thread takes this value.
  // Injecting kTimedOut looks like an unanswered attempt and the read keeps waiting.
  error_ = code;
  vendorCode_ = code;
  injected_.Set();
}

int CDummySensor::StartRead(BioImage* image, int timeout) {
  if (status_ != kStatusOpen) return kNotOpen;
  if (ReadThreadAlive()) {
    if (!WaitReadThread(3)) return kOk;
  }
  // Drops an injection made before the read started, so only results given during the read end it.
  injected_.Reset();
  readTimeout_ = timeout;  // before the thread starts, as in GenericStartRead
  if (timeout != -1) StartStopwatch();
  if (!StartReadThread(image)) return kResourceFailure;
  // Started: the read's result, however quickly it comes, goes to the caller's
  // next check (a start that waited for it raced the read and lost its image).
  return kOk;
}

int CDummySensor::CheckRead() {
  if (status_ != kStatusOpen) {
    error_ = kNotOpen;
    return kNotOpen;
  }
  return GenericCheckRead();
}

void CDummySensor::StopRead(int wait) {
  // Setting injected_ wakes the thread from its wait of up to kAttemptMs (6 s); the stop flag it
  // then sees turns the result into kAborted.
  if (status_ != kStatusOpen) return;
  stopRequested_ = 1;
  if (ReadThreadAlive()) {
    injected_.Set();
    if (wait) JoinReadThread();
  }
}

int CDummySensor::BlockRead(BioImage* image, int milliseconds) {
  if (status_ != kStatusOpen) return kNotOpen;
  StopRead(1);
  injected_.Reset();
  return ReadOnThreadAndWait(image, milliseconds);
}

int CDummySensor::ReadThreadProc(BioImage*, const NotifyEntry* table, int count) {
  if (status_ != kStatusOpen) return kVendorFailure;
  CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_READSTARTED);
  bool firstTimeout = true;
  int result = kAborted;
  // The loop has no limit of its own: it ends on an injected result or a stop, and the caller's
  // time-out ends it through StopRead. An unanswered attempt fires FIRSTTIMEOUT once, then TIMEOUT
  // every time.
  for (;;) {
    if (stopRequested_) {
      result = kAborted;
      break;
    }
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_GRABBEGIN);
    const bool signalled = plat::Wait(injected_, kAttemptMs) == plat::WaitStatus::Signaled;
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_GRABEND);
    result = signalled ? error_.load() : kTimedOut;
    injected_.Reset();
    // A stop that arrives during the wait wins over any injected result.
    if (stopRequested_) {
      result = kAborted;
      break;
    }
    if (result != kTimedOut) break;
    if (firstTimeout) CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_FIRSTTIMEOUT);
    firstTimeout = false;
    CheckAndFireNotify(table, count, BSSENSOR_NOTIFYEVENT_TIMEOUT);
  }
  // Stored before the final notification, so a receiver that checks the read on READDONE sees this
  // result.
  error_ = result;
  vendorCode_ = result;
  CheckAndFireNotify(table, count, result == kAborted ? BSSENSOR_NOTIFYEVENT_READABORTED : BSSENSOR_NOTIFYEVENT_READDONE);
  return result;
}

CUnboundSensor::CUnboundSensor(int typeCode, uint16_t width, uint16_t height) : CBioSensor(typeCode, width, height) {
  status_ = kStatusNoLibrary;
  error_ = kMissing;
}

// Construction exceptions become null, as do codes without a class, such as 1002 or 1008.
std::unique_ptr<CBioSensor> CreateSensor(int typeCode) {
  try {
    switch (typeCode) {
      case kTypeDummy: return std::make_unique<CDummySensor>();
      case kTypeAtmel: return std::make_unique<CAtmelSensor>();
      case kTypeClearvane: return std::make_unique<CClearvane>();
      case kTypeFujitsu: return std::make_unique<CFujitsuSensor>();
      case kTypeAes2501: return std::make_unique<CAuthTecAES2501>();
      case kTypeMbf310: return std::make_unique<CFujitsuMBF310>();
      case kTypeZyn101: return std::make_unique<COstrel_ZYN101>();
      case kTypeUpekTcs3: return std::make_unique<CUpekTCS3>();
      default: return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
}

}  // namespace hollis
