// Round trip of a request from another process to the running capture client:
// the broadcast request message with its atoms, the client's dispatch, and the
// reply to the requester's window. "CHKID" runs the maintenance dialog and one
// exchange with the identification server stand-in (TCP and LOCAL routes);
// "GETLOC" is answered by the client alone.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_server.h"
#include "client_messages.h"
#include "plat/atoms.h"
#include "plat/process.h"
#include "plat/window.h"
#include "store.h"

namespace {

namespace fs = std::filesystem;

// The client and the server for one route, in a runtime folder of their own.
class Setup {
 public:
  explicit Setup(const std::string& route) {
    folder_ = fs::temp_directory_path() / ("palvexclient-bench-" + std::to_string(getpid()) + "-" + route);
    bench_setup::UseFolders(folder_, "palvexclient-bench");
    int port = 0;
    server_ = bench_setup::StartServer(folder_, port);
    std::ofstream(folder_ / "client.ini") << "[Harbeck]\nRequest_Handler=" << route << "\n[Server]\nIP=127.0.0.1\nPORT="
                                          << port << "\n[KEY]\nLOCATION_ID=42\n";
    client_ = plat::Process::Start({PALVEXCLIENT_PROGRAM,
                                    {"--settings", (folder_ / "client.ini").string(), "--log",
                                     (folder_ / "client.log").string(), "--headless"},
                                    {}});
    for (int i = 0; i < 3000 && !plat::FindWindow(std::string_view("CSystemTray"), std::nullopt); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    plat::WindowOptions options;
    options.className = "BenchRequester";
    window_ = plat::CreateWindow(options, [this](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
      if (m >= palvex::WM_CLIENT_RESULT && m <= palvex::WM_CLIENT_ERROR) {
        if (w) plat::atoms::Delete(static_cast<plat::Atom>(w));
        if (l) {
          last_ = plat::atoms::Name(static_cast<plat::Atom>(l));
          plat::atoms::Delete(static_cast<plat::Atom>(l));
        }
        ++replies_;
        return plat::LResult{0};
      }
      return plat::DefWindowProc(h, m, w, l);
    });
    request_ = plat::RegisterWindowMessage("Harbeck Plugin");
  }
  ~Setup() {
    plat::DestroyWindow(window_);
    for (plat::Process* p : {&client_, &server_}) {
      ::kill(p->Id(), SIGTERM);
      p->Wait(20000);
    }
    fs::remove_all(folder_);
  }
  bool Ready() const { return client_.Valid() && server_.Valid() && window_ != 0; }

  // One request and its reply; false when no reply came within 30 seconds.
  bool RoundTrip(const std::string& command, const std::string& id) {
    const int before = replies_;
    const plat::Atom c = plat::atoms::Add(command + "[>REQID<]" + std::to_string(window_));
    const plat::Atom i = id.empty() ? 0 : plat::atoms::Add(id);
    plat::SendNotifyMessage(plat::kBroadcast, request_, c, i);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (replies_ == before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The queue's descriptor wakes for sent replies too.
      pollfd p{plat::QueueDescriptor(), POLLIN, 0};
      ::poll(&p, 1, 100);
      plat::Message m;
      while (plat::PeekMessage(&m)) plat::DispatchMessage(m);
    }
    return true;
  }
  const std::string& Last() const { return last_; }
  std::string ClientLog() const {
    std::ifstream in(folder_ / "client.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path folder_;
  plat::Process server_, client_;
  plat::Hwnd window_ = 0;
  uint32_t request_ = 0;
  int replies_ = 0;
  std::string last_;
};

void Run(benchmark::State& state, const char* route, const char* command, const char* id, const char* want) {
  Setup setup(route);
  if (!setup.Ready()) {
    state.SkipWithError("the client or the server did not start");
    return;
  }
  for (auto _ : state) {
    if (!setup.RoundTrip(command, id) || setup.Last() != want) {
      state.SkipWithError(("no or a wrong reply: " + setup.Last() + "; client log: " + setup.ClientLog()).c_str());
      break;
    }
  }
}

void BM_CheckIdTcp(benchmark::State& state) { Run(state, "SERVER", "CHKID", "1234", "DUPLICATE_FOUND"); }
void BM_CheckIdLocal(benchmark::State& state) { Run(state, "LOCAL", "CHKID", "1234", "DUPLICATE_FOUND"); }
void BM_GetLocation(benchmark::State& state) { Run(state, "LOCAL", "GETLOC", "", "42"); }

BENCHMARK(BM_CheckIdTcp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckIdLocal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetLocation)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
