#include "working_states.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace clientengine {
namespace {

// A new state: empty template slots and room for a typical comparison's entries.
void ResetSlots(MatcherState& s) {
  for (TemplateSlot& slot : s.slots) slot.set->Clear();
  s.entries.reserve(2500);
}

// States of ended threads, waiting for new ones.
class Shelf {
 public:
  // A shelved state, or a new one when none waits.
  MatcherState* Take() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!states_.empty()) {
        MatcherState* s = states_.back();
        states_.pop_back();
        return s;
      }
    }
    auto made = std::make_unique<MatcherState>();
    ResetSlots(*made);
    return made.release();
  }
  void Put(MatcherState* s) noexcept {
    try {
      const std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(s);
    } catch (...) {
      delete s;
    }
  }

 private:
  std::mutex mutex_;
  std::vector<MatcherState*> states_;
};

// Never destroyed: threads may end after the process's static objects are gone.
Shelf& TheShelf() {
  static Shelf* const shelf = new Shelf;
  return *shelf;
}

// The thread's state, back on the shelf when the thread ends.
struct HeldState {
  MatcherState* state = nullptr;
  ~HeldState() {
    if (state) TheShelf().Put(state);
  }
};

}  // namespace

int EnsureMatcherState(EngineContext& c) {
  // Contexts are made before any thread uses them; the first comparison may
  // come from several threads at once, so the state is published atomically.
  std::atomic_ref<MatcherState*> shared(c.matcher);
  if (shared.load(std::memory_order_acquire)) return 0;
  auto* made = new (std::nothrow) MatcherState();
  if (!made) return ENGINE_E_NOMEMORY;
  ResetSlots(*made);
  MatcherState* expected = nullptr;
  if (!shared.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) delete made;
  return 0;
}

void FreeMatcherState(EngineContext& c) {
  delete c.matcher;
  c.matcher = nullptr;
}

MatcherState& ThreadState() {
  thread_local HeldState held;
  if (!held.state) held.state = TheShelf().Take();
  return *held.state;
}

// Once the context's state is claimed, other threads only read its owner,
// which lies on a cache line of its own.
StateLease::StateLease(EngineContext& c) {
  MatcherState* shared = std::atomic_ref<MatcherState*>(c.matcher).load(std::memory_order_acquire);
  if (!shared) return;
  thread_local const char self = 0;
  const void* owner = shared->owner.load(std::memory_order_relaxed);
  if (owner == nullptr && shared->owner.compare_exchange_strong(owner, &self, std::memory_order_acquire))
    owner = &self;
  if (owner == &self) shared_ = shared;
}

}  // namespace clientengine
