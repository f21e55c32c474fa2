// Local-structure matcher over decoded minutia lists: neighbour tables, their
// comparison, pair selection, geometric consistency and the decision rules.
#pragma once

#include <cstdint>

#include "params.h"
#include "template_format.h"

namespace capan {

inline constexpr int kMaxCollected = 127;
inline constexpr int kMaxCandidates = 256;

// Moves an angle into -pi..pi with one correction.
double minuAngleWrap(double a);
// Sector bin of a relative direction (-255..255) and the longest run of occupied bins.
int matchSectorBin(int relDir);
int matchSectorRun(const uint8_t bins[8]);
// Summarises one record's neighbour entries: selection keys (modes 0, 1) or the
// record's weight and sector coverage (mode 2).
void minuNeighbourStats(MinuRecord* list, MinuRecord& m, const NeighbourEntry* entries, int k, int mode);

int matchPrepareList(MinuRecord* list, int n, const AlgParams& p);

struct NeighbourMatch {
  float error = 0;
  int16_t corr[15];  // per neighbour of a: the B record it corresponds to, or -1
  uint8_t bins[8] = {};
  int run = -1;      // sector run; -1 when the comparison produced none
};
// Records that matchPrepareList built take a test of all of b's neighbours
// against one of a's at once (in AVX2 where the processor has it); every code
// gives the plain comparison's results on any records.
int matchNeighbourhoods(const MinuRecord* listA, const MinuRecord* listB, const MinuRecord& a, const MinuRecord& b,
                        const AlgParams& p, NeighbourMatch& out);
enum class NeighbourCode { kPlain, kPortable, kAvx2 };
bool matchNeighbourCodeSupported(NeighbourCode code);
// The comparison in the given code (the plain one where the processor lacks it).
int matchNeighbourhoodsWith(NeighbourCode code, const MinuRecord* listA, const MinuRecord* listB,
                            const MinuRecord& a, const MinuRecord& b, const AlgParams& p, NeighbourMatch& out);

// Statistics of one comparison that the decision rules weigh.
struct MatchStats {
  int accepted = 0;  // total of accepted pairs
  int n = 0;         // matched pairs after removing duplicates
  int mSum = 0;
  float wa = 0, wd = 0;
  float avgError = 0, avgCount = 0, pairsFrac = 0, avgWeight = 0;
  float sigAng = 0, rotation = 0, altRot = 0;
  int qualityA = 0, qualityB = 0;
  int flagA = 0, flagB = 0;
};
int matchDecide(const AlgParams& p, MatchStats s);

int matchPair(MinuRecord* listA, int nA, const MinuRecord* listB, int nB, const AlgParams& p, const uint8_t* headerA,
              const uint8_t* headerB);

}  // namespace capan
