// A member call through the control's dispatch table, the request to the
// running capture client and its reply back as an event: "GetLocationID" is
// answered by the client alone, "IsRegistered" after one exchange with the
// identification server stand-in over TCP. The control starts the client
// itself from the registry value that names client.ini.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "control.h"
#include "installed_client.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "serverlink/control_protocol.h"
#include "store.h"

namespace {

namespace fs = std::filesystem;

class Setup {
 public:
  Setup() {
    control_ = std::make_unique<palvexctl::Control>();
    control_->SetEventSink([this](palvexctl::Event) { ++events_; });
  }
  ~Setup() { control_.reset(); }

  // One call and its last event; false when none came within 30 seconds.
  bool Call(std::string_view member, std::vector<palvexctl::Value> args, int eventsPerReply) {
    const int want = events_ + eventsPerReply;
    const palvexctl::Status status = palvexctl::Invoke(*control_, *palvexctl::FindMember(member), args, nullptr);
    if (status != palvexctl::Status::Ok) {
      error_ = "status " + std::to_string(static_cast<int>(status)) + ": " + control_->ErrorDetails();
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (events_ < want) {
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = "no answer within 30 s";
        return false;
      }
      control_->Pump(100);
    }
    return true;
  }
  const std::string& Result() const { return control_->result; }
  const std::string& Error() const { return error_; }

 private:
  bench_setup::InstalledClient installed_{"palvexctl-bench"};
  std::unique_ptr<palvexctl::Control> control_;
  int events_ = 0;
  std::string error_;
};

void Run(benchmark::State& state, std::string_view member, std::vector<palvexctl::Value> args, int events,
         const char* want) {
  Setup setup;
  // The first call starts the client.
  if (!setup.Call(member, args, events)) {
    state.SkipWithError(("the client did not start or answer: " + setup.Error()).c_str());
    return;
  }
  for (auto _ : state) {
    if (!setup.Call(member, args, events) || setup.Result() != want) {
      state.SkipWithError(("no or a wrong answer: " + setup.Result()).c_str());
      break;
    }
  }
}

void BM_GetLocationId(benchmark::State& state) { Run(state, "GetLocationID", {}, 1, "42"); }
void BM_IsRegisteredTcp(benchmark::State& state) {
  Run(state, "IsRegistered", {palvexctl::Value::Str("1234")}, 2, "DUPLICATE_FOUND");
}

BENCHMARK(BM_GetLocationId)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_IsRegisteredTcp)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
