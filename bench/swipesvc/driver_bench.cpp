// Print lines through the transport library and the swipe-sensor driver into
// a client's bulk-read mailbox (the service in this process, the simulated
// sensor on the simulated bus), the processing of one print and the unpacking
// of packed lines. Run with LD_LIBRARY_PATH=<build>/lib so that the transport
// loads by name.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "command_client.h"
#include "plat/service.h"
#include "private_root.h"
#include "print_processing.h"
#include "service_shell.h"
#include "vutil/vshared.h"
#include "zyn101_sensor.h"
#include "zyndriver/swipe_sensor.h"
#include "zyndriver/swipe_stream.h"

namespace {

using namespace zynsvc;

BenchPrivateRoot g_root;

const char kPath[] = "\\\\?\\zynsim#bench";

// The service with one unit driven by the driver, and a client of its mailbox.
struct Service {
  std::shared_ptr<zyndriver::SimulatedDriver> bus = zyndriver::plugSensor(kPath, "Ostrel Sensor");
  std::shared_ptr<zyndriver::SimulatedSwipeSensor> sim = zyndriver::SimulatedSwipeSensor::attach(bus);
  ServiceState state;
  std::unique_ptr<ServiceShell> shell;
  std::thread dispatcher;
  std::unique_ptr<vutil::VSharedMemory> mailbox;
  plat::Event request, available;
  bool ready = false;

  // `sensorId`: the model the simulated sensor says it is (4 ZYN131, 8 ZYN201).
  explicit Service(int16_t sensorId = 4) {
    sim->setParameter(17, sensorId);
    zyn101Sensor_zynsvc::install();
    state.unitCounter = [] { return zyn101Sensor_zynsvc::unitsPresent(); };
    ++state.gAliveCounter;
    shell = std::make_unique<ServiceShell>(state);
    plat::ServiceOptions options;
    options.name = kServiceName;
    options.handleSignals = false;
    dispatcher = std::thread([this, options] {
      plat::RunServiceDispatcher(options, [this](const std::vector<std::string>&) { shell->serviceMain(); });
    });
    auto box = std::make_unique<CommandBox>();
    box->requestType = kEnumerateUnits;
    ready = CommandClient().transact(*box, 60000) == CommandClient::Result::Answered && box->unitNumber == 1;
    mailbox = std::make_unique<vutil::VSharedMemory>(kBulkReadMailboxBytes, "Global\\OstrelBulkReadMailbox_0");
    request = vutil::createNamedEvent("Global\\OstrelBulkReadEvent_0");
    available = vutil::createNamedEvent("Global\\OstrelBulkReadAvailableEvent_0");
  }
  ~Service() {
    plat::PostServiceControl(plat::kControlStop);
    if (dispatcher.joinable()) dispatcher.join();
    shell.reset();
    plat::SimulatedBus::Unplug(kPath);
    Sensor::setCreator(nullptr);
  }

  // One synchronous print read of `lines` lines (0: a stream into the whole
  // mailbox); the bytes the client got.
  uint32_t read(uint32_t lines, std::vector<uint8_t>& data) {
    BulkReadHeader header{};
    header.bufferLength = lines ? lines * kPrintLineBytes : static_cast<uint32_t>(data.size());
    header.readTimeout = 10000;
    header.lineCount = lines;
    header.waitFlag = 1;
    header.timeoutFlag = 1;
    header.printMode = 1;
    header.processID = 42;
    {
      vutil::VLocker lock(mailbox->mutex());
      if (!lock.lock(10000)) return 0;
      available.Reset();
      mailbox->write(&header, sizeof header);
    }
    request.Set();
    if (plat::Wait(available, 60000) != plat::WaitStatus::Signaled) return 0;
    vutil::VLocker lock(mailbox->mutex());
    if (!lock.lock(10000)) return 0;
    mailbox->read(&header, sizeof header);
    if (header.status != kStatusPrintReady) return 0;
    mailbox->read(data.data(), header.bytesRead, nullptr, sizeof header);
    return header.bytesRead;
  }
};

void BM_PrintLinesIntoTheMailbox(benchmark::State& state) {
  const auto lines = static_cast<uint32_t>(state.range(0));
  Service service;
  if (!service.ready) return state.SkipWithError("the service found no unit");
  std::vector<uint8_t> data(lines * kPrintLineBytes);
  uint64_t total = 0;
  for (auto _ : state) {
    const uint32_t bytes = service.read(lines, data);
    if (bytes != lines * kPrintLineBytes) return state.SkipWithError("a print read failed");
    total += bytes / kPrintLineBytes;
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
// A read of one line is nearly all the read's fixed cost: the checks, the
// abort with its drain and the print request before the first line.
BENCHMARK(BM_PrintLinesIntoTheMailbox)->Arg(1)->Arg(400)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A ZYN201 streams a swipe of range(0) lines over a synthetic print; the
// reader keeps the swipe's lines (and those until the detector sees its end)
// in the client's mailbox.
void BM_StreamedLinesIntoTheMailbox(benchmark::State& state) {
  const auto swipe = static_cast<uint32_t>(state.range(0));
  Service service(8);
  if (!service.ready) return state.SkipWithError("the service found no unit");
  const zyndriver::GreyImage image = zyndriver::syntheticPrint(256, 360);
  service.sim->setImage(image);
  service.sim->setSwipeSpeed(360.0 / swipe);
  service.sim->setSwipeScript(zyndriver::SwipeScript{64, swipe, 0, 0});
  std::vector<uint8_t> data(vutil::kMaxPrintBufferBytes);
  // The first read waits for the unit's power-up calibration.
  if (service.read(0, data) == 0) return state.SkipWithError("the first streamed read failed");
  uint64_t kept = 0;
  for (auto _ : state) {
    const uint32_t bytes = service.read(0, data);
    if (bytes < swipe / 2 * kPrintLineBytes) return state.SkipWithError("a streamed read failed");
    kept += bytes / kPrintLineBytes;
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kept), benchmark::Counter::kIsRate);
  state.counters["lines/read"] = benchmark::Counter(static_cast<double>(kept), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StreamedLinesIntoTheMailbox)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessOnePrint(benchmark::State& state) {
  const auto lines = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> plain = zyndriver::printLines(zyndriver::syntheticPrint(256, 400), lines, 1.0);
  std::vector<uint8_t> scrambled = plain;
  zyndriver::scrambleLineData(scrambled, 0x12345678);
  PrintContext context;
  context.scrambled = true;
  context.seed = 0x12345678;
  context.requestedLines = lines;
  vutil::SensorData data;
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    state.PauseTiming();
    buffer = scrambled;
    state.ResumeTiming();
    size_t filled = 0;
    if (processPrintData(buffer.data(), buffer.size(), context, data, &filled) != kStatusPrintReady)
      return state.SkipWithError("processing failed");
    benchmark::DoNotOptimize(data.image().get(lines / 2, 120));
  }
}
BENCHMARK(BM_ProcessOnePrint)->Arg(400)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Packed lines (2 bits per image sample) of one print unpacked into a print
// buffer of whole lines.
void BM_UnpackPackedLines(benchmark::State& state) {
  const auto lines = static_cast<size_t>(state.range(0));
  const size_t packedLine = packedLineBytes(2, 241);
  std::vector<uint8_t> packed(lines * packedLine);
  for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<uint8_t> printBuffer(lines * kPrintLineBytes);
  for (auto _ : state) {
    if (unpackLines(packed.data(), packed.size(), 2, 241, printBuffer.data(), printBuffer.size()) != printBuffer.size())
      return state.SkipWithError("unpacking failed");
    benchmark::DoNotOptimize(printBuffer.data());
  }
}
BENCHMARK(BM_UnpackPackedLines)->Arg(400)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace
