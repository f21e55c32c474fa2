// Another local user's flood of connections beside a browser's: 16 processes
// of another user connect to the listener and close at once, as fast as they
// can (in a session of their own, as a login of that user would be), while a
// client of the listener's own user connects every 10 ms. The listener:
// palvexbridge (bridge:1), or a plain one that accepts each connection and
// closes it on one thread (bridge:0), in the same run. Counters: the client's
// connect time (median, 99th percentile, longest, in ms), how many of its
// connects waited a second or more (the kernel dropped its SYN: the
// listener's queue was full), and the flood's connections per second (each
// one the listener took). Takes root (the flood runs as another user).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bridge.h"
#include "connection_flood.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t kAnotherUser = 65534;
constexpr int kFloodProcesses = 16;
constexpr auto kRunTime = std::chrono::seconds(10);
constexpr auto kClientPause = std::chrono::milliseconds(10);

// Accepts every connection on 127.0.0.1 and closes it, on one thread.
class PlainListener {
 public:
  PlainListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(c);
      }
    });
  }
  ~PlainListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The time one blocking connect to 127.0.0.1:`port` takes, in ms (-1: it failed).
double ConnectMs(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const auto t0 = Clock::now();
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const std::chrono::duration<double, std::milli> took = Clock::now() - t0;
  ::close(fd);
  return ok ? took.count() : -1;
}

void BM_ConnectBesideAnotherUsersFlood(benchmark::State& state) {
  if (::geteuid() != 0) return state.SkipWithError("the flood runs as another user: run as root");
  std::unique_ptr<PlainListener> plain;
  std::unique_ptr<palvexbridge::Bridge> bridge;
  uint16_t port = 0;
  if (state.range(0) == 0) {
    plain = std::make_unique<PlainListener>();
    port = plain->Port();
  } else {
    palvexbridge::BridgeOptions options;
    options.log = [](const std::string&) {};
    bridge = std::make_unique<palvexbridge::Bridge>(options);
    std::string error;
    if (bridge->Start(&error)) port = bridge->Port();
  }
  if (!port) return state.SkipWithError("the listener did not start");

  std::vector<double> times;
  double flood = 0;
  for (auto _ : state) {
    const auto flooded = Clock::now();
    palvexbridge::testing::ConnectionFlood flooding(kAnotherUser, port, kFloodProcesses);
    if (!flooding.Started(kFloodProcesses)) return state.SkipWithError("the flood did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    while (Clock::now() - start < kRunTime) {
      const double ms = ConnectMs(port);
      if (ms < 0) return state.SkipWithError("the client's connect failed");
      times.push_back(ms);
      std::this_thread::sleep_for(kClientPause);
    }
    const uint64_t made = flooding.Stop();
    flood = static_cast<double>(made) / std::chrono::duration<double>(Clock::now() - flooded).count();
    std::sort(times.begin(), times.end());
    state.SetIterationTime(times[times.size() / 2] / 1000);
  }
  state.counters["median_ms"] = times[times.size() / 2];
  state.counters["p99_ms"] = times[times.size() * 99 / 100];
  state.counters["max_ms"] = times.back();
  state.counters["waits_1s"] = static_cast<double>(std::count_if(times.begin(), times.end(), [](double t) { return t >= 1000; }));
  state.counters["connects"] = static_cast<double>(times.size());
  state.counters["flood_per_s"] = flood;
}

BENCHMARK(BM_ConnectBesideAnotherUsersFlood)
    ->ArgName("bridge")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
