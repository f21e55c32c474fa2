// Print lines per second through zynusb and the simulated bus: one "GetPrint"
// of the given line count, then bulk reads of 18,688 bytes (64 lines) until
// every line has arrived, as a streaming read takes them.
#include <benchmark/benchmark.h>

#include <cstring>

#include "zynusb.h"
#include "zyndriver/swipe_sensor.h"

namespace {

void BM_PrintLinesThroughTransport(benchmark::State& state) {
  const auto lines = static_cast<uint32_t>(state.range(0));
  const uint8_t key = static_cast<uint8_t>(state.range(1));
  zynCommInitializeLibrary();
  const std::string path = "\\\\?\\zynsim#bench";
  auto driver = zyndriver::plugSensor(path, "Ostrel Sensor");
  auto sensor = zyndriver::SimulatedSwipeSensor::attach(driver);
  zynCommDevice* device = zynCommNewDevice(nullptr);
  zynCommConnectDevice(device, path.c_str());
  std::vector<uint8_t> print(lines * zyndriver::kLineBytes);
  uint32_t sequence = 1;
  for (auto _ : state) {
    uint8_t command[14] = {};
    // Bytes 0 to 3 carry the sequence number in host byte order, and bytes 6 and 7 the line count
    // low byte first: 4000 lines gives 0xA0, 0x0F.
    std::memcpy(command, &sequence, 4);
    command[4] = 3;
    command[6] = static_cast<uint8_t>(lines);
    command[7] = static_cast<uint8_t>(lines >> 8);
    command[11] = key;
    command[13] = 1;
    // Each command carries a number one above the last.
    ++sequence;
    uint8_t reply[8];
    uint32_t bytes = 0;
    // The command goes out, then an 8-byte reply is read; if either call fails the benchmark stops
    // with an error.
    if (!zynCommBulkWrite(device, 0, 1, 0, command, sizeof command, nullptr) ||
        !zynCommBulkRead(device, 0, 1, 2, reply, sizeof reply, &bytes, nullptr)) {
      state.SkipWithError("GetPrint failed");
      break;
    }
    size_t filled = 0;
    // Each read asks for at most 18,688 bytes, and less for the last part of the print; a failed
    // read ends this iteration's reads.
    while (filled < print.size()) {
      const auto want = static_cast<uint32_t>(std::min<size_t>(18688, print.size() - filled));
      if (!zynCommBulkRead(device, 0, 2, 2, print.data() + filled, want, &bytes, nullptr)) break;
      filled += bytes;
    }
    benchmark::DoNotOptimize(print.data());
  }
  // Counting lines as items makes the reported rate lines per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * lines);
  zynCommDeleteDevice(device);
  plat::SimulatedBus::Unplug(path);
  zynCommCleanupLibrary();
}
// The first two runs differ only in the key byte; the third keeps key 7 with eight times the
// lines.
BENCHMARK(BM_PrintLinesThroughTransport)->Args({500, 0})->Args({500, 7})->Args({4000, 7})->Unit(benchmark::kMillisecond);

}  // namespace
