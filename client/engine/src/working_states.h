// The matcher states comparisons work in. The context's own state serves the
// first thread that compares under it; every other thread works in a state of
// its own, taken from a process-wide shelf at its first comparison and put
// back when the thread ends, so that a thread started for a few comparisons
// finds a state whose buffers have grown and been touched already. The shelf
// keeps its states for the life of the process: as many as threads have ever
// compared at once. Threads share nothing while they compare: the shelf's
// lock is taken only when a thread begins comparing and when it ends.
#pragma once

#include "context.h"
#include "matcher_state.h"

namespace clientengine {

// Creates the context's matcher state when missing: 0 or ENGINE_E_NOMEMORY.
int EnsureMatcherState(EngineContext& c);
void FreeMatcherState(EngineContext& c);

// The calling thread's own state (not the context's), kept until the thread ends.
MatcherState& ThreadState();

// The state a comparison under `c` works in: the context's for the thread that
// claimed it (the first to compare), else the thread's own. Every comparison
// sets up the state it reads, so either gives the same result.
class StateLease {
 public:
  explicit StateLease(EngineContext& c);
  StateLease(const StateLease&) = delete;
  StateLease& operator=(const StateLease&) = delete;
  MatcherState& operator*() const { return shared_ ? *shared_ : ThreadState(); }

 private:
  MatcherState* shared_ = nullptr;
};

}  // namespace clientengine
