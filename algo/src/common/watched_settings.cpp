#include "common/watched_settings.h"

#include <time.h>

#include <algorithm>

#include "plat/profile.h"

namespace ridge {
namespace {

// File times have the resolution of the kernel's clock tick: a change made in
// the tick of a read could leave the stamp as it was. A read of a file (or
// folder) changed this recently is not trusted for the next call.
constexpr int64_t kSettleNs = 1'000'000'000;

int64_t Ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return Ns(now);
}

}  // namespace

WatchedSettings::WatchedSettings(const char* file, const char* section, std::vector<Key> keys)
    : file_(file), section_(section), keys_(std::move(keys)) {
  exactPath_ = file_;
  std::replace(exactPath_.begin(), exactPath_.end(), '\\', '/');
}

WatchedSettings::Stamp WatchedSettings::StampOf(const char* path) {
  struct stat s {};
  Stamp stamp;
  if (::stat(path, &s) != 0) return stamp;
  stamp = {true, s.st_dev, s.st_ino, s.st_size, Ns(s.st_mtim), Ns(s.st_ctim)};
  return stamp;
}

int WatchedSettings::Get(std::size_t index) {
  const Stamp exact = StampOf(exactPath_.c_str());
  bool same = trusted_ && exact == exact_;
  if (same && !exact.exists) {
    // The exact name is still absent: the same folder entries resolve to the same file.
    same = StampOf(".") == folder_ && (resolved_.empty() || StampOf(resolved_.c_str()) == resolvedStamp_);
  }
  if (!same) Refresh();
  return values_[index];
}

void WatchedSettings::Refresh() {
  const int64_t now = NowNs();
  exact_ = StampOf(exactPath_.c_str());
  folder_ = exact_.exists ? Stamp{} : StampOf(".");
  const plat::Profile profile(file_);
  resolved_.clear();
  resolvedStamp_ = {};
  if (!exact_.exists) {
    resolvedStamp_ = StampOf(profile.Path().c_str());
    if (resolvedStamp_.exists) resolved_ = profile.Path().string();
  }
  values_.clear();
  for (const Key& key : keys_) values_.push_back(profile.GetInt(section_, key.name, key.defaultValue));
  // What was read stands only if nothing could have changed unseen since.
  const Stamp& file = exact_.exists ? exact_ : resolvedStamp_;
  trusted_ = (!file.exists || std::max(file.modified, file.changed) < now - kSettleNs) &&
             (exact_.exists || std::max(folder_.modified, folder_.changed) < now - kSettleNs) &&
             StampOf(exactPath_.c_str()) == exact_;
}

}  // namespace ridge
