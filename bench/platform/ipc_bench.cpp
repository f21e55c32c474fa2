// Round trips between two processes: a pipe ping-pong as the baseline, an
// event ping-pong (two auto-reset events), a window-message round trip (post,
// and the receiver's procedure posts the reply back) and SendMessage. One
// iteration is one round trip, except in the paired SendMessage-over-pipe
// measure (a round of runs of each). Beside them, the named objects' own
// steps: opening and closing a named object among many others, and a
// mutex's uncontended take and give.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "paired_rounds.h"
#include "plat/sync.h"
#include "plat/window.h"

namespace {

using benchpaired::PipeEcho;

// The benchmark's objects live in a private runtime root, removed at the end.
struct PrivateRuntime {
  std::filesystem::path root;
  PrivateRuntime() {
    if (std::getenv("FPSUITE_RUNTIME")) return;
    char folder[] = "/tmp/fpsuite-bench-XXXXXX";
    if (mkdtemp(folder)) {
      root = folder;
      setenv("FPSUITE_RUNTIME", folder, 1);
    }
  }
  ~PrivateRuntime() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
} g_runtime;

template <class Body>
pid_t Fork(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  return pid;
}

void Stop(pid_t child) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

void BM_PipePingPong(benchmark::State& state) {
  PipeEcho echo;
  if (!echo.Running()) return state.SkipWithError("pipe");
  for (auto _ : state) {
    if (!echo.RoundTrip()) state.SkipWithError("pipe broke");
  }
}
BENCHMARK(BM_PipePingPong)->UseRealTime();

void BM_EventPingPong(benchmark::State& state) {
  std::string stem = "bench-event-" + std::to_string(getpid());
  plat::Event ping = plat::Event::Create(stem + "-ping", false, false);
  plat::Event pong = plat::Event::Create(stem + "-pong", false, false);
  pid_t child = Fork([&] {
    plat::Event in = plat::Event::Open(stem + "-ping");
    plat::Event out = plat::Event::Open(stem + "-pong");
    while (plat::Wait(in) == plat::WaitStatus::Signaled) out.Set();
  });
  for (auto _ : state) {
    ping.Set();
    if (plat::Wait(pong, 10000) != plat::WaitStatus::Signaled) state.SkipWithError("no answer");
  }
  Stop(child);
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

// The receiver's procedure posts every WM_USER straight back to the window in lParam.
// A table that holds state.range(0) other named events, as a service with
// its thousand-odd notification events has: each iteration opens a second
// handle on an existing event and closes it (open), or makes a new event and
// closes its only handle, which ends it (create).
void NamedEventSteps(benchmark::State& state, bool create) {
  const std::string stem = "bench-table-" + std::to_string(getpid()) + "-";
  std::vector<plat::Event> others;
  for (int64_t i = 0; i < state.range(0); ++i) others.push_back(plat::Event::Create(stem + std::to_string(i), true, false));
  plat::Event existing = plat::Event::Create(stem + "existing", true, false);
  for (auto _ : state) {
    plat::Event e = create ? plat::Event::Create(stem + "fresh", true, false) : plat::Event::Open(stem + "existing");
    if (!e.Valid()) state.SkipWithError("no event");
  }
}
void BM_NamedEventOpenClose(benchmark::State& state) { NamedEventSteps(state, false); }
void BM_NamedEventCreateClose(benchmark::State& state) { NamedEventSteps(state, true); }
BENCHMARK(BM_NamedEventOpenClose)->Arg(0)->Arg(1000);
BENCHMARK(BM_NamedEventCreateClose)->Arg(0)->Arg(1000);

// One thread takes a named mutex that nobody else wants and gives it back.
void BM_MutexTakeGive(benchmark::State& state) {
  plat::Mutex mutex = plat::Mutex::Create("bench-mutex-" + std::to_string(getpid()));
  for (auto _ : state) {
    if (mutex.Lock(0) != plat::WaitStatus::Signaled || !mutex.Release()) state.SkipWithError("not taken");
  }
}
BENCHMARK(BM_MutexTakeGive);

void BM_MessageRoundTrip(benchmark::State& state) {
  std::string cls = "bench-echo-" + std::to_string(getpid());
  int ready[2];
  if (pipe(ready) != 0) return state.SkipWithError("pipe");
  pid_t child = Fork([&] {
    plat::Hwnd echo = plat::CreateWindow(
        plat::WindowOptions{cls, ""}, [](plat::Hwnd, uint32_t m, plat::WParam w, plat::LParam l) -> plat::LResult {
          if (m == plat::WM_USER) plat::PostMessage(static_cast<plat::Hwnd>(l), plat::WM_USER + 1, w, 0);
          return 0;
        });
    [[maybe_unused]] auto n = write(ready[1], &echo, sizeof echo);
    plat::Message m;
    while (plat::GetMessage(&m)) plat::DispatchMessage(m);
  });
  plat::Hwnd echo = 0;
  if (read(ready[0], &echo, sizeof echo) != sizeof echo || !echo) return state.SkipWithError("no echo window");
  plat::Hwnd mine = plat::CreateWindow(plat::WindowOptions{cls + "-caller", ""},
                                       [](plat::Hwnd, uint32_t, plat::WParam, plat::LParam) -> plat::LResult { return 0; });
  plat::Message m;
  for (auto _ : state) {
    plat::PostMessage(echo, plat::WM_USER, 1, mine);
    if (!plat::GetMessage(&m) || m.message != plat::WM_USER + 1) state.SkipWithError("no reply");
  }
  plat::DestroyWindow(mine);
  Stop(child);
  close(ready[0]);
  close(ready[1]);
}
BENCHMARK(BM_MessageRoundTrip)->UseRealTime();

// A child process whose window answers WM_USER with wParam + 1.
struct AnsweringWindow {
  std::string cls = "bench-answer-" + std::to_string(getpid());
  int ready[2] = {-1, -1};
  pid_t child = -1;
  plat::Hwnd window = 0;
  AnsweringWindow() {
    if (pipe(ready) != 0) return;
    child = Fork([&] {
      plat::Hwnd answer = plat::CreateWindow(
          plat::WindowOptions{cls, ""},
          [](plat::Hwnd, uint32_t, plat::WParam w, plat::LParam) -> plat::LResult { return static_cast<plat::LResult>(w) + 1; });
      [[maybe_unused]] auto n = write(ready[1], &answer, sizeof answer);
      plat::Message m;
      while (plat::GetMessage(&m)) plat::DispatchMessage(m);
    });
    if (read(ready[0], &window, sizeof window) != sizeof window) window = 0;
  }
  ~AnsweringWindow() {
    if (child > 0) Stop(child);
    for (int fd : ready)
      if (fd >= 0) close(fd);
  }
  bool RoundTrip() const { return plat::SendMessage(window, plat::WM_USER, 41, 0) == 42; }
};

// SendMessage across processes: the sender waits for the procedure's answer.
void BM_SendMessageRoundTrip(benchmark::State& state) {
  AnsweringWindow answer;
  if (!answer.window) return state.SkipWithError("no window");
  for (auto _ : state) {
    if (!answer.RoundTrip()) state.SkipWithError("wrong answer");
  }
}
BENCHMARK(BM_SendMessageRoundTrip)->UseRealTime();

// SendMessage against the pipe ping-pong, in rounds that time a run of each
// back to back: on a shared machine whose speed drifts, each round's two runs
// see the same load. Time shown: a SendMessage round trip; counter: the
// median round's ratio of SendMessage to pipe round-trip time.
void BM_SendMessageOverPipe(benchmark::State& state) {
  AnsweringWindow answer;
  if (!answer.window) return state.SkipWithError("no peer");
  benchpaired::VersusPipe(state, [&] { return answer.RoundTrip(); });
}
BENCHMARK(BM_SendMessageOverPipe)->UseManualTime()->Iterations(100);

}  // namespace
