// The FVC2002 sample prints of the shared data, for tests that pin an engine's
// output on every print: the prints' names, a digest of bytes, and the split
// of a digest table into parts that run as tests of their own, side by side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fp_testing {

// FNV-1a over `n` bytes, continuing from `h`.
inline unsigned long long Fnv1a(const void* data, size_t n, unsigned long long h = 1469598103934665603ull) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

inline const std::filesystem::path& SamplePrintRoot() {
  static const std::filesystem::path root = std::filesystem::path(FP_SHARED_DATA) / "fvc2002";
  return root;
}

// "DB1_B/101_1" ("DB1_B/101_1.tif" with `withExtension`) and so on: every
// sample print, in name order.
inline std::vector<std::string> SamplePrints(bool withExtension) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  for (const auto& db : fs::directory_iterator(SamplePrintRoot()))
    for (const auto& f : fs::directory_iterator(db.path()))
      if (f.path().extension() == ".tif")
        names.push_back(db.path().filename().string() + "/" +
                        (withExtension ? f.path().filename() : f.path().stem()).string());
  std::sort(names.begin(), names.end());
  return names;
}

// Entries [from, to) of a table of `entries` checked in `parts` parts.
struct TablePart {
  size_t from, to;
};
inline TablePart PartOfTable(size_t part, size_t parts, size_t entries) {
  return {part * entries / parts, (part + 1) * entries / parts};
}

// True when the `parts` parts are non-empty and take every one of the
// `entries` entries once, in order.
inline bool PartsCoverTable(size_t parts, size_t entries) {
  size_t next = 0;
  for (size_t part = 0; part < parts; ++part) {
    const TablePart p = PartOfTable(part, parts, entries);
    if (p.from != next || p.to <= p.from) return false;
    next = p.to;
  }
  return next == entries;
}

}  // namespace fp_testing
