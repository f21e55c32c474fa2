#include "ipc_file_mapping.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>


namespace plat::ipc {
namespace {

// The table the SIGBUS handler reads: fixed, lock-free, written only outside
// the handler. A slot is Free, Claimed (being filled or emptied) or Live.
constexpr size_t kMaxMappings = 32768;
enum : uint32_t { kFree = 0, kClaimed = 1, kLive = 2 };

// A file that cannot be grown back (its file system is full) is tried again
// after this pause: the access waits until there is room.
constexpr long kRetryPauseNs = 1'000'000;

struct Mapping {
  std::atomic<uint32_t> state{kFree};
  std::atomic<int> fd{-1};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<off_t> offset{0};  // of `begin` in the file
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free);

Mapping g_mappings[kMaxMappings];
std::atomic<size_t> g_used{0};  // slots at and above it have never been used
struct sigaction g_previous;

// Makes the file at least `size` bytes long again, never shorter: another
// process may have grown it already, and may map more of it.
bool GrowBack(int fd, off_t size) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return false;
  if (st.st_size >= size) return true;
  return fallocate(fd, 0, st.st_size, size - st.st_size) == 0 || ftruncate(fd, size) == 0;
}

// Whether the fault at `at` lay in a registered mapping. Such a fault is
// always mended, never answered by a copy of the process's own: the file is
// grown back, however often it is cut, and the access runs again; where it
// cannot be grown yet, the access runs again after a pause and faults anew.
// A process that keeps cutting the file keeps this process busy while it
// does, and nothing longer.
bool Mend(uintptr_t at) {
  const size_t used = g_used.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    Mapping& m = g_mappings[i];
    if (m.state.load(std::memory_order_acquire) != kLive) continue;
    const uintptr_t begin = m.begin.load(std::memory_order_relaxed), end = m.end.load(std::memory_order_relaxed);
    if (at < begin || at >= end) continue;
    const int fd = m.fd.load(std::memory_order_relaxed);
    const off_t size = m.offset.load(std::memory_order_relaxed) + static_cast<off_t>(end - begin);
    // A file that is long enough faulted for want of memory or space for its
    // pages: like one that cannot be grown yet, the access waits a moment.
    struct stat st{};
    const bool longEnough = fstat(fd, &st) == 0 && st.st_size >= size;
    if (longEnough || !GrowBack(fd, size)) {
      const struct timespec pause{0, kRetryPauseNs};
      nanosleep(&pause, nullptr);
    }
    return true;
  }
  return false;
}

void OnBusError(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const bool mended = info && info->si_code > 0 && Mend(reinterpret_cast<uintptr_t>(info->si_addr));
  errno = savedErrno;
  if (mended) return;  // the faulting access runs again
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
    return;
  }
  // Nobody else handles it: the default action ends the process.
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigaction(SIGBUS, &fallback, nullptr);
  raise(SIGBUS);
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action{};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &g_previous);
  });
}

bool Register(int fd, void* at, size_t size, off_t offset) {
  for (size_t i = 0; i < kMaxMappings; ++i) {
    Mapping& m = g_mappings[i];
    uint32_t expected = kFree;
    if (!m.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) continue;
    m.fd.store(fd, std::memory_order_relaxed);
    m.begin.store(reinterpret_cast<uintptr_t>(at), std::memory_order_relaxed);
    m.end.store(reinterpret_cast<uintptr_t>(at) + size, std::memory_order_relaxed);
    m.offset.store(offset, std::memory_order_relaxed);
    for (size_t used = g_used.load(); used < i + 1 && !g_used.compare_exchange_weak(used, i + 1);) {
    }
    m.state.store(kLive, std::memory_order_release);
    return true;
  }
  return false;
}

Mapping* Find(const void* at) {
  const size_t used = g_used.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    Mapping& m = g_mappings[i];
    if (m.state.load(std::memory_order_acquire) == kLive &&
        m.begin.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(at))
      return &m;
  }
  return nullptr;
}

}  // namespace

void* MapFile(int fd, size_t size, off_t offset) {
  if (size == 0) return nullptr;
  InstallHandler();
  const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return nullptr;
  void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, kept, offset);
  if (at == MAP_FAILED) {
    close(kept);
    return nullptr;
  }
  if (!Register(kept, at, size, offset)) {
    munmap(at, size);
    close(kept);
    return nullptr;
  }
  return at;
}

void UnmapFile(void* at, size_t size) {
  if (!at) return;
  Mapping* m = Find(at);
  uint32_t live = kLive;
  if (!m || !m->state.compare_exchange_strong(live, kClaimed, std::memory_order_acquire)) {
    munmap(at, size);
    return;
  }
  munmap(at, size);
  close(m->fd.exchange(-1, std::memory_order_relaxed));
  m->state.store(kFree, std::memory_order_release);
}

}  // namespace plat::ipc
