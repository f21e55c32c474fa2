// A page's call through palvexbridge to the control and back, over HTTP on
// 127.0.0.1 with an in-process client speaking for the page: a member the
// control answers itself (IsClientRunning), a request the running capture
// client answers alone (GetLocationID, back as the OnConfiguration event on
// the page's event stream) and one that takes an exchange with the
// identification server stand-in (IsRegistered, back as OnRegister); against
// a plain fetch of the bridge's static script. The control starts the client
// itself from the registry value that names client.ini. Also a request on a
// connection of its own with and without the check of whose socket is at the
// other end, and that check alone; and the reading of a call's body.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "body_json.h"
#include "bridge.h"
#include "event_stream.h"
#include "paired_rounds.h"
#include "peer_owner.h"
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

// Two bridges alike but for the check of whose socket is at the other end of
// a connection (made once for each connection, as it is accepted).
class CheckedAndUnchecked {
 public:
  CheckedAndUnchecked() {
    for (bool check : {true, false}) {
      palvexbridge::BridgeOptions options;
      options.log = [](const std::string&) {};
      options.connections.ownUserOnly = check;
      auto& bridge = check ? checked_ : unchecked_;
      bridge = std::make_unique<palvexbridge::Bridge>(options);
      std::string error;
      if (!bridge->Start(&error)) bridge.reset();
    }
  }
  bool Ready() const { return checked_ && unchecked_; }
  // The demo page on a connection of its own.
  bool Fetch(bool checked) const {
    httplib::Client client("127.0.0.1", (checked ? checked_ : unchecked_)->Port());
    client.set_keep_alive(false);
    client.set_tcp_nodelay(true);
    auto r = client.Get("/demo.html");
    return r && r->status == 200;
  }

 private:
  std::unique_ptr<palvexbridge::Bridge> checked_, unchecked_;
};

// Paired rounds: a request to the bridge without the check, then one to the
// bridge with it. Time shown: with the check; counter: the median round's
// ratio of the two.
void BM_BridgeNewConnectionWithPeerCheck(benchmark::State& state) {
  static CheckedAndUnchecked bridges;
  if (!bridges.Ready()) return state.SkipWithError("the bridges did not start");
  const double ratio = benchpaired::MedianRatio(
      state, [&] { return bridges.Fetch(false); }, [&] { return bridges.Fetch(true); });
  if (ratio == 0) return state.SkipWithError("a request was not answered");
  state.counters["with/without"] = ratio;
}

// The check alone, on connections of this process's own, one or many asked
// for at once (as the bridge asks for the connections waiting together): by
// the kernel's socket diagnostics (what the bridge asks) and from /proc/net
// (where those are not allowed; its cost grows with the sockets the machine
// has, and one reading serves all those asked for). Items: connections.
void BM_PeerOwnerLookup(benchmark::State& state) {
  const auto source = static_cast<palvexbridge::OwnerSource>(state.range(0));
  const auto count = static_cast<size_t>(state.range(1));
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, static_cast<int>(count));
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  std::vector<int> fds = {listener};
  std::vector<palvexbridge::SocketEnds> ends;
  for (size_t i = 0; i < count; ++i) {
    const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    fds.push_back(peer);
    const int accepted = ::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? ::accept(listener, nullptr, nullptr) : -1;
    fds.push_back(accepted);
    if (const auto e = palvexbridge::EndsOf(accepted)) ends.push_back(*e);
  }
  if (ends.size() != count) {
    state.SkipWithError("no connection");
  } else {
    for (auto _ : state) {
      const std::vector<palvexbridge::PeerSocket> told = palvexbridge::LookUpPeers(ends, source);
      if (std::any_of(told.begin(), told.end(), [](const palvexbridge::PeerSocket& t) {
            return t.found != palvexbridge::PeerSocket::Found::Owner || t.owner != ::geteuid();
          })) {
        state.SkipWithError("an owner was not found");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
  }
  for (int fd : fds) ::close(fd);
}

// The reading of a call's body: a short call, VerifyFingerData with a
// template of 1 kB, and bodies of 1 MiB (an array of zeros, most of them not
// kept; an object of many members; one text), counted against a bound as
// the bridge counts them.
void BM_ParseBody(benchmark::State& state) {
  std::string body;
  switch (state.range(0)) {
    case 0: body = R"({"member": "VerifyPrint", "args": ["100234"]})"; break;
    case 1: {
      body = R"({"member": "VerifyFingerData", "args": [[)";
      for (int i = 0; i < 1024; ++i) body += (i ? "," : "") + std::to_string((i * 37) & 255);
      body += "], 1024]}";
      break;
    }
    case 2:
      body = R"({"member": "VerifyFingerData", "args": [[0)";
      while (body.size() < (1 << 20)) body += ",0";
      body += "], 1]}";
      break;
    case 3:
      body = R"({"member": "VerifyFingerData", "args": [{"k0": 0)";
      for (int i = 1; body.size() < (1 << 20); ++i) body += ", \"k" + std::to_string(i) + "\": 0";
      body += "}, 1]}";
      break;
    default: body = R"({"member": "VerifyPrint", "args": [")" + std::string(1 << 20, 't') + "\"]}";
  }
  size_t taken = 0;
  const palvexbridge::BodyLimits limits{[&](size_t bytes) {
                                          taken += bytes;
                                          return true;
                                        },
                                        {}};
  for (auto _ : state) {
    palvexbridge::ParsedBody parsed = palvexbridge::ParseBody(body, limits);
    if (parsed.end != palvexbridge::ParsedBody::End::Whole) {
      state.SkipWithError("the body was not read whole");
      break;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

BENCHMARK(BM_ParseBody)->ArgName("body")->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeNewConnectionWithPeerCheck)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_PeerOwnerLookup)
    ->ArgNames({"source", "connections"})
    ->ArgsProduct({{static_cast<int>(palvexbridge::OwnerSource::SocketDiagnostics),
                    static_cast<int>(palvexbridge::OwnerSource::ProcNet)},
                   {1, 64}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeStaticScript)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_BridgeIsClientRunning)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_BridgeGetLocationId)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_BridgeIsRegisteredTcp)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

}  // namespace
