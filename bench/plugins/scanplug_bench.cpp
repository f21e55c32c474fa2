// Scanner plug-ins: frames per second of libusbscanplug.so against the
// simulated MBF200 (bulk transfer, exposure control, finger analysis and
// delivery), and the latency of one image through the hidden window.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kpl/fpscanner.h"
#include "mbf200sim.h"
#include "plat/library.h"
#include "plat/sync.h"
#include "plat/window.h"
#include "sample_data.h"
#include "scanplug/scanner.h"

namespace {

using namespace scanplug;

struct Counter {
  std::mutex lock;
  std::condition_variable changed;
  int64_t images = 0;
};

void CountImage(void* context, int32_t, int32_t, uint8_t*) {
  auto* counter = static_cast<Counter*>(context);
  {
    std::lock_guard hold(counter->lock);
    ++counter->images;
  }
  counter->changed.notify_all();
}

// Every frame with a finger on the sensor, delivered on the capture thread.
void BM_UsbScanPlugFrames(benchmark::State& state) {
  plat::Library plugin =
      plat::Library::Open("usbscanplug.dll", reinterpret_cast<const void*>(&plat::TickCount));
  auto init = plugin.Bind<InitFn>(kExportInit);
  auto terminate = plugin.Bind<TerminateFn>(kExportTerminate);
  auto create = plugin.Bind<CreateScannerImplFn>(kExportCreateScannerImpl);
  if (!init || !terminate || !create) {
    state.SkipWithError("libusbscanplug.so not loaded");
    return;
  }
  const std::vector<uint8_t> print = mbf200sim::SamplePrint();
  if (print.empty()) return state.SkipWithError(bench_data::MissingSamples().c_str());
  mbf200sim::Reset();
  mbf200sim::PlaceFinger(print);
  init();
  IFPScanner* scanner = nullptr;
  create(&scanner);
  Counter counter;
  scanner->vtbl->SetDeviceID(scanner, u"Fujitsu");
  scanner->vtbl->SetMonitor(scanner, {&counter, &CountImage, nullptr, nullptr});
  scanner->vtbl->SetSyncCallbacks(scanner, 1);
  scanner->vtbl->SetMode(scanner, 0);
  scanner->vtbl->StartCapturing(scanner);
  int64_t seen = 0;
  for (auto _ : state) {
    std::unique_lock hold(counter.lock);
    // A frame comes every few milliseconds while the finger lies still; none
    // for this long means the capture stopped.
    if (!counter.changed.wait_for(hold, std::chrono::seconds(30), [&] { return counter.images > seen; })) {
      state.SkipWithError("no frame came within 30 seconds");
      break;
    }
    seen = counter.images;
  }
  scanner->vtbl->StopCapturing(scanner);
  scanner->vtbl->Destroy(scanner);
  terminate();
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("frames");
}
BENCHMARK(BM_UsbScanPlugFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr kpl::StringEntry kNoStrings[] = {{4196, "Bench"}};
const kpl::PluginTraits kBenchTraits{.strings = kNoStrings, .suspendEventRequired = false};

// A vendor loop that posts one 256 x 300 image each time it is asked.
class OnDemandScanner final : public kpl::CFPScanner {
 public:
  OnDemandScanner() : CFPScanner(kBenchTraits), frame_(256 * 300, 128) {}
  ~OnDemandScanner() override { EndCapture(); }
  HRESULT OnStart() override { return plat::S_OK; }
  HRESULT OnStop() override { return plat::S_OK; }
  int32_t CaptureLoop() override {
    while (!StopCondition()) {
      if (plat::WaitAny({&go, &StopEvent()}).index != 0) break;
      PostImage(256, 300, frame_.data());
    }
    return 0;
  }
  plat::Event go = plat::Event::Create("", false, false);

 private:
  std::vector<uint8_t> frame_;
};

// From the capture thread's post to the monitor's call on the pumping thread.
void BM_ImageThroughHiddenWindow(benchmark::State& state) {
  OnDemandScanner scanner;
  Counter counter;
  scanner.SetMonitor({&counter, &CountImage, nullptr, nullptr});
  scanner.StartCapturing();
  for (auto _ : state) {
    const int64_t before = counter.images;
    scanner.go.Set();
    while (counter.images == before) {
      plat::Message message;
      if (plat::GetMessage(&message)) plat::DispatchMessage(message);
    }
  }
  scanner.StopCapturing();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImageThroughHiddenWindow)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
