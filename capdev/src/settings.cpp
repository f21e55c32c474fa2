// The 32 capture settings: the table and its calibration, its download to the
// chip, selection, the mosaic of one tile per setting, and the choice of the
// sharpest setting by the tiles' gradient energy.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "device.h"

namespace mxi {

namespace {

// Builds the 32-entry settings table and three test settings and converts them with a four-value
// calibration. The calibration is read from chip record 20 or measured by the self-test. The table
// goes to the chip as three bytes per entry. SelectSetting switches the active entry through field
// 122, GrabMosaic reads one 32 × 32 tile per entry, and FindBestSetting selects the entry whose
// tile has the most gradient energy.
constexpr int kTotalSettings = 32;
constexpr int kDefaultSetting = 15;
constexpr uint16_t kSettingsAddress = MXI_SETTINGS_ADDRESS;
constexpr uint32_t kTileBytes = 1024;

// Piecewise-linear fourth value for a second value v, truncated: v = 45 gives 15/22·15 + 34 =
// 44.2, so 44; v = 15 gives 8/23·21 + 13 = 20.3, so 20.
int FourthOf(int v) {
  const double f = v >= 30 ? (v - 30) / 22.0 * 15 + 34 : (v - 7) / 23.0 * 21 + 13;
  return static_cast<int>(f);
}

}  // namespace

void GenerateSettingsTable(int chipType) {
  Globals& g = G();
  const bool strong = chipType == 6 || chipType == 7 || chipType == 9;
  const int pairs[3][2] = {{strong ? 10 : 14, strong ? 19 : 21}, {strong ? 31 : 33, 34}, {strong ? 42 : 50, strong ? 35 : 40}};
  for (int i = 0; i < 3; ++i) g.testSettings[i] = {0, pairs[i][0], 7, pairs[i][1]};
  g.settings.clear();
  // Runs of 10, 11 and 11 entries make the 32; the first run uses fourth − 2 and the last fourth +
  // 2. The default entry 15 has second 30 and fourth 34.
  for (int v = 45; v >= 18; v -= 3) g.settings.push_back({0, v, 7, FourthOf(v) - 2});
  for (int v = 15; v <= 45; v += 3) g.settings.push_back({0, v, 7, FourthOf(v)});
  for (int v = 45; v >= 15; v -= 3) g.settings.push_back({0, v, 7, FourthOf(v) + 2});
  g.totalSettings = kTotalSettings;
  g.currentSetting = kDefaultSetting;
}

void ApplySettingsCalibration(Setting* table, size_t n, const double c[4]) {
  for (size_t i = 0; i < n; ++i) {
    // first and third are untouched; both results are truncated and clamped to 0..63.
    const double second = table[i].second * 2.05 * 0.645 / (c[0] * c[2]) - (c[3] - 0.126) / (c[2] * 0.078125);
    const double fourth = (table[i].fourth - 0.017) * (1 + 2.05) / (1 + c[0]) - c[1];
    table[i].second = static_cast<int>(std::clamp(std::trunc(second), 0.0, 63.0));
    table[i].fourth = static_cast<int>(std::clamp(std::trunc(fourth), 0.0, 63.0));
  }
}

int ReadSettingsCalibration(double c[4]) {
  uint8_t r[16] = {};
  uint32_t size = sizeof r;
  const int rc = ReadRecord(20, r, size);
  if (rc != ZX_OK) return rc;
  if (size != 6) return ZX_E_BAD_RECORD;
  // Bit 7 is the sign and the low 7 bits the size: 0x85 with unit 0.008 gives −0.04.
  auto signedMagnitude = [](uint8_t b, double unit) { return (b & 0x7F) * unit * ((b & 0x80) ? -1 : 1); };
  // c is filled even when the zero check below then rejects the record.
  c[0] = r[5] * 0.012;
  c[1] = signedMagnitude(r[2], 0.008);
  c[2] = r[4] * 0.004;
  c[3] = signedMagnitude(r[3], 0.008);
  // A factor of 0 would divide by zero: such a record is not used.
  if (r[5] == 0 || r[4] == 0) return ZX_E_BAD_RECORD;
  return ZX_OK;
}

int DownloadSettings(const Setting* table, size_t n) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < n; ++i) {
    // Entry layout: second plus first in bit 7, then fourth, then third.
    bytes.push_back(static_cast<uint8_t>((table[i].first << 7) + table[i].second));
    bytes.push_back(static_cast<uint8_t>(table[i].fourth));
    bytes.push_back(static_cast<uint8_t>(table[i].third));
  }
  for (size_t offset = 0; offset < bytes.size(); offset += kMaxPayload) {
    const size_t piece = std::min(kMaxPayload, bytes.size() - offset);
    const int rc = WriteSettingsPacket(static_cast<uint16_t>(kSettingsAddress + offset),
                                       std::span<const uint8_t>(bytes.data() + offset, piece));
    if (rc != ZX_OK) return rc;
  }
  return ZX_OK;
}

int SelectSetting(int index) {
  const int rc = WriteRegField(122, static_cast<uint32_t>(index), 1);
  if (rc == ZX_OK) G().currentSetting = index;
  return rc;
}

int GrabMosaic(uint8_t* buffer, uint32_t size) {
  Globals& g = G();
  const uint32_t bytes = static_cast<uint32_t>(g.totalSettings) * kTileBytes;
  if (size < bytes) return ZX_E_BUFFER_TOO_SMALL;
  int rc = CheckDeviceLost();
  if (rc != ZX_OK) return rc;
  const int setting = g.currentSetting;
  const Window saved = g.window;
  // A 34 × 32 window starting 18 columns left of centre at the middle row; from revision 24 the
  // read also sets flag 2.
  rc = ProgramWindow(static_cast<int32_t>(g.width / 2 - 18), static_cast<int32_t>(g.height / 2), 34, 32, 1, 1);
  if (rc != ZX_OK) return rc;
  rc = ReadFrame(buffer, bytes, 1 | (g.chipRevision >= 24 ? 2 : 0));
  const int select = SelectSetting(setting);
  const int restore = RestoreWindow(saved);
  // The mosaic read is not mapped itself: a time-out stays a read error. A
  // reader that went away during it failed the writes that restore the
  // setting and the window too, and they latched the loss: report the loss.
  if (rc != ZX_OK) return g.deviceLost ? ZX_E_DEVICE_LOST : rc;
  return select != ZX_OK ? select : restore;
}

uint32_t TileEnergy(const uint8_t* tile) {
  constexpr int w = 32, h = 32;
  double E = 0;
  // Sobel gradients over the inner 24 × 24 pixels, each divided by 4, then squared and summed.
  for (int y = 4; y <= h - 5; ++y) {
    for (int x = 4; x <= w - 5; ++x) {
      auto p = [&](int dx, int dy) { return static_cast<int>(tile[(y + dy) * w + x + dx]); };
      const int gx = (p(1, -1) + 2 * p(1, 0) + p(1, 1) - p(-1, -1) - 2 * p(-1, 0) - p(-1, 1)) >> 2;
      const int gy = (p(-1, 1) + 2 * p(0, 1) + p(1, 1) - p(-1, -1) - 2 * p(0, -1) - p(1, -1)) >> 2;
      E += static_cast<double>(gx) * gx + static_cast<double>(gy) * gy;
    }
  }
  return static_cast<uint32_t>(std::fabs(std::trunc(E)));
}

int FindBestSetting() {
  Globals& g = G();
  std::vector<uint8_t> mosaic(static_cast<size_t>(g.totalSettings) * kTileBytes);
  int rc = GrabMosaic(mosaic.data(), static_cast<uint32_t>(mosaic.size()));
  if (rc != ZX_OK) return rc;
  ApplyGreyTable(mosaic.data(), mosaic.size());
  uint32_t best = 0;
  int bestIndex = 0;
  // Strictly greater keeps the earliest tile on ties; if every energy is 0, setting 0 is selected.
  for (int k = 0; k < g.totalSettings; ++k) {
    const uint32_t e = TileEnergy(mosaic.data() + size_t{kTileBytes} * k);
    if (e > best) {
      best = e;
      bestIndex = k;
    }
  }
  return SelectSetting(bestIndex);
}

}  // namespace mxi
