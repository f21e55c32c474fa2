// Stands in for the outside SecuGen device library sgfu03m.dll: sensor objects
// with the function table the client calls by position, over simulated
// devices. A device with finger events on posts WM_SECUGEN_EVENT from a thread
// of its object when the script places a finger.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "plat/window.h"
#include "sgsim.h"
#include "simfinger.h"

namespace {

// All state shared by the sensor objects, guarded by `mutex`. An empty entry in `fingers` means
// the device uses the default finger. `live` holds every object CreateISensor made, so that
// DestroyISensor can turn away pointers it does not know. `turn` picks the default impression, one
// capture after another.
struct Library {
  std::mutex mutex;
  SgSimScript script{};
  SgSimCounters counters{};
  std::array<simfinger::Finger, SGSIM_MAX_DEVICES> fingers;
  std::array<SgDeviceRecord, SGSIM_MAX_DEVICES> records{};
  // Event records stay valid for the life of the process: one per device and
  // one for events that name another index.
  std::array<SgEventRecord, SGSIM_MAX_DEVICES + 1> events{};
  std::set<SgSensor*> live;
  int turn = 0;
};

// The library is made once and never freed, so the event records stay valid for the life of the
// process, as the header promises. Each id is fifteen characters plus the index digit, for example
// "SGDEV00000000003" for index 3.
Library& Lib() {
  static Library* library = [] {
    auto* l = new Library();  // lives until the process ends
    sgSimDefaultScript(&l->script);
    for (int i = 0; i < SGSIM_MAX_DEVICES; ++i) {
      l->records[static_cast<size_t>(i)].index = static_cast<uint32_t>(i);
      // Sixteen characters, so the text has no NUL within its field.
      std::memcpy(l->records[static_cast<size_t>(i)].id, ("SGDEV0000000000" + std::to_string(i)).c_str(), 16);
    }
    return l;
  }();
  return *library;
}

// One object per CreateISensor call, built on SgSensor, so the client's `table` is its first
// member. `device` stays -1 until OpenDevice succeeds. `mutex`, `wake` and `stop` let the event
// thread be woken early and ended.
struct Sensor : SgSensor {
  int device = -1;
  std::mutex mutex;
  std::condition_variable wake;
  bool eventsOn = false;
  bool stop = false;
  uint32_t window = 0;
  std::thread thread;

  // `stop` is set under the lock so that the thread's wait predicate sees it. The join happens
  // after the lock is released, because the waking thread must take that lock to return. Every
  // start of events calls this first, so a sensor has at most one event thread.
  void StopEvents() {
    {
      std::lock_guard lock(mutex);
      eventsOn = false;
      stop = true;
      wake.notify_all();
    }
    if (thread.joinable()) thread.join();
  }
};

Sensor* Me(SgSensor* s) { return static_cast<Sensor*>(s); }

// Turns any exception into SG_ERROR_FUNCTION_FAILED, so that none reaches the C caller.
template <class Fn>
int Guarded(Fn fn) {
  try {
    return fn();
  } catch (...) {
    return SG_ERROR_FUNCTION_FAILED;
  }
}

int OpenDevice(SgSensor* s, int index, int) {
  if (!s) return SG_ERROR_INVALID_PARAM;
  Library& l = Lib();
  std::lock_guard lock(l.mutex);
  // The index is shifted only after the range check, which keeps it below 8. Example: with 2
  // devices and mask 2, index 1 answers DEVICE_NOT_FOUND and index 0 opens.
  if (index < 0 || index >= l.script.devices || (l.script.openFailMask >> index) & 1) return SG_ERROR_DEVICE_NOT_FOUND;
  Me(s)->device = index;
  ++l.counters.opens;
  return SG_OK;
}

int Capture(SgSensor* s, uint8_t* image, int, int, int) {
  if (!s || !image) return SG_ERROR_INVALID_PARAM;
  const int device = Me(s)->device;
  if (device < 0) return SG_ERROR_NOT_OPEN;
  Library& l = Lib();
  simfinger::Finger finger;
  {
    std::lock_guard lock(l.mutex);
    // The attempt is counted even when the script then makes it throw or fail.
    ++l.counters.captures;
    if (l.script.captureThrows) throw std::runtime_error("the simulated capture failed");
    if (l.script.captureAnswer != 0) return l.script.captureAnswer;
    // The finger is copied under the lock so that the pixel copy below runs without it.
    finger = l.fingers[static_cast<size_t>(device)];
  }
  // With no scripted finger, the default is fitted to 260 x 300, and each such capture advances
  // `turn` to the next impression.
  if (finger.pixels.empty())
    finger = simfinger::Fit(simfinger::DefaultFinger("sgfu03m.finger", l.turn++), SG_IMAGE_WIDTH, SG_IMAGE_HEIGHT);
  // A scripted finger is always 260 x 300 (see sgSimSetFinger), and Fit returns exactly that size,
  // so the copy fills the image exactly.
  std::memcpy(image, finger.pixels.data(), finger.pixels.size());
  return SG_OK;
}

int ListDevices(SgSensor* s, int* count, const SgDeviceRecord** records) {
  if (!s || !count) return SG_ERROR_INVALID_PARAM;
  Library& l = Lib();
  std::lock_guard lock(l.mutex);
  *count = l.script.devices;
  // The records live in the library's static array, so the pointer stays valid. `count` says how
  // many of the first entries are attached.
  if (records) *records = l.records.data();
  return SG_OK;
}

// Runs on the sensor's thread. It reads the script once, so script changes apply only from the
// next switch-on. With the default script, a finger comes at 100 ms, then every 300 ms, without
// end.
void PostTouches(Sensor* me) {
  Library& l = Lib();
  SgSimScript script;
  {
    std::lock_guard lock(l.mutex);
    script = l.script;
  }
  auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, script.firstTouchMs));
  for (int touches = 0; script.touches == 0 || touches < script.touches; ++touches) {
    uint32_t window;
    {
      std::unique_lock lock(me->mutex);
      // wait_until answers true only when `stop` was set, and then the thread leaves without
      // posting. A timeout answers false and goes on to post.
      if (me->wake.wait_until(lock, next, [&] { return me->stop; })) return;
      window = me->window;
    }
    const SgEventRecord* record;
    {
      std::lock_guard lock(l.mutex);
      const bool other = script.eventDevice >= 0;
      // Events that name another index share the extra last slot. The id is always that of the
      // sensor's own device.
      const size_t slot = other ? SGSIM_MAX_DEVICES : static_cast<size_t>(me->device);
      SgEventRecord& e = l.events[slot];
      e.deviceIndex = static_cast<uint32_t>(other ? script.eventDevice : me->device);
      std::memcpy(e.id, l.records[static_cast<size_t>(std::clamp(me->device, 0, SGSIM_MAX_DEVICES - 1))].id, 16);
      record = &e;
      ++l.counters.posted;
    }
    const plat::WParam code = script.eventCode ? static_cast<plat::WParam>(script.eventCode) : plat::WParam{SG_EVENT_FINGER_ON};
    plat::PostMessage(window, WM_SECUGEN_EVENT, code,
                      script.nullRecord ? 0 : static_cast<plat::LParam>(reinterpret_cast<intptr_t>(record)));
    // At least 1 ms, so an interval of zero or less does not post in a tight loop.
    next = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(1, script.intervalMs));
  }
}

// The running thread is stopped first, so switching events on again restarts the timing from
// firstTouchMs and the touch count from zero. Every call is counted, on or off.
int FingerEvents(SgSensor* s, int on, uint32_t window, int) {
  if (!s) return SG_ERROR_INVALID_PARAM;
  Sensor* me = Me(s);
  if (me->device < 0) return SG_ERROR_NOT_OPEN;
  me->StopEvents();
  Library& l = Lib();
  {
    std::lock_guard lock(l.mutex);
    ++(on ? l.counters.eventsOn : l.counters.eventsOff);
  }
  if (!on) return SG_OK;
  {
    std::lock_guard lock(me->mutex);
    me->eventsOn = true;
    me->stop = false;
    me->window = window;
  }
  me->thread = std::thread(PostTouches, me);
  return SG_OK;
}

// Every entry the client does not use.
int Unsupported(SgSensor*) { return SG_ERROR_FUNCTION_FAILED; }

const SgSensorTable& Table() {
  static const SgSensorTable table = [] {
    SgSensorTable t;
    // Every entry starts as Unsupported. The client casts the four used entries back to the
    // function types the header gives.
    for (auto& entry : t.entries) entry = reinterpret_cast<void (*)(void)>(&Unsupported);
    t.entries[SG_ENTRY_OPEN_DEVICE] = reinterpret_cast<void (*)(void)>(&OpenDevice);
    t.entries[SG_ENTRY_CAPTURE] = reinterpret_cast<void (*)(void)>(&Capture);
    t.entries[SG_ENTRY_LIST_DEVICES] = reinterpret_cast<void (*)(void)>(&ListDevices);
    t.entries[SG_ENTRY_FINGER_EVENTS] = reinterpret_cast<void (*)(void)>(&FingerEvents);
    return t;
  }();
  return table;
}

}  // namespace

// These pin the layouts that the client reads through the header's types.
static_assert(sizeof(SgDeviceRecord) == 20 && offsetof(SgDeviceRecord, id) == 4);
static_assert(sizeof(SgEventRecord) == 56 && offsetof(SgEventRecord, id) == 4);
static_assert(offsetof(SgSensorTable, entries) == 0 && sizeof(SgSensorTable) == SG_TABLE_ENTRIES * sizeof(void*));

extern "C" {

// `kind` is ignored. `*sensor` is cleared first, so any failure leaves it null, and a non-zero
// createAnswer is returned as it stands.
SG_API int CreateISensor(int, SgSensor** sensor) {
  return Guarded([&] {
    if (!sensor) return static_cast<int>(SG_ERROR_INVALID_PARAM);
    *sensor = nullptr;
    Library& l = Lib();
    std::lock_guard lock(l.mutex);
    if (l.script.createAnswer != 0) return static_cast<int>(l.script.createAnswer);
    auto* s = new Sensor();
    s->table = &Table();
    l.live.insert(s);
    ++l.counters.created;
    *sensor = s;
    return static_cast<int>(SG_OK);
  });
}

SG_API int DestroyISensor(SgSensor* sensor) {
  return Guarded([&] {
    Library& l = Lib();
    {
      std::lock_guard lock(l.mutex);
      // A pointer that is unknown or already destroyed answers INVALID_PARAM and is never touched.
      if (!l.live.erase(sensor)) return static_cast<int>(SG_ERROR_INVALID_PARAM);
      ++l.counters.destroyed;
    }
    Sensor* me = Me(sensor);
    // This runs outside the library mutex, because the event thread takes that mutex to post and
    // must finish before the join returns.
    me->StopEvents();
    delete me;
    return static_cast<int>(SG_OK);
  });
}

SG_API void sgSimDefaultScript(SgSimScript* script) {
  if (!script) return;
  // Zeroing leaves createAnswer, captureAnswer, touches, eventCode and nullRecord at their
  // "normal" meanings.
  std::memset(script, 0, sizeof *script);
  script->devices = 1;
  script->firstTouchMs = 100;
  script->intervalMs = 300;
  script->eventDevice = -1;
}

SG_API void sgSimSetScript(const SgSimScript* script) {
  if (!script) return;
  Library& l = Lib();
  std::lock_guard lock(l.mutex);
  l.script = *script;
  // Example: 12 devices becomes 8, so device indices stay within the fixed arrays.
  l.script.devices = std::clamp(l.script.devices, 0, SGSIM_MAX_DEVICES);
}

SG_API int sgSimSetFinger(int index, const uint8_t* pixels) {
  if (index < 0 || index >= SGSIM_MAX_DEVICES) return SG_ERROR_INVALID_PARAM;
  return Guarded([&] {
    simfinger::Finger f;
    // Exactly 260 x 300 bytes are copied. A null pointer leaves the finger empty, so Capture falls
    // back to the default.
    if (pixels) f = {SG_IMAGE_WIDTH, SG_IMAGE_HEIGHT, {pixels, pixels + SG_IMAGE_WIDTH * SG_IMAGE_HEIGHT}};
    Library& l = Lib();
    std::lock_guard lock(l.mutex);
    l.fingers[static_cast<size_t>(index)] = std::move(f);
    return static_cast<int>(SG_OK);
  });
}

SG_API void sgSimGetCounters(SgSimCounters* counters) {
  if (!counters) return;
  Library& l = Lib();
  std::lock_guard lock(l.mutex);
  *counters = l.counters;
  // `live` is counted from the set, so it survives sgSimReset clearing the counters.
  counters->live = static_cast<int32_t>(l.live.size());
}

SG_API void sgSimReset(void) {
  Library& l = Lib();
  std::lock_guard lock(l.mutex);
  sgSimDefaultScript(&l.script);
  l.counters = {};
  // Running event threads and live objects are left alone.
  for (auto& f : l.fingers) f = {};
}

}  // extern "C"
