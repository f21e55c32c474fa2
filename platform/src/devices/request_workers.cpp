// The threads that run device requests (see the header).
#include "devices/request_workers.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

namespace plat::devices {
namespace {

// A worker with nothing to do for this long ends.
constexpr std::chrono::seconds kIdleLife{30};

struct Workers {
  std::mutex m;
  std::condition_variable queued;
  std::deque<std::function<void()>> jobs;
  // Workers parked or about to park: each takes a queued job before it sleeps.
  size_t free = 0;
};

// Never freed: parked workers wait on it until the process ends.
Workers* gWorkers = nullptr;

Workers& workers() {
  static std::once_flag once;
  std::call_once(once, [] {
    gWorkers = new Workers;
    // A forked child has none of the parent's workers, nor their requests: it
    // starts with an empty pool. The lock is held across the fork so that the
    // child finds the pool whole; the condition is made anew, as the one it
    // finds still counts the parent's waiting workers.
    pthread_atfork([] { gWorkers->m.lock(); }, [] { gWorkers->m.unlock(); },
                   [] {
                     gWorkers->jobs.clear();
                     gWorkers->free = 0;
                     new (&gWorkers->queued) std::condition_variable;
                     gWorkers->m.unlock();
                   });
  });
  return *gWorkers;
}

thread_local Workers* tPool = nullptr;  // the pool of the worker running on this thread
thread_local bool tCountedFree = false;

void Work(Workers* pool) {
  tPool = pool;
  std::unique_lock lock(pool->m);
  for (;;) {
    if (!tCountedFree) ++pool->free;
    tCountedFree = false;
    const bool got = pool->queued.wait_for(lock, kIdleLife, [&] { return !pool->jobs.empty(); });
    --pool->free;
    if (!got) return;
    std::function<void()> job = std::move(pool->jobs.front());
    pool->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the worker waits again
    lock.lock();
  }
}

}  // namespace

void RunOnWorker(std::function<void()> job) {
  Workers& pool = workers();
  std::lock_guard lock(pool.m);
  pool.jobs.push_back(std::move(job));
  if (pool.free >= pool.jobs.size()) {
    pool.queued.notify_one();
    return;
  }
  try {
    std::thread(Work, &pool).detach();
  } catch (...) {
    pool.jobs.pop_back();
    throw;
  }
}

void WorkerFreeSoon() {
  if (!tPool || tCountedFree) return;
  std::lock_guard lock(tPool->m);
  ++tPool->free;
  tCountedFree = true;
}

}  // namespace plat::devices
