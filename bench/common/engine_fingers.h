// Client engine templates of synthetic fingers for the search benchmarks:
// fingers 1 .. kLargest + kOutsiders of one synthetic set, two impressions
// each. They are made once (on every core) and kept under FP_BENCH_CACHE, so
// later runs start at once.
#pragma once

#include <clientengine/engine.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fpsynth/synth.h"

namespace benchfingers {

inline constexpr uint64_t kSetSeed = 2026;
inline constexpr int kLargest = 10000;  // enrolled fingers of the largest gallery
inline constexpr int kOutsiders = 300;  // fingers never enrolled, after the enrolled ones
using Bytes = std::vector<uint8_t>;

struct FingerTemplates {
  Bytes first, second;  // impressions 1 and 2; empty when extraction failed
};

inline Bytes Extract(const fpsynth::Impression& impression) {
  std::vector<uint8_t> pixels = impression.image.pixels;
  Bytes out(ENGINE_TEMPLATE_CAPACITY);
  int size = 0;
  const int rc =
      EngineExtract(impression.image.width, impression.image.height, pixels.data(), 500, out.data(), &size, nullptr);
  if ((rc != 0 && rc != ENGINE_W_LOWQUALITY) || size <= 0) return {};
  out.resize(static_cast<size_t>(size));
  return out;
}

inline void WriteBytes(std::ofstream& out, const Bytes& b) {
  const uint32_t n = static_cast<uint32_t>(b.size());
  out.write(reinterpret_cast<const char*>(&n), 4);
  out.write(reinterpret_cast<const char*>(b.data()), n);
}

inline bool ReadBytes(std::ifstream& in, Bytes& b) {
  uint32_t n = 0;
  if (!in.read(reinterpret_cast<char*>(&n), 4) || n > ENGINE_TEMPLATE_CAPACITY) return false;
  b.resize(n);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(b.data()), n));
}

// Fingers 1 .. kLargest + kOutsiders of the set, two impressions each.
inline const std::vector<FingerTemplates>& Fingers() {
  static std::vector<FingerTemplates> fingers = [] {
    EngineInitialize();  // held while the templates are made
    struct Release {
      ~Release() { EngineFinalize(); }
    } release;
    const int total = kLargest + kOutsiders;
    std::vector<FingerTemplates> out(total);
    const std::filesystem::path cache =
        std::filesystem::path(FP_BENCH_CACHE) / ("idserver-synth-" + std::to_string(kSetSeed) + "-" +
                                                 std::to_string(total) + ".bin");
    std::ifstream in(cache, std::ios::binary);
    bool complete = static_cast<bool>(in);
    for (int i = 0; complete && i < total; ++i) complete = ReadBytes(in, out[i].first) && ReadBytes(in, out[i].second);
    if (complete) return out;

    std::fprintf(stderr, "making %d synthetic fingers (kept in %s)...\n", total, cache.string().c_str());
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
      threads.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < total;) {
          const fpsynth::Finger finger = fpsynth::MakeFinger(fpsynth::FingerSeed(kSetSeed, i + 1));
          out[i].first = Extract(fpsynth::MakeImpression(finger, fpsynth::RandomImpression(kSetSeed, i + 1, 1)));
          out[i].second = Extract(fpsynth::MakeImpression(finger, fpsynth::RandomImpression(kSetSeed, i + 1, 2)));
        }
      });
    for (auto& t : threads) t.join();
    std::filesystem::create_directories(cache.parent_path());
    std::ofstream file(cache.string() + ".tmp", std::ios::binary);
    for (const FingerTemplates& f : out) WriteBytes(file, f.first), WriteBytes(file, f.second);
    file.close();
    std::filesystem::rename(cache.string() + ".tmp", cache);
    return out;
  }();
  return fingers;
}

}  // namespace benchfingers
