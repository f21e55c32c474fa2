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

#include "ipc_futex.h"

namespace plat::ipc {
namespace {

// The table the SIGBUS handler reads: fixed, lock-free, written only outside
// the handler. A slot is Free, Claimed (being filled or emptied) or Live.
constexpr size_t kMaxMappings = 32768;
enum : uint32_t { kFree = 0, kClaimed = 1, kLive = 2 };

// A file cut again and again while one access faults on it (someone cutting it
// in a loop) is given up on after this long: the range becomes private zeros,
// so that the access completes.
constexpr int64_t kRegrowLimitNs = 100'000'000;
// Faults further apart than this start a new run.
constexpr int64_t kRunGapNs = 20'000'000;

struct Mapping {
  std::atomic<uint32_t> state{kFree};
  std::atomic<int> fd{-1};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<off_t> offset{0};  // of `begin` in the file
  std::atomic<int64_t> runStart{0};
  std::atomic<int64_t> lastFault{0};
  std::atomic<bool> cutOff{false};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free);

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

bool CutOff(Mapping& m) {
  const uintptr_t begin = m.begin.load(std::memory_order_relaxed), end = m.end.load(std::memory_order_relaxed);
  void* p = mmap(reinterpret_cast<void*>(begin), end - begin, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (p == MAP_FAILED) return false;
  m.cutOff.store(true, std::memory_order_relaxed);
  return true;
}

// Whether the fault at `at` lay in a registered mapping and was mended.
bool Mend(uintptr_t at) {
  const size_t used = g_used.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    Mapping& m = g_mappings[i];
    if (m.state.load(std::memory_order_acquire) != kLive) continue;
    const uintptr_t begin = m.begin.load(std::memory_order_relaxed), end = m.end.load(std::memory_order_relaxed);
    if (at < begin || at >= end) continue;
    const int64_t now = MonotonicNowNs();
    if (now - m.lastFault.load(std::memory_order_relaxed) > kRunGapNs) m.runStart.store(now, std::memory_order_relaxed);
    m.lastFault.store(now, std::memory_order_relaxed);
    if (now - m.runStart.load(std::memory_order_relaxed) < kRegrowLimitNs &&
        GrowBack(m.fd.load(std::memory_order_relaxed),
                 m.offset.load(std::memory_order_relaxed) + static_cast<off_t>(end - begin)))
      return true;
    return CutOff(m);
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
    m.runStart.store(0, std::memory_order_relaxed);
    m.lastFault.store(0, std::memory_order_relaxed);
    m.cutOff.store(false, std::memory_order_relaxed);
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

bool MappingCutOff(const void* at) {
  const Mapping* m = Find(at);
  return m && m->cutOff.load(std::memory_order_relaxed);
}

}  // namespace plat::ipc
