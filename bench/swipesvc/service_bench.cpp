// A command's round trip from a client process through zynsvc to a simulated
// sensor and back (a command that reads no print), against a pipe ping-pong
// between two processes in the same run. One iteration is one round trip.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "command_client.h"
#include "plat/process.h"
#include "plat/service.h"
#include "private_root.h"

namespace {

BenchPrivateRoot g_root;

void BM_PipePingPong(benchmark::State& state) {
  int there[2], back[2];
  if (pipe(there) != 0 || pipe(back) != 0) return state.SkipWithError("pipe");
  pid_t child = fork();
  if (child == 0) {
    char c;
    while (read(there[0], &c, 1) == 1 && write(back[1], &c, 1) == 1) {
    }
    _exit(0);
  }
  char c = 'x';
  for (auto _ : state) {
    if (write(there[1], &c, 1) != 1 || read(back[0], &c, 1) != 1) return state.SkipWithError("pipe broke");
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  for (int fd : {there[0], there[1], back[0], back[1]}) close(fd);
}
BENCHMARK(BM_PipePingPong);

void BM_ServiceCommandRoundTrip(benchmark::State& state) {
  std::string error;
  plat::Process service = plat::Process::Start({ZYNSVC_PROGRAM, {"--simulate", "1"}, {}}, &error);
  if (!service.Valid()) return state.SkipWithError(error.c_str());
  zynsvc::CommandClient client;
  auto box = std::make_unique<zynsvc::CommandBox>();
  // A client fills the fields of its request; the reply changes only the
  // header and the reply bytes, so the box is not cleared each time.
  auto ask = [&] {
    box->unitNumber = 0;
    box->requestType = zynsvc::kSendCommand;
    box->command[0] = 0x01;
    box->commandLength = 1;
    box->replyLength = 1024;
    return client.transact(*box, 60000) == zynsvc::CommandClient::Result::Answered &&
           box->status == zynsvc::kStatusSuccess;
  };
  if (!ask()) state.SkipWithError("the service did not answer");
  for (auto _ : state) {
    if (!ask()) {
      state.SkipWithError("a command got no answer");
      break;
    }
  }
  plat::ControlService(zynsvc::kServiceName, plat::kControlStop);
  if (service.Wait(60000) != plat::Process::WaitResult::Exited) service.Terminate();
}
BENCHMARK(BM_ServiceCommandRoundTrip);

}  // namespace
