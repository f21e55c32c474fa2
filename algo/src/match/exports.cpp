// The exported C interface of the matcher library.
#include <cstring>
#include <mutex>
#include <vector>

#include "common/guarded.h"
#include "common/scramble.h"
#include "match/state.h"
#include "match/verify.h"
#include "ridgematch.h"

using namespace ridge;
using namespace ridge::match;

namespace {

constexpr int kOutOfMemory = -2;

// Every export runs under the state lock and turns exceptions into `failure`.
template <class Fn>
int Locked(int failure, Fn&& fn) {
  // Guarded wraps the lock as well, so a throw anywhere inside, the state look-up included, yields
  // `failure`.
  return Guarded(failure, [&] {
    std::lock_guard lock(StateLock());
    return fn(GetState());
  });
}

// A null array or a negative n fails, as does any entry with a null template or a count outside
// 1..kMaxRecords; n = 0 passes with no samples.
bool ValidSamples(const SampleEntry* entries, int n) {
  if (!entries || n < 0) return false;
  for (int i = 0; i < n; ++i)
    if (!entries[i].tmpl || entries[i].count < 1 || entries[i].count > kMaxRecords) return false;
  return true;
}

// [ANGLE] THRESHOLD, [QUALITY] THRESHOLD and the template key come from the
// folder that is current when the library is loaded (should that read fail,
// the first call reads them).
[[gnu::constructor]] void ReadSettingsAtLoad() { Locked(0, [](State& s) { return s.angleTolerance; }); }

}  // namespace

extern "C" {

RIDGEMATCH_API int ridgematchVerifyMinutiae(const uint8_t* a, int na, const uint8_t* b, int nb) {
  return Locked(kOutOfMemory, [&](State& s) { return VerifyTemplates(s, a, na, b, nb); });
}

RIDGEMATCH_API int ridgematchVerifyMinutiaeEx(const uint8_t* e, int ne, const uint8_t* pA, int nA,
                                              const uint8_t* pB, int nB) {
  return Locked(kOutOfMemory, [&](State& s) { return VerifyWithSecondChance(s, e, ne, pA, nA, pB, nB); });
}

RIDGEMATCH_API int ridgematchGetScore(const uint8_t* a, int na, const uint8_t* b, int nb) {
  // The verification's result is dropped, and only the score it leaves in the state is returned.
  return Locked(0, [&](State& s) {
    VerifyTemplates(s, a, na, b, nb);
    return s.lastScore;
  });
}

RIDGEMATCH_API int ridgematchGetScoreAfter(void) {
  return Locked(0, [](State& s) { return s.lastScore; });
}

RIDGEMATCH_API int ridgematchSecurityLevel(int value) {
  return Locked(0, [&](State& s) {
    if (value >= 0 && value < kLevels) {
      SetLevel(s, value);
      return value;
    }
    // A direct threshold up to the limit. A negative one would let every comparison
    // match, so it changes nothing, as one above the limit does.
    if (value > 0 && value <= kMaxDirectThreshold) SetDirectThreshold(s, value);
    return s.level;
  });
}

RIDGEMATCH_API int ridgematchVerifyResult(int out[13]) {
  return Locked(0, [&](State& s) {
    // With a null array the call only reports the level.
    if (!out) return s.level;
    const int score = s.lastScore;
    // out[0] is the score in hundredths, truncated; out[1 + k] is whether the score reaches level
    // k's threshold; out[7 + k] is that threshold in hundredths, raised by one where the score
    // fails yet the truncated figures would show a pass. For example, a score of 1250 against 1280
    // gives out[0] = 12, out[7 + k] = 13 and out[1 + k] = 0.
    out[0] = score / 100;
    for (int k = 0; k < kLevels; ++k) {
      const int threshold = ReadLevelThreshold(k);
      out[7 + k] = threshold / 100;
      out[1 + k] = score >= threshold ? 1 : 0;
      if (!out[1 + k] && out[0] >= out[7 + k]) ++out[7 + k];
    }
    SetLevel(s, s.level);
    return s.level;
  });
}

RIDGEMATCH_API int ridgematchUseNoEncryptData(int value) {
  return Locked(0, [&](State& s) {
    // A value of 0 turns plain input off, a positive value turns it on, and a negative one only
    // queries the setting.
    if (value == 0) s.plainInput = false;
    if (value > 0) s.plainInput = true;
    return s.plainInput ? 1 : 0;
  });
}

RIDGEMATCH_API int ridgematchAllowableRotate(int value) {
  return Locked(kDefaultRotation, [&](State& s) {
    // Values outside 1..5 leave the rotation unchanged and only report it; a throw reports
    // kDefaultRotation.
    if (value >= 1 && value <= 5) s.rotation = value;
    return s.rotation;
  });
}

RIDGEMATCH_API int sho511low(const uint8_t* a, int na, const uint8_t* b, int nb) {
  // Checked before the lock is taken, so a bad argument gives -1, apart from the -2 of a throw.
  if (!a || !b || na < 0 || nb < 0 || na > kMaxRecords || nb > kMaxRecords) return -1;
  return Locked(kOutOfMemory, [&](State& s) {
    // Judged by these two templates alone, whatever an earlier verification left.
    s.coarseDirections = false;
    s.countGap = CountsDiffer(na, nb);
    return VerifyWorking(s, ToWorking(a, na), ToWorking(b, nb), false);
  });
}

RIDGEMATCH_API int to6erabu(SampleEntry* entries, int n) {
  if (!ValidSamples(entries, n)) return -1;
  return Locked(kOutOfMemory, [&](State& s) {
    std::vector<WorkingTemplate> samples;
    for (int i = 0; i < n; ++i) samples.push_back(ToWorking(entries[i].tmpl, entries[i].count));
    return SelectBestSample(s, samples);
  });
}

RIDGEMATCH_API int ridgematchSelectMinutiae(SampleEntry* entries, int n) {
  if (!ValidSamples(entries, n)) return -1;
  return Locked(kOutOfMemory, [&](State& s) {
    std::vector<WorkingTemplate> samples;
    // Room for the largest template ValidSamples admits (count * 6 bytes), written over for each
    // sample.
    uint8_t plain[kMaxRecords * 6];
    for (int i = 0; i < n; ++i) {
      UnscrambleTemplate(entries[i].tmpl, plain, entries[i].count * 6, s.templateKey.c_str());
      samples.push_back(ToWorking(plain, entries[i].count));
    }
    return SelectBestSample(s, samples);
  });
}

RIDGEMATCH_API ProcWorkRecord* fp_ProcWorkAlloc2(ProcWorkRecord* record) {
  // Runs under the lock but outside Guarded; the pointer is stored unchecked, and null clears it.
  std::lock_guard lock(StateLock());
  GetState().record = record;
  return record;
}

RIDGEMATCH_API ProcWorkRecord* fp_ProcWorkSet2(void) {
  std::lock_guard lock(StateLock());
  State& s = GetState();
  if (ProcWorkRecord* r = s.record) {
    // Words 12..16 of the record become the parameters; word 13 holds hundredths, so 150 becomes
    // 1.5. With no record nothing changes and null is returned.
    s.p1 = r->words[12];
    s.p2 = r->words[13] * 0.01;
    s.p3 = r->words[14];
    s.p4 = r->words[15];
    s.p5 = r->words[16];
  }
  return s.record;
}

RIDGEMATCH_API ProcWorkRecord* fp_ProcWorkGet2(void) {
  std::lock_guard lock(StateLock());
  State& s = GetState();
  if (ProcWorkRecord* r = s.record) {
    r->words[12] = s.p1;
    // The inverse of the set: p2 goes back to hundredths, truncated, so 1.234 is stored as 123.
    r->words[13] = static_cast<int32_t>(s.p2 * 100);
    r->words[14] = s.p3;
    r->words[15] = s.p4;
    r->words[16] = s.p5;
    for (int i = 0; i < kPairingSlots / 2; ++i) {
      // Two 16-bit pairing slots go into each word, the even slot in the low half and the odd one
      // in the high half; pairingA fills the words from 17 and pairingB those from 47.
      r->words[17 + i] = static_cast<int32_t>(s.pairingA[2 * i] | static_cast<uint32_t>(s.pairingA[2 * i + 1]) << 16);
      r->words[47 + i] = static_cast<int32_t>(s.pairingB[2 * i] | static_cast<uint32_t>(s.pairingB[2 * i + 1]) << 16);
    }
    r->words[77] = 0;
  }
  return s.record;
}

}  // extern "C"
