// Stands in for ATSC63.dll, the AES2501 swipe-sensor library: one simulated
// sensor whose acquisitions run on a thread of their own, call back with the
// scripted messages and hand out the swipe as slices cut from a print.
#include "ATSC63.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Written at the start of an acquisition buffer by ATEndAcquireImage and checked by StoredSlices,
// so a buffer the library never filled is told apart from a swipe.
constexpr uint32_t kSwipeMagic = 0x35325441;  // "AT25"
constexpr int kPrintWidth = 300, kPrintHeight = 420;

struct Print {
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
  // Coordinates outside the print read as 255, so a swipe that runs off any edge sees white there
  // rather than reading past the pixel vector.
  int At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 255;
    return pixels[size_t(y) * width + x];
  }
};

// A whorl with ridges of varying width and grey, so that no two rows of it are alike.
Print Synthetic() {
  Print p;
  p.width = kPrintWidth;
  p.height = kPrintHeight;
  p.pixels.resize(size_t(p.width) * p.height);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      // The whorl's centre sits at (135, 231) on the default 300 x 420 print, and vertical
      // distances are shrunk by 0.8 so the rings are taller than wide.
      const double dx = x - p.width * 0.45, dy = (y - p.height * 0.55) * 0.8;
      const double r = std::hypot(dx, dy) + 6 * std::sin(std::atan2(dy, dx) * 2 + y * 0.01);
      // The ridge period grows slowly with x and y (8.5 pixels at the origin), so the rings are
      // not evenly spaced and rows differ from one another.
      const double ridge = std::sin(r * 2 * M_PI / (8.5 + 0.004 * x + 0.003 * y));
      p.pixels[size_t(y) * p.width + x] = uint8_t(std::clamp(120 + 95 * ridge + ((x * 7 + y * 13) % 11), 0.0, 254.0));
    }
  return p;
}

ATSimScript DefaultScript() {
  // Every field not set below stays zero: no timeouts, no fake finger, upward 0 (moving down),
  // stepCount 0 (3 rows a step), no drift, no still slices, plugged.
  ATSimScript s{};
  s.delayMs = 20;
  s.endMessage = AT_MSG_SWIPE_END;
  s.top = 40;
  s.left = 54;
  s.slices = 100;
  s.imageBufferSize = AT_ACQUISITION_BYTES;
  return s;
}

struct Simulator {
  std::mutex lock;
  std::condition_variable changed;
  // The scripted fields take effect only through the calls that read them; RunAcquisition copies
  // the script when it starts, apart from the unplugged flag it keeps rereading.
  ATSimScript script = DefaultScript();
  ATSimCounters counters{};
  Print print = Synthetic();
  bool initialized = false, open = false;
  // Reloaded from script.retryOpens by atSimSetScript and counted down by each ATOpenSensorW that
  // answers AT_RETRY.
  int retriesLeft = 0;
  // The running acquisition.
  std::thread acquisition;
  // Compared with the calling thread so a call made from inside a callback neither joins its own
  // thread nor starts a second acquisition.
  std::thread::id acquisitionId;
  bool abort = false;
};

Simulator& Sim() {
  // Never deleted, so no destructor runs at exit, and the acquisition member is never destroyed
  // while still joinable, which would call std::terminate.
  static Simulator* sim = new Simulator;  // lives until the process ends
  return *sim;
}

// Waits `ms` or until the acquisition is aborted or the sensor unplugged; false then.
bool Pause(Simulator& s, std::unique_lock<std::mutex>& held, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
  return !s.changed.wait_until(held, until, [&] { return s.abort || s.script.unplugged; });
}

void Send(Simulator& s, std::unique_lock<std::mutex>& held, ATEventCallback callback, void* context, int code) {
  // Each message is allocated here and freed by ATReleaseMessage; outstanding counts those not yet
  // released.
  ATMessage* message = new ATMessage{uint16_t(code), 0, 0};
  ++s.counters.outstanding;
  // The lock is dropped around the callback because the callback may call back into the library,
  // and every entry point takes the same lock.
  held.unlock();
  callback(context, message);
  held.lock();
}

void RunAcquisition(ATEventCallback callback, void* context) {
  Simulator& s = Sim();
  std::unique_lock<std::mutex> held(s.lock);
  const ATSimScript script = s.script;
  // With timeoutMessages -1 the loop only ends when Pause reports an abort or an unplug.
  for (int i = 0; script.timeoutMessages < 0 || i < script.timeoutMessages; ++i) {
    if (!Pause(s, held, script.delayMs)) break;
    Send(s, held, callback, context, AT_MSG_TIMEOUT);
  }
  if (s.abort) return;
  // An unplug during the timeouts skips the finger, yet the end message below is still sent unless
  // the acquisition was aborted.
  if (!s.script.unplugged) {
    Send(s, held, callback, context, AT_MSG_FINGER);
    if (script.fakeFinger && !s.abort) Send(s, held, callback, context, AT_MSG_FAKE_FINGER);
    // Pause returns true only if the whole unplugAfterMs passed undisturbed; only then is the
    // sensor marked unplugged, which makes later ATEndAcquireImage and ATBeginAcquireImage answer
    // AT_NO_DEVICE.
    if (script.unplugAfterMs > 0 && Pause(s, held, script.unplugAfterMs)) s.script.unplugged = 1;
    else Pause(s, held, script.delayMs);
  }
  if (s.abort) return;
  Send(s, held, callback, context, script.endMessage ? script.endMessage : AT_MSG_SWIPE_END);
}

// Ends the running acquisition; a call from its own thread does not wait for itself.
void EndAcquisition(Simulator& s, std::unique_lock<std::mutex>& held) {
  if (!s.acquisition.joinable()) return;
  if (s.acquisitionId == std::this_thread::get_id()) {
    // Only the flag is set here; RunAcquisition sees it after its callback returns and stops
    // sending. The thread object stays joinable and is joined by the next call made from another
    // thread.
    s.abort = true;
    return;
  }
  s.abort = true;
  s.changed.notify_all();
  // The thread is moved out before the lock is dropped, so a concurrent caller finds nothing to
  // join. The join runs unlocked because RunAcquisition needs the lock to notice the abort and
  // finish.
  std::thread ending = std::move(s.acquisition);
  held.unlock();
  ending.join();
  held.lock();
}

// The slices of the scripted swipe, in the order the sensor takes them.
std::vector<uint8_t> CutSwipe(const ATSimScript& script, const Print& print) {
  const int moving = std::max(script.slices, 1);
  std::vector<int> rows(moving, 0), columns(moving, 0);
  for (int i = 1; i < moving; ++i) {
    // The step before slice i is steps[(i - 1) % n] with n capped at 8. For example, steps {2, 5}
    // with stepCount 2 put slices at rows 0, 2, 7, 9, 14.
    const int step = script.stepCount > 0 ? script.steps[(i - 1) % std::min(script.stepCount, 8)] : 3;
    rows[i] = rows[i - 1] + step;
  }
  // Drift accumulates in whole groups: with driftEvery 10 and drift 2, slices 0–9 shift 0 columns,
  // slices 20–29 shift 4, and slice 25 is shifted 4.
  for (int i = 0; i < moving; ++i) columns[i] = script.driftEvery > 0 ? i / script.driftEvery * script.drift : 0;
  // By default rows.back() is 99 * 3 = 297, so covered is 313 and the swipe spans print rows 40 to
  // 352.
  const int covered = rows.back() + AT_SLICE_HEIGHT;
  std::vector<uint8_t> out;
  auto slice = [&](int i) {
    const size_t at = out.size();
    out.resize(at + AT_SLICE_BYTES, 255);
    if (script.white) return;
    const int left = script.left + columns[i];
    for (int r = 0; r < AT_SLICE_HEIGHT; ++r)
      for (int c = 0; c < AT_SLICE_WIDTH; ++c) {
        int value;
        if (script.upward) {
          // Upright, from the bottom of the covered rows to the top.
          const int y = script.top + covered - AT_SLICE_HEIGHT - rows[i] + r;
          value = print.At(left + c, y);
        } else {
          // Turned by 180 degrees, from the top of the covered rows (seen turned) down.
          const int y = script.top + covered - 1 - (rows[i] + r);
          value = print.At(left + AT_SLICE_WIDTH - 1 - c, y);
        }
        out[at + size_t(r) * AT_SLICE_WIDTH + c] = uint8_t(value);
      }
  };
  // Still slices repeat the first or last moving slice unchanged, as a finger resting before or
  // after the swipe would give.
  for (int i = 0; i < script.stillBefore; ++i) slice(0);
  for (int i = 0; i < moving; ++i) slice(i);
  for (int i = 0; i < script.stillAfter; ++i) slice(moving - 1);
  return out;
}

void PutU32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
uint32_t GetU32(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// The slices held by an acquisition buffer, or -1 for one the library did not fill.
int StoredSlices(const uint8_t* acquisition) {
  // A count above AT_MAX_SLICES, which is 208, is rejected as well, so later copies never read
  // beyond one acquisition buffer.
  if (!acquisition || GetU32(acquisition) != kSwipeMagic) return -1;
  const uint32_t n = GetU32(acquisition + 4);
  return n <= AT_MAX_SLICES ? int(n) : -1;
}

}  // namespace

extern "C" {

AT_API int32_t ATInit(void) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.counters.inits;
  s.initialized = true;
  return AT_OK;
}

AT_API int32_t ATOpenSensorW(const wchar_t*, int32_t) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.counters.opens;
  if (!s.initialized) return AT_FAILED;
  if (s.script.unplugged) return AT_NO_DEVICE;
  if (s.retriesLeft > 0) {
    --s.retriesLeft;
    return AT_RETRY;
  }
  if (s.script.openAnswer) return s.script.openAnswer;
  s.open = true;
  return AT_OK;
}

AT_API int32_t ATCloseSensor(void) {
  Simulator& s = Sim();
  std::unique_lock<std::mutex> held(s.lock);
  ++s.counters.sensorCloses;
  EndAcquisition(s, held);
  const bool was = s.open;
  s.open = false;
  return was ? AT_OK : AT_FAILED;
}

AT_API int32_t ATClose(void) {
  Simulator& s = Sim();
  std::unique_lock<std::mutex> held(s.lock);
  ++s.counters.closes;
  EndAcquisition(s, held);
  s.open = false;
  s.initialized = false;
  return AT_OK;
}

AT_API int32_t ATGetImageBufferSize(void) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.script.imageBufferSize;
}

AT_API int32_t ATGetImagePixelBufferSize(void) { return AT_SLICE_BYTES; }

AT_API int32_t ATBeginAcquireImage(ATEventCallback callback, void* context, int32_t, int32_t) {
  Simulator& s = Sim();
  std::unique_lock<std::mutex> held(s.lock);
  ++s.counters.begins;
  if (s.script.unplugged) return AT_NO_DEVICE;
  if (!s.open || !callback) return AT_FAILED;
  if (s.script.beginAnswer) return s.script.beginAnswer;
  // An acquisition that has sent its last message ends before the next begins.
  if (s.acquisition.joinable() && s.acquisitionId == std::this_thread::get_id()) return AT_BUSY;
  EndAcquisition(s, held);
  s.abort = false;
  s.acquisition = std::thread(RunAcquisition, callback, context);
  s.acquisitionId = s.acquisition.get_id();
  return AT_OK;
}

AT_API int32_t ATAbortTransaction(void) {
  Simulator& s = Sim();
  std::unique_lock<std::mutex> held(s.lock);
  ++s.counters.aborts;
  EndAcquisition(s, held);
  return AT_OK;
}

AT_API int32_t ATEndAcquireImage(uint8_t* acquisition) {
  Simulator& s = Sim();
  ATSimScript script;
  Print print;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.counters.ends;
    if (s.script.unplugged) return AT_NO_DEVICE;
    if (!acquisition) return AT_FAILED;
    script = s.script;
    // Any other answer fails without touching the buffer; AT_IMAGE_WARNING still delivers the
    // swipe and is returned as the answer.
    if (script.endAnswer != AT_OK && script.endAnswer != AT_IMAGE_WARNING) return script.endAnswer;
    print = s.print;
  }
  const std::vector<uint8_t> slices = CutSwipe(script, print);
  // A swipe longer than 208 slices keeps its first 208; the default 100 slices fit whole.
  const uint32_t n = uint32_t(std::min<size_t>(slices.size() / AT_SLICE_BYTES, AT_MAX_SLICES));
  // Header layout: magic, slice count, slice width, slice height, each four host-order bytes,
  // filling AT_SWIPE_HEADER_BYTES before the slices.
  PutU32(acquisition, kSwipeMagic);
  PutU32(acquisition + 4, n);
  PutU32(acquisition + 8, AT_SLICE_WIDTH);
  PutU32(acquisition + 12, AT_SLICE_HEIGHT);
  std::memcpy(acquisition + AT_SWIPE_HEADER_BYTES, slices.data(), size_t(n) * AT_SLICE_BYTES);
  return script.endAnswer;
}

AT_API int32_t ATCopyImagePixels(const uint8_t* acquisition, uint8_t* pixels, int32_t size) {
  const int n = StoredSlices(acquisition);
  if (n < 0 || !pixels || size < 0) return AT_FAILED;
  // At most size bytes are copied, and never more than the n * 3072 bytes the buffer holds.
  std::memcpy(pixels, acquisition + AT_SWIPE_HEADER_BYTES, std::min<size_t>(size_t(size), size_t(n) * AT_SLICE_BYTES));
  return AT_OK;
}

AT_API int32_t ATGetImageXYSizes(const uint8_t* acquisition, int32_t* width, int32_t* height) {
  const int n = StoredSlices(acquisition);
  if (n < 0 || !width || !height) return AT_FAILED;
  *width = AT_SLICE_WIDTH;
  *height = n * AT_SLICE_HEIGHT;
  return AT_OK;
}

AT_API int32_t ATReleaseMessage(ATMessage* message) {
  if (!message) return AT_FAILED;
  // Freed before the lock is taken, so a callback may release its message while the acquisition
  // thread is waiting to lock again.
  delete message;
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  --s.counters.outstanding;
  return AT_OK;
}

AT_API int32_t ATResample200(const uint8_t* source, uint8_t* target, int32_t width, int32_t height) {
  if (!source || !target || width <= 0 || height <= 0) return AT_FAILED;
  // 500 dpi to 200 dpi by nearest pixels.
  const int w = width * 2 / 5, h = height * 2 / 5;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) target[size_t(y) * w + x] = source[size_t(y * 5 / 2) * width + x * 5 / 2];
  return AT_OK;
}

// The argument is ignored; messages always arrive through the callback thread.
AT_API int32_t ATSetAsyncEventNotification(int32_t) { return AT_OK; }

AT_API int32_t ATGetSwipeInfo(const uint8_t* acquisition, int32_t* sliceCount, int32_t* sliceWidth,
                              int32_t* sliceHeight) {
  const int n = StoredSlices(acquisition);
  if (n < 0 || !sliceCount || !sliceWidth || !sliceHeight) return AT_FAILED;
  *sliceCount = n;
  *sliceWidth = AT_SLICE_WIDTH;
  *sliceHeight = AT_SLICE_HEIGHT;
  return AT_OK;
}

AT_API int32_t ATGetSliceData(const uint8_t* acquisition, ATSliceRequest* request, uint8_t* work, uint8_t* slices) {
  Simulator& s = Sim();
  const int n = StoredSlices(acquisition);
  if (n < 0 || !request || !work || !slices) return AT_FAILED;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // A scripted sliceAnswer fails the call before request->written or the slices are touched.
    if (s.script.sliceAnswer) return s.script.sliceAnswer;
  }
  // Only whole slices that fit are written: capacity 10000 gives 3 slices (9216 bytes), and a
  // capacity under 3072 writes none but still answers AT_OK.
  const uint32_t fit = std::min<uint32_t>(uint32_t(n), request->capacity / AT_SLICE_BYTES);
  for (uint32_t i = 0; i < fit; ++i) {
    // Each slice is copied through the caller's work area, so that area must hold AT_SLICE_BYTES.
    std::memcpy(work, acquisition + AT_SWIPE_HEADER_BYTES + size_t(i) * AT_SLICE_BYTES, AT_SLICE_BYTES);
    std::memcpy(slices + size_t(i) * AT_SLICE_BYTES, work, AT_SLICE_BYTES);
  }
  request->written = fit;
  std::lock_guard<std::mutex> guard(s.lock);
  s.counters.lastSlices = int32_t(fit);
  return AT_OK;
}

AT_API void atSimDefaultScript(ATSimScript* script) {
  if (script) *script = DefaultScript();
}

AT_API void atSimSetScript(const ATSimScript* script) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  s.script = script ? *script : DefaultScript();
  // Setting a script restarts the count of AT_RETRY answers, even when the same script is set
  // again.
  s.retriesLeft = s.script.retryOpens;
  // Wakes a waiting Pause so that a script now marked unplugged ends the running acquisition's
  // wait at once.
  s.changed.notify_all();
}

AT_API void atSimSetPrint(const uint8_t* pixels, int32_t width, int32_t height) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!pixels || width <= 0 || height <= 0) {
    s.print = Synthetic();
    return;
  }
  s.print.width = width;
  s.print.height = height;
  // The pixels are copied, width * height bytes row by row, so the caller's buffer may go once
  // this returns.
  s.print.pixels.assign(pixels, pixels + size_t(width) * height);
}

AT_API void atSimGetCounters(ATSimCounters* counters) {
  Simulator& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  // The counters are copied as one snapshot taken under the lock.
  if (counters) *counters = s.counters;
}

}  // extern "C"
