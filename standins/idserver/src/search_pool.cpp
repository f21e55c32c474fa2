/*
 * Runs a search's chunks on the caller and the helper threads. ForEachChunk queues a Job, every
 * thread claims chunk indices from its atomic counter, and the caller waits until the done count
 * reaches the chunk count. Helpers take the front job and drop it once every chunk is claimed. The
 * Job is shared, so a helper still leaving RunChunks keeps it alive after the caller returns.
 */
#include "search_pool.h"

#include <algorithm>
#include <atomic>

namespace idserver {

struct SearchPool::Job {
  const ChunkFn* fn;
  size_t n, chunk, chunks;
  std::atomic<size_t> next{0};  // the next chunk to claim
  std::mutex mutex;
  std::condition_variable finished;
  size_t done = 0;  // chunks that have run
};

SearchPool::SearchPool(size_t helpers) {
  for (size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { Work(); });
}

// hardware_concurrency may report 0, hence the floor of 1; 8 processors give 7 helpers, and one
// processor gives none.
size_t SearchPool::DefaultHelpers() { return std::max(1u, std::thread::hardware_concurrency()) - 1; }

SearchPool::~SearchPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

size_t SearchPool::ChunkFor(size_t n) const {
  // With 3 helpers there are 16 parts, so n=1000 gives chunks of 63 (16 chunks) and n=5 gives
  // chunks of 1.
  const size_t parts = 4 * (threads_.size() + 1);
  return std::max<size_t>(1, (n + parts - 1) / parts);
}

void SearchPool::RunChunks(Job& job) {
  for (;;) {
    const size_t index = job.next.fetch_add(1);
    if (index >= job.chunks) return;
    const size_t begin = index * job.chunk;
    (*job.fn)(index, begin, std::min(job.n, begin + job.chunk));
    std::lock_guard<std::mutex> lock(job.mutex);
    // Counting under job.mutex means the caller's predicate check cannot miss the final
    // notification.
    if (++job.done == job.chunks) job.finished.notify_all();
  }
}

void SearchPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    std::shared_ptr<Job> job = jobs_.front();
    // A job stays queued until every chunk is claimed, not until every chunk has run.
    if (job->next.load() >= job->chunks) {  // every chunk claimed: the job leaves the queue
      jobs_.pop_front();
      continue;
    }
    lock.unlock();
    RunChunks(*job);
    lock.lock();
  }
}

void SearchPool::ForEachChunk(size_t n, size_t chunk, const ChunkFn& fn) {
  if (n == 0) return;
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->n = n;
  job->chunk = std::max<size_t>(1, chunk);
  job->chunks = (n + job->chunk - 1) / job->chunk;
  // With one chunk or no helpers, the caller runs everything itself and the queue is never
  // touched.
  if (job->chunks > 1 && !threads_.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(job);
    }
    work_.notify_all();
  }
  // The caller claims chunks too, so a search finishes even while every helper is busy with other
  // searches.
  RunChunks(*job);
  std::unique_lock<std::mutex> lock(job->mutex);
  job->finished.wait(lock, [&] { return job->done == job->chunks; });
}

}  // namespace idserver
