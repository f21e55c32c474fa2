// A page's call through palvexbridge to the control and back, over HTTP on
// 127.0.0.1 with an in-process client speaking for the page: a member the
// control answers itself (IsClientRunning), a request the running capture
// client answers alone (GetLocationID, back as the OnConfiguration event on
// the page's event stream) and one that takes an exchange with the
// identification server stand-in (IsRegistered, back as OnRegister); against
// a plain fetch of the bridge's static script. The control starts the client
// itself from the registry value that names client.ini.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "bridge.h"
#include "event_stream.h"
#include "installed_client.h"
#include "json_values.h"
#include "plat/process.h"
#include "plat/registry.h"

namespace {

namespace fs = std::filesystem;
using palvexbridge::Json;

constexpr char kOrigin[] = "http://page.bench";

class Setup {
 public:
  Setup() {
    palvexbridge::BridgeOptions options;
    options.origins = {kOrigin};
    options.log = [](const std::string&) {};
    bridge_ = std::make_unique<palvexbridge::Bridge>(options);
    std::string error;
    if (!bridge_->Start(&error)) return;
    headers_ = {{"Origin", kOrigin}, {palvexbridge::kTokenHeader, bridge_->Token()}};
    client_ = std::make_unique<httplib::Client>("127.0.0.1", bridge_->Port());
    client_->set_keep_alive(true);
    client_->set_tcp_nodelay(true);  // as browsers do
    client_->set_read_timeout(60, 0);
    auto r = client_->Post("/palvexctl/session", headers_, "{}", "application/json");
    if (!r || r->status != 200) return;
    session_ = Json::parse(r->body)["session"];
    listener_ = std::thread([this] { Listen(); });
  }
  ~Setup() {
    stop_ = true;
    bridge_.reset();  // ends the event stream
    if (listener_.joinable()) listener_.join();
  }
  bool Ready() const { return !session_.empty(); }

  // One call; with `events` > 0, also waits until that many more events came.
  bool Call(const std::string& member, const Json& args, int events, std::string* result = nullptr) {
    const uint64_t want = seen_ + static_cast<uint64_t>(events);
    auto r = client_->Post(("/palvexctl/session/" + session_ + "/call").c_str(), headers_,
                           Json{{"member", member}, {"args", args}}.dump(), "application/json");
    if (!r || r->status != 200 || Json::parse(r->body)["status"] != "ok") return false;
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_ >= want; })) return false;
    if (result) *result = lastResult_;
    return true;
  }
  bool FetchScript() {
    auto r = client_->Get("/palvexctl.js", headers_);
    return r && r->status == 200;
  }

 private:
  void Listen() {
    httplib::Client c("127.0.0.1", bridge_->Port());
    c.set_read_timeout(60, 0);
    httplib::Request req;
    req.method = "POST";
    req.path = "/palvexctl/session/" + session_ + "/events";
    req.headers = headers_;
    req.body = "{}";
    palvexbridge::testing::EventStreamReader reader([this](const palvexbridge::testing::StreamEvent& e) {
      std::lock_guard lock(mutex_);
      ++seen_;
      if (e.data.is_object()) lastResult_ = e.data["properties"]["result"];
      arrived_.notify_all();
    });
    req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
      reader.Feed(data, size);
      return !stop_;
    };
    c.send(req);
  }

  bench_setup::InstalledClient installed_{"palvexbridge-bench"};
  std::unique_ptr<palvexbridge::Bridge> bridge_;
  std::unique_ptr<httplib::Client> client_;
  httplib::Headers headers_;
  std::string session_;
  std::thread listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  uint64_t seen_ = 0;
  std::string lastResult_;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void RunCall(benchmark::State& state, const std::string& member, const Json& args, int events, const char* want) {
  Setup& setup = TheSetup();
  std::string result;
  // The first request starts the capture client.
  if (!setup.Ready() || !setup.Call(member, args, events, &result)) {
    state.SkipWithError("the bridge, the client or the server did not answer");
    return;
  }
  for (auto _ : state) {
    if (!setup.Call(member, args, events, &result) || (want && result != want)) {
      state.SkipWithError(("no or a wrong answer: " + result).c_str());
      break;
    }
  }
}

void BM_BridgeStaticScript(benchmark::State& state) {
  Setup& setup = TheSetup();
  for (auto _ : state) {
    if (!setup.FetchScript()) {
      state.SkipWithError("the script did not come");
      break;
    }
  }
}
void BM_BridgeIsClientRunning(benchmark::State& state) { RunCall(state, "IsClientRunning", Json::array(), 0, nullptr); }
void BM_BridgeGetLocationId(benchmark::State& state) { RunCall(state, "GetLocationID", Json::array(), 1, "42"); }
void BM_BridgeIsRegisteredTcp(benchmark::State& state) {
  RunCall(state, "IsRegistered", Json::array({"1234"}), 2, "DUPLICATE_FOUND");
}

BENCHMARK(BM_BridgeStaticScript)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_BridgeIsClientRunning)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_BridgeGetLocationId)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_BridgeIsRegisteredTcp)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

}  // namespace
