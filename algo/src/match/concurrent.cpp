/*
 * Snapshots the shared matcher state under its lock, with the threshold resolved and the work
 * record dropped, so that comparisons can then run without the lock. Templates become plain
 * records once each. Every verification copies the snapshot into a working state of its own and
 * returns that state's last score beside the result.
 */
#include "ridgematch_concurrent.h"

#include <mutex>

#include "common/guarded.h"
#include "match/state.h"
#include "match/verify.h"

namespace ridge {

MatchSettings MatchSettings::Current() {
  std::lock_guard lock(match::StateLock());
  auto copy = std::make_shared<match::State>(match::GetState());
  // The threshold in force now, so that no comparison reads the settings file.
  if (!copy->directThreshold) copy->threshold = match::ReadLevelThreshold(copy->level);
  copy->directThreshold = true;
  copy->record = nullptr;
  MatchSettings s;
  s.state_ = std::move(copy);
  return s;
}

std::shared_ptr<const PreparedMinutiae> PrepareMinutiae(const MatchSettings& settings, const uint8_t* t, int count) {
  // A null template, or a count outside the record limits, gives null.
  if (!t || count < match::kMinRecords || count > match::kMaxRecords) return nullptr;
  auto p = std::make_shared<PreparedMinutiae>();
  p->plain.resize(static_cast<size_t>(count) * 6);
  p->count = count;
  match::PlainRecords(settings.State(), t, count, p->plain.data());
  return p;
}

MinutiaeVerdict VerifyPrepared(const MatchSettings& settings, const PreparedMinutiae& a, const PreparedMinutiae& b) {
  match::State state = settings.State();  // this comparison's own working state
  MinutiaeVerdict v;
  v.result = Guarded(-2, [&] { return match::VerifyPlain(state, a.plain.data(), a.count, b.plain.data(), b.count); });
  v.score = state.lastScore;
  return v;
}

}  // namespace ridge
