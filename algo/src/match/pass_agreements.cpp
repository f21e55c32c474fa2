// The agreements of one later pass from those its passes share: each is
// gathered branch-free and tested again exactly (the plain gathering, one by
// one through TurnedEntries, is its reference); and the runs by fixed pair.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include "match/agreement_list.h"
#include "match/per_thread.h"
#include "match/support.h"

namespace ridge::match {
namespace {

// Buffers kept per thread between calls.
struct PassScratch {
  std::vector<Agreement> found, foundRoom, sorted;
  std::vector<int> rowStart;
  std::vector<uint32_t> hits;
  HitTests tests;
  std::vector<PairEntry> pairsA, pairsB;
  std::vector<uint32_t> pairIds, sameIndex;
  std::vector<Agreement> block;
  std::vector<LooseAgreement> byLarger;
};

}  // namespace

void GroupByFixed(SharedAgreements& shared, int later, Path path) {
  if (shared.byFixedReady[later]) return;
  shared.byFixedReady[later] = true;
  PassScratch& buffers = PerThread<PassScratch>();
  std::vector<int>& start = buffers.rowStart;
  const int n = shared.nFixed;
  const std::vector<LooseAgreement>& from = shared.byTurned[later];
  std::vector<LooseAgreement>& to = shared.byFixed[later];
  to.resize(from.size());
  if (path == Path::kPlain) {
    // Runs of one unordered fixed pair, by a stable counting sort.
    auto key = [&](const LooseAgreement& x) { return std::min(x.f, x.g) * n + std::max(x.f, x.g); };
    start.assign(static_cast<size_t>(n) * n + 1, 0);
    for (const LooseAgreement& x : from) ++start[key(x) + 1];
    for (size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
    for (const LooseAgreement& x : from) to[start[key(x)]++] = x;
    return;
  }
  // The same order by two stable counting sorts of n keys each: by the
  // larger fixed position, then by the smaller.
  std::vector<LooseAgreement>& middle = buffers.byLarger;
  middle.resize(from.size());
  auto sort = [&](const std::vector<LooseAgreement>& in, std::vector<LooseAgreement>& out, auto key) {
    start.assign(static_cast<size_t>(n) + 1, 0);
    for (const LooseAgreement& x : in) ++start[key(x) + 1];
    for (int c = 1; c <= n; ++c) start[c] += start[c - 1];
    for (const LooseAgreement& x : in) out[start[key(x)]++] = x;
  };
  sort(from, middle, [](const LooseAgreement& x) { return std::max(x.f, x.g); });
  sort(middle, to, [](const LooseAgreement& x) { return std::min(x.f, x.g); });
}

void PassAgreementsFor(const PassAgreements& pass, const std::vector<PairEntry>& t1, int nF,
                       const std::vector<PairEntry>& t2, int nS, const CoreOptions& o,
                       const std::vector<uint8_t>& candidate, std::vector<Agreement>& out, Path path) {
  out.clear();
  if (nF <= 0 || nS <= 0) return;
  PassScratch& buffers = PerThread<PassScratch>();
  std::vector<Agreement>& found = buffers.found;
  found.clear();
  const std::vector<int>& position = *pass.position;
  const uint8_t* flags = candidate.data();
  const int tolerance = o.tolerance;
  const bool coarse = o.coarse;
  // List-1 pair (i, k) against list-2 pair (j, l), with i < k as the list-1
  // table holds it: the pairs of candidates gathered, then tested in blocks.
  const TurnedEntries* turned = pass.turned;
  constexpr size_t kBlock = 4096;
  std::vector<PairEntry>& as = buffers.pairsA;
  std::vector<PairEntry>& bs = buffers.pairsB;
  std::vector<uint32_t>& ids = buffers.pairIds;
  std::vector<uint32_t>& same = buffers.sameIndex;  // hit c of entries a[c] and b[c]
  if (same.size() != kBlock) {
    same.resize(kBlock);
    for (uint32_t c = 0; c < kBlock; ++c) same[c] = c << 16 | c;
  }
  as.resize(kBlock);
  bs.resize(kBlock);
  ids.resize(kBlock);
  if (buffers.hits.size() < kBlock) buffers.hits.resize(kBlock);
  size_t count = 0;
  auto test = [&] {
    if (path == Path::kPlain) {
      TestHits(same.data(), count, as.data(), bs.data(), tolerance, coarse, buffers.tests);
    } else {
      // The fast gathering leaves the entries to the block: the turned side's
      // computed eight at a time (or copied from its table), the fixed side's
      // read by TestHits from its table (the places of lists of 8-bit positions fit the hits' 16 bits).
      const uint32_t* id = ids.data();
      uint32_t* hit = buffers.hits.data();
      if (pass.turnedFirst) {
        PairEntry* a = as.data();
        if (turned)
          turned->At(id, count, 16, a);
        else
          for (size_t c = 0; c < count; ++c) a[c] = t1[(id[c] >> 24) * nF + (id[c] >> 16 & 0xFF)];
        for (size_t c = 0; c < count; ++c)
          hit[c] = static_cast<uint32_t>(c) << 16 | ((id[c] >> 8 & 0xFF) * static_cast<uint32_t>(nS) + (id[c] & 0xFF));
        TestHits(hit, count, a, t2.data(), tolerance, coarse, buffers.tests);
      } else {
        PairEntry* b = bs.data();
        if (turned)
          turned->At(id, count, 0, b);
        else
          for (size_t c = 0; c < count; ++c) b[c] = t2[(id[c] >> 8 & 0xFF) * nS + (id[c] & 0xFF)];
        for (size_t c = 0; c < count; ++c)
          hit[c] = ((id[c] >> 24) * static_cast<uint32_t>(nF) + (id[c] >> 16 & 0xFF)) << 16 | static_cast<uint32_t>(c);
        TestHits(hit, count, t1.data(), b, tolerance, coarse, buffers.tests);
      }
    }
    if (path == Path::kPlain) {
      Appender<Agreement> agreements(found, buffers.foundRoom);
      agreements.Room(count);
      for (size_t c = 0; c < count; ++c) {
        const uint32_t id = ids[c];
        Record(id >> 24, id >> 16 & 0xFF, id >> 8 & 0xFF, id & 0xFF, buffers.tests.dd[c], buffers.tests.rho[c],
               agreements, (buffers.tests.pass[c] & kExact) != 0);
      }
      agreements.Close();
    } else {
      // Record's work with everything in locals, which the byte stores of the
      // agreements cannot reach, into a block of room kept from call to call.
      std::vector<Agreement>& block = buffers.block;
      if (block.size() < kBlock + 1) block.resize(kBlock + 1);
      Agreement* to = block.data();
      const uint32_t* id = ids.data();
      const uint8_t* passes = buffers.tests.pass.data();
      const int16_t* dd = buffers.tests.dd.data();
      const int16_t* rho = buffers.tests.rho.data();
      size_t kept = 0;
      for (size_t c = 0; c < count; ++c) {
        const BinPair bins = kBinOf[std::clamp<int>(rho[c], -kCandidateAngle, kCandidateAngle) + kCandidateAngle];
        to[kept] = {static_cast<uint8_t>(id[c] >> 24), static_cast<uint8_t>(id[c] >> 16), static_cast<uint8_t>(id[c] >> 8),
                    static_cast<uint8_t>(id[c]), static_cast<uint8_t>(dd[c]), bins.primary, bins.secondary};
        kept += (passes[c] & kExact) != 0;
      }
      found.insert(found.end(), to, to + kept);
    }
    count = 0;
  };
  const std::vector<LooseAgreement>& shared =
      pass.turnedFirst ? pass.shared->byTurned[pass.later] : pass.shared->byFixed[pass.later];
  if (path == Path::kPlain) {
    auto add = [&](int i, int k, int j, int l) {
      if (i > k) std::swap(i, k), std::swap(j, l);
      if (!(flags[i * nS + j] & flags[k * nS + l])) return;
      as[count] = turned && pass.turnedFirst ? turned->At(i, k) : t1[i * nF + k];
      bs[count] = turned && !pass.turnedFirst ? turned->At(j, l) : t2[j * nS + l];
      ids[count] = static_cast<uint32_t>(i) << 24 | static_cast<uint32_t>(k) << 16 | static_cast<uint32_t>(j) << 8 |
                   static_cast<uint32_t>(l);
      if (++count == kBlock) test();
    };
    for (const LooseAgreement& x : shared) {
      const int p = position[x.u], q = position[x.v];
      if (p < 0 || q < 0) continue;
      if (pass.turnedFirst)
        add(p, q, x.f, x.g);
      else
        add(x.f, x.g, p, q);
    }
  } else {
    // Every agreement's ids written, counted only where both pairs are present
    // and candidates (they come unpredictably): eight at a time where AVX2 is
    // there, packed to the front; the entries come in test.
    auto gather = [&](auto turnedFirst) {
      constexpr bool kTurnedFirst = decltype(turnedFirst)::value;
      // Locals, which the stores below cannot reach.
      const int* where = position.data();
      const uint8_t* flag = flags;
      const int n2 = nS;
      const LooseAgreement* x = shared.data();
      const size_t agreements = shared.size();
      uint32_t* agreementIds = ids.data();
      size_t kept = 0;
      for (size_t c = 0; c < agreements;) {
        // The rest one at a time, up to a full block.
        for (; c < agreements && kept < kBlock; ++c) {
          const int p = where[x[c].u], q = where[x[c].v];
          const bool present = (p | q) >= 0;
          // The turned pair (u, w), the fixed pair (f, g); list 1's pair in increasing order.
          const int u = present ? p : 0, w = present ? q : 0, f = x[c].f, g = x[c].g;
          const bool swap = kTurnedFirst ? u > w : f > g;
          const int u1 = swap ? w : u, w1 = swap ? u : w, f1 = swap ? g : f, g1 = swap ? f : g;
          const int i = kTurnedFirst ? u1 : f1, k = kTurnedFirst ? w1 : g1;
          const int j = kTurnedFirst ? f1 : u1, l = kTurnedFirst ? g1 : w1;
          const bool keep = present & ((flag[i * n2 + j] & flag[k * n2 + l]) != 0);
          agreementIds[kept] = static_cast<uint32_t>(i) << 24 | static_cast<uint32_t>(k << 16 | j << 8 | l);
          kept += keep;
        }
        if (kept == kBlock) {
          count = kept;
          test();
          kept = 0;
        }
      }
      count = kept;
    };
    if (pass.turnedFirst)
      gather(std::true_type{});
    else
      gather(std::false_type{});
  }
  test();
  SortByRow(found, nF, buffers.rowStart, buffers.sorted, out, path);
}

}  // namespace ridge::match
