// Work on images beside a grab: the per-row offset correction, the
// latent-print check against the template kept on the chip, and entropy
// from sensor noise.
#include <algorithm>
#include <cstring>

#include "capdev/analysis.h"
#include "device.h"

namespace mxi {

namespace {

// Size of each working template buffer; a template passed in that is larger than this is refused.
constexpr uint32_t kTemplateBytes = CAPAN_MAX_TEMPLATE_BYTES;
// Template bytes stored in record 22 after its 4-byte header.
constexpr uint32_t kStoredTemplateBytes = 300;
constexpr int kMaxMinutiae = 70;
constexpr uint32_t kEntropyBytes = 11520;

}  // namespace

// Linear interpolation: value i sits at row 36 * i + 18, rows between two values run from one to
// the next, and the first 18 rows and the rows past the last value extend the nearest slope.
// Example with n = 2 and values 10 and 46: row 0 gets -8, row 17 gets 9, rows 18..53 get 10..45,
// and from row 54 on 46, 47 and so on. Fewer than two values change nothing, and rows at or past
// the height or 360 are skipped.
void ExpandRowOffsets(uint8_t segments, const uint8_t* values, int32_t* offsets, uint32_t height) {
  const int n = segments;
  if (n < 2) return;
  auto v = [&](int i) { return static_cast<double>(values[i]); };
  auto put = [&](uint32_t row, double value) {
    if (row < height && row < 360) offsets[row] = static_cast<int32_t>(value);
  };
  for (int k = 0; k < 18; ++k) put(k, v(0) + (18 - k) * (v(0) - v(1)) / 36);
  for (int i = 1; i <= n - 1; ++i) {
    const uint32_t start = 36 * (i - 1) + 18;
    for (int j = 0; j < 36; ++j) put(start + j, v(i) + (j - 36) * (v(i) - v(i - 1)) / 36);
  }
  const uint32_t last = 36 * (n - 1) + 18;
  for (uint32_t row = last, j = 0; row < height; ++row, ++j) put(row, v(n - 1) + j * (v(n - 1) - v(n - 2)) / 36);
}

// Reads record 21 (row-offset segments) into the per-row table; the record is
// checked before use.
int LoadRowOffsets() {
  Globals& g = G();
  uint8_t r[64] = {};
  uint32_t size = sizeof r;
  const int rc = ReadRecord(21, r, size);
  if (rc != ZX_OK) return rc;
  if (size < 3) return ZX_E_BAD_RECORD;
  const uint8_t n = r[2];
  // Layout: byte 0 the length, byte 1 the marker, byte 2 the count n, then n values, so the size
  // must be exactly n + 3 and n * 36 may not exceed the height.
  if (n < 2 || n > 11 || size != n + 3u || n * 36u > g.height) return ZX_E_BAD_RECORD;
  // Rows that the expansion does not reach keep 0.
  g.rowOffsets.fill(0);
  ExpandRowOffsets(n, r + 3, g.rowOffsets.data(), g.height);
  g.rowOffsetsLoaded = true;
  return ZX_OK;
}

// Row k of the window is sensor row y0 + k * ystep. That row's offset is subtracted in sensor
// orientation and the result is held to 0..255: pixel 5 gives 0 with offset 9 and 13 with offset
// -8.
int ImageQuality(uint8_t* image, uint32_t size) {
  Globals& g = G();
  std::vector<uint8_t> work(size);
  int rc = OrientImageIn(work.data(), image, size);
  if (rc != ZX_OK) return rc;
  if (!g.rowOffsetsLoaded) {
    if ((rc = LoadRowOffsets()) != ZX_OK) return rc;
  }
  const Window& w = g.window;
  for (uint32_t k = 0; k < w.rows; ++k) {
    const uint32_t r = w.y0 + k * w.ystep;
    const int32_t offset = r < 360 ? g.rowOffsets[r] : 0;
    for (uint32_t x = 0; x < w.cols; ++x) {
      uint8_t& p = work[size_t{k} * w.cols + x];
      p = static_cast<uint8_t>(std::clamp(p - offset, 0, 255));
    }
  }
  return OrientImageOut(image, work.data(), size);
}

// Input is a template (tagged "APR9" and shorter than an image) or a whole image to extract one
// from. It returns ZX_E_LATENT on a latent match with record 22, otherwise it stores the new
// template there. A first call on a never-written record stores the template yet returns
// ZX_E_NO_TEMPLATE.
int CheckLatent(const uint8_t* data, uint32_t size) {
  Globals& g = G();
  std::vector<uint8_t> fresh(kTemplateBytes, 0), stored(kTemplateBytes, 0);
  int count = 0;
  const uint32_t imageBytes = g.width * g.height;
  // A buffer of a whole image is an image, whatever its first four pixels.
  if (size >= 4 && std::memcmp(data, "APR9", 4) == 0 && size < imageBytes) {
    if (size > kTemplateBytes) return ZX_E_BAD_ARGUMENT;
    std::memcpy(fresh.data(), data, size);
    // Byte 11 holds the minutiae count, which is needed below.
    if (size < 12) return ZX_E_BAD_ARGUMENT;
    count = fresh[11];
    if (count > kMaxMinutiae) {
      count = kMaxMinutiae;
      fresh[11] = kMaxMinutiae;
    }
    // A template from outside is checked before it is read.
    if (minuTemplateValidate(fresh.data(), size, count) != 0) return ZX_E_BAD_ARGUMENT;
  } else {
    if (size < imageBytes) return ZX_E_BAD_ARGUMENT;
    if (minuReadConfig(nullptr) != 0) return ZX_E_ANALYSIS;
    if (g.orientation < 0 || g.orientation > 3) return ZX_E_BAD_ARGUMENT;
    std::vector<uint8_t> copy(data, data + imageBytes);
    // Orientations 1 and 3 swap the width and height that the extractor is given.
    const bool turned = g.orientation == 1 || g.orientation == 3;
    const int width = static_cast<int>(turned ? g.height : g.width);
    const int height = static_cast<int>(turned ? g.width : g.height);
    if (minuExtract(copy.data(), height, width, fresh.data(), &count, nullptr, 0, CAPAN_FORMAT_PACKED,
                    kMaxMinutiae) < 0)
      return ZX_E_ANALYSIS;
  }

  uint8_t record[568] = {};
  uint32_t recordSize = sizeof record;
  int rc = ReadRecord(22, record, recordSize);
  const bool neverWritten = rc == ZX_E_NO_TEMPLATE;
  if (rc != ZX_OK && !neverWritten) return rc;
  // A stored record without the "APR9" tag after its header is not compared, but it is still
  // overwritten below.
  if (!neverWritten && recordSize > 4 && std::memcmp(record + 4, "APR9", 4) == 0) {
    const uint32_t storedBytes = std::min<uint32_t>(recordSize - 4, kStoredTemplateBytes);
    std::memcpy(stored.data(), record + 4, storedBytes);
    int storedCount = std::min<int>(stored[11], kMaxMinutiae);
    if (matchReadConfig(nullptr) != 0) return ZX_E_ANALYSIS;
    if (matchSetSecurityLevel(3) != 3) return ZX_E_ANALYSIS;
    // The stored template comes from the chip: a damaged one is not compared.
    if (minuTemplateValidate(stored.data(), storedBytes, storedCount) == 0) {
      const int r = matchTemplatesChecked(fresh.data(), fresh.size(), count, stored.data(), storedBytes, storedCount);
      // A template that the matcher reports as bad counts as no match; any other negative result
      // fails.
      if (r < 0 && r != CAPAN_BAD_TEMPLATE) return ZX_E_ANALYSIS;
      if (r > 0 && matchLatentCompare(fresh.data(), count, stored.data(), storedCount) == 1) return ZX_E_LATENT;
    }
  }

  const int bytes = minuTemplateSize(fresh.data(), count);
  std::vector<uint8_t> out(4 + kStoredTemplateBytes, 0);
  // Header: the record length in 4-byte units, (300 + 4) / 4 = 76; byte 1 stays 0 until
  // WriteRecord verifies it and sets the marker; then the template size and the count.
  out[0] = static_cast<uint8_t>((kStoredTemplateBytes + 4) / 4);
  out[1] = 0;
  out[2] = static_cast<uint8_t>(bytes);
  out[3] = static_cast<uint8_t>(count);
  std::memcpy(out.data() + 4, fresh.data(), kStoredTemplateBytes);
  if ((rc = WriteRecord(22, out)) != ZX_OK) return rc;
  return neverWritten ? ZX_E_NO_TEMPLATE : ZX_OK;
}

// One bit per diagonal pixel of a square full-resolution frame, set when the pixel is above 128. A
// 256 x 360 sensor gives side 256, which is 32 bytes a frame, so 11520 bytes take 360 frames.
// Fields 8, 9, 15, 11 and the window are restored afterwards.
int GetEntropy(uint8_t* buffer, uint32_t& length) {
  Globals& g = G();
  const Window saved = g.window;
  const uint32_t side = std::min(g.width, g.height);
  int rc = ProgramWindow(0, 0, static_cast<int32_t>(side), static_cast<int32_t>(side), 1, 1);
  if (rc != ZX_OK) return rc;
  uint32_t f8 = 0, f9 = 0, f15 = 0, f11 = 0;
  // Field 8 is read with a refresh, so the three cached reads after it see current chip values.
  if ((rc = ReadRegField(8, f8, kRefresh)) != ZX_OK || (rc = ReadRegField(9, f9, kCached)) != ZX_OK ||
      (rc = ReadRegField(15, f15, kCached)) != ZX_OK || (rc = ReadRegField(11, f11, kCached)) != ZX_OK)
    return rc;
  // The first three writes queue, and the last one flushes all four in one packet.
  for (auto [field, value, flush] : {std::tuple{8, 35u, 0}, {9, 7u, 0}, {15, 1u, 0}, {11, 7u, 1}})
    if ((rc = WriteRegField(field, value, flush)) != ZX_OK) return rc;

  std::vector<uint8_t> frame(size_t{side} * side), out(kEntropyBytes, 0);
  const uint32_t wanted = std::min(length, kEntropyBytes);
  uint32_t bits = 0;
  int readError = ReadRawFrame(frame.data(), side * side);
  uint32_t i = 0;
  // One bit per pixel of the diagonal: `side` bits a frame.
  while (readError == ZX_OK && bits / 8 < wanted) {
    if (frame[i] > 128) out[bits / 8] |= static_cast<uint8_t>(1u << (bits % 8));
    ++bits;
    // The last diagonal index is side * side - 1; there a new frame is read unless enough bits are
    // held.
    if (i + 1 >= side * side) {
      if (bits / 8 >= wanted) break;
      readError = ReadRawFrame(frame.data(), side * side);
      i = 0;
    } else {
      i += side + 1;
    }
  }
  // Restores stop at the first failure.
  int restore = ZX_OK;
  for (auto [field, value, flush] : {std::tuple{8, f8, 0}, {9, f9, 0}, {15, f15, 0}, {11, f11, 1}})
    if (restore == ZX_OK) restore = WriteRegField(field, value, flush);
  if (restore == ZX_OK) restore = RestoreWindow(saved);
  // A failed restore is returned before anything is delivered.
  if (restore != ZX_OK) return restore;
  // After a read error the bytes gathered so far are still delivered, and the error is returned.
  length = std::min(bits / 8, wanted);
  std::memcpy(buffer, out.data(), length);
  return readError;
}

}  // namespace mxi
