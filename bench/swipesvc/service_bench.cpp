// A command's round trip from a client process through zynsvc to a simulated
// sensor and back (a command that reads no print), against a pipe ping-pong
// between two processes in the same run. One iteration is one round trip,
// except in the paired measure (a round of runs of each).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "command_client.h"
#include "paired_rounds.h"
#include "plat/process.h"
#include "plat/service.h"
#include "private_root.h"

namespace {

BenchPrivateRoot g_root;

void BM_PipePingPong(benchmark::State& state) {
  benchpaired::PipeEcho echo;
  if (!echo.Running()) return state.SkipWithError("pipe");
  for (auto _ : state) {
    if (!echo.RoundTrip()) return state.SkipWithError("pipe broke");
  }
}
BENCHMARK(BM_PipePingPong);

// A running zynsvc with one simulated unit, and a client of it.
class RunningService {
 public:
  RunningService() : service_(plat::Process::Start({ZYNSVC_PROGRAM, {"--simulate", "1"}, {}}, &error_)) {
    if (service_.Valid() && !Ask()) error_ = "the service did not answer";
  }
  ~RunningService() {
    if (!service_.Valid()) return;
    plat::ControlService(zynsvc::kServiceName, plat::kControlStop);
    if (service_.Wait(60000) != plat::Process::WaitResult::Exited) service_.Terminate();
  }
  const std::string& Error() const { return error_; }
  // One command round trip. A client fills the fields of its request; the
  // reply changes only the header and the reply bytes, so the box is not
  // cleared each time.
  bool Ask() {
    box_->unitNumber = 0;
    box_->requestType = zynsvc::kSendCommand;
    box_->command[0] = 0x01;
    box_->commandLength = 1;
    box_->replyLength = 1024;
    return client_.transact(*box_, 60000) == zynsvc::CommandClient::Result::Answered &&
           box_->status == zynsvc::kStatusSuccess;
  }

 private:
  std::string error_;
  plat::Process service_;
  zynsvc::CommandClient client_;
  std::unique_ptr<zynsvc::CommandBox> box_ = std::make_unique<zynsvc::CommandBox>();
};

void BM_ServiceCommandRoundTrip(benchmark::State& state) {
  RunningService service;
  if (!service.Error().empty()) return state.SkipWithError(service.Error().c_str());
  for (auto _ : state) {
    if (!service.Ask()) return state.SkipWithError("a command got no answer");
  }
}
BENCHMARK(BM_ServiceCommandRoundTrip);

// The same round trip against the pipe ping-pong, in paired rounds (runs of
// each back to back). Time shown: a command round trip; counter: the median
// round's ratio of command to pipe round-trip time.
void BM_ServiceCommandOverPipe(benchmark::State& state) {
  RunningService service;
  if (!service.Error().empty()) return state.SkipWithError("no peer");
  benchpaired::VersusPipe(state, [&] { return service.Ask(); });
}
BENCHMARK(BM_ServiceCommandOverPipe)->UseManualTime()->Iterations(100);

}  // namespace
