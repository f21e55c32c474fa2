// The capacitive device interface on the simulated chip: a best-setting grab
// through the exports (simulated transfers included), the grab engine's own
// work on one full frame (no transfer), and the latent check.
#include <benchmark/benchmark.h>

#include <vector>

#include "device.h"
#include "mxichip/simulated_chip.h"
#include "sample_data.h"

namespace {

constexpr const char* kPath = "\\\\.\\Usbscan0";
constexpr uint32_t kFrame = 256 * 360;

// Initialises the chip as ZxInitialize and ZxOpen would, through the inner parts.
bool Prepare() {
  using namespace mxi;
  Globals& g = G();
  g.connected = true;
  g.chipRevision = 24;
  if (ReadMemoryDirectory() != ZX_OK || RefreshShadow() != ZX_OK || PowerUpProgram() != ZX_OK) return false;
  BuildGreyTable(32, 32, 192);
  GenerateSettingsTable(g.chipType);
  if (!GeometryOf(g.chipType, g.width, g.height)) return false;
  if (DownloadSettings(g.settings.data(), g.settings.size()) != ZX_OK) return false;
  if (SetChipPower(ZX_CHIP_ACTIVE) != ZX_OK || LoadDefaultRegisters() != ZX_OK || SetFullWindow() != ZX_OK) return false;
  return SelectSetting(15) == ZX_OK;
}

// A simulated reader with a sample print on it, initialised and open.
struct Reader {
  std::shared_ptr<mxichip::SimulatedChip> chip = mxichip::plugChip(kPath);
  bool ok = false;
  bool finger = false;  // the sample print was read and lies on the sensor
  Reader() {
    const fptools::GreyImage print =
        mxichip::SimulatedChip::samplePrint(bench_data::SampleFolder() + "/DB3_B/101_1.tif");
    finger = !print.Empty();
    chip->placeFinger(print);
    mxi::ResetGlobals();
    ok = mxi::OpenReader(kPath) == ZX_OK && Prepare();
  }
  ~Reader() {
    mxi::CloseReader();
    mxi::ResetGlobals();
    plat::SimulatedBus::Unplug(kPath);
  }
  // False, with the benchmark ended in error, when the reader or the finger it measures is missing.
  bool Ready(benchmark::State& state, bool needsFinger) const {
    if (!ok) state.SkipWithError("no simulated reader");
    else if (needsFinger && !finger) state.SkipWithError(bench_data::MissingSamples().c_str());
    return ok && (finger || !needsFinger);
  }
};

void BM_GrabBestSett(benchmark::State& state) {
  Reader reader;
  if (!reader.Ready(state, true)) return;
  std::vector<uint8_t> image(kFrame);
  for (auto _ : state) {
    int rc = mxi::FindBestSetting();
    if (rc == ZX_OK) rc = mxi::GrabEngine(image.data(), kFrame);
    if (rc != ZX_OK) state.SkipWithError("grab failed");
    benchmark::DoNotOptimize(image.data());
  }
}
BENCHMARK(BM_GrabBestSett)->Unit(benchmark::kMillisecond);

// What the grab engine does with one full frame once it has it: line
// defects found, verified and repaired, known defects repaired, finger
// presence, grey table.
void BM_FrameWork(benchmark::State& state) {
  Reader reader;
  if (!reader.Ready(state, true)) return;
  const std::vector<uint8_t> frame = reader.chip->frame();
  std::vector<uint8_t> work(kFrame), rows(360), out(kFrame);
  for (auto _ : state) {
    work = frame;
    std::vector<uint32_t> rowFlags(360, 0), columnFlags(256, 0);
    mxi::DetectLineDefects(work.data(), columnFlags.data(), rowFlags.data(), 3);
    mxi::VerifyColumnRuns(work.data(), columnFlags.data());
    mxi::VerifyRowRuns(work.data(), rowFlags.data());
    mxi::RepairLines(work.data(), columnFlags.data(), rowFlags.data());
    mxi::RepairKnownRows(work.data());
    mxi::RepairDefectPixels(work.data());
    const int presence = mxi::FingerPresence(work.data(), 360, 256);
    if (presence == ZX_OK) mxi::ApplyGreyTable(work.data(), kFrame);
    mxi::OrientImageOut(out.data(), work.data(), kFrame);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FrameWork)->Unit(benchmark::kMillisecond);

// One register read: a command packet and its reply through the simulated bus.
void BM_RegisterRoundTrip(benchmark::State& state) {
  Reader reader;
  if (!reader.Ready(state, false)) return;
  for (auto _ : state) {
    uint8_t value = 0;
    if (mxi::ReadRegister(0xF4, value) != ZX_OK) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_RegisterRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_CheckLatent(benchmark::State& state) {
  Reader reader;
  if (!reader.Ready(state, true)) return;
  std::vector<uint8_t> image(kFrame);
  if (mxi::GrabEngine(image.data(), kFrame) != ZX_OK) {
    state.SkipWithError("grab failed");
    return;
  }
  mxi::CheckLatent(image.data(), kFrame);
  for (auto _ : state) {
    const int rc = mxi::CheckLatent(image.data(), kFrame);
    if (rc != ZX_E_LATENT) state.SkipWithError("the same print was not found latent");
  }
}
BENCHMARK(BM_CheckLatent)->Unit(benchmark::kMillisecond);

}  // namespace
