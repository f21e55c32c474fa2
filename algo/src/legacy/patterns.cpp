/*
 * Builds two lookup tables over all 256 neighbour patterns, once, in a function-local static:
 * whether a pattern is deletable, and its Runs summary. FindRuns splits a pattern into circular
 * runs of set bits. Each run of length 1 or 2, or of length 3 starting on an odd bit, yields one
 * direction. Any other run marks the pattern bad.
 */
#include "legacy/patterns.h"

#include <array>

namespace ridge::legacy {
namespace {

struct Run {
  int start, length;
};

// The circular runs of set bits; a run that wraps from bit 7 to bit 0 first.
int FindRuns(uint8_t p, Run* runs) {
  if (p == 0xFF) {
    runs[0] = {0, 8};
    return 1;
  }
  int n = 0;
  for (int end = 0; end < 8; ++end) {
    const bool set = p >> end & 1, nextSet = p >> ((end + 1) & 7) & 1;
    // A set bit followed by a clear one closes a run. 0xFF has no such bit, so it is handled
    // above.
    if (!set || nextSet) continue;  // bit `end` closes a run
    int length = 1;
    while (length < 8 && (p >> ((end - length) & 7) & 1)) ++length;
    // For bits 7, 0 and 1 set, end is 1, length 3, and start is (1 − 3 + 1) & 7 = 7.
    runs[n++] = {(end - length + 1) & 7, length};
  }
  return n;
}

struct Tables {
  std::array<bool, 256> deletable{};
  std::array<Runs, 256> runs{};
  Tables() {
    for (int p = 0; p < 256; ++p) {
      Run found[4];
      const int n = FindRuns(uint8_t(p), found);
      deletable[p] = p == 0 || (n == 1 && found[0].length >= 3 && found[0].length <= 6);
      Runs& r = runs[p];
      for (int i = 0; i < n; ++i) {
        const Run& run = found[i];
        if (run.length == 1)
          r.dir[r.count++] = uint8_t(run.start);
        else if (run.length == 2)
          r.dir[r.count++] = uint8_t((run.start & 1) ? (run.start + 1) & 7 : run.start);
        else if (run.length == 3 && (run.start & 1))
          r.dir[r.count++] = uint8_t((run.start + 1) & 7);
        else
          r.bad = true;
      }
      // A pattern is simple when it has no run, or two runs that are both usable.
      r.simple = n == 0 || (n == 2 && !r.bad);
    }
  }
};

const Tables& GetTables() {
  static const Tables tables;
  return tables;
}

}  // namespace

bool Deletable(uint8_t pattern) { return GetTables().deletable[pattern]; }
const Runs& RunsOf(uint8_t pattern) { return GetTables().runs[pattern]; }

}  // namespace ridge::legacy
