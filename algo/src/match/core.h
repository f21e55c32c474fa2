// One verification pass: pairs minutiae by local geometry, grows a chain from
// the best-supported seed, fits a similarity transform and scores the pairs.
#pragma once

#include <cstdint>
#include <vector>

namespace ridge::match {

struct ListMinutia {
  int x = 0, y = 0;
  int angle = 0;  // whole degrees, -179..180
  int quality = 0;
  int index = 0;  // position in the template
};
using MinutiaList = std::vector<ListMinutia>;

struct CoreOptions {
  int tolerance = 11;   // angle tolerance in degrees
  bool coarse = false;  // a template used 16-step directions
  bool countGap = false;
};

struct ChainPair {
  ListMinutia first, second;
  int value = 0;
};

struct CoreResult {
  double score = 0;
  std::vector<ChainPair> chain;
};

inline constexpr int kCoreDone = 0;
inline constexpr int kCoreTooFew = -2;
inline constexpr int kCoreNoMemory = -3;

// kPlain: a step's scalar loops, the reference of its vector ones; kSse2: its
// SSE2 loops without their AVX2 forms (the hit tests, the passing hits and
// the pair tables), which kFast takes where the processor has AVX2; kAvx2:
// kFast without the AVX-512 form (the pair tables), which kFast takes where
// the processor has AVX-512 (F, BW, VL, DQ).
enum class Path { kFast, kPlain, kSse2, kAvx2 };
// The processor runs AVX2 code (asked once).
bool HasAvx2();
// The processor runs the AVX-512 code of the steps (asked once).
bool HasAvx512();
// Whether a path takes a step's AVX2 form, or its AVX-512 one, on this processor.
inline bool TakesAvx2(Path path) { return (path == Path::kFast || path == Path::kAvx2) && HasAvx2(); }
inline bool TakesAvx512(Path path) { return path == Path::kFast && HasAvx512(); }
// AVX2 and AVX-512 code of a step, chosen at run time.
#define RIDGEMATCH_AVX2 __attribute__((target("avx2")))
#define RIDGEMATCH_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512dq")))
// A plain loop built for AVX2 too, the loader picking the form (not in
// ThreadSanitizer builds: the loader chooses before the sanitizer is ready).
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define RIDGEMATCH_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define RIDGEMATCH_VECTOR_CLONES
#endif

// Candidate flags (nF x nS, every one written: 1 or 0) of pairs of minutiae
// near in place and direction; candidates counts them, covered the list-1
// minutiae with one.
void MarkCandidates(const MinutiaList& l1, const MinutiaList& l2, std::vector<uint8_t>& candidate, int& candidates,
                    int& covered, Path path);

// A candidate pair (i, j) for the chain with its support in the seed's bin.
struct ChainCandidate {
  int i, j, value;
};
// The pairs the chain takes after its seed, at most `room`, into `taken`: each
// step the strongest pair (values above 0) of two minutiae not used yet, the
// first in list order on ties; pairs come in list order and may be reordered.
// kPlain searches the list at each step, the reference of kFast's single walk.
void TakeChain(std::vector<ChainCandidate>& pairs, uint8_t* used1, uint8_t* used2, int room, Path path,
               std::vector<ChainCandidate>& taken);

struct PairEntry;
struct SupportGrid;
struct PassAgreements;
using PairTableData = std::vector<PairEntry>;

// list1 is the shorter list. Returns kCoreDone with the score, or kCoreTooFew.
// A list's pair table (and list 2's grid) may be given when already known:
// the fixed side is the same in every pass; so may the agreements that the
// passes share.
int CoreMatch(const MinutiaList& list1, const MinutiaList& list2, const CoreOptions& options, CoreResult& out,
              const PairTableData* table1 = nullptr, const PairTableData* table2 = nullptr,
              const SupportGrid* grid2 = nullptr, const PassAgreements* pass = nullptr);

// b - a folded into -179..180 (without branches: the differences come in no
// predictable order).
constexpr int AngleDiff(int a, int b) {
  int d = b - a;
  d -= (180 - d) >> 31 & 360;  // above 180
  d += (d + 179) >> 31 & 360;  // below -179
  return d;
}

struct ChainFit {
  int kept = 0;      // m
  double support = 0; // K
  double error = 0;   // E
};
// Best transform over the chain's subsets.
ChainFit EvaluateChain(const std::vector<ChainPair>& chain, int nF, int nS, const CoreOptions& options);
double FinalScore(int nF, int nS, int m, double k, double e, const CoreOptions& options);

}  // namespace ridge::match
