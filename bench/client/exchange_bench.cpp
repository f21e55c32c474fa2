// From the last capture to the identification server's answer, with 1,000
// persons enrolled in the server stand-in (its own process, on a free port):
//  - BM_EnrolFromLastCapture: the third capture judged (extraction and quality),
//    the three captures generalised, the enrolment request with the template
//    for both fingers, the server's duplicate search over every person and its
//    "SUCCESS". The person is deleted again outside the timing, so every
//    iteration meets the same 1,000 persons.
//  - BM_IdentifyFromCapture: the capture judged and the scan dialog's
//    identification exchange; argument 0 a second impression of an enrolled
//    finger, 1 a finger that was never enrolled (both compare every person).
// Both run over the TCP route (argument "route" 0) and the LOCAL route (1), with
// the client's own link parameters (its 50 ms pause before each text frame
// included), on the server's default search threads (one per processor).
//
// The persons are synthetic fingers (256 x 300, the swipe family's size), one
// per person, enrolled from their first impression; their templates are made
// once on every core and kept under FP_BENCH_CACHE.
#include <benchmark/benchmark.h>
#include <clientengine/engine.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "capture_processing.h"
#include "client_messages.h"
#include "fpsynth/synth.h"
#include "plat/window.h"
#include "server_threads.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSetSeed = 515;
constexpr int kPersons = 1000;
constexpr int kOutsiders = 20;  // fingers after the enrolled ones, never enrolled

palvex::CaptureProcessor& Processor() {
  static palvex::CaptureProcessor processor;  // holds the engine for the whole run
  return processor;
}

fptools::GreyImage Impression(int finger, int impression) {
  const fpsynth::Finger f = fpsynth::MakeFinger(fpsynth::FingerSeed(kSetSeed, finger));
  return fpsynth::MakeImpression(f, fpsynth::RandomImpression(kSetSeed, finger, impression)).image;
}

Bytes Extract(fptools::GreyImage image) {
  Bytes out(ENGINE_TEMPLATE_CAPACITY);
  int size = 0;
  const int rc = EngineExtract(image.width, image.height, image.pixels.data(), 500, out.data(), &size, nullptr);
  if ((rc != 0 && rc != ENGINE_W_LOWQUALITY) || size <= 0 || size >= palvex::kMaxCaptureTemplate) return {};
  out.resize(static_cast<size_t>(size));
  return out;
}

// The first-impression templates of fingers 1 .. kPersons (empty where the
// extraction failed), made once and cached.
const std::vector<Bytes>& Gallery() {
  static const std::vector<Bytes> gallery = [] {
    Processor();
    std::vector<Bytes> out(kPersons);
    const fs::path cache = fs::path(FP_BENCH_CACHE) /
                           ("client-synth-" + std::to_string(kSetSeed) + "-" + std::to_string(kPersons) + ".bin");
    std::ifstream in(cache, std::ios::binary);
    bool complete = static_cast<bool>(in);
    for (int i = 0; complete && i < kPersons; ++i) {
      uint32_t n = 0;
      complete = in.read(reinterpret_cast<char*>(&n), 4) && n < ENGINE_TEMPLATE_CAPACITY;
      if (!complete) break;
      out[i].resize(n);
      complete = static_cast<bool>(in.read(reinterpret_cast<char*>(out[i].data()), n));
    }
    if (complete) return out;
    std::fprintf(stderr, "making %d synthetic fingers (kept in %s)...\n", kPersons, cache.string().c_str());
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
      threads.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < kPersons;) out[i] = Extract(Impression(i + 1, 1));
      });
    for (auto& t : threads) t.join();
    fs::create_directories(cache.parent_path());
    std::ofstream file(cache.string() + ".tmp", std::ios::binary);
    for (const Bytes& b : out) {
      const uint32_t n = static_cast<uint32_t>(b.size());
      file.write(reinterpret_cast<const char*>(&n), 4);
      file.write(reinterpret_cast<const char*>(b.data()), n);
    }
    file.close();
    fs::rename(cache.string() + ".tmp", cache);
    return out;
  }();
  return gallery;
}

// The server on a store of the gallery's persons ("P1" ...), and the client's
// server link to it over one route.
class Setup {
 public:
  explicit Setup(bool local) {
    folder_ = fs::temp_directory_path() / ("palvexclient-exchange-bench-" + std::to_string(getpid()));
    bench_setup::UseFolders(folder_, "palvexclient-exchange-bench");
    std::vector<idserver::Person> persons;
    for (int i = 0; i < kPersons; ++i) {
      if (Gallery()[i].empty()) continue;
      const idserver::Template t{idserver::TemplateKind::Engine, Gallery()[i], 0};
      persons.push_back({"P" + std::to_string(i + 1), 2, 2, t, t});
    }
    enrolled_ = static_cast<int>(persons.size());
    int port = 0;
    server_ = bench_setup::StartServer(folder_, port, persons);
    ini_ = std::make_unique<palvex::CIniFile>((folder_ / "client.ini").string());
    ini_->Write(local ? "LOCAL" : "SERVER", "Request_Handler", "Harbeck");
    ini_->Write("127.0.0.1", "IP", "Server");
    ini_->Write(std::to_string(port), "PORT", "Server");
    replies_ = std::make_unique<palvex::ReplyChannel>(*ini_);
    link_ = std::make_unique<palvex::ServerLink>(*ini_, *replies_, messagesOff_);
    plat::WindowOptions options;
    options.className = "BenchDialog";
    window_ = plat::CreateWindow(options, [this](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
      if (m == palvex::WM_SERVER_RESULT) ++results_;
      return plat::DefWindowProc(h, m, w, l);
    });
    ready_ = port != 0 && server_.Valid() && window_ != 0;
  }
  ~Setup() {
    link_.reset();
    if (window_) plat::DestroyWindow(window_);
    ::kill(server_.Id(), SIGTERM);
    server_.Wait(20000);
    fs::remove_all(folder_);
  }
  bool Ready() const { return ready_; }
  int Enrolled() const { return enrolled_; }

  // One exchange of `kind` to its WM_SERVER_RESULT; the reply, or "" when none
  // came within two minutes or the thread reported a failure.
  std::string Exchange(palvex::ServerKind kind, const std::string& request, const Bytes& left, const Bytes& right,
                       const std::string& scanAction = {}) {
    palvex::ServerExchange& r = link_->Record(kind);
    r.route = ini_->Read("Request_Handler", "Harbeck");
    r.request = request;
    r.left = left;
    r.right = right;
    r.skipTemplates = false;
    r.scanAction = scanAction;
    r.location = "1";
    const int before = results_;
    if (!link_->Start(kind, window_, {})) return {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (results_ == before) {
      if (std::chrono::steady_clock::now() > deadline) return {};
      pollfd p{plat::QueueDescriptor(), POLLIN, 0};
      ::poll(&p, 1, 50);
      plat::Message m;
      while (plat::PeekMessage(&m)) plat::DispatchMessage(m);
    }
    r.running = false;
    if (r.error) {
      r.error = 0;
      return {};
    }
    return r.reply;
  }

 private:
  fs::path folder_;
  plat::Process server_;
  std::atomic<bool> messagesOff_{true};
  std::unique_ptr<palvex::CIniFile> ini_;
  std::unique_ptr<palvex::ReplyChannel> replies_;
  std::unique_ptr<palvex::ServerLink> link_;
  plat::Hwnd window_ = 0;
  int results_ = 0;
  int enrolled_ = 0;
  bool ready_ = false;
};

// The first outsider whose three impressions give good captures.
struct EnrolmentImages {
  std::vector<fptools::GreyImage> captures;
};
const EnrolmentImages& Outsider() {
  static const EnrolmentImages images = [] {
    for (int finger = kPersons + 1; finger <= kPersons + kOutsiders; ++finger) {
      EnrolmentImages e;
      for (int i = 1; i <= 3; ++i) e.captures.push_back(Impression(finger, i));
      bool good = true;
      for (const auto& c : e.captures)
        good = good && Processor().Judge(c.width, c.height, c.pixels.data(), 500).Good();
      if (good) return e;
    }
    return EnrolmentImages{};
  }();
  return images;
}

// route: 0 TCP, 1 LOCAL.
void BM_EnrolFromLastCapture(benchmark::State& state) {
  const EnrolmentImages& images = Outsider();
  if (images.captures.size() != 3) {
    state.SkipWithError("no outsider finger gave three good captures");
    return;
  }
  Setup setup(state.range(0) == 1);
  if (!setup.Ready()) {
    state.SkipWithError("the identification server did not start");
    return;
  }
  std::vector<palvex::CaptureVerdict> first;
  for (int i = 0; i < 2; ++i)
    first.push_back(Processor().Judge(images.captures[i].width, images.captures[i].height,
                                      images.captures[i].pixels.data(), 500));
  const fptools::GreyImage& last = images.captures[2];
  int n = 0;
  for (auto _ : state) {
    palvex::EnrolmentCaptures enrolment;
    for (const auto& v : first) enrolment.Add(Processor(), v);
    const palvex::CaptureVerdict v = Processor().Judge(last.width, last.height, last.pixels.data(), 500);
    if (enrolment.Add(Processor(), v) != palvex::EnrolmentCaptures::Step::Done) {
      state.SkipWithError("the three captures did not generalise");
      break;
    }
    const std::string id = "N" + std::to_string(++n);
    const std::string reply = setup.Exchange(palvex::ServerKind::Enroll, "E||||" + id + "||||1L.jpg<>2||||1R.jpg<>2",
                                             enrolment.Result(), enrolment.Result());
    if (reply != "SUCCESS") {
      state.SkipWithError(("enrolment answered \"" + reply + "\"").c_str());
      break;
    }
    state.PauseTiming();
    const std::string removed = setup.Exchange(palvex::ServerKind::Maintenance, "D||||" + id, {}, {});
    state.ResumeTiming();
    if (removed != "DS") {
      state.SkipWithError(("the deletion answered \"" + removed + "\"").c_str());
      break;
    }
  }
  state.counters["persons"] = setup.Enrolled();
}
BENCHMARK(BM_EnrolFromLastCapture)->ArgName("route")->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arguments: probe (0 enrolled finger, 1 never enrolled), route (0 TCP, 1 LOCAL).
void BM_IdentifyFromCapture(benchmark::State& state) {
  const bool outsider = state.range(0) == 1;
  int finger = outsider ? kPersons + kOutsiders + 1 : 1;
  while (!outsider && Gallery()[finger - 1].empty()) ++finger;
  const fptools::GreyImage probe = Impression(finger, 2);
  Setup setup(state.range(1) == 1);
  if (!setup.Ready()) {
    state.SkipWithError("the identification server did not start");
    return;
  }
  const std::string expected = outsider ? "-1" : "P" + std::to_string(finger);
  int found = 0;
  for (auto _ : state) {
    const palvex::CaptureVerdict v = Processor().Judge(probe.width, probe.height, probe.pixels.data(), 500);
    if (!v.Good()) {
      state.SkipWithError("the probe is a poor capture");
      break;
    }
    const std::string reply = setup.Exchange(palvex::ServerKind::Scan, "", v.templateBytes, {}, "IQ");
    if (reply.empty()) {
      state.SkipWithError("the identification failed");
      break;
    }
    found += reply == expected;
  }
  state.counters["persons"] = setup.Enrolled();
  state.counters["expected_answers"] =
      benchmark::Counter(found, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdentifyFromCapture)
    ->ArgNames({"outsider", "route"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
