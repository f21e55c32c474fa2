// libFuzzer target for ISO record parsing (ridgextChangeFormat mode 2): the
// sized parser on the bytes as given, and the export on the same bytes padded
// to the length their header states. Every parsed view must survive a build
// and parse back to the same minutiae.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/scramble.h"
#include "ext/iso_record.h"
#include "ridgext.h"

namespace {

constexpr size_t kMaxPadded = 1 << 17;

void CheckRoundTrip(const TemplateEntry* entries, int views) {
  void* record = nullptr;
  int n = views;
  const int length = ridgextChangeFormat(&record, entries, 1, &n);
  if (length < 0) __builtin_trap();
  void* back = nullptr;
  int count = 0;
  const int bytes = ridgextChangeFormat(&back, record, 2, &count);
  if (bytes < 0 || count != views) __builtin_trap();
  auto* parsed = static_cast<TemplateEntry*>(back);
  for (int i = 0; i < views; ++i) {
    if (parsed[i].count != entries[i].count || parsed[i].fingerPosition != entries[i].fingerPosition)
      __builtin_trap();
    // Rows of the library's 300-row image survive; the scrambled bytes match
    // when every row of the first parse was inside it.
    if (entries[i].count && std::memcmp(parsed[i].minutiae, entries[i].minutiae, 6 * entries[i].count) != 0) {
      std::vector<MinutiaRecord> plain(entries[i].count);
      ridge::UnscrambleTemplate(entries[i].minutiae, reinterpret_cast<uint8_t*>(plain.data()), 6 * plain.size(),
                                ridge::kDefaultTemplateKey);
      bool inside = true;
      for (const MinutiaRecord& m : plain) inside = inside && m.y < 300;
      if (inside) __builtin_trap();
    }
  }
  ridgextReleaseChangedData(back, 2, count);
  ridgextReleaseChangedData(record, 1, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ridge::ext::IsoContext context{512, 256, 300, ridge::kDefaultTemplateKey};
  TemplateEntry* entries = nullptr;
  const int views = ridge::ext::ParseIsoRecord(data, size, context, &entries);
  if (views >= 0) {
    CheckRoundTrip(entries, views);
    ridge::ext::ReleaseEntries(entries, views);
  } else if (entries) {
    __builtin_trap();
  }

  // The export reads as far as the stated length: give it that many bytes.
  const size_t stated = ridge::ext::IsoStatedLength(data, size);
  std::vector<uint8_t> padded(data, data + size);
  padded.resize(std::max<size_t>(std::min(std::max(stated, size_t(24)), kMaxPadded), size));
  if (stated <= kMaxPadded) {
    void* result = nullptr;
    int count = -5;
    const int rc = ridgextChangeFormat(&result, padded.data(), 2, &count);
    if (rc < 0 && (result || count != 0)) __builtin_trap();
    if (rc >= 0) ridgextReleaseChangedData(result, 2, count);
  }
  return 0;
}
