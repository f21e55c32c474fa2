// Paired measures for a shared machine whose speed drifts: each round times a
// baseline and the measured work back to back, so both see the same load, and
// the figure is the median round's ratio. Also a pipe ping-pong peer, the
// baseline of the cross-process round trips.
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace benchpaired {

// Times `baseline()` then `measured()` once per iteration; the iteration's
// time is the measured run's divided by `perRun` (the round trips or items in
// one run). Returns the median of measured / baseline over the rounds (0
// when a run fails: either returns false).
template <typename Baseline, typename Measured>
double MedianRatio(benchmark::State& state, Baseline baseline, Measured measured, int perRun = 1) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!baseline()) return 0;
    const auto t1 = Clock::now();
    if (!measured()) return 0;
    const auto t2 = Clock::now();
    const std::chrono::duration<double> base = t1 - t0, work = t2 - t1;
    state.SetIterationTime(work.count() / perRun);
    ratios.push_back(work / base);
  }
  if (ratios.empty()) return 0;
  std::nth_element(ratios.begin(), ratios.begin() + std::ptrdiff_t(ratios.size() / 2), ratios.end());
  return ratios[ratios.size() / 2];
}

// A child process that sends back every byte written to it over a pipe.
class PipeEcho {
 public:
  PipeEcho() {
    if (pipe(there_) != 0 || pipe(back_) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      char c;
      while (read(there_[0], &c, 1) == 1 && write(back_[1], &c, 1) == 1) {
      }
      _exit(0);
    }
  }
  ~PipeEcho() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    for (int fd : {there_[0], there_[1], back_[0], back_[1]})
      if (fd >= 0) close(fd);
  }
  PipeEcho(const PipeEcho&) = delete;
  PipeEcho& operator=(const PipeEcho&) = delete;
  bool Running() const { return child_ > 0; }
  bool RoundTrip() {
    char c = 'x';
    return write(there_[1], &c, 1) == 1 && read(back_[0], &c, 1) == 1;
  }
  bool RoundTrips(int n) {
    for (int i = 0; i < n; ++i)
      if (!RoundTrip()) return false;
    return true;
  }

 private:
  int there_[2] = {-1, -1}, back_[2] = {-1, -1};
  pid_t child_ = -1;
};

// Round trips of `roundTrip` against the pipe ping-pong, in paired rounds of
// 200 each. Time shown: one of `roundTrip`; counter "vs_pipe": the median
// round's ratio of its time to the pipe's.
inline void VersusPipe(benchmark::State& state, const std::function<bool()>& roundTrip) {
  constexpr int kRun = 200;
  PipeEcho echo;
  if (!echo.Running()) return state.SkipWithError("no pipe peer");
  const double ratio = MedianRatio(
      state, [&] { return echo.RoundTrips(kRun); },
      [&] {
        for (int i = 0; i < kRun; ++i)
          if (!roundTrip()) return false;
        return true;
      },
      kRun);
  if (ratio == 0) return state.SkipWithError("a round trip failed");
  state.counters["vs_pipe"] = ratio;
}

}  // namespace benchpaired
