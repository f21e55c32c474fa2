// Tables over the 8-bit neighbour pattern (bit k: neighbour k has the same
// label), worked out at compile time.
#pragma once

#include <array>
#include <cstdint>

namespace ridge::legacy {

struct Runs {
  uint8_t count = 0;     // directions found (at most four)
  uint8_t dir[4] = {};   // in the order the runs end, scanning bits 0 upwards
  bool bad = false;      // a run of 4 or more, or of 3 starting on an axial bit
  bool simple = false;   // no run, or two runs and nothing bad
};

// Back masks: B[k] clears the neighbours a step in direction k came from.
inline constexpr uint8_t kBackMask[8] = {0xC7, 0xDF, 0x1F, 0x7F, 0x7C, 0xFD, 0xF1, 0xF7};

namespace detail {

struct Run {
  int start = 0, length = 0;
};

// The circular runs of set bits, in the order they end scanning from bit 0 (a
// run that wraps from bit 7 to bit 0 first).
constexpr int FindRuns(unsigned p, Run* runs) {
  if (p == 0xFF) {
    runs[0] = {0, 8};
    return 1;
  }
  int n = 0;
  for (int end = 0; end < 8; ++end) {
    const bool set = (p >> end) & 1, nextSet = (p >> ((end + 1) & 7)) & 1;
    if (!set || nextSet) continue;
    int length = 1;
    while (length < 8 && ((p >> ((end - length) & 7)) & 1)) ++length;
    runs[n++] = {(end - length + 1) & 7, length};
  }
  return n;
}

struct Tables {
  std::array<bool, 256> deletable{};
  std::array<Runs, 256> runs{};
};

constexpr Tables MakeTables() {
  Tables t;
  for (unsigned p = 0; p < 256; ++p) {
    Run found[4] = {};
    const int n = FindRuns(p, found);
    t.deletable[p] = p == 0 || (n == 1 && found[0].length >= 3 && found[0].length <= 6);
    Runs& r = t.runs[p];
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
    r.simple = n == 0 || (n == 2 && !r.bad);
  }
  return t;
}

inline constexpr Tables kTables = MakeTables();

}  // namespace detail

// One circular run of 3..6 set bits, or no bit set.
inline bool Deletable(uint8_t pattern) { return detail::kTables.deletable[pattern]; }
inline const Runs& RunsOf(uint8_t pattern) { return detail::kTables.runs[pattern]; }

static_assert(!detail::kTables.deletable[0x01] && detail::kTables.deletable[0x07] && !detail::kTables.deletable[0x7F]);
static_assert(detail::kTables.runs[0x11].simple && detail::kTables.runs[0x11].dir[0] == 0);

}  // namespace ridge::legacy
