// A fixed set of threads that run the chunks of searches. The caller of a
// search works on its own chunks too, so a search always makes progress, and
// several searches at once share the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace idserver {

class SearchPool {
 public:
  // `helpers` threads besides the callers (0: the callers alone).
  explicit SearchPool(size_t helpers);
  // One searching thread per processor: the caller and one helper fewer.
  static size_t DefaultHelpers();
  ~SearchPool();
  SearchPool(const SearchPool&) = delete;
  SearchPool& operator=(const SearchPool&) = delete;

  // Calls fn(index, begin, end) for the chunks [begin, end) of [0, n), each at
  // most `chunk` long, index counting the chunks from 0; returns once every
  // chunk has run.
  using ChunkFn = std::function<void(size_t index, size_t begin, size_t end)>;
  void ForEachChunk(size_t n, size_t chunk, const ChunkFn& fn);
  // Chunks of [0, n) for `n` items so that every thread gets several.
  size_t ChunkFor(size_t n) const;

 private:
  struct Job;
  void Work();
  // Claims and runs chunks of `job` until none is left to claim.
  static void RunChunks(Job& job);

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace idserver
