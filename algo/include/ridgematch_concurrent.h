/* In-process comparisons with the matcher from many threads at once, for
   callers that link the matcher's static core (the identification server
   stand-in, benchmarks); not part of libridgematch.so's interface.

   The library's settings stay process-wide: a MatchSettings is a copy of them
   (threshold in force, rotation, tolerances, template key, plain input) taken
   under the library's lock. Each comparison works on its own state, so it
   gives exactly what ridgematchVerifyMinutiae and ridgematchGetScoreAfter give
   under the same settings. */
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ridge {

namespace match {
struct State;
}

class MatchSettings {
 public:
  // The settings in force now.
  static MatchSettings Current();
  const match::State& State() const { return *state_; }

 private:
  std::shared_ptr<const match::State> state_;
};

// A template made plain once (unscrambled unless plain input was in force).
struct PreparedMinutiae {
  std::vector<uint8_t> plain;  // 6 x count bytes
  int count = 0;
};

// Null for a null template or a count outside 4..60.
std::shared_ptr<const PreparedMinutiae> PrepareMinutiae(const MatchSettings& settings, const uint8_t* t, int count);

struct MinutiaeVerdict {
  int result = 0;  // 1 match, 0 no match, -2 internal failure
  int score = 0;
};

// ridgematchVerifyMinutiae(a, .., b, ..) under `settings`; safe from many threads at once.
MinutiaeVerdict VerifyPrepared(const MatchSettings& settings, const PreparedMinutiae& a, const PreparedMinutiae& b);

}  // namespace ridge
