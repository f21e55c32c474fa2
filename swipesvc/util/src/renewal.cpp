/*
 * Paces and carries out the renewal of named kernel objects that another process damaged, and
 * waits on them. RenewalPace spaces renewal attempts with a doubling pause. VEvent keeps a named
 * event's handle behind its own lock, hands out shared copies, and remakes the handle through
 * createNamedEvent when it is no longer intact. watchAny waits on plain kernel objects and VEvents
 * together in steps, renewing the events at the end of each step.
 */
#include "vutil/renewal.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "vutil/vthreads.h"
#include "vutil/vtrace.h"

namespace vutil {

namespace {

uint64_t nowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// Gaps between allowed renewals double up to kLongestRenewalPauseMs: the first, then twice it,
// then four times it. They restart at kFirstRenewalPauseMs once kRenewalCalmMs pass without a
// renewal. A call before next_ is refused.
bool RenewalPace::take() {
  const uint64_t now = nowMs();
  if (last_ != 0 && now - last_ >= kRenewalCalmMs) pause_ = 0;
  if (now < next_) return false;
  pause_ = pause_ == 0 ? kFirstRenewalPauseMs : std::min(pause_ * 2, kLongestRenewalPauseMs);
  last_ = now;
  next_ = now + pause_;
  return true;
}

// The event is made before the lock is taken, so the kernel call does not hold up other users of
// the handle.
void VEvent::open(std::string name) {
  auto event = std::make_shared<const plat::Event>(createNamedEvent(name));
  std::lock_guard guard(lock_);
  name_ = std::move(name);
  event_ = event->Valid() ? std::move(event) : nullptr;
}

void VEvent::close() {
  // Declared before the guard, the old handle is destroyed only after the lock is released.
  std::shared_ptr<const plat::Event> gone;
  std::lock_guard guard(lock_);
  gone = std::move(event_);
  name_.clear();
}

bool VEvent::valid() const {
  std::lock_guard guard(lock_);
  return event_ != nullptr;
}

// A shared copy, so the caller's handle stays usable while another thread closes or renews this
// one.
std::shared_ptr<const plat::Event> VEvent::handle() const {
  std::lock_guard guard(lock_);
  return event_;
}

bool VEvent::renewIfDamaged() {
  std::lock_guard guard(lock_);
  if (name_.empty() || (event_ && event_->Intact()) || !pace_.take()) return false;
  // The damaged handle goes first: its entry may have to go before the name
  // can be made anew.
  const bool wasOpen = event_ != nullptr;
  event_.reset();
  auto fresh = std::make_shared<const plat::Event>(createNamedEvent(name_));
  if (fresh->Valid()) event_ = std::move(fresh);
  tracef(kChNamed | kError, false, "VEvent(%s) - %s by another process, %s", name_.c_str(),
         wasOpen ? "changed" : "lost", event_ ? "made anew" : "cannot be made anew yet");
  return event_ != nullptr;
}

bool VEvent::set() {
  std::shared_ptr<const plat::Event> event = handle();
  if (event && event->Set()) return true;
  // When the handle fails, one retry follows through the new handle, and only if a renewal took
  // place.
  return renewIfDamaged() && (event = handle()) && event->Set();
}

bool VEvent::reset() {
  std::shared_ptr<const plat::Event> event = handle();
  if (event && event->Reset()) return true;
  return renewIfDamaged() && (event = handle()) && event->Reset();
}

// The result's index is the argument's position in objects, not its place in the handle list that
// is waited on.
plat::WaitResult watchAny(std::initializer_list<Watched> objects, uint32_t timeoutMs) {
  const std::vector<Watched> watched(objects);
  const uint64_t start = nowMs();
  // Events whose wait failed without being renewed: left out until the next step.
  std::vector<bool> skipped(watched.size(), false);
  uint64_t stepEnd = start + kWatchStepMs;
  for (;;) {
    const uint64_t now = nowMs();
    if (now >= stepEnd) {
      for (const Watched& w : watched)
        if (w.event()) w.event()->renewIfDamaged();
      std::fill(skipped.begin(), skipped.end(), false);
      stepEnd = now + kWatchStepMs;
    }
    const uint64_t elapsed = now - start;
    // With a time-out of 0, the first pass still polls once while elapsed is 0, and the pass
    // returns TimedOut afterwards.
    if (timeoutMs != plat::kInfinite && elapsed >= timeoutMs && elapsed > 0)
      return plat::WaitResult{plat::WaitStatus::TimedOut, 0};
    uint64_t wait = stepEnd - now;
    if (timeoutMs != plat::kInfinite) wait = std::min<uint64_t>(wait, timeoutMs - std::min<uint64_t>(elapsed, timeoutMs));

    // held keeps each event alive through WaitAny, even if another thread renews or closes it
    // meanwhile.
    std::vector<std::shared_ptr<const plat::Event>> held;
    std::vector<const plat::KernelObject*> handles;
    std::vector<size_t> index;
    held.reserve(watched.size());
    for (size_t i = 0; i < watched.size(); ++i) {
      if (const plat::KernelObject* own = watched[i].own()) {
        handles.push_back(own);
        index.push_back(i);
      } else if (auto event = watched[i].event()->handle(); event && !skipped[i] && event->Intact()) {
        handles.push_back(event.get());
        index.push_back(i);
        held.push_back(std::move(event));
      }
    }
    if (handles.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      if (timeoutMs == 0) return plat::WaitResult{plat::WaitStatus::TimedOut, 0};
      continue;
    }
    const plat::WaitResult r =
        plat::WaitAny(std::span<const plat::KernelObject* const>(handles.data(), handles.size()),
                      static_cast<uint32_t>(wait));
    if (r.status == plat::WaitStatus::Signaled || r.status == plat::WaitStatus::Abandoned)
      return plat::WaitResult{r.status, index[r.index]};
    if (r.status == plat::WaitStatus::Failed) {
      const size_t i = index[r.index];
      if (!watched[i].event()) return plat::WaitResult{plat::WaitStatus::Failed, i};
      // A failed event wait asks for renewal. When that is refused, the event sits out until the
      // next step, so the loop does not spin on it.
      if (!watched[i].event()->renewIfDamaged()) skipped[i] = true;
      continue;
    }
    if (timeoutMs == 0) return plat::WaitResult{plat::WaitStatus::TimedOut, 0};
  }
}

}  // namespace vutil
