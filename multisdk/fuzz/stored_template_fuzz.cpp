// libFuzzer target for the stored template's readers: the whole template and
// a single feature set, each read from a buffer of exactly the bytes given, so
// that any read past the stated length is caught. A template that reads
// through must give minutiae buffers the matcher takes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "matcher.h"
#include "stored_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char message[hollis::kMessageBytes];
  std::vector<uint8_t> bytes(data, data + size);
  hollis::DecodedTemplate decoded;
  if (hollis::DecodeStoredTemplate(bytes.data(), uint32_t(bytes.size()), decoded, message) == 0) {
    for (int k = 0; k < decoded.impressions; ++k) {
      uint8_t buffer[hollis::kMinutiaeBufferBytes];
      std::memcpy(buffer, decoded.tgm[k], sizeof buffer);
      hollis::MatchMinutiae(buffer, buffer, hollis::MatchParams{});
    }
  }
  if (size >= 2) {
    alignas(8) uint8_t tgm[hollis::kTgmBytes];
    hollis::ExFeatureSet set;
    set.Length = uint16_t(std::min<size_t>(size, 0xFFFF));
    set.Tgm = tgm;
    hollis::DecodeEFS_Simple(bytes.data(), &set, message);
    std::vector<uint8_t> copy(data, data + size);
    hollis::EfsStripe(copy.data(), int(copy.size()), message);
  }
  return 0;
}
