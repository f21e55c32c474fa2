// The service dispatcher: one per process. Control requests of every source
// (signals, other processes, this process's own backends) meet in one queue
// that the dispatcher's thread drains into the control handler; a self-pipe
// wakes that thread, since a signal handler may only write to a descriptor.
#include "plat/service.h"

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "../machine_folders.h"
#include "dispatcher.h"
#include "manager_notify.h"
#include "plat/file_lock.h"
#include "plat/shared_access.h"
#include "plat/shared_memory.h"
#include "plat/sync.h"

namespace plat {

namespace {

struct QueuedControl {
  uint32_t control;
  uint32_t eventType;
  std::vector<uint8_t> data;
};

enum : char { kWakeControl = 'C', kWakeMainEnded = 'Q', kWakeTerm = 'T', kWakeInterrupt = 'I' };

std::atomic<int> gWakeFd{-1};  // write end of the running dispatcher's pipe

// The stop deadline of a service that set one: a thread of its own, started
// with the first such dispatcher, sleeps until a stop is asked for (a signal
// handler may post a semaphore), then gives the process the deadline to end
// and ends it when it has not. It waits on nothing another process can hold.
// Made when the library is loaded: the signal handler uses it as it is.
struct StopDeadline {
  StopDeadline() { sem_init(&asked, 0, 0); }
  sem_t asked;
  std::atomic<bool> running{false};
  std::atomic<bool> armed{false};
  std::atomic<uint32_t> ms{0};
  char note[160] = {};
};

StopDeadline gStopDeadline;

StopDeadline& Deadline() { return gStopDeadline; }

// Async-signal-safe: called from the signal handler as well.
void ArmStopDeadline() {
  StopDeadline& d = Deadline();
  if (d.running.load() && !d.armed.exchange(true)) sem_post(&d.asked);
}

void StartStopDeadline(const std::string& service, uint32_t ms) {
  StopDeadline& d = Deadline();
  d.ms = ms;
  if (d.running.exchange(true)) return;
  std::snprintf(d.note, sizeof d.note, "%s: the stop did not end the process within %u ms; it ends now\n",
                service.c_str(), ms);
  std::thread([&d] {
    while (sem_wait(&d.asked) != 0) {
    }
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    const uint32_t ms = d.ms.load();
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) until.tv_sec += 1, until.tv_nsec -= 1000000000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
    [[maybe_unused]] ssize_t n = ::write(2, d.note, std::strlen(d.note));
    ::_exit(0);
  }).detach();
}

void OnSignal(int signal) {
  const int saved = errno;
  const int fd = gWakeFd.load();
  const char note = signal == SIGINT ? kWakeInterrupt : kWakeTerm;
  if (fd >= 0) [[maybe_unused]] ssize_t n = ::write(fd, &note, 1);
  ArmStopDeadline();
  errno = saved;
}

struct Dispatcher {
  std::mutex m;
  bool running = false;
  std::string name;
  ServiceControlHandler handler;
  ServiceStatusObserver observer;
  ServiceStatus status;
  std::deque<QueuedControl> queue;
  int pipe[2] = {-1, -1};
};

Dispatcher& State() {
  static auto* state = new Dispatcher;
  return *state;
}

void Wake(char note) {
  Dispatcher& d = State();
  if (d.pipe[1] >= 0) [[maybe_unused]] ssize_t n = ::write(d.pipe[1], &note, 1);
}

std::string EventName(std::string_view service, const char* what) {
  return "Global\\plat.service." + std::string(service) + "." + what;
}

// Held by the running service's dispatcher, from after its control objects
// exist until they are closed: the kernel lets it go when the process ends, and
// no other process can take it from the service.
std::string RunningLockName(std::string_view service) { return "Global\\plat.service." + std::string(service); }

// Controls from other processes wait in a ring in the service's shared memory.
struct ControlRing {
  struct Entry {
    uint32_t control;
    uint32_t eventType;
    uint32_t length;
    uint8_t data[kMaxControlData];
  };
  uint32_t head;  // next entry to take
  uint32_t count;
  Entry entries[kMaxPendingControls];
};

struct RingObjects {
  SharedMemory memory;
  Mutex lock;
  Event signal;
  ControlRing* ring = nullptr;

  bool attach(std::string_view service, bool create) {
    const std::string base = "Global\\plat.service." + std::string(service);
    // Device and power events come from the system: only the service's user
    // and root reach the ring (stop and shutdown have events of their own).
    OwnerOnlyObjects ownersAlone;
    if (create) {
      memory = SharedMemory::Create(base + ".controls", sizeof(ControlRing));
      lock = Mutex::Create(base + ".controlslock");
      signal = Event::Create(base + ".control", false, false);
    } else {
      memory = SharedMemory::Open(base + ".controls");
      lock = Mutex::Open(base + ".controlslock");
      signal = Event::Open(base + ".control");
    }
    ring = nullptr;
    if (!memory.Valid() || memory.Size() < sizeof(ControlRing) || !lock.Valid() || !signal.Valid()) return false;
    ring = static_cast<ControlRing*>(memory.Map(sizeof(ControlRing)));
    return ring != nullptr;
  }
  bool intact() const { return ring && memory.Intact() && lock.Intact() && signal.Intact(); }
  void close() {
    ring = nullptr;
    memory.Close();
    lock.Close();
    signal.Close();
  }
};

// The objects through which other processes reach the running service: its
// stop and shutdown events and its control ring, in the machine's namespace,
// whose state files every user of the group can write: the service's watcher
// makes anew any whose handle no longer reaches it (at most once a step), and
// never ends because a wait on them failed.
struct ControlObjects {
  std::string service;
  Event stop, shutdown;
  RingObjects ring;

  explicit ControlObjects(std::string name) : service(std::move(name)) {
    stop = Event::Create(EventName(service, "stop"), false, false);
    shutdown = Event::Create(EventName(service, "shutdown"), false, false);
    ring.attach(service, true);
  }
  // A damaged handle goes before its name is made anew: its entry may have
  // to go first.
  void renewDamaged() {
    if (!stop.Intact()) {
      stop.Close();
      stop = Event::Create(EventName(service, "stop"), false, false);
    }
    if (!shutdown.Intact()) {
      shutdown.Close();
      shutdown = Event::Create(EventName(service, "shutdown"), false, false);
    }
    if (!ring.intact()) {
      ring.close();
      ring.attach(service, true);
    }
  }
};

// How long the watcher waits before it looks at its objects again.
constexpr uint32_t kWatchStepMs = 1000;

bool Enqueue(uint32_t control, uint32_t eventType, std::vector<uint8_t> data) {
  Dispatcher& d = State();
  if (control == kControlStop || control == kControlShutdown) ArmStopDeadline();
  {
    std::lock_guard<std::mutex> lock(d.m);
    if (!d.running) return false;
    d.queue.push_back({control, eventType, std::move(data)});
  }
  Wake(kWakeControl);
  return true;
}

// A service that has not yet reported that it runs takes no controls: they
// wait in the queue until it does, so that a stop during the start is carried
// out after the start and not overtaken by its "running" report.
bool Starting(const ServiceStatus& status) {
  return status.currentState == 0 || status.currentState == kServiceStartPending;
}

// Hands the queued controls to the handler, one at a time, without holding
// the lock while the handler runs (it may report status or post controls).
void Drain() {
  Dispatcher& d = State();
  for (;;) {
    QueuedControl next;
    ServiceControlHandler handler;
    {
      std::lock_guard<std::mutex> lock(d.m);
      if (!d.handler || d.queue.empty() || Starting(d.status)) return;
      next = std::move(d.queue.front());
      d.queue.pop_front();
      handler = d.handler;
    }
    handler(next.control, next.eventType, next.data);
  }
}

void EndRun(Dispatcher& d) {
  std::lock_guard<std::mutex> lock(d.m);
  d.running = false;
  d.handler = nullptr;
  d.queue.clear();
  ::close(d.pipe[0]);
  ::close(d.pipe[1]);
  d.pipe[0] = d.pipe[1] = -1;
}

// For a service of the machine's namespace (a trusted process): makes the
// group's folder, where the other users of the group make their objects and
// locks (a folder of another user's there is replaced), and runs the sweep
// of the machine's folders on a thread of its own, a step at a time, with a
// pause between passes; ends with the object. Real time, also under a
// virtual clock.
class MachineSweeper {
 public:
  MachineSweeper() {
    if (!ipc::CallerTrusted()) return;
    ipc::GroupFolder(true);
    thread_ = std::thread([this] { Run(); });
  }
  ~MachineSweeper() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  MachineSweeper(const MachineSweeper&) = delete;
  MachineSweeper& operator=(const MachineSweeper&) = delete;

 private:
  static constexpr size_t kStepEntries = 256;
  static constexpr auto kBetweenSteps = std::chrono::milliseconds(2);
  static constexpr auto kBetweenPasses = std::chrono::milliseconds(2000);

  void Run() {
    std::unique_lock<std::mutex> lock(m_);
    while (!stop_) {
      lock.unlock();
      const bool passEnded = ipc::SweepMachineStep(kStepEntries);
      lock.lock();
      wake_.wait_for(lock, passEnded ? kBetweenPasses : kBetweenSteps, [this] { return stop_; });
    }
  }

  std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

bool RunServiceDispatcher(const ServiceOptions& options, const ServiceMainFunction& main,
                          std::string* error) {
  Dispatcher& d = State();
  {
    std::lock_guard<std::mutex> lock(d.m);
    if (d.running) {
      if (error) *error = "a service dispatcher already runs in this process";
      return false;
    }
    if (::pipe2(d.pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      if (error) *error = "cannot create the dispatcher's wake-up pipe";
      return false;
    }
    d.running = true;
    d.name = options.name;
    d.handler = nullptr;
    d.observer = options.observer;
    d.status = {};
    d.queue.clear();
  }

  // Other processes ask for a stop through two named events of the service.
  FileLock running;
  ControlObjects controls(options.name);
  Event quit = Event::Create("", true, false);
  // One service of a name runs on the machine; the lock is its user's alone.
  std::string why;
  running = FileLock::TryAcquire(RunningLockName(options.name), FileLock::Reach::Private, &why);
  if (!running.Held()) {
    if (error)
      *error = FileLock::IsHeld(RunningLockName(options.name), FileLock::Reach::Private)
                   ? "the service " + options.name + " is already running"
                   : "cannot take the lock of the service " + options.name + ": " + why;
    EndRun(d);
    return false;
  }
  if (options.stopDeadlineMs != 0) StartStopDeadline(options.name, options.stopDeadlineMs);
  std::thread watcher([&] {
    for (;;) {
      // Only whole objects are waited on; the others are made anew between steps.
      const KernelObject* objects[4] = {&quit};
      size_t count = 1, index[4] = {0};
      if (controls.stop.Intact()) index[count] = 1, objects[count++] = &controls.stop;
      if (controls.shutdown.Intact()) index[count] = 2, objects[count++] = &controls.shutdown;
      if (controls.ring.intact()) index[count] = 3, objects[count++] = &controls.ring.signal;
      const WaitResult r = WaitAny(std::span<const KernelObject* const>(objects, count), kWatchStepMs);
      if (r.status == WaitStatus::TimedOut || (r.status == WaitStatus::Failed && r.index != 0)) {
        controls.renewDamaged();
        if (r.status == WaitStatus::Failed) Wait(quit, kWatchStepMs);  // not again at once
        continue;
      }
      if (r.status != WaitStatus::Signaled || index[r.index] == 0) return;
      if (index[r.index] < 3) {
        Enqueue(index[r.index] == 1 ? kControlStop : kControlShutdown, 0, {});
        continue;
      }
      // Takes every control waiting in the ring, oldest first.
      RingObjects& ring = controls.ring;
      for (;;) {
        const WaitStatus locked = Wait(ring.lock, 10000);
        if (locked != WaitStatus::Signaled && locked != WaitStatus::Abandoned) break;
        // The ring is shared memory that any member may write at any moment:
        // only what was copied out is checked and used.
        ControlRing& q = *ring.ring;
        const uint32_t head = shared::Read(&q.head), count = shared::Read(&q.count);
        if (count == 0 || count > kMaxPendingControls || head >= kMaxPendingControls) {
          shared::Write(&q.count, 0);
          ring.lock.Release();
          break;
        }
        ControlRing::Entry e;
        shared::CopyOut(&e, &q.entries[head], sizeof e);
        const uint32_t length = e.length <= kMaxControlData ? e.length : 0;
        QueuedControl next{e.control, e.eventType, std::vector<uint8_t>(e.data, e.data + length)};
        shared::Write(&q.head, (head + 1) % kMaxPendingControls);
        shared::Write(&q.count, count - 1);
        ring.lock.Release();
        Enqueue(next.control, next.eventType, std::move(next.data));
      }
    }
  });

  struct sigaction oldTerm {}, oldInt {};
  if (options.handleSignals) {
    gWakeFd = d.pipe[1];
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, &oldTerm);
    sigaction(SIGINT, &action, &oldInt);
  }

  std::thread serviceThread([&] {
    main(options.arguments);
    Wake(kWakeMainEnded);
  });
  // A service of the machine's namespace sweeps it beside its work, never
  // before it: what no live process holds goes (machine_sweep.cpp).
  MachineSweeper sweeper;

  bool mainEnded = false;
  while (!mainEnded) {
    pollfd fd{d.pipe[0], POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) break;
    char notes[64];
    ssize_t n;
    while ((n = ::read(d.pipe[0], notes, sizeof notes)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (notes[i] == kWakeMainEnded) mainEnded = true;
        if (notes[i] == kWakeTerm || notes[i] == kWakeInterrupt) {
          std::lock_guard<std::mutex> lock(d.m);
          d.queue.push_back({kControlStop, 0, {}});
        }
      }
    }
    if (!mainEnded) Drain();
  }

  serviceThread.join();
  if (options.handleSignals) {
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    gWakeFd = -1;
  }
  quit.Set();
  watcher.join();
  EndRun(d);
  return true;
}

ServiceStatusHandle RegisterServiceControlHandler(std::string_view name, ServiceControlHandler handler) {
  Dispatcher& d = State();
  {
    std::lock_guard<std::mutex> lock(d.m);
    if (!d.running || d.name != name || !handler) return 0;
    d.handler = std::move(handler);
  }
  Wake(kWakeControl);  // controls that came before the handler
  return 1;
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  Dispatcher& d = State();
  ServiceStatusObserver observer;
  ServiceStatus before;
  {
    std::lock_guard<std::mutex> lock(d.m);
    if (handle != 1 || !d.running) return false;
    before = d.status;
    d.status = status;
    observer = d.observer;
  }
  service_detail::NotifyManager(service_detail::ManagerNotification(before, status));
  if (observer) observer(status);
  if (Starting(before) && !Starting(status)) Wake(kWakeControl);  // controls held during the start
  return true;
}

bool service_detail::StatusHandleLive(ServiceStatusHandle handle) {
  Dispatcher& d = State();
  std::lock_guard<std::mutex> lock(d.m);
  return handle == 1 && d.running && d.handler;
}

ServiceStatus CurrentServiceStatus() {
  Dispatcher& d = State();
  std::lock_guard<std::mutex> lock(d.m);
  return d.status;
}

bool PostServiceControl(uint32_t control, uint32_t eventType, std::vector<uint8_t> data) {
  return Enqueue(control, eventType, std::move(data));
}

bool ControlService(std::string_view name, uint32_t control, uint32_t eventType,
                    std::span<const uint8_t> data) {
  if (control == kControlStop || control == kControlShutdown) {
    Event event = Event::Open(EventName(name, control == kControlStop ? "stop" : "shutdown"));
    return event.Valid() && event.Set();
  }
  if (data.size() > kMaxControlData) return false;
  RingObjects ring;
  if (!ring.attach(name, false)) return false;
  const WaitStatus locked = Wait(ring.lock, 10000);
  if (locked != WaitStatus::Signaled && locked != WaitStatus::Abandoned) return false;
  ControlRing& q = *ring.ring;
  bool queued = false;
  const uint32_t head = shared::Read(&q.head), count = shared::Read(&q.count);
  if (count < kMaxPendingControls && head < kMaxPendingControls) {
    ControlRing::Entry e{control, eventType, static_cast<uint32_t>(data.size()), {}};
    if (!data.empty()) std::memcpy(e.data, data.data(), data.size());
    shared::CopyIn(&q.entries[(head + count) % kMaxPendingControls], &e,
                   offsetof(ControlRing::Entry, data) + data.size());
    shared::Write(&q.count, count + 1);
    queued = true;
  }
  ring.lock.Release();
  return queued && ring.signal.Set();
}

bool ServiceRunning(std::string_view name) { return FileLock::IsHeld(RunningLockName(name), FileLock::Reach::Private); }

int ServiceProcessId(std::string_view name) { return FileLock::HolderProcessId(RunningLockName(name)); }

}  // namespace plat
